// Owned and borrowed object references for the native modules.
// A raw PyObject* parameter is borrowed; every new reference lives in a `ref`
// from the moment it is made, and `release()` marks where ownership passes on.
#pragma once

#include <Python.h>

#include <utility>

namespace vardex {

class ref {
  public:
    ref() noexcept = default;
    ref(const ref &) = delete;
    ref &operator=(const ref &) = delete;
    ref(ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ref &operator=(ref &&other) noexcept {
        // Swap first: the old object's release may run arbitrary code.
        PyObject *old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~ref() { Py_XDECREF(p_); }

    // Take ownership of a new reference (may be null: the call failed).
    static ref steal(PyObject *p) noexcept { return ref(p); }
    // Take a new reference to a borrowed object.
    static ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return ref(p);
    }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    void reset(PyObject *stolen = nullptr) noexcept {
        PyObject *old = std::exchange(p_, stolen);
        Py_XDECREF(old);
    }

  private:
    explicit ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

// A reference held by process-wide module state. A replaced value is
// released; the holder itself is never destroyed, since the state outlives
// the interpreter's own finalisation (a destructor would run after it).
class state_ref {
  public:
    state_ref &operator=(ref &&value) noexcept {
        PyObject *old = p_;
        p_ = value.release();
        Py_XDECREF(old);
        return *this;
    }
    void reset() noexcept { *this = ref(); }
    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    PyObject *p_ = nullptr;
};

}  // namespace vardex
