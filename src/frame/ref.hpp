// Owned references to Python objects.
#pragma once

#include <Python.h>

#include <utility>

namespace zorva::frame {

// A strong reference, released when the Ref goes away. One pointer wide, move-only.
// Every operation that touches the reference count needs the interpreter lock.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    // Releases the old value through a temporary, so a destructor that re-enters
    // Python never sees this Ref half-assigned.
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::move(*this));
        p_ = other.p_;
        other.p_ = nullptr;
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (the result of a C-API call that returns one).
    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed pointer.
    [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // A new reference to the same object, for a caller that keeps it.
    [[nodiscard]] PyObject* new_ref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    // Gives up ownership without touching the count.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Ref old(std::move(*this)); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

static_assert(sizeof(Ref) == sizeof(PyObject*));

// Stores a new reference to value in an object field that owns one, then releases the old
// value, so that a destructor it runs never sees the field dangling. Needs the lock.
inline void replace_field(PyObject*& field, PyObject* value) noexcept {
    PyObject* old = field;
    field = Py_NewRef(value);
    Py_XDECREF(old);
}

}  // namespace zorva::frame
