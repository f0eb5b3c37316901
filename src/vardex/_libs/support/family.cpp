// Publication of type-generic families at load: each family's code object,
// specializations and public object, made from its row.
#include "family.hpp"

#include "context.hpp"
#include "module_frame.hpp"
#include "python_compat.hpp"

namespace vardex {

// The code object carries the row's name, every name in `names` (parameters first, then further
// locals), how many of those are parameters, and the row's first line.
PyObject *make_family_code(const family_def &family) noexcept {
    const family_row &row = *family.row;
    return make_code_object(row.name, row.names.names, row.parameters, row.names.count, row.line);
}

int publish_family(const family_def &family, PyObject *code, int &failing_line) noexcept {
    const family_row &row = *family.row;
    failing_line = row.line;
    // Only the as-of rows presize the signatures dict, to the family's specialization count. Every
    // failure below reports row.line except a failed making of the constant 1, which reports
    // allow_line.
    ref signatures =
        ref::steal(row.record_defaults() ? compat::new_presized_dict(family.count) : PyDict_New());
    if (!signatures) return -1;
    ref defaults;
    if (row.record_defaults()) {
        ref one = ref::steal(PyLong_FromLong(1));
        if (!one) {
            failing_line = row.allow_line;
            return -1;
        }
        // The as-of defaults tuple is (1, None); every other family gets an empty tuple.
        defaults = ref::steal(PyTuple_Pack(2, one.get(), Py_None));
    } else {
        defaults = ref::steal(PyTuple_New(0));
    }
    if (!defaults) return -1;
    ref qualname = ref::steal(PyUnicode_InternFromString(row.name));
    ref module_name = ref::steal(PyUnicode_FromString(context.path));
    if (!qualname || !module_name) return -1;
    PyObject *globals = context.namespace_.get();
    // Each specialization shares the family's code object, qualname and module name, and is keyed
    // in the signatures dict by its signature key.
    for (int i = 0; i < family.count; ++i) {
        ref spec = ref::steal(new_function(&family.specializations[i], qualname.get(),
                                           module_name.get(), globals, code));
        if (!spec) return -1;
        if (row.record_defaults() && set_function_record(spec.get(), asof_defaults_getter) < 0)
            return -1;
        set_function_defaults(spec.get(), defaults.get());
        if (PyDict_SetItemString(signatures.get(), family.keys[i], spec.get()) < 0) return -1;
    }
    // The public object gets the same defaults and the signatures dict, then is stored under the
    // row's name in the module namespace.
    ref public_object = ref::steal(
        new_function(family.public_def, qualname.get(), module_name.get(), globals, code));
    if (!public_object) return -1;
    set_function_defaults(public_object.get(), defaults.get());
    set_function_signatures(public_object.get(), signatures.get());
    return store_global(row.name, public_object.get());
}

PyObject *asof_defaults_getter(PyObject *function) noexcept {
    const defaults_record *record = function_record(function);
    // Without a record this gives ((False, None), None); a record with allow_exact_matches set and
    // tolerance t gives ((True, t), None).
    PyObject *flag = record && record->allow_exact_matches ? Py_True : Py_False;
    PyObject *tolerance = record ? record->tolerance : Py_None;
    ref positional = ref::steal(PyTuple_Pack(2, flag, tolerance));
    PyObject *result = positional ? PyTuple_Pack(2, positional.get(), Py_None) : nullptr;
    if (!result) function_traceback("__defaults__", function_first_line(function));
    return result;
}

}  // namespace vardex
