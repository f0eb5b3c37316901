// When a nearest join's one pass may stand for its calls of the backward and
// forward joins through the namespace: no caller could tell the difference.
// The callees' records, as the load bound and published them, live here.
#include <cstring>
#include <iterator>

#include "asof_families.hpp"
#include "asof_nearest.hpp"
#include "context.hpp"
#include "families.hpp"
#include "generic_function.hpp"
#include "load_bindings.hpp"
#include "module_frame.hpp"
#include "numpy_calls.hpp"

namespace vardex::join {

nearest_callee backward_callee = {asof_rows::backward, nullptr, {}};
nearest_callee forward_callee = {asof_rows::forward, nullptr, {}};
nearest_callee backward_by_callee = {asof_rows::backward_by, nullptr, {}};
nearest_callee forward_by_callee = {asof_rows::forward_by, nullptr, {}};

namespace {

// The families a nearest join calls, as published at load.
load_binding backward_bound, forward_bound, backward_by_bound, forward_by_bound;

// NumPy's own integer and floating scalar types, read from NumPy's module
// as the load bound it (remember_asof_callees); a name it did not hold as a
// type is left out.
const char *const numpy_scalar_names[] = {"int8",    "int16",   "int32",  "int64",  "longlong",
                                          "uint8",   "uint16",  "uint32", "uint64", "ulonglong",
                                          "float16", "float32", "float64"};
state_ref numpy_scalar_types[std::size(numpy_scalar_names)];

void remember_numpy_scalar_types() noexcept {
    PyObject *np = PyDict_GetItemString(context.namespace_.get(), "np");  // borrowed
    if (!np || !PyModule_Check(np)) return;
    PyObject *names = PyModule_GetDict(np);  // borrowed, never null for a module
    for (size_t i = 0; i < std::size(numpy_scalar_names); ++i) {
        PyObject *type = PyDict_GetItemString(names, numpy_scalar_names[i]);  // borrowed
        numpy_scalar_types[i] = ref::borrow(type && PyType_Check(type) ? type : nullptr);
    }
}

}  // namespace

// None, an int, a bool, a float, or one of NumPy's own integer or floating
// scalars (types defined in C, which no caller can change), recognised by
// the type objects NumPy held at load.
bool quiet_tolerance(PyObject *tolerance) noexcept {
    if (tolerance == Py_None || PyLong_CheckExact(tolerance) || PyBool_Check(tolerance) ||
        PyFloat_CheckExact(tolerance))
        return true;
    PyTypeObject *type = Py_TYPE(tolerance);
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
    for (const state_ref &scalar : numpy_scalar_types)
        if (scalar.get() == reinterpret_cast<PyObject *>(type)) return true;
    return false;
}

namespace {

// Whether calls `depth` deep from here stay within the recursion limit: the
// called joins would otherwise fail in their calls.
bool calls_fit(int depth) noexcept {
    if (depth == 0) return true;
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        PyErr_Clear();
        return false;
    }
    const bool fit = calls_fit(depth - 1);
    Py_LeaveRecursiveCall();
    return fit;
}

// Whether the call of the family under `name` would run the module's own
// specialization for the key types of the deciding views, with nothing a
// caller could see: the namespace still holds the family object published
// at load with its table unchanged, and its selection reads each key type
// from NumPy's own array type. `places`, `views` and `keys` go together.
bool calls_own_family(load_binding &family, const selection_place *places,
                      const typed_view *const *views, const char *const *keys, int count) noexcept {
    if (!still_as_bound(family)) return false;
    for (int k = 0; k < count; ++k) {
        const char *selected = quiet_selection_key(places[k], view_base(*views[k]));
        if (!selected || std::strcmp(selected, keys[k]) != 0) return false;
    }
    return true;
}

// Whether a nearest join may stand for its calls of the two joins bound as
// `families`: they are the module's own for these arguments, np is NumPy as
// bound at load (so their allocations run NumPy's code only), the tolerance
// converts without Python-level code, and the calls would not meet the
// recursion limit. Through the joins, calls reach three deep: the join,
// its np.empty, and the function NumPy runs there.
bool own_calls(load_binding *const *families, const selection_place *places,
               const typed_view *const *views, const char *const *keys, int count,
               PyObject *tolerance) noexcept {
    return quiet_tolerance(tolerance) && numpy_as_loaded() &&
           calls_own_family(*families[0], places, views, keys, count) &&
           calls_own_family(*families[1], places, views, keys, count) && calls_fit(3);
}

}  // namespace

bool nearest_calls_own(const asof_arguments &a, const char *key) noexcept {
    load_binding *const families[2] = {&backward_bound, &forward_bound};
    const typed_view *const views[1] = {&a.left_values};
    const char *const keys[1] = {key};
    return own_calls(families, backward_callee.family.deciding.places, views, keys, 1, a.tolerance);
}

bool nearest_by_calls_own(const asof_arguments &a, const char *key, const char *by_key) noexcept {
    load_binding *const families[2] = {&backward_by_bound, &forward_by_bound};
    const typed_view *const views[2] = {&a.left_values, &a.left_by_values};
    const char *const keys[2] = {key, by_key};
    return own_calls(families, backward_by_callee.family.deciding.places, views, keys, 2,
                     a.tolerance);
}

int intern_nearest_callee_names() noexcept {
    return intern_names({{backward_callee.name, backward_callee.family.name},
                         {forward_callee.name, forward_callee.family.name},
                         {backward_by_callee.name, backward_by_callee.family.name},
                         {forward_by_callee.name, forward_by_callee.family.name}});
}

void remember_asof_callees() noexcept {
    record_load_binding(backward_bound, backward_callee.name);
    record_load_binding(forward_bound, forward_callee.name);
    record_load_binding(backward_by_bound, backward_by_callee.name);
    record_load_binding(forward_by_bound, forward_by_callee.name);
    remember_numpy_scalar_types();
}

}  // namespace vardex::join
