// Helpers shared by the argument entries of the families: building the
// method tables of the specializations from the element-type lists.
#pragma once

#include <Python.h>

#include "context.hpp"
#include "contract.hpp"
#include "element_types.hpp"

namespace vardex {

constexpr int entry_flags = METH_VARARGS | METH_KEYWORDS;

template <class F>
PyCFunction as_method(F *function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// One method definition per element type, in the list's order, named after
// the family.
template <template <class> class Entry, class... Tags>
PyMethodDef *specialization_methods(const char *name, const char *doc, type_list<Tags...>) {
    static PyMethodDef defs[] = {{name, as_method(&Entry<Tags>::call), entry_flags, doc}...};
    return defs;
}

template <class... Tags>
const char *const *signature_keys(type_list<Tags...>) {
    static const char *const keys[] = {Tags::key...};
    return keys;
}

// The same over pairs (key type outermost), for the grouped families.
template <template <class, class> class Entry, class K, class... Bs>
void fill_method_row(PyMethodDef *&out, const char *name) {
    ((*out++ = PyMethodDef{name, as_method(&Entry<K, Bs>::call), entry_flags, nullptr}), ...);
}

template <template <class, class> class Entry, class... Ks, class... Bs>
PyMethodDef *pair_specialization_methods(const char *name, type_list<Ks...>, type_list<Bs...>) {
    static PyMethodDef defs[sizeof...(Ks) * sizeof...(Bs)];
    static bool filled = false;
    if (!filled) {
        PyMethodDef *out = defs;
        (fill_method_row<Entry, Ks, Bs...>(out, name), ...);
        filled = true;
    }
    return defs;
}

template <class K, class... Bs>
void fill_key_row(char (*&out)[24]) {
    ((PyOS_snprintf(*out++, 24, "%s|%s", K::key, Bs::key)), ...);
}

template <class... Ks, class... Bs>
const char *const *pair_signature_keys(type_list<Ks...>, type_list<Bs...>) {
    static char text[sizeof...(Ks) * sizeof...(Bs)][24];
    static const char *keys[sizeof...(Ks) * sizeof...(Bs)];
    if (!keys[0]) {
        char (*out)[24] = text;
        (fill_key_row<Ks, Bs...>(out), ...);
        for (size_t i = 0; i < sizeof...(Ks) * sizeof...(Bs); ++i) keys[i] = text[i];
    }
    return keys;
}

// The failure exit of an argument entry or implementation: one traceback
// entry named after the family at `line`, and no result.
inline PyObject *fail_at(const char *family, int line) noexcept {
    VARDEX_ASSERT(PyErr_Occurred());
    function_traceback(family, line);
    return nullptr;
}

}  // namespace vardex
