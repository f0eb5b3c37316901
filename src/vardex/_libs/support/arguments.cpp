// The call conventions: argument matching, scalar conversion, array type
// tests, pair unpacking, calls and module-global look-ups.
#include "arguments.hpp"

#include <climits>

#include "context.hpp"

namespace vardex {

// ---- parse_arguments ---------------------------------------------------------

int intern_parameter_names(param_table &table) noexcept {
    // Each name is hashed here so its hash is cached. Py_XSETREF drops any name stored by an
    // earlier call, so repeating the call replaces the names.
    for (int i = 0; i < table.total; ++i) {
        PyObject *name = PyUnicode_InternFromString(table.names[i]);
        // On failure, the names interned so far stay in the table.
        if (!name || PyObject_Hash(name) == -1) {
            Py_XDECREF(name);
            return -1;
        }
        Py_XSETREF(table.interned[i], name);
    }
    return 0;
}

namespace {

int count_error(const param_table &t, Py_ssize_t given) noexcept {
    // exact overrides the chosen word. With required 2 and total 2, three arguments give 'takes
    // exactly 2 positional arguments (3 given)'; with required 1 and total 3, four give 'at most
    // 3'.
    const bool exact = t.required == t.total;
    Py_ssize_t expected;
    const char *word;
    if (given < t.required) {
        expected = t.required;
        word = "at least";
    } else {
        expected = t.total;
        word = "at most";
    }
    if (exact) word = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 t.public_name, word, expected, expected == 1 ? "" : "s", given);
    return -1;
}

// 0 when equal, 1 when not, -1 with an error from the comparison.
int compare_names(PyObject *name, PyObject *key) noexcept {
    if (name == key) return 0;
    // Callers pass only str keys here; differing lengths settle inequality without a full
    // comparison.
    if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(key)) return 1;
    int cmp = PyUnicode_Compare(name, key);
    if (cmp == -1 && PyErr_Occurred()) return -1;
    return cmp == 0 ? 0 : 1;
}

// The keywords left over after the direct look-ups, in the dict's order: a
// name after the positional ones fills that parameter, the first other key
// fails. Identity is tried before content.
int parse_remaining_keywords(const param_table &t, PyObject *kwargs, Py_ssize_t npos,
                             PyObject **values) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Every key is walked, including those the direct look-ups in parse_arguments already matched;
    // those just store the same value again.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // The identity pass starts at npos, so names of parameters already filled by position
        // never match here.
        int i = (int)npos;
        while (i < t.total && t.interned[i] != key) ++i;
        if (i < t.total) {
            values[i] = value;
            continue;
        }
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", t.public_name);
            return -1;
        }
        for (i = (int)npos; i < t.total; ++i) {
            int cmp = compare_names(t.interned[i], key);
            if (cmp < 0) return -1;
            if (cmp == 0) break;
        }
        if (i < t.total) {
            values[i] = value;
            continue;
        }
        // The key is compared with the positional names only after no keyword parameter matched,
        // to tell a duplicate from an unknown name.
        for (i = 0; i < npos; ++i) {
            int cmp = compare_names(t.interned[i], key);
            if (cmp < 0) return -1;
            if (cmp == 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             t.public_name, key);
                return -1;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", t.public_name,
                     key);
        return -1;
    }
    return 0;
}

}  // namespace

int parse_arguments(const param_table &t, PyObject *args, PyObject *kwargs,
                    PyObject **values) noexcept {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    // Every slot starts null, so callers can tell a missing optional argument from a given one.
    for (int i = 0; i < t.total; ++i) values[i] = nullptr;
    // An empty dict is treated as no keywords, which takes the positional-only path.
    if (kwargs && PyDict_GET_SIZE(kwargs) == 0) kwargs = nullptr;
    // With keywords present, too few positionals is not yet an error, because the missing ones may
    // come as keywords.
    if (npos > t.total || (!kwargs && npos < t.required)) return count_error(t, npos);
    for (Py_ssize_t i = 0; i < npos; ++i) values[i] = PyTuple_GET_ITEM(args, i);
    if (!kwargs) return 0;

    // unread counts the keywords not yet matched, so the loop can stop once only optional
    // parameters remain and every keyword is used.
    Py_ssize_t unread = PyDict_GET_SIZE(kwargs);
    for (int i = (int)npos; i < t.total; ++i) {
        if (i >= t.required && unread == 0) break;
        // The look-up matches equal strings by hash and equality, not only the same object.
        PyObject *value = PyDict_GetItemWithError(kwargs, t.interned[i]);
        if (value) {
            values[i] = value;
            --unread;
        } else if (PyErr_Occurred()) {
            return -1;
        } else if (i < t.required) {
            // Reports i as the count given. With required 3, one positional, and the second
            // parameter passed by keyword, a missing third reports 'at least 3 ... (2 given)'.
            return count_error(t, i);  // the position of the first missing parameter
        }
    }
    // Leftover keywords are unknown names, names of parameters already given by position, or
    // non-string keys; the slow pass sorts them out.
    if (unread > 0) return parse_remaining_keywords(t, kwargs, npos, values);
    return 0;
}

// ---- scalar conversion -------------------------------------------------------

int convert_ssize(PyObject *obj, Py_ssize_t &out) noexcept {
    // Exact ints skip the __index__ call; others, int subclasses included, go through
    // PyNumber_Index. A value beyond Py_ssize_t raises OverflowError.
    if (PyLong_CheckExact(obj)) {
        out = PyLong_AsSsize_t(obj);
        return out == -1 && PyErr_Occurred() ? -1 : 0;
    }
    ref index = ref::steal(PyNumber_Index(obj));
    if (!index) return -1;
    out = PyLong_AsSsize_t(index.get());
    return out == -1 && PyErr_Occurred() ? -1 : 0;
}

namespace {

// The int that an integer conversion fits to its type: the object itself for an int (or a
// subclass), else the result of its type's __int__.
PyObject *integer_of(PyObject *obj) noexcept {
    // int subclasses are used as they are and never call __int__.
    if (PyLong_Check(obj)) {
        Py_INCREF(obj);
        return obj;
    }
    PyNumberMethods *number = Py_TYPE(obj)->tp_as_number;
    if (!number || !number->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    ref result = ref::steal(number->nb_int(obj));
    // Exact ints, or a failure from __int__, pass straight through.
    if (!result || PyLong_CheckExact(result.get())) return result.release();
    // A strict int subclass is accepted after a DeprecationWarning, and refused when warnings are
    // turned into errors.
    if (PyLong_Check(result.get())) {
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0)
            return nullptr;
        return result.release();
    }
    PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                 Py_TYPE(result.get())->tp_name);
    return nullptr;
}

}  // namespace

// Values outside the 32-bit range of a C long of 4 bytes get the interpreter's
// message for that conversion; the 64-bit type takes the full range.
int convert_signed(PyObject *obj, int bits, long long &out) noexcept {
    ref value = ref::steal(integer_of(obj));
    if (!value) return -1;
    int overflow = 0;
    // The overflow flag reports values beyond long long without raising, so the narrower widths
    // can choose their own message.
    long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (bits == 64) {
        if (overflow) {
            (void)PyLong_AsLongLong(value.get());  // raises the interpreter's own overflow
            return -1;
        }
        out = v;
        return 0;
    }
    // Narrower widths are checked against two ranges, first the 32-bit one and then the width
    // itself. For bits 8, hi is 127, so 200 fails with 'npy_int8' while 5000000000 fails with the
    // C long message.
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        return -1;
    }
    long long hi = (1LL << (bits - 1)) - 1;
    if (v < -hi - 1 || v > hi) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to npy_int%d", bits);
        return -1;
    }
    out = v;
    return 0;
}

int convert_unsigned(PyObject *obj, int bits, unsigned long long &out) noexcept {
    ref value = ref::steal(integer_of(obj));
    if (!value) return -1;
    // The sign is tested first so negatives get the npy_uint message, e.g. -1 with bits 8 gives
    // 'can't convert negative value to npy_uint8'.
    if (compat::long_sign(value.get()) < 0) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to npy_uint%d", bits);
        return -1;
    }
    if (bits == 64) {
        unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
        if (v == (unsigned long long)-1 && PyErr_Occurred()) return -1;
        out = v;
        return 0;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    // The value is known to be non-negative here, so a signed long long holds every candidate;
    // above UINT32_MAX the C unsigned long message applies.
    if (overflow || v > (long long)UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned long");
        return -1;
    }
    // Any bit at or above position bits means the value does not fit. For bits 16, 70000 >> 16 is
    // 1 and fails, while 65535 >> 16 is 0 and passes.
    if ((unsigned long long)v >> bits) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to npy_uint%d", bits);
        return -1;
    }
    out = (unsigned long long)v;
    return 0;
}

int convert_real(PyObject *obj, double &out) noexcept {
    // PyFloat_AsDouble also takes other numbers. -1.0 is a legal result, so only a pending error
    // marks failure.
    out = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
    return out == -1.0 && PyErr_Occurred() ? -1 : 0;
}

int convert_real(PyObject *obj, float &out) noexcept {
    double d;
    if (convert_real(obj, d) < 0) return -1;
    out = (float)d;  // IEEE narrowing: nearest value, an infinity beyond the range
    return 0;
}

int convert_truth(PyObject *obj) noexcept {
    // True, False and None are answered by identity, with None counting as false. Anything else
    // goes through PyObject_IsTrue, which may return -1 with an error set.
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    return PyObject_IsTrue(obj);
}

// ---- array type checks -------------------------------------------------------

int check_array_argument(PyObject *obj, const char *param_name) noexcept {
    // A missing array type in the shared context raises SystemError instead of being dereferenced.
    auto *type = reinterpret_cast<PyTypeObject *>(context.ndarray.get());
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return -1;
    }
    // None is accepted, as is any subclass of the array type.
    if (obj == Py_None || PyType_IsSubtype(Py_TYPE(obj), type)) return 0;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param_name,
                 type->tp_name, Py_TYPE(obj)->tp_name);
    return -1;
}

int check_array_value(PyObject *obj) noexcept {
    auto *type = reinterpret_cast<PyTypeObject *>(context.ndarray.get());
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return -1;
    }
    // The same test as check_array_argument, with the message of a value conversion instead of a
    // named argument.
    if (obj == Py_None || PyType_IsSubtype(Py_TYPE(obj), type)) return 0;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
                 type->tp_name);
    return -1;
}

// ---- unpack_pair -------------------------------------------------------------

namespace {

int need_more_values(Py_ssize_t found) noexcept {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
    return -1;
}

int too_many_values() noexcept {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
    return -1;
}

// After an iterator returned null: 0 when it simply ended (a StopIteration is
// cleared), -1 when it raised something else.
int iteration_ended() noexcept {
    if (!PyErr_Occurred()) return 0;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
    PyErr_Clear();
    return 0;
}

}  // namespace

int unpack_pair(PyObject *result_stolen, ref &first, ref &second) noexcept {
    ref result = ref::steal(result_stolen);
    PyObject *obj = result.get();
    // Exact tuples and lists are read in place. Their subclasses take the iterator path, so an
    // overridden __iter__ is honoured.
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t size = Py_SIZE(obj);
        // A 3-tuple gives 'too many values to unpack (expected 2)', and a 1-element list gives
        // 'need more than 1 value to unpack'.
        if (size != 2) return size > 2 ? too_many_values() : need_more_values(size);
        PyObject **items =
            PyTuple_CheckExact(obj) ? &PyTuple_GET_ITEM(obj, 0) : &PyList_GET_ITEM(obj, 0);
        first = ref::borrow(items[0]);
        second = ref::borrow(items[1]);
        return 0;
    }
    ref iterator = ref::steal(PyObject_GetIter(obj));
    if (!iterator) return -1;
    // PyObject_GetIter only returns objects that have tp_iternext, so the slot is called directly.
    iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
    ref a = ref::steal(next(iterator.get()));
    if (!a) return iteration_ended() < 0 ? -1 : need_more_values(0);
    ref b = ref::steal(next(iterator.get()));
    if (!b) return iteration_ended() < 0 ? -1 : need_more_values(1);
    // A third call tells a pair from a longer iterable; for a generator this runs more of its
    // code.
    ref extra = ref::steal(next(iterator.get()));
    if (extra) return too_many_values();
    if (iteration_ended() < 0) return -1;
    // The outputs are assigned only on success, so a failure leaves first and second as they were.
    first = std::move(a);
    second = std::move(b);
    return 0;
}

// ---- call_object -------------------------------------------------------------

namespace {

PyObject *checked_result(PyObject *result) noexcept {
    // A callee that returned null without setting an error becomes a SystemError, so a null result
    // always comes with an error.
    if (!result && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return result;
}

PyObject *call_slot(PyObject *callee, PyObject *args, PyObject *kwargs) noexcept {
    ternaryfunc call = Py_TYPE(callee)->tp_call;
    if (!call) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(callee)->tp_name);
        return nullptr;
    }
    return call(callee, args, kwargs);
}

}  // namespace

PyObject *call_object(PyObject *callee, PyObject *const *args, size_t nargs,
                      PyObject *kwnames) noexcept {
    // Every path after this point reaches Py_LeaveRecursiveCall, which keeps the recursion depth
    // balanced.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result;
    if (vectorcallfunc vector = PyVectorcall_Function(callee)) {
        // A vectorcall entry takes the arguments as they are, without building a tuple.
        result = vector(callee, args, nargs, kwnames);
    } else {
        // No vector entry: the call slot with a tuple and a dict.
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        Py_ssize_t npos = (Py_ssize_t)nargs;
        ref tuple = ref::steal(PyTuple_New(npos));
        ref dict = nkw ? ref::steal(PyDict_New()) : ref();
        result = nullptr;
        if (tuple && (!nkw || dict)) {
            bool ok = true;
            for (Py_ssize_t i = 0; i < npos; ++i) {
                Py_INCREF(args[i]);
                PyTuple_SET_ITEM(tuple.get(), i, args[i]);
            }
            for (Py_ssize_t k = 0; ok && k < nkw; ++k)
                ok = PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, k), args[npos + k]) == 0;
            // If any step failed, result stays null with the error from that step.
            if (ok) result = call_slot(callee, tuple.get(), dict.get());
        }
    }
    Py_LeaveRecursiveCall();
    return checked_result(result);
}

PyObject *call_object_tuple(PyObject *callee, PyObject *args, PyObject *kwargs) noexcept {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = call_slot(callee, args, kwargs);
    Py_LeaveRecursiveCall();
    return checked_result(result);
}

// ---- lookup_module_global ----------------------------------------------------

namespace {

PyObject *builtin_named(PyObject *name) noexcept {
    // Built-ins are read as attributes of context.builtins, and a missing one reports a NameError,
    // as an unknown global would.
    PyObject *value = PyObject_GetAttr(context.builtins.get(), name);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

}  // namespace

PyObject *lookup_module_global(global_site &site, PyObject *name) noexcept {
    // site caches one name's look-up, keyed by the namespace's dict version.
    PyObject *ns = context.namespace_.get();
    uint64_t version = dict_version(ns);
    if (site.version == version) {
        // A hit at the same version returns a new reference. A null value at that version means
        // the namespace lacked the name when it was last read, so only the built-ins are searched.
        if (site.value) {
            Py_INCREF(site.value);
            return site.value;
        }
        return builtin_named(name);  // built-ins are never kept
    }
    // The version is read first: should the look-up itself change the
    // namespace, the next use looks again.
    PyObject *value = PyDict_GetItemWithError(ns, name);
    // A look-up error returns before the site is updated.
    if (!value && PyErr_Occurred()) return nullptr;
    site.version = version;
    // The value is stored without a reference of its own and is handed out again only while the
    // recorded version still matches. A miss stores null, so later calls at that version go
    // straight to the built-ins.
    site.value = value;
    if (!value) return builtin_named(name);
    Py_INCREF(value);
    return value;
}

}  // namespace vardex
