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

// The two ways an object field that owns a reference changes. Both leave the field valid
// before the old value is released, so that a destructor that runs then never sees it
// dangling. Need the lock.

// Stores a new reference to value in the field, then releases the old value.
inline void replace_field(PyObject*& field, PyObject* value) noexcept {
    Ref old = Ref::steal(field);
    field = Py_NewRef(value);
}

// Takes the field's reference out, leaving `empty` (None, or null for a field that may be
// null) in its place; the caller releases the old value by letting the Ref go.
[[nodiscard]] inline Ref take_field(PyObject*& field, PyObject* empty = Py_None) noexcept {
    Ref old = Ref::steal(field);
    field = Py_XNewRef(empty);
    return old;
}

}  // namespace zorva::frame
