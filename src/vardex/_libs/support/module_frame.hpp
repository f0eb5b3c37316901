// What both extension modules do to load: the create step, the execute step
// that both run (module_exec, with what differs between them in a
// module_loader), and the parts it is made of, in the order it calls them.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "ref.hpp"

namespace vardex {

// What one module's load does beyond what both share, and the traceback lines
// ("init <module path>") of its failures.
struct module_loader {
    // Looked up in the built-ins module at load, in this order, so that the
    // load fails with NameError when one is missing.
    const char *const *builtin_names;
    int builtin_count;
    // The module's own names, interned after the selection names.
    int (*intern_own_names)() noexcept;
    // The code objects of the families and the view object type.
    int (*make_constants)() noexcept;
    // The sibling modules' types and functions, bound after the interpreter's
    // and NumPy's types.
    int (*bind_siblings)() noexcept;
    // Everything after `import numpy`: sets `failing_line` when it fails.
    int (*publish)(int &failing_line) noexcept;
    int load_line;             // the rest of the load
    int constants_line;        // make_constants
    int numpy_import_line;     // `import numpy as np`
    int array_interface_line;  // NumPy's array interface
};

// The execute step: the re-initialisation guard, the version warning, the
// function type, the namespace and the module table entry, the names, the
// built-ins, the constants, the bound types and modules, NumPy, the module's
// publication and the empty __test__ dict, each failure through load_failure.
int module_exec(PyObject *module, const module_loader &loader) noexcept;

// A name that the module keeps interned in `slot` from load on; a retried
// load replaces what a failed one left.
struct interned_name {
    PyObject *&slot;
    const char *text;
};
int intern_names(std::initializer_list<interned_name> names) noexcept;
// The same for a table of names: slots[i] keeps texts[i].
int intern_names(PyObject **slots, const char *const *texts, size_t count) noexcept;

// The create step: one interpreter per process, the held module object when
// there is one, else a new module made from the import spec.
PyObject *module_create(PyObject *spec, PyModuleDef *def) noexcept;

// Refuses a second module object in the process. 1: this very module was
// initialised already (return success at once); 0: go on; -1: another module
// object, RuntimeError raised.
int reinitialisation_guard(PyObject *module) noexcept;

// RuntimeWarning when the running interpreter's version differs from
// the one the module was built for.
int version_warning() noexcept;

// Holds the module and binds its namespace and the built-ins module; sets
// __builtins__ in the namespace.
int bind_module(PyObject *module) noexcept;

// Enters the module under its path in the interpreter's module table
// unless an entry is there.
int register_module(PyObject *module) noexcept;

// Looks up each name in the built-ins module (NameError when absent) and
// keeps none of them.
int require_builtins(const char *const *names, int count) noexcept;

// Binds one type from another module, checking its instance size against the
// one this module was compiled with. `warn_larger`: a larger size warns
// (else it is accepted). When `native_ops` is given, the type's dict must hold
// an unnamed capsule under __native_ops__, whose pointer is stored there.
int bind_type(PyObject *module, const char *module_name, const char *type_name,
              Py_ssize_t expected_size, bool warn_larger, ref &out,
              void **native_ops = nullptr) noexcept;

// The types both modules bind that way: builtins.type, then NumPy's dtype,
// flatiter, broadcast, ndarray (kept as context.ndarray) and ufunc, with the
// sizes of the structures this module was compiled against.
int bind_interpreter_and_numpy_types() noexcept;

// `import numpy as np` into the namespace, then NumPy's array interface,
// whose failure carries `array_interface_line` in its numpy.import_array
// entries. Returns the failing line's marker: 0 on success, 1 when the import
// failed, 2 when the array interface failed.
int bind_numpy(int array_interface_line) noexcept;

// NumPy's own array type as its array interface names it; null until
// bind_numpy has imported that interface.
PyTypeObject *numpy_array_type() noexcept;

// An absolute import with the module namespace as globals, a new empty dict as
// locals and the given from-list.
PyObject *import_absolute(const char *name, PyObject *fromlist) noexcept;

// Stores a new reference in the module namespace.
int store_global(const char *name, PyObject *value) noexcept;

// The failure exit: the load's traceback entry, then the module hold cleared.
int load_failure(int line) noexcept;

// A code object for a family: parameters and further locals, with the module
// source as its file and `first_line` as its first line.
PyObject *make_code_object(const char *name, const char *const *varnames, int argcount, int nlocals,
                           int first_line) noexcept;

}  // namespace vardex
