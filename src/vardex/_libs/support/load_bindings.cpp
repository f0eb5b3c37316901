// Bindings recorded at load and the test "still as bound at load" (see
// load_bindings.hpp): by identity, and for a family's public object also by
// the contents of its signature table.
#include "load_bindings.hpp"

#include "generic_function.hpp"

namespace vardex {

using compat::dict_version;

namespace {

// Whether every key of the table is an exact str: looking such a key up in
// another dict runs no code.
bool exact_str_keys(PyObject *table) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(table, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// Whether the live table holds the same specializations under the same keys
// as the copy taken at load. Its keys are looked up in the copy only while
// they are exact str, so the comparison runs no code.
bool same_entries(PyObject *table, PyObject *copy) noexcept {
    if (PyDict_GET_SIZE(table) != PyDict_GET_SIZE(copy)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *specialization;
    while (PyDict_Next(table, &pos, &key, &specialization)) {
        if (!PyUnicode_CheckExact(key) || PyDict_GetItemWithError(copy, key) != specialization) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

}  // namespace

void record_bound_value(load_binding &binding, PyObject *value) noexcept {
    binding.object.reset();
    binding.table.reset();
    binding.table_at_load.reset();
    binding.table_version = 0;
    binding.namespace_version = 0;
    binding.namespace_value = nullptr;
    if (!value) return;
    if (PyObject *table = function_signatures(value)) {
        // A family's public object holds only while its table does: without a
        // copy of the table there is nothing to compare, and it never holds.
        ref copy = ref::steal(PyDict_CheckExact(table) ? PyDict_Copy(table) : nullptr);
        if (!copy) {
            PyErr_Clear();
            return;
        }
        VARDEX_ASSERT(exact_str_keys(copy.get()));  // the module wrote the table at load
        binding.table_version = dict_version(table);
        binding.table = ref::borrow(table);
        binding.table_at_load = std::move(copy);
    }
    binding.object = ref::borrow(value);
}

void record_load_binding(load_binding &binding, PyObject *name) noexcept {
    VARDEX_ASSERT(!name || PyUnicode_CheckExact(name));
    PyObject *ns = context.namespace_.get();
    PyObject *value = ns && name ? PyDict_GetItemWithError(ns, name) : nullptr;
    if (!value) PyErr_Clear();
    record_bound_value(binding, value);
    binding.name = name;
}

// The version is taken before the look-up: should the look-up itself change
// the namespace, the next test reads again.
PyObject *reread_namespace_entry(load_binding &binding) noexcept {
    PyObject *ns = context.namespace_.get();
    if (!binding.name || !ns) return nullptr;
    const uint64_t version = dict_version(ns);
    PyObject *value = PyDict_GetItemWithError(ns, binding.name);
    if (!value && PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    binding.namespace_version = version;
    binding.namespace_value = value;
    return value;
}

// Changed since last seen: the table holds as long as its entries are those
// of load, as when a change was undone; the version then seen is kept.
bool table_entries_as_bound(load_binding &binding) noexcept {
    PyObject *table = binding.table.get();
    VARDEX_ASSERT(table && PyDict_CheckExact(table) && binding.table_at_load);
    if (!same_entries(table, binding.table_at_load.get())) return false;
    binding.table_version = dict_version(table);
    return true;
}

}  // namespace vardex
