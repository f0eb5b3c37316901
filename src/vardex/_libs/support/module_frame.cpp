// The shared steps of loading an extension module.
#include "module_frame.hpp"

// Defined before the NumPy header is included, so the header leaves out the API deprecated as of
// NumPy 1.7.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdio>
#include <cstring>

#include "context.hpp"
#include "generic_function.hpp"
#include "numpy_sizes.hpp"
#include "python_compat.hpp"

namespace vardex {

namespace {

// The id of the first interpreter to create the module in this process, or -1 until one has;
// module_create compares each later interpreter against it.
int64_t recorded_interpreter = -1;

// Copies spec.<from> into the module namespace as <to>; an absent attribute
// is skipped.
int copy_spec_attribute(PyObject *spec, PyObject *dict, const char *from, const char *to,
                        bool allow_none) {
    ref value = ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        // Any error other than a missing attribute is passed on to the caller as -1.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // With allow_none false a None value is skipped, so for example `__path__` is left unset when
    // the spec's search locations are None.
    if (!allow_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(dict, to, value.get());
}

}  // namespace

// Steps run in a fixed order, since each one relies on what the earlier ones stored in the
// context. Once bind_module has run, every failure goes through load_failure, which adds a
// traceback entry at the loader's line and drops context.module.
int module_exec(PyObject *module, const module_loader &loader) noexcept {
    int guard = reinitialisation_guard(module);
    // The guard returns 1 when exec runs again on the module already bound; that counts as done
    // and returns 0 without loading twice.
    if (guard != 0) return guard > 0 ? 0 : -1;
    if (version_warning() < 0) return -1;
    if (setup_function_type() < 0) {
        // A failure that left no exception still raises, as ImportError "init <path>".
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "init %s", context.path);
        return -1;
    }
    if (bind_module(module) < 0) return load_failure(loader.load_line);
    if (intern_selection_names() < 0 || loader.intern_own_names() < 0)
        return load_failure(loader.load_line);
    if (register_module(module) < 0) return load_failure(loader.load_line);
    if (require_builtins(loader.builtin_names, loader.builtin_count) < 0)
        return load_failure(loader.load_line);
    if (loader.make_constants() < 0) return load_failure(loader.constants_line);
    if (bind_interpreter_and_numpy_types() < 0 || loader.bind_siblings() < 0)
        return load_failure(loader.load_line);
    // bind_numpy returns 1 when numpy cannot be imported or stored as np, and 2 when the array
    // interface fails. Each case is reported at its own line.
    switch (bind_numpy(loader.array_interface_line)) {
        case 1:
            return load_failure(loader.numpy_import_line);
        case 2:
            return load_failure(loader.array_interface_line);
        default:
            break;
    }
    int line = loader.load_line;
    if (loader.publish(line) < 0) return load_failure(line);
    ref test = ref::steal(PyDict_New());
    // An empty dict is stored under `__test__` in the namespace as the last step.
    if (!test || store_global("__test__", test.get()) < 0) return load_failure(loader.load_line);
    return 0;
}

namespace {
int intern_name(PyObject *&slot, const char *text) noexcept {
    PyObject *name = PyUnicode_InternFromString(text);
    if (!name) return -1;
    // Py_XSETREF stores the new name first and then releases the one it replaces, so interning
    // again leaks nothing. On failure the slot keeps its old name.
    Py_XSETREF(slot, name);
    return 0;
}
}  // namespace

int intern_names(std::initializer_list<interned_name> names) noexcept {
    // Stops at the first failure; slots before it keep their new names.
    for (const interned_name &n : names)
        if (intern_name(n.slot, n.text) < 0) return -1;
    return 0;
}

int intern_names(PyObject **slots, const char *const *texts, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i)
        if (intern_name(slots[i], texts[i]) < 0) return -1;
    return 0;
}

PyObject *module_create(PyObject *spec, PyModuleDef *) noexcept {
    // A -1 id on the first call means the lookup failed with an exception set. Later calls from
    // any other interpreter raise ImportError instead of creating a second module.
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (recorded_interpreter == -1) {
        if (current == -1) return nullptr;
        recorded_interpreter = current;
    } else if (current != recorded_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // Only one module object exists per process: a second create returns it with a new reference,
    // which the import machinery then owns.
    if (context.module) {
        Py_INCREF(context.module.get());
        return context.module.get();
    }
    ref name = ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    ref module = ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
    // The module gets `__loader__`, `__file__`, `__package__` and (when not None) `__path__` from
    // the spec; an attribute the spec lacks is skipped.
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0)
        return nullptr;
    return module.release();
}

// Returns 0 on a first load, 1 when exec is repeated on the bound module, and -1 with RuntimeError
// for any other module object.
int reinitialisation_guard(PyObject *module) noexcept {
    if (!context.module) return 0;
    if (context.module.get() == module) return 1;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 context.short_name);
    return -1;
}

int version_warning() noexcept {
    char built[16], running[4] = {0, 0, 0, 0};
    std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char *version = Py_GetVersion();
    // Only the first three characters of the running version are copied, and only the characters
    // at places 0 and 2 are compared. For example, built "3.12" against a running "3.12.4 ..."
    // read as "3.1" gives '3' = '3' and '1' = '1', so no warning.
    for (int i = 0; i < 3 && version[i]; ++i) running[i] = version[i];
    if (built[0] == running[0] && built[2] == running[2]) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built, context.path, running);
    // The mismatch is a RuntimeWarning; this returns -1 only when warnings are turned into errors.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

int bind_module(PyObject *module) noexcept {
    context.module = ref::borrow(module);
    context.namespace_ = ref::borrow(PyModule_GetDict(module));
    // The builtins module is borrowed from sys.modules and kept in the context; it is also set as
    // the module's `__builtins__`.
    PyObject *builtins = PyImport_AddModule("builtins");  // borrowed
    if (!builtins) return -1;
    context.builtins = ref::borrow(builtins);
    return PyObject_SetAttrString(module, "__builtins__", context.builtins.get());
}

int register_module(PyObject *module) noexcept {
    PyObject *modules = PyImport_GetModuleDict();
    // An entry already under context.path is left in place, and the module is stored only when
    // there is none.
    PyObject *existing = PyDict_GetItemString(modules, context.path);
    if (existing) return 0;
    return PyDict_SetItemString(modules, context.path, module);
}

int require_builtins(const char *const *names, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        // Each name is only checked for presence and its value is dropped. A missing one raises
        // NameError the way an unbound name in Python code would.
        ref value = ref::steal(PyObject_GetAttrString(context.builtins.get(), names[i]));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_NameError, "name '%s' is not defined", names[i]);
            }
            return -1;
        }
    }
    return 0;
}

int bind_type(PyObject *module, const char *module_name, const char *type_name,
              Py_ssize_t expected_size, bool warn_larger, ref &out, void **native_ops) noexcept {
    ref type = ref::steal(PyObject_GetAttrString(module, type_name));
    if (!type) return -1;
    if (!PyType_Check(type.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        return -1;
    }
    Py_ssize_t size = reinterpret_cast<PyTypeObject *>(type.get())->tp_basicsize;
    // A type smaller than the header's struct fails. A larger one is accepted and warned about
    // only with warn_larger: for example, with 80 expected, 72 raises ValueError, while 96 warns
    // or passes silently.
    if (size < expected_size) {
        PyErr_Format(
            PyExc_ValueError,
            "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
            "from C header, got %zd from PyObject",
            module_name, type_name, expected_size, size);
        return -1;
    }
    if (warn_larger && size > expected_size) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "%s.%s size changed, may indicate binary incompatibility. Expected %zd from "
                      "C header, got %zd from PyObject",
                      module_name, type_name, expected_size, size);
        // A null category makes this a RuntimeWarning; it fails only when warnings are errors.
        if (PyErr_WarnEx(nullptr, message, 0) < 0) return -1;
    }
    if (native_ops) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(type.get())->tp_dict;
        ref key = ref::steal(PyUnicode_FromString("__native_ops__"));
        if (!key) return -1;
        // PyObject_GetItem raises KeyError when the type's dict has no `__native_ops__` entry.
        ref capsule = ref::steal(PyObject_GetItem(dict, key.get()));
        if (!capsule) return -1;
        void *pointer = PyCapsule_GetPointer(capsule.get(), nullptr);
        if (!pointer) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
            return -1;
        }
        *native_ops = pointer;
    }
    out = std::move(type);
    return 0;
}

int bind_interpreter_and_numpy_types() noexcept {
    ref builtins = ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return -1;
    ref type;
    // The type of `type` must be at least as large as a heap type struct.
    if (bind_type(builtins.get(), "builtins", "type", sizeof(PyHeapTypeObject), true, type) < 0)
        return -1;
    ref numpy = ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return -1;
    ref dtype, flatiter, broadcast, ndarray, ufunc;
    const numpy_struct_sizes &n = numpy_sizes;
    // Each NumPy type is checked against the sizes the build expected, but only ndarray is kept in
    // the context; the others are released when this returns.
    if (bind_type(numpy.get(), "numpy", "dtype", n.dtype, false, dtype) < 0 ||
        bind_type(numpy.get(), "numpy", "flatiter", n.flatiter, true, flatiter) < 0 ||
        bind_type(numpy.get(), "numpy", "broadcast", n.broadcast, true, broadcast) < 0 ||
        bind_type(numpy.get(), "numpy", "ndarray", n.ndarray, false, ndarray) < 0 ||
        bind_type(numpy.get(), "numpy", "ufunc", n.ufunc, true, ufunc) < 0)
        return -1;
    context.ndarray = std::move(ndarray);
    return 0;
}

PyObject *import_absolute(const char *name, PyObject *fromlist) noexcept {
    ref module_name = ref::steal(PyUnicode_FromString(name));
    ref locals = ref::steal(PyDict_New());
    if (!module_name || !locals) return nullptr;
    // Level 0 makes the import absolute; the module namespace is passed as globals and a fresh
    // empty dict as locals. The result is a new reference.
    return PyImport_ImportModuleLevelObject(module_name.get(), context.namespace_.get(),
                                            locals.get(), fromlist, 0);
}

int store_global(const char *name, PyObject *value) noexcept {
    return PyDict_SetItemString(context.namespace_.get(), name, value);
}

namespace {

// NumPy's standard import routine; a failure that derives from Exception is
// replaced by ImportError "numpy.core.multiarray failed to import", raised
// while the first is handled so that it becomes the context.
int import_array_interface(int line) {
    // Each failure adds a `numpy.import_array` traceback entry at `line`, before and again after
    // any replacement.
    if (_import_array() >= 0) return 0;
    traceback_entry("numpy.import_array", line);
    // An error outside Exception, such as KeyboardInterrupt, is passed on as it is.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // PyErr_Fetch takes the traceback apart from the exception, so it is attached again before the
    // exception becomes the context.
    if (traceback) PyException_SetTraceback(value, traceback);
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    PyObject *new_type, *new_value, *new_traceback;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    // Because `value` is stolen here, only `type` and `traceback` are released below.
    PyException_SetContext(new_value, value);  // steals `value`
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_Restore(new_type, new_value, new_traceback);
    traceback_entry("numpy.import_array", line);
    return -1;
}

}  // namespace

int bind_numpy(int array_interface_line) noexcept {
    ref fromlist = ref::steal(PyList_New(0));
    if (!fromlist) return 1;
    // An empty fromlist makes the call return the top-level numpy package itself, which is stored
    // as `np`.
    ref numpy = ref::steal(import_absolute("numpy", fromlist.get()));
    if (!numpy || store_global("np", numpy.get()) < 0) return 1;
    if (import_array_interface(array_interface_line) < 0) return 2;
    return 0;
}

PyTypeObject *numpy_array_type() noexcept {
    // PyArray_Type is read through the table that `_import_array` fills, so this gives null until
    // bind_numpy has succeeded.
    return PyArray_API ? &PyArray_Type : nullptr;
}

int load_failure(int line) noexcept {
    char name[128];
    std::snprintf(name, sizeof name, "init %s", context.path);
    traceback_entry(name, line);
    // Dropping context.module means a later load is not turned away by reinitialisation_guard as
    // already imported.
    context.module.reset();
    return -1;
}

PyObject *make_code_object(const char *name, const char *const *varnames, int argcount, int nlocals,
                           int first_line) noexcept {
    // `varnames` must hold `nlocals` names. If interning one fails, releasing the tuple also
    // releases the names set so far, and the slots still null are skipped.
    ref names = ref::steal(PyTuple_New(nlocals));
    if (!names) return nullptr;
    for (int i = 0; i < nlocals; ++i) {
        PyObject *v = PyUnicode_InternFromString(varnames[i]);
        if (!v) return nullptr;
        // PyTuple_SET_ITEM steals `v`, so the tuple now owns each interned name.
        PyTuple_SET_ITEM(names.get(), i, v);
    }
    ref empty_bytes = ref::steal(PyBytes_FromStringAndSize("", 0));
    ref empty_tuple = ref::steal(PyTuple_New(0));
    ref file = ref::steal(PyUnicode_FromString(context.source));
    ref function_name = ref::steal(PyUnicode_InternFromString(name));
    if (!empty_bytes || !empty_tuple || !file || !function_name) return nullptr;
    // The code object has empty bytecode and empty constant and name tuples. Its file is
    // context.source, and its first line is `first_line`.
    return compat::new_named_code(argcount, nlocals, empty_bytes.get(), empty_tuple.get(),
                                  names.get(), file.get(), function_name.get(), first_line);
}

}  // namespace vardex
