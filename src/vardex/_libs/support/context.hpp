// The identity and process-wide state of the extension module that this copy
// of the support library is linked into. The library is linked statically
// into each module, so every module has its own `context`.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace vardex {

struct module_context {
    // Set by the module before its execute step runs.
    const char *short_name = nullptr;  // "join"
    const char *path = nullptr;        // "vardex._libs.join"
    const char *source = nullptr;      // "_libs/join": file of traceback entries and code objects

    // Built by the execute step; replaced, never leaked, when a failed load is retried.
    state_ref module;      // the module hold
    state_ref namespace_;  // the module's namespace dict
    state_ref builtins;    // the interpreter's built-ins module
    state_ref ndarray;     // NumPy's array type, bound with a size check at load
    PyTypeObject *view_object_type = nullptr;  // the typed_view_object type of this module
    PyTypeObject *function_type = nullptr;     // the generic_function type of this module
};

extern module_context context;

// Sets aside the pending exception for the lifetime of the guard and puts it
// back unchanged: clean-up code (releases, decrefs) may run Python code.
class pending_error_guard {
  public:
    pending_error_guard() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~pending_error_guard() { PyErr_Restore(type_, value_, traceback_); }
    pending_error_guard(const pending_error_guard &) = delete;
    pending_error_guard &operator=(const pending_error_guard &) = delete;

  private:
    PyObject *type_, *value_, *traceback_;
};

// Creates a type of this module named "<module path>.<name>" and puts it in
// `slot`, releasing the type a failed earlier load left there.
int make_module_type(PyTypeObject *&slot, const char *name, int basicsize, unsigned int flags,
                     PyType_Slot *slots) noexcept;

// Adds one entry to the traceback of the pending exception: a frame whose
// code is named `qualified_name`, whose file is the module source and whose
// line is `line`, with the module namespace as globals.
void traceback_entry(const char *qualified_name, int line) noexcept;

// traceback_entry for "<module path>.<function>".
void function_traceback(const char *function, int line) noexcept;

}  // namespace vardex
