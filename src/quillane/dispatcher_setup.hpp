// What both dispatchers' setup share: its arguments as Python passes them and as the
// method table's optional-argument record carries them, and the virtual dispatch to a
// Python subclass's setup. Everything here needs the interpreter lock and throws
// PythonError.
#pragma once

#include <Python.h>

#include <zorva/quillane.hpp>

#include "frame/args.hpp"
#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "frame/ref.hpp"
#include "frame/types.hpp"

namespace zorva::quillane {

inline constexpr int kDefaultRecvbuf = 16777216;

// The consumer's poll before it may sleep (the `poll_us` keyword of both dispatchers).
inline constexpr std::size_t kDefaultPollUs = 0;
// Longer polls are cut to this: an hour is already far beyond any use.
inline constexpr std::size_t kMaxPollUs = 3'600'000'000;

// `poll_us` as given (a non-negative int) or its default, in nanoseconds.
inline long long poll_ns_from(PyObject* value) {
    std::size_t us = value ? frame::to_size_t(value) : kDefaultPollUs;
    if (us > kMaxPollUs) us = kMaxPollUs;
    return static_cast<long long>(us) * 1000;
}

struct SetupRequest {
    frame::Ref host;  // a str or None, "127.0.0.1" when not given
    int recvbuf;
};

// setup(self, str host='127.0.0.1', int recvbuf=16777216) as called from Python.
inline SetupRequest setup_request(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"host", "recvbuf"};
    const frame::Signature sig{"setup", names, 0};
    PyObject* values[2] = {};
    frame::bind_arguments(sig, args, nargs, kwnames, values);
    const auto [given_host, recvbuf] = values;
    frame::Ref host = given_host ? frame::Ref::borrow(given_host) : frame::check_ref(PyUnicode_FromString("127.0.0.1"));
    frame::check_arg_type(host.get(), &PyUnicode_Type, true, "host");
    return {std::move(host), recvbuf ? frame::to_int(recvbuf) : kDefaultRecvbuf};
}

// Method-table entry 0 of a dispatcher: unless skip_dispatch, a Python subclass's setup
// (found on `base` under `name`, the native one being `native`) is called with host and
// recvbuf instead of body.
template <class Dispatcher>
void dispatch_setup(Dispatcher* self, int skip_dispatch, const SetupArgs* optional_args, PyTypeObject* base,
                    PyObject* name, PyCFunction native, void (*body)(Dispatcher*, PyObject*, int)) {
    auto* obj = reinterpret_cast<PyObject*>(self);
    const bool has_host = optional_args && optional_args->count >= 1;
    const bool has_recvbuf = optional_args && optional_args->count >= 2;
    frame::Ref host = has_host ? frame::Ref::borrow(optional_args->host)
                               : frame::check_ref(PyUnicode_FromString("127.0.0.1"));
    if (!host) frame::raise(PyExc_TypeError, "%s.setup: host is null", Py_TYPE(obj)->tp_name);
    const int recvbuf = has_recvbuf ? optional_args->recvbuf : kDefaultRecvbuf;
    if (!skip_dispatch && frame::call_override(obj, base, name, native, host.get(), recvbuf)) return;
    frame::check_arg_type(host.get(), &PyUnicode_Type, true, "host");
    body(self, host.get(), recvbuf);
}

// The Python-level setup and close of a dispatcher whose native bodies are Setup and
// Close; they never look for an override. Need the lock.
template <class Dispatcher, void (*Setup)(Dispatcher*, PyObject*, int)>
PyObject* python_setup(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return frame::guard<PyObject*>(nullptr, [&] {
        SetupRequest request = setup_request(args, nargs, kwnames);
        Setup(reinterpret_cast<Dispatcher*>(obj), request.host.get(), request.recvbuf);
        Py_RETURN_NONE;
    });
}

template <class Dispatcher, void (*Close)(Dispatcher*)>
PyObject* python_close(PyObject* obj, PyObject*) {
    return frame::guard<PyObject*>(nullptr, [&] {
        Close(reinterpret_cast<Dispatcher*>(obj));
        Py_RETURN_NONE;
    });
}

// Method-table entry 0 of a dispatcher of type `base`, leaving a failure pending as a
// Python exception. Needs the lock.
template <class Dispatcher, void (*Setup)(Dispatcher*, PyObject*, int)>
void setup_entry(Dispatcher* self, int skip_dispatch, const SetupArgs* optional_args, PyTypeObject* base,
                 PyObject* name) {
    frame::guard(0, [&] {
        dispatch_setup(self, skip_dispatch, optional_args, base, name,
                       frame::as_method(python_setup<Dispatcher, Setup>), Setup);
        return 0;
    });
}

}  // namespace zorva::quillane
