// vardex._libs.reshape: loading the module. The execute step builds the
// module state, binds NumPy and the list-likeness test of the morun sibling,
// and publishes unstack and explode.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <iterator>

#include "arguments.hpp"
#include "context.hpp"
#include "generic_function.hpp"
#include "module_frame.hpp"
#include "reshape.hpp"
#include "typed_view.hpp"

namespace vardex::reshape {

namespace {

const char *const builtin_names[] = {"TypeError",   "range",       "ValueError", "RuntimeError",
                                     "ImportError", "MemoryError", "enumerate",  "Ellipsis",
                                     "id",          "IndexError"};

// The capsule must carry exactly this text as its name: it is compared with strcmp below and
// passed again to PyCapsule_GetPointer, which refuses a capsule of any other name.
constexpr const char *list_like_signature = "int (PyObject *, int)";

struct reshape_state {
    // The unstack code object is built once by init_reshape_constants and handed to publish_family
    // when the module publishes unstack.
    state_ref unstack_code;
} state;

int init_reshape_constants() noexcept {
    // If the code object cannot be built, the view object type is not set up and the load fails
    // with the pending error.
    state.unstack_code = ref::steal(make_family_code(unstack_family()));
    if (!state.unstack_code) return -1;
    return setup_view_object_type();
}

// Binds c_is_list_like from morun's table of native functions, checking the
// capsule's signature name before its pointer is used.
int bind_morun_functions() noexcept {
    ref morun = ref::steal(PyImport_ImportModule("vardex._libs.morun"));
    if (!morun) return -1;
    ref api = ref::steal(PyObject_GetAttrString(morun.get(), "__native_api__"));
    if (!api) return -1;
    ref module_name = ref::steal(PyModule_GetNameObject(morun.get()));
    if (!module_name) return -1;
    // PyDict_GetItemString returns a borrowed reference and no error, so an `__native_api__` that
    // is not a dict reads the same as a missing key and gives the ImportError below.
    PyObject *capsule = PyDict_Check(api.get())
                            ? PyDict_GetItemString(api.get(), "c_is_list_like")  // borrowed
                            : nullptr;
    if (!capsule) {
        PyErr_Format(PyExc_ImportError, "%.200U does not export expected C function %.200s",
                     module_name.get(), "c_is_list_like");
        return -1;
    }
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_Format(PyExc_TypeError,
                     "C function %.200U.%.200s has wrong signature (expected %.500s, got a %.200s)",
                     module_name.get(), "c_is_list_like", list_like_signature,
                     Py_TYPE(capsule)->tp_name);
        return -1;
    }
    // An unnamed capsule gives a null name, reported as "(null)" rather than passed to strcmp.
    const char *name = PyCapsule_GetName(capsule);
    if (!name || std::strcmp(name, list_like_signature) != 0) {
        PyErr_Format(PyExc_TypeError,
                     "C function %.200U.%.200s has wrong signature (expected %.500s, got %.500s)",
                     module_name.get(), "c_is_list_like", list_like_signature,
                     name ? name : "(null)");
        return -1;
    }
    // The name is checked again here, and a null pointer comes back with an error already set.
    void *pointer = PyCapsule_GetPointer(capsule, list_like_signature);
    if (!pointer) return -1;
    c_is_list_like = reinterpret_cast<list_like_function>(pointer);
    return 0;
}

int publish_explode() noexcept {
    // The module path from context becomes the function's module name; PyInit_reshape sets it
    // before any slot runs.
    ref module_name = ref::steal(PyUnicode_FromString(context.path));
    if (!module_name) return -1;
    ref function = ref::steal(PyCFunction_NewEx(&explode_def, nullptr, module_name.get()));
    return function ? store_global("explode", function.get()) : -1;
}

int intern_reshape_names() noexcept {
    return intern_unstack_names() < 0 || intern_explode_names() < 0 ? -1 : 0;
}

// Everything the reshape module's load does once NumPy is imported.
int publish_reshape(int &failing_line) noexcept {
    // Whatever publish_family wrote into failing_line is replaced, so every unstack failure points
    // at unstack's definition line.
    if (publish_family(unstack_family(), state.unstack_code.get(), failing_line) < 0) {
        failing_line = trace_lines::unstack;
        return -1;
    }
    // Set before publishing explode, so a failure in publish_explode reports explode's line.
    failing_line = trace_lines::explode;
    return publish_explode();
}

// The loader passes the builtin names, the three setup steps, the publish step and four trace
// lines to module_exec in the field order that module_loader declares.
const module_loader reshape_loader = {builtin_names,
                                      std::size(builtin_names),
                                      intern_reshape_names,
                                      init_reshape_constants,
                                      bind_morun_functions,
                                      publish_reshape,
                                      trace_lines::load,
                                      trace_lines::unstack,
                                      trace_lines::numpy_import,
                                      trace_lines::numpy_array_interface};

int reshape_module_exec(PyObject *module) noexcept {
    return module_exec(module, reshape_loader);
}

PyObject *reshape_module_create(PyObject *spec, PyModuleDef *def) noexcept {
    return module_create(spec, def);
}

// With multi-phase initialisation, Python calls reshape_module_create and then reshape_module_exec
// after PyInit_reshape returns.
PyModuleDef_Slot reshape_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(reshape_module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(reshape_module_exec)},
    {0, nullptr}};

// An m_size of 0 means there is no per-module state; the unstack code lives in the file-static
// `state`.
PyModuleDef reshape_def = {PyModuleDef_HEAD_INIT, "reshape", nullptr, 0,      nullptr,
                           reshape_slots,         nullptr,   nullptr, nullptr};

}  // namespace

}  // namespace vardex::reshape

// The context fields must be set before PyModuleDef_Init, because the create and exec slots read
// them later, for example publish_explode reading context.path.
PyMODINIT_FUNC PyInit_reshape() {
    vardex::context.short_name = "reshape";
    vardex::context.path = "vardex._libs.reshape";
    vardex::context.source = "_libs/reshape";
    return PyModuleDef_Init(&vardex::reshape::reshape_def);
}
