// Coroutine methods written in C++: a C++20 coroutine body returning `Coroutine`,
// wrapped in a Python object that asyncio takes for a coroutine (send, throw, close,
// __await__, am_send), with the qualified name given by the method.
//
// In a body, `co_await frame::await_on(obj)` awaits any Python awaitable the way `await`
// does: values the awaitable yields go out to the event loop, values and exceptions
// sent or thrown in go to it, and its result (or its exception, as PythonError) comes
// back to the body. A body returns a new reference with `co_return`, and fails by
// throwing (PythonError with the exception pending, or any C++ exception, translated).
//
// Everything here runs with the interpreter lock held, on whichever thread drives the
// coroutine. Closing a suspended coroutine destroys the body's frame, which runs the
// destructors of its locals (so release buffers and references with RAII types), and
// never resumes the body.
#pragma once

#include <Python.h>

#include <array>
#include <coroutine>
#include <cstddef>
#include <utility>

#include "ref.hpp"

namespace zorva::frame {

class Coroutine {
public:
    struct promise_type {
        Ref result_;          // what co_return gave
        bool failed_ = false; // ended with a pending Python exception
        Ref delegate_;        // the iterator of the awaitable the body waits on
        Ref sent_;            // the awaitable's result, for the body to take
        bool delegate_failed_ = false;

        Coroutine get_return_object() noexcept {
            return Coroutine(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Ref result) noexcept { result_ = std::move(result); }
        void unhandled_exception() noexcept;
    };
    using Handle = std::coroutine_handle<promise_type>;

    Coroutine(Coroutine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Coroutine& operator=(Coroutine&&) = delete;
    ~Coroutine() {
        if (handle_) handle_.destroy();
    }
    Handle release() noexcept { return std::exchange(handle_, {}); }

private:
    explicit Coroutine(Handle handle) noexcept : handle_(handle) {}
    Handle handle_;
};

// What `co_await await_on(obj)` suspends on. Made by await_on, which checks obj at once.
class Awaiting {
public:
    explicit Awaiting(Ref iterator) noexcept : iterator_(std::move(iterator)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(Coroutine::Handle handle) noexcept {
        promise_ = &handle.promise();
        promise_->delegate_ = std::move(iterator_);
    }
    // The awaitable's result; throws PythonError when it raised.
    Ref await_resume();

private:
    Ref iterator_;
    Coroutine::promise_type* promise_ = nullptr;
};

// The iterator that `await obj` would drive; TypeError "object %.200s can't be used in
// 'await' expression" when obj is not awaitable. Throws PythonError.
Awaiting await_on(PyObject* awaitable);

struct CoroutineNames {
    PyObject* name;      // borrowed, e.g. an interned "pop"; must outlive the coroutine
    PyObject* qualname;  // borrowed, e.g. "AsyncQueue.pop"
};

// The body's arguments, held by the coroutine object (and visited by the garbage
// collector) for as long as the body may run; the body gets them borrowed.
inline constexpr std::size_t kMaxCoroutineArgs = 4;
using CoroutineArgs = std::array<PyObject*, kMaxCoroutineArgs>;

// A new coroutine object that runs body(args) when first sent to. Returns null with an
// exception set on failure (the body then never runs).
PyObject* make_coroutine(const CoroutineNames& names, Coroutine (*body)(const CoroutineArgs&),
                         std::initializer_list<PyObject*> args);

}  // namespace zorva::frame
