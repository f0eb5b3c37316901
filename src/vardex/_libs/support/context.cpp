// Module context and traceback entries.
#include "context.hpp"

#include <cstdio>

#include "python_compat.hpp"

namespace vardex {

module_context context;

namespace {

// The frame of a traceback entry: an empty code object whose first line is
// `line` (a frame of code that never ran reports its code's first line), with
// the module namespace as globals. Null, with any error cleared, on failure.
PyObject *entry_frame(const char *qualified_name, int line) noexcept {
    const char *file = context.source ? context.source : "?";
    ref code =
        ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(file, qualified_name, line)));
    ref globals =
        context.namespace_ ? ref::borrow(context.namespace_.get()) : ref::steal(PyDict_New());
    PyObject *frame = nullptr;
    if (code && globals) frame = compat::new_entry_frame(code.get(), globals.get());
    if (!frame) PyErr_Clear();
    return frame;
}

}  // namespace

int make_module_type(PyTypeObject *&slot, const char *name, int basicsize, unsigned int flags,
                     PyType_Slot *slots) noexcept {
    char qualified[128];
    std::snprintf(qualified, sizeof qualified, "%s.%s", context.path, name);
    PyType_Spec spec = {qualified, basicsize, 0, flags, slots};
    PyObject *type = PyType_FromSpec(&spec);  // copies the name
    if (!type) return -1;
    Py_XDECREF(reinterpret_cast<PyObject *>(slot));
    slot = reinterpret_cast<PyTypeObject *>(type);
    return 0;
}

void traceback_entry(const char *qualified_name, int line) noexcept {
    if (!PyErr_Occurred()) return;
    ref frame;
    {
        pending_error_guard keep;  // making the frame must not disturb the exception
        frame = ref::steal(entry_frame(qualified_name, line));
    }
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

void function_traceback(const char *function, int line) noexcept {
    char name[256];
    std::snprintf(name, sizeof name, "%s.%s", context.path ? context.path : "?", function);
    traceback_entry(name, line);
}

}  // namespace vardex
