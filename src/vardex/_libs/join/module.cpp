// vardex._libs.join: loading the module. The execute step builds the module
// state, binds NumPy and the sibling modules brenta and keldra, and publishes
// the plain functions and the type-generic families.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <iterator>

#include "arguments.hpp"
#include "context.hpp"
#include "factorized_fused.hpp"
#include "families.hpp"
#include "generic_function.hpp"
#include "module_frame.hpp"
#include "numpy_arrays.hpp"
#include "numpy_calls.hpp"
#include "trace_lines.hpp"
#include "typed_view.hpp"

namespace vardex::join {

namespace {

using family_getter = const family_def &(*)();

// Publication order of the families.
const family_getter families[] = {left_join_indexer_unique_family,
                                  left_join_indexer_family,
                                  inner_join_indexer_family,
                                  outer_join_indexer_family,
                                  asof_join_backward_on_X_by_Y_family,
                                  asof_join_forward_on_X_by_Y_family,
                                  asof_join_nearest_on_X_by_Y_family,
                                  asof_join_backward_family,
                                  asof_join_forward_family,
                                  asof_join_nearest_family};
constexpr int family_count = sizeof families / sizeof families[0];

const char *const builtin_names[] = {"range",       "TypeError",   "ValueError", "RuntimeError",
                                     "ImportError", "MemoryError", "enumerate",  "Ellipsis",
                                     "id",          "IndexError"};

const char *const brenta_names[] = {"groupsort_indexer", "ensure_platform_int",
                                    "take_1d_int64_int64"};

// The process-wide state that the execute step builds.
struct join_state {
    state_ref codes[family_count];
    // Every keldra type bound at load, in keldra_rows order. group_table_for
    // hands the grouped as-of joins their group table types from here, so
    // that a call creates the type bound at load, whatever the keldra module
    // holds by then.
    state_ref keldra_types[7];
    bool native_tables[7];
} state;

struct keldra_row {
    const char *name;
    Py_ssize_t size;
    bool native_ops;
};
const keldra_row keldra_rows[] = {{"HashTable", 16, false},        {"UInt64HashTable", 32, true},
                                  {"Int64HashTable", 32, true},    {"Float64HashTable", 32, true},
                                  {"PyObjectHashTable", 32, true}, {"StringHashTable", 32, true},
                                  {"Int64Vector", 48, true}};

// Whether a bound type is keldra's own: made by the keldra extension module
// itself and immutable, so that its methods are the native ones for good. A
// class made in Python has no such module, and a subclass is another type.
bool is_own_keldra_type(PyObject *type, const char *name) noexcept {
    if (!PyType_Check(type)) return false;
    auto *t = reinterpret_cast<PyTypeObject *>(type);
    if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) ||
        !PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE))
        return false;
    PyObject *module = PyType_GetModule(t);
    PyModuleDef *def = module ? PyModule_GetDef(module) : nullptr;
    if (!def) {
        PyErr_Clear();
        return false;
    }
    const char *module_name = PyModule_GetName(module);
    if (!module_name) {
        PyErr_Clear();
        return false;
    }
    char full[64];
    PyOS_snprintf(full, sizeof full, "vardex._libs.keldra.%s", name);
    return std::strcmp(def->m_name, "keldra") == 0 &&
           std::strcmp(module_name, "vardex._libs.keldra") == 0 &&
           std::strcmp(t->tp_name, full) == 0;
}

// The keldra types, each checked for its size and, where it has them, its
// native operations (the load fails without them; nothing reads them after).
int bind_keldra_types() noexcept {
    ref keldra = ref::steal(PyImport_ImportModule("vardex._libs.keldra"));
    if (!keldra) return -1;
    for (int i = 0; i < 7; ++i) {
        const keldra_row &row = keldra_rows[i];
        ref type;
        void *native_ops = nullptr;
        if (bind_type(keldra.get(), "vardex._libs.keldra", row.name, row.size, true, type,
                      row.native_ops ? &native_ops : nullptr) < 0)
            return -1;
        state.native_tables[i] = is_own_keldra_type(type.get(), row.name);
        state.keldra_types[i] = std::move(type);
    }
    return 0;
}

int init_join_constants() noexcept {
    for (int i = 0; i < family_count; ++i) {
        state.codes[i] = ref::steal(make_family_code(families[i]()));
        if (!state.codes[i]) return -1;
    }
    return setup_view_object_type();
}

// `from vardex._libs.brenta import ...` of brenta's three functions: each name
// is stored in the namespace before the next is read from brenta.
int bind_brenta(int &failing_line) noexcept {
    failing_line = trace_lines::brenta_store;
    ref fromlist = ref::steal(PyList_New(3));
    if (!fromlist) return -1;
    for (int i = 0; i < 3; ++i) {
        PyObject *name = PyUnicode_InternFromString(brenta_names[i]);
        if (!name) return -1;
        PyList_SET_ITEM(fromlist.get(), i, name);
    }
    failing_line = trace_lines::brenta_import;
    ref brenta = ref::steal(import_absolute("vardex._libs.brenta", fromlist.get()));
    if (!brenta) return -1;
    for (int i = 0; i < 3; ++i) {
        PyObject *name = PyList_GET_ITEM(fromlist.get(), i);
        failing_line = trace_lines::brenta_import;
        ref value = ref::steal(PyObject_GetAttr(brenta.get(), name));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError))
                PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            return -1;
        }
        failing_line = trace_lines::brenta_store;
        if (store_global(brenta_names[i], value.get()) < 0) return -1;
    }
    return 0;
}

int publish_plain_function(PyMethodDef *def) noexcept {
    ref module_name = ref::steal(PyUnicode_FromString(context.path));
    if (!module_name) return -1;
    ref function = ref::steal(PyCFunction_NewEx(def, nullptr, module_name.get()));
    return function ? store_global(def->ml_name, function.get()) : -1;
}

int intern_join_names() noexcept {
    if (intern_merge_names() < 0 || intern_asof_names() < 0 || intern_factorized_names() < 0 ||
        intern_numpy_names() < 0)
        return -1;
    return 0;
}

// Everything the join module's load does once NumPy is imported.
int publish_join(int &failing_line) noexcept {
    remember_numpy();
    if (bind_brenta(failing_line) < 0) return -1;
    record_load_bindings();
    const struct {
        PyMethodDef *def;
        int line;
    } plain[] = {{&inner_join_def, line::inner_join},
                 {&left_outer_join_def, line::left_outer_join},
                 {&full_outer_join_def, line::full_outer_join},
                 {&ffill_indexer_def, line::ffill_indexer}};
    for (const auto &p : plain) {
        failing_line = p.line;
        if (publish_plain_function(p.def) < 0) return -1;
    }
    for (int i = 0; i < family_count; ++i)
        if (publish_family(families[i](), state.codes[i].get(), failing_line) < 0) return -1;
    remember_asof_callees();
    return 0;
}

const module_loader join_loader = {builtin_names,
                                   std::size(builtin_names),
                                   intern_join_names,
                                   init_join_constants,
                                   bind_keldra_types,
                                   publish_join,
                                   trace_lines::load,
                                   trace_lines::load,
                                   trace_lines::numpy_import,
                                   trace_lines::numpy_array_interface};

int join_module_exec(PyObject *module) noexcept {
    return module_exec(module, join_loader);
}

PyObject *join_module_create(PyObject *spec, PyModuleDef *def) noexcept {
    return module_create(spec, def);
}

PyModuleDef_Slot join_slots[] = {{Py_mod_create, reinterpret_cast<void *>(join_module_create)},
                                 {Py_mod_exec, reinterpret_cast<void *>(join_module_exec)},
                                 {0, nullptr}};

PyModuleDef join_def = {
    PyModuleDef_HEAD_INIT, "join", nullptr, 0, nullptr, join_slots, nullptr, nullptr, nullptr};

}  // namespace

group_table_type group_table_for(int by_index) noexcept {
    // by_key_types order: object, int64_t, uint64_t
    static const int rows[3] = {4, 2, 1};
    const int row = rows[by_index];
    return {state.keldra_types[row].get(), state.native_tables[row]};
}

}  // namespace vardex::join

PyMODINIT_FUNC PyInit_join() {
    vardex::context.short_name = "join";
    vardex::context.path = "vardex._libs.join";
    vardex::context.source = "_libs/join";
    return PyModuleDef_Init(&vardex::join::join_def);
}
