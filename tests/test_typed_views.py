"""Typed views of array arguments: which buffers each element type accepts,
the exact refusal texts in the order the checks run (request, dimensions,
format, item size, direct access), the empty view that None gives, and that
no buffer stays requested once a call has ended, whether it failed or not.

Each element type is reached through a function that takes its argument as a
view of that type, beside small sorted keys that every kernel answers: a call
that returns counts as accepted."""
import array
import ctypes
import json
import os
import sys
import traceback

import numpy as np
import pytest

import vardex._libs.join as J
from conftest import ASOF_KEY_TYPES, JOIN_KEY_TYPES, run_python, python_api


_API = python_api()
ACCEPTED = "accepted"


def outcome(call):
    """ACCEPTED when the call returns, else the (type, message) of the
    refusal it raises."""
    try:
        call()
    except (ValueError, TypeError, BufferError) as exc:
        return type(exc), str(exc)
    return ACCEPTED


# ---- the refusal texts -------------------------------------------------------

def dims(expected, got):
    return ValueError, f"Buffer has wrong number of dimensions (expected {expected}, got {got})"


def mismatch(view, got):
    return ValueError, f"Buffer dtype mismatch, expected '{view}' but got {got}"


def one_too_many(got):
    return ValueError, f"Buffer dtype mismatch, expected end but got {got}"


def not_understood(ch):
    return ValueError, f"Does not understand character buffer dtype format string ('{ch}')"


def item_size(got, view, size):
    return ValueError, (
        f"Item size of buffer ({got} byte{'s' if got > 1 else ''}) does not match size of "
        f"'{view}' ({size} byte{'s' if size > 1 else ''})"
    )


def offset(at):
    return ValueError, f"Buffer dtype mismatch; next field is at offset {at} but 0 expected"


BIG_ENDIAN = (ValueError, "Big-endian buffer not supported on little-endian compiler")
NO_STANDARD_G = (
    ValueError,
    "Python does not define a standard format string size for long double ('g')..",
)

# Descriptions of the items in the mismatch message. On this platform (C long
# of 8 bytes) NumPy's int64 and uint64 arrays export "l" and "L".
DESCRIBE = {
    "c": "'char'", "b": "'signed char'", "B": "'unsigned char'", "h": "'short'",
    "H": "'unsigned short'", "i": "'int'", "I": "'unsigned int'", "l": "'long'",
    "L": "'unsigned long'", "q": "'long long'", "Q": "'unsigned long long'", "f": "'float'",
    "d": "'double'", "g": "'long double'", "Zf": "'complex float'", "Zd": "'complex double'",
    "Zg": "'complex long double'", "O": "Python object",
}

# The NumPy items each element type accepts in native mode, where "l"/"L" are
# 8 bytes and "g" is 16 (so no native "g" fits "float64_t").
ACCEPTS = {
    "uint8_t": {"B"}, "uint16_t": {"H"}, "uint32_t": {"I"}, "uint64_t": {"L", "Q"},
    "int8_t": {"b"}, "int16_t": {"h"}, "int32_t": {"i"}, "int64_t": {"l", "q"},
    "const int64_t": {"l", "q"}, "float": {"f"}, "float32_t": {"f"}, "float64_t": {"d"},
    "Python object": {"O"},
}


# ---- buffers the tests build -------------------------------------------------

class Py_buffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
        ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)), ("internal", ctypes.c_void_p),
    ]


PyBUF_WRITABLE, PyBUF_FORMAT, PyBUF_STRIDES = 0x1, 0x4, 0x18
_get_buffer = _API.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int]
_release_buffer = _API.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(Py_buffer)]
_memoryview_from_buffer = _API.PyMemoryView_FromBuffer
_memoryview_from_buffer.argtypes = [ctypes.POINTER(Py_buffer)]
_memoryview_from_buffer.restype = ctypes.py_object


def exporter_refusal(obj, writable):
    """What the object's own buffer interface raises when asked as a view asks
    (format and strides, writable when the view is), or None when it exports."""
    view = Py_buffer()
    flags = PyBUF_FORMAT | PyBUF_STRIDES | (PyBUF_WRITABLE if writable else 0)
    try:
        _get_buffer(obj, ctypes.byref(view), flags)
    except (ValueError, TypeError, BufferError) as exc:
        return type(exc), str(exc)
    _release_buffer(ctypes.byref(view))
    return None


_kept_alive = []


def formatted_buffer(fmt, itemsize, count=2, readonly=False):
    """A one-dimensional memoryview over zeroed memory whose buffer carries
    `fmt` verbatim, for format texts that no ordinary exporter produces."""
    memory = (ctypes.c_char * (itemsize * count))()
    text = ctypes.create_string_buffer(fmt.encode("latin-1"))
    shape = (ctypes.c_ssize_t * 1)(count)
    strides = (ctypes.c_ssize_t * 1)(itemsize)
    info = Py_buffer()
    info.buf = ctypes.addressof(memory)
    info.len = itemsize * count
    info.itemsize = itemsize
    info.readonly = int(readonly)
    info.ndim = 1
    info.format = ctypes.cast(text, ctypes.c_char_p)
    info.shape = shape
    info.strides = strides
    view = _memoryview_from_buffer(ctypes.byref(info))
    _kept_alive.append((memory, text, view))  # the memoryview points into them
    return view


def keys(dtype, n=3):
    """Small sorted keys of a dtype, as every kernel accepts them."""
    if np.dtype(dtype).kind == "V":
        return np.zeros(n, dtype)
    return np.arange(n).astype(dtype)


def readonly(arr):
    arr.flags.writeable = False
    return arr


# ---- the functions through which each element type is reached -----------------

def _unique_left(key):
    # left_join_indexer_unique: `left` is a writable buffer-form view of K
    return lambda x: J.left_join_indexer_unique[key](x, keys(JOIN_KEY_TYPES[key]))


def _asof_left(key):
    # as-of joins: `left_values` is a writable buffer-form view of the key type
    return lambda x: J.asof_join_backward[key](x, keys(ASOF_KEY_TYPES[key]))


WRITABLE_VIEWS = {
    "uint8_t": _asof_left("uint8_t"),
    "uint16_t": _asof_left("uint16_t"),
    "uint32_t": _asof_left("uint32_t"),
    "uint64_t": _unique_left("uint64_t"),
    "int8_t": _asof_left("int8_t"),
    "int16_t": _asof_left("int16_t"),
    "int32_t": _unique_left("int32_t"),
    "int64_t": _unique_left("int64_t"),
    "float": _asof_left("float"),
    "float32_t": _unique_left("float32_t"),
    "float64_t": _unique_left("float64_t"),
    "Python object": _unique_left("object"),
}
# ffill_indexer takes its one argument as a read-only "const int64_t" view
READ_ONLY_VIEWS = {"const int64_t": lambda x: J.ffill_indexer(x)}
VIEWS = {**WRITABLE_VIEWS, **READ_ONLY_VIEWS}


def convert(view, obj):
    return outcome(lambda: VIEWS[view](obj))


# ---- every NumPy dtype against every element type ------------------------------

# id, dtype, what the array's buffer format holds
NUMPY_ARRAYS = [
    ("bool", np.bool_, ("unknown", "?")),
    ("int8", np.int8, ("item", "b")),
    ("uint8", np.uint8, ("item", "B")),
    ("int16", np.int16, ("item", "h")),
    ("uint16", np.uint16, ("item", "H")),
    ("int32", np.int32, ("item", "i")),
    ("uint32", np.uint32, ("item", "I")),
    ("int64", np.int64, ("item", "l")),
    ("uint64", np.uint64, ("item", "L")),
    ("longlong", np.longlong, ("item", "q")),
    ("ulonglong", np.ulonglong, ("item", "Q")),
    ("float16", np.float16, ("unknown", "e")),
    ("float32", np.float32, ("item", "f")),
    ("float64", np.float64, ("item", "d")),
    ("longdouble", np.longdouble, ("item", "g")),
    ("complex64", np.complex64, ("item", "Zf")),
    ("complex128", np.complex128, ("item", "Zd")),
    ("clongdouble", np.clongdouble, ("item", "Zg")),
    ("object", object, ("item", "O")),
    ("bytes1", "S1", ("strings", 1)),
    ("bytes3", "S3", ("strings", 3)),
    ("str2", "U2", ("unknown", "w")),
    ("void8", "V8", ("no item",)),
    ("datetime64", "M8[s]", ("not exported",)),
    ("timedelta64", "m8[s]", ("not exported",)),
    ("int64-big-endian", ">i8", ("big-endian",)),
    ("uint16-big-endian", ">u2", ("big-endian",)),
    ("float64-big-endian", ">f8", ("big-endian",)),
]


def expected_outcome(held, view):
    kind = held[0]
    if kind == "big-endian":
        return BIG_ENDIAN
    if kind == "unknown":
        return not_understood(held[1])
    if kind == "no item":
        return mismatch(view, "end")
    if kind == "strings":  # "1s", "3s": that many one-byte signed items
        if view != "int8_t":
            return mismatch(view, "a string")
        return ACCEPTED if held[1] == 1 else one_too_many("a string")
    item = held[1]
    return ACCEPTED if item in ACCEPTS[view] else mismatch(view, DESCRIBE[item])


@pytest.mark.parametrize("held_readonly", [False, True], ids=["writable", "read-only"])
@pytest.mark.parametrize("dtype, held", [c[1:] for c in NUMPY_ARRAYS],
                         ids=[c[0] for c in NUMPY_ARRAYS])
def test_numpy_array_against_every_element_type(dtype, held, held_readonly):
    # A refusal of the buffer request (a read-only array asked for a writable
    # view, a dtype NumPy does not export) comes first and is NumPy's own.
    got, expected = {}, {}
    for view in VIEWS:
        arr = keys(dtype)
        if held_readonly:
            readonly(arr)
        got[view] = convert(view, arr)
        refusal = exporter_refusal(arr, writable=view in WRITABLE_VIEWS)
        expected[view] = refusal if refusal else expected_outcome(held, view)
    assert got == expected


# ---- layouts, shapes and other exporters -------------------------------------

REFUSED = "the exporter's own refusal"


def _every_second():
    return np.arange(8, dtype=np.int64)[::2]


def _reversed():
    return np.arange(4, -1, -1, dtype=np.int64)[::-1]  # ascending, negative stride


def _stride_zero():
    return np.lib.stride_tricks.as_strided(np.array([7], np.int64), shape=(4,), strides=(0,))


def _unaligned():
    arr = np.frombuffer(bytearray(8 * 3 + 1), np.int64, offset=1)
    assert not arr.flags.aligned
    arr[:] = [1, 2, 4]
    return arr


def _packed_field():
    arr = np.zeros(3, [("a", "i1"), ("b", "<i8")])["b"]
    assert arr.strides == (9,)
    arr[:] = [0, 3, 5]
    return arr


def _column():
    arr = np.arange(6, dtype=np.int64).reshape(3, 2)[:, 1]
    assert arr.strides == (16,)
    return arr


def _ctypes_array(ctype, n=3):
    return (ctype * n)()


class _Pair(ctypes.Structure):
    _fields_ = [("a", ctypes.c_int64)]


class _Padded(ctypes.Structure):
    _fields_ = [("a", ctypes.c_int8), ("b", ctypes.c_int64)]


class _Subclass(np.ndarray):
    pass


CASES = [
    # id, object factory, element type, expected
    # layouts: any stride is read as it lies
    ("int64 contiguous", lambda: np.arange(3, dtype=np.int64), "int64_t", ACCEPTED),
    ("int64 every second", _every_second, "int64_t", ACCEPTED),
    ("int64 reversed", _reversed, "int64_t", ACCEPTED),
    ("int64 stride 0", _stride_zero, "int64_t", ACCEPTED),
    ("int64 broadcast read-only", lambda: np.broadcast_to(np.int64(7), (4,)), "const int64_t",
     ACCEPTED),
    ("int64 broadcast for writable", lambda: np.broadcast_to(np.int64(7), (4,)), "int64_t",
     REFUSED),
    ("int64 unaligned", _unaligned, "int64_t", ACCEPTED),
    ("int64 field of packed struct", _packed_field, "int64_t", ACCEPTED),
    ("int64 column of 2-d", _column, "int64_t", ACCEPTED),
    ("int64 empty", lambda: np.empty(0, np.int64), "int64_t", ACCEPTED),
    ("int64 subclass", lambda: np.arange(3).view(_Subclass), "int64_t", ACCEPTED),
    ("read-only int64 for const", lambda: readonly(np.arange(3)), "const int64_t", ACCEPTED),
    ("read-only int64 for writable", lambda: readonly(np.arange(3)), "int64_t", REFUSED),
    ("None", lambda: None, "int64_t", ACCEPTED),
    ("None for const", lambda: None, "const int64_t", ACCEPTED),
    ("None for object", lambda: None, "Python object", ACCEPTED),
    # dimensions are checked before the format, the request before both
    ("2-d int64", lambda: np.zeros((2, 2), np.int64), "int64_t", dims(1, 2)),
    ("2-d int64 for const", lambda: np.zeros((2, 2), np.int64), "const int64_t", dims(1, 2)),
    ("2-d float16", lambda: np.zeros((2, 2), np.float16), "int64_t", dims(1, 2)),
    ("2-d big-endian", lambda: np.zeros((2, 2), ">i8"), "int64_t", dims(1, 2)),
    ("2-d read-only for writable", lambda: readonly(np.zeros((2, 2), np.int64)), "int64_t",
     REFUSED),
    ("0-d int64", lambda: np.array(3, np.int64), "int64_t", dims(1, 0)),
    ("0-d float64 for const", lambda: np.array(3.0), "const int64_t", dims(1, 0)),
    ("NumPy scalar for const", lambda: np.int64(3), "const int64_t", dims(1, 0)),
    ("NumPy scalar for writable", lambda: np.int64(3), "int64_t", REFUSED),
    ("sub-array dtype", lambda: np.zeros(2, ("<i8", (2,))), "int64_t", dims(1, 2)),
    ("float64 for const", lambda: np.arange(3.0), "const int64_t",
     mismatch("const int64_t", "'double'")),
    # structured dtypes are flattened: one matching field is accepted
    ("struct of one int64", lambda: np.zeros(2, [("a", "<i8")]), "int64_t", ACCEPTED),
    ("nested struct of one int64", lambda: np.zeros(2, [("a", [("b", "<i8")])]), "int64_t",
     ACCEPTED),
    ("struct of two int64", lambda: np.zeros(2, [("a", "<i8"), ("b", "<i8")]), "int64_t",
     one_too_many("'long'")),
    ("packed struct int8 then int64", lambda: np.zeros(2, [("a", "i1"), ("b", "<i8")]),
     "int8_t", one_too_many("'long long'")),
    ("aligned struct int8 then int64",
     lambda: np.zeros(2, np.dtype([("a", "i1"), ("b", "<i8")], align=True)), "int64_t",
     mismatch("int64_t", "'signed char'")),
    ("aligned struct for int8", lambda: np.zeros(2, np.dtype([("a", "i1"), ("b", "<i8")],
                                                           align=True)),
     "int8_t", one_too_many("'long'")),
    ("struct with sub-array field", lambda: np.zeros(2, [("a", "<i8", (2,))]), "int64_t",
     (ValueError, "Expected 0 dimension(s), got 1")),
    ("struct padded to 16 bytes",
     lambda: np.zeros(2, {"names": ["a"], "formats": ["<i8"], "itemsize": 16}), "int64_t",
     item_size(16, "int64_t", 8)),
    ("struct padded to 2 bytes",
     lambda: np.zeros(2, {"names": ["a"], "formats": ["u1"], "itemsize": 2}), "uint8_t",
     item_size(2, "uint8_t", 1)),
    # the interpreter's memoryview
    ("memoryview of int64", lambda: memoryview(np.arange(3)), "int64_t", ACCEPTED),
    ("memoryview of read-only int64", lambda: memoryview(readonly(np.arange(3))), "int64_t",
     REFUSED),
    ("memoryview of object array", lambda: memoryview(np.arange(3).astype(object)),
     "Python object", ACCEPTED),
    ("memoryview cast q", lambda: memoryview(bytearray(24)).cast("q"), "int64_t", ACCEPTED),
    ("memoryview cast l", lambda: memoryview(bytearray(24)).cast("l"), "int64_t", ACCEPTED),
    ("memoryview cast q over bytes", lambda: memoryview(bytes(24)).cast("q"), "int64_t",
     REFUSED),
    ("memoryview cast q over bytes for const", lambda: memoryview(bytes(24)).cast("q"),
     "const int64_t", ACCEPTED),
    ("memoryview cast q 2-d", lambda: memoryview(bytearray(16)).cast("q", [2, 1]), "int64_t",
     dims(1, 2)),
    ("memoryview cast q 0-d", lambda: memoryview(bytearray(8)).cast("q", []), "int64_t",
     dims(1, 0)),
    ("memoryview cast d", lambda: memoryview(bytearray(24)).cast("d"), "int64_t",
     mismatch("int64_t", "'double'")),
    ("memoryview cast c for uint8", lambda: memoryview(bytearray(3)).cast("c"), "uint8_t",
     ACCEPTED),
    ("memoryview cast c for int8", lambda: memoryview(bytearray(3)).cast("c"), "int8_t",
     ACCEPTED),
    ("memoryview cast b for uint8", lambda: memoryview(bytearray(3)).cast("b"), "uint8_t",
     mismatch("uint8_t", "'signed char'")),
    ("memoryview cast ?", lambda: memoryview(bytearray(3)).cast("?"), "uint8_t",
     not_understood("?")),
    ("memoryview cast P", lambda: memoryview(bytearray(24)).cast("P"), "uint64_t",
     not_understood("P")),
    ("memoryview cast n", lambda: memoryview(bytearray(24)).cast("n"), "int64_t",
     not_understood("n")),
    ("memoryview cast N", lambda: memoryview(bytearray(24)).cast("N"), "uint64_t",
     not_understood("N")),
    # bytes-like objects and the array module
    ("bytearray", lambda: bytearray(b"abc"), "uint8_t", ACCEPTED),
    ("bytearray for int8", lambda: bytearray(b"abc"), "int8_t",
     mismatch("int8_t", "'unsigned char'")),
    ("bytes for writable", lambda: b"abc", "uint8_t", REFUSED),
    ("array.array q", lambda: array.array("q", [1, 2, 3]), "int64_t", ACCEPTED),
    ("array.array i", lambda: array.array("i", [1, 2, 3]), "int32_t", ACCEPTED),
    ("array.array f", lambda: array.array("f", [1, 2, 3]), "float", ACCEPTED),
    ("array.array d for float32", lambda: array.array("d", [1, 2, 3]), "float32_t",
     mismatch("float32_t", "'double'")),
    # ctypes exports standard-size formats such as "<q"
    ("ctypes int64", lambda: _ctypes_array(ctypes.c_int64), "int64_t", ACCEPTED),
    ("ctypes int64 for const", lambda: _ctypes_array(ctypes.c_int64), "const int64_t",
     ACCEPTED),
    ("ctypes uint64", lambda: _ctypes_array(ctypes.c_uint64), "uint64_t", ACCEPTED),
    ("ctypes uint32", lambda: _ctypes_array(ctypes.c_uint32), "uint32_t", ACCEPTED),
    ("ctypes int32 for int64", lambda: _ctypes_array(ctypes.c_int32), "int64_t",
     mismatch("int64_t", "'int'")),
    ("ctypes double", lambda: _ctypes_array(ctypes.c_double), "float64_t", ACCEPTED),
    ("ctypes float", lambda: _ctypes_array(ctypes.c_float), "float", ACCEPTED),
    ("ctypes char", lambda: _ctypes_array(ctypes.c_char), "int8_t", ACCEPTED),
    ("ctypes long double", lambda: _ctypes_array(ctypes.c_longdouble), "float64_t",
     NO_STANDARD_G),
    ("ctypes bool", lambda: _ctypes_array(ctypes.c_bool), "uint8_t", not_understood("?")),
    ("ctypes wchar", lambda: _ctypes_array(ctypes.c_wchar), "uint32_t", not_understood("u")),
    ("ctypes void pointer", lambda: _ctypes_array(ctypes.c_void_p), "uint64_t",
     not_understood("P")),
    ("ctypes big-endian int64", lambda: _ctypes_array(ctypes.c_int64.__ctype_be__), "int64_t",
     BIG_ENDIAN),
    ("ctypes struct of one int64", lambda: _ctypes_array(_Pair), "int64_t", ACCEPTED),
    ("ctypes struct int8 then int64", lambda: _ctypes_array(_Padded), "int8_t",
     one_too_many("'long long'")),
    ("ctypes 2-d int64", lambda: (ctypes.c_int64 * 2 * 3)(), "int64_t", dims(1, 2)),
    # objects without the buffer protocol: the interpreter's own TypeError
    ("list", lambda: [1, 2, 3], "int64_t", REFUSED),
    ("list for const", lambda: [1, 2, 3], "const int64_t", REFUSED),
    ("tuple", lambda: (1, 2, 3), "float64_t", REFUSED),
    ("str", lambda: "abc", "uint8_t", REFUSED),
    ("int", lambda: 5, "int64_t", REFUSED),
    ("object", lambda: object(), "Python object", REFUSED),
]


@pytest.mark.parametrize("make, view, expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_view_of(make, view, expected):
    obj = make()
    if expected is REFUSED:
        expected = exporter_refusal(obj, writable=view in WRITABLE_VIEWS)
        assert expected is not None
    assert convert(view, obj) == expected


@pytest.mark.parametrize("make", [_every_second, _reversed, _stride_zero, _unaligned,
                                  _packed_field, _column],
                         ids=["every second", "reversed", "stride 0", "unaligned",
                              "packed field", "column"])
def test_views_read_elements_through_the_stride(make):
    # element i lies at the data address plus i times the stride, so the join
    # answers for the view as for a contiguous copy of it
    left, right = make(), np.arange(8, dtype=np.int64)
    got = J.left_join_indexer_unique(left, right)
    np.testing.assert_array_equal(got, J.left_join_indexer_unique(np.array(left), right))


# ---- the format rule, on format texts built verbatim --------------------------

FORMATS = [
    # format, item size, element type, expected
    ("q", 8, "int64_t", ACCEPTED),
    ("@q", 8, "int64_t", ACCEPTED),
    ("^q", 8, "int64_t", ACCEPTED),
    ("=q", 8, "int64_t", ACCEPTED),
    ("<q", 8, "int64_t", ACCEPTED),
    ("l", 8, "int64_t", ACCEPTED),
    ("<l", 8, "int64_t", mismatch("int64_t", "'long'")),  # standard "l" is 4 bytes
    ("<l", 4, "int32_t", ACCEPTED),
    ("=L", 4, "uint32_t", ACCEPTED),
    ("l", 8, "int32_t", mismatch("int32_t", "'long'")),
    ("<Q", 8, "uint64_t", ACCEPTED),
    ("q", 8, "uint64_t", mismatch("uint64_t", "'long long'")),
    ("Q", 8, "int64_t", mismatch("int64_t", "'unsigned long long'")),
    ("q", 8, "const int64_t", ACCEPTED),
    ("d", 8, "const int64_t", mismatch("const int64_t", "'double'")),
    ("f", 4, "float", ACCEPTED),
    ("<f", 4, "float32_t", ACCEPTED),
    ("d", 8, "float", mismatch("float", "'double'")),
    ("<d", 8, "float64_t", ACCEPTED),
    ("g", 16, "float64_t", mismatch("float64_t", "'long double'")),
    ("=g", 8, "float64_t", NO_STANDARD_G),
    ("<g", 8, "float64_t", NO_STANDARD_G),
    ("Zf", 8, "float64_t", mismatch("float64_t", "'complex float'")),
    ("Zd", 16, "float64_t", mismatch("float64_t", "'complex double'")),
    ("Zg", 32, "float64_t", mismatch("float64_t", "'complex long double'")),
    ("Zq", 16, "float64_t", (ValueError, "Unexpected format string character: 'Z'")),
    ("O", 8, "float64_t", mismatch("float64_t", "Python object")),
    ("q", 8, "Python object", mismatch("Python object", "'long long'")),
    ("c", 1, "uint8_t", ACCEPTED),
    ("c", 1, "int8_t", ACCEPTED),
    ("c", 1, "int16_t", mismatch("int16_t", "'char'")),
    ("s", 1, "int8_t", ACCEPTED),
    ("p", 1, "int8_t", ACCEPTED),
    ("s", 1, "uint8_t", mismatch("uint8_t", "a string")),
    ("B", 1, "uint8_t", ACCEPTED),
    ("H", 2, "int16_t", mismatch("int16_t", "'unsigned short'")),
    (">q", 8, "int64_t", BIG_ENDIAN),
    ("!q", 8, "int64_t", BIG_ENDIAN),
    ("?", 1, "uint8_t", not_understood("?")),
    ("e", 2, "int16_t", not_understood("e")),
    ("P", 8, "uint64_t", not_understood("P")),
    ("n", 8, "int64_t", not_understood("n")),
    ("N", 8, "uint64_t", not_understood("N")),
    ("\tq", 8, "int64_t", not_understood("\t")),
    ("u", 4, "uint32_t", not_understood("u")),
    # spaces, line ends and names are skipped
    (" \n\rq", 8, "int64_t", ACCEPTED),
    (":name:q", 8, "int64_t", ACCEPTED),
    ("q:name:", 8, "int64_t", ACCEPTED),
    ("1q", 8, "int64_t", ACCEPTED),
    # exactly one item
    ("", 8, "int64_t", mismatch("int64_t", "end")),
    ("8x", 8, "int64_t", mismatch("int64_t", "end")),
    ("}", 8, "int64_t", mismatch("int64_t", "end")),
    ("2q", 16, "int64_t", one_too_many("'long long'")),
    ("qq", 16, "int64_t", one_too_many("'long long'")),
    ("qd", 16, "int64_t", one_too_many("'double'")),
    ("q}q", 16, "int64_t", one_too_many("'long long'")),
    ("1" * 40 + "q", 8, "int64_t", one_too_many("'long long'")),
    # struct, pad-byte and sub-array notation
    ("T{q}", 8, "int64_t", ACCEPTED),
    ("T{<q:a:}", 8, "int64_t", ACCEPTED),
    ("T{T{T{q}}}", 8, "int64_t", ACCEPTED),
    ("T{qq}", 16, "int64_t", one_too_many("'long long'")),
    ("Tq", 8, "int64_t", (ValueError, "Buffer acquisition: Expected '{' after 'T'")),
    ("=xq", 9, "int64_t", offset(1)),
    ("xb", 2, "int8_t", offset(1)),
    ("4xi", 8, "int32_t", offset(4)),
    ("(2)q", 16, "int64_t", (ValueError, "Expected 0 dimension(s), got 1")),
    ("(2,3)q", 48, "int64_t", (ValueError, "Expected 0 dimension(s), got 2")),
    ("2(2)q", 32, "int64_t", (ValueError, "Cannot handle repeated arrays in format string")),
    ("(2x)q", 16, "int64_t", (ValueError, "Expected a comma in format string, got 'x'")),
    # the item size is checked after the format
    ("q", 1, "int64_t", item_size(1, "int64_t", 8)),
    ("b", 2, "int8_t", item_size(2, "int8_t", 1)),
    ("T{q}", 16, "int64_t", item_size(16, "int64_t", 8)),
    ("d", 4, "float64_t", item_size(4, "float64_t", 8)),
]


@pytest.mark.parametrize("fmt, itemsize, view, expected", FORMATS,
                         ids=[f"{f!r}-{n}-{v}" for f, n, v, _ in FORMATS])
def test_format_rule(fmt, itemsize, view, expected):
    buf = formatted_buffer(fmt, itemsize)
    assert buf.format == fmt
    assert convert(view, buf) == expected


def test_read_only_buffer_is_refused_only_by_writable_views():
    buf = formatted_buffer("q", 8, readonly=True)
    assert convert("int64_t", buf) == exporter_refusal(buf, writable=True)
    assert convert("const int64_t", buf) == ACCEPTED


# Texts that are malformed or unterminated, or nest deeply: each must give a
# ValueError (the exact one where the rule names it) and never crash.
MALFORMED = [
    ("(", "Unexpected end of format string, expected ')'"),
    ("T", "Buffer acquisition: Expected '{' after 'T'"),
    ("q(2)q", "Buffer dtype mismatch, expected end but got 'long long'"),
    ("qT{q}", "Buffer dtype mismatch, expected end but got 'long long'"),
    ("qT{T{q}}", "Buffer dtype mismatch, expected end but got 'long long'"),
    ("T{q}(2)q", "Buffer dtype mismatch, expected end but got 'long long'"),
    ("T{q}T{q}", "Buffer dtype mismatch, expected end but got 'long long'"),
    ("T{(2)q}", "Expected 0 dimension(s), got 1"),
    ("T{T{(2,2)q}}", "Expected 0 dimension(s), got 2"),
    ("T{", None), ("T{q", None), ("T{q}T{", None), ("qT{", None), ("T{(2", None),
    ("T{(2)", None), (":a", None), (":", None), ("q:a", None), ("(2", None), ("(2,", None),
    ("(2,3", None), ("q(2", None), ("(2)", None), ("Z", None), ("Zd(", None),
    ("9" * 5000, None), ("9" * 5000 + "q", None), ("(" + "9" * 5000 + ")q", None),
    ("9" * 30 + "T{q}", None), ("9" * 30 + "x" + "q", None),
    ("T{" * 200, None), ("(" * 1000, None), (":" * 1001, None),
]
# Well-formed nesting far deeper than any dtype: answered either way, never a crash.
DEEP = ["T{" * 100000 + "q" + "}" * 100000, "T{" * 300 + "q" + "}" * 300]

_TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def test_malformed_formats_raise_and_never_crash():
    proc = run_python(f"""
        import json, sys
        sys.path.insert(0, {_TESTS_DIR!r})
        from test_typed_views import DEEP, MALFORMED, convert, formatted_buffer
        results = []
        for fmt in [m[0] for m in MALFORMED] + DEEP:
            got = convert("int64_t", formatted_buffer(fmt, 8))
            results.append(got if got == "accepted" else [got[0].__name__, got[1]])
        print(json.dumps(results))
    """)
    results = json.loads(proc.stdout)
    for (fmt, text), got in zip(MALFORMED, results):
        assert got[0] == "ValueError", (fmt[:40], got)
        if text is not None:
            assert got[1] == text, fmt[:40]
    for fmt, got in zip(DEEP, results[len(MALFORMED):]):
        assert got == ACCEPTED or got[0] == "ValueError", (fmt[:40], got)


def test_null_object_references_read_as_none():
    # NumPy never stores a null reference, other exporters can: such an
    # element reads as None and is never dereferenced
    proc = run_python(f"""
        import sys
        import numpy as np
        sys.path.insert(0, {_TESTS_DIR!r})
        import vardex._libs.join as J
        from test_typed_views import formatted_buffer

        def answer(call):
            try:
                return repr(call())
            except Exception as exc:
                return f"{{type(exc).__name__}}: {{exc}}"

        nulls = formatted_buffer("O", 8, count=3)
        nones = np.array([None] * 3, object)
        ints = np.arange(3)
        for make in (
            lambda x: J.left_join_indexer_unique["object"](x, x),
            lambda x: J.asof_join_backward_on_X_by_Y["int64_t|object"](ints, ints, x, x),
        ):
            print(answer(lambda: make(nulls)) == answer(lambda: make(nones)))
    """)
    assert proc.stdout.split() == ["True", "True"]


# ---- the array form: NumPy arrays of the two-pass merge joins -----------------

TWO_PASS = ["left_join_indexer", "inner_join_indexer", "outer_join_indexer"]

ARRAY_FORM = [
    # id, left factory, expected
    ("int64", lambda: np.arange(3), ACCEPTED),
    ("read-only int64", lambda: readonly(np.arange(3)), ACCEPTED),
    ("int64 reversed", _reversed, ACCEPTED),
    ("int64 subclass", lambda: np.arange(3).view(_Subclass), ACCEPTED),
    ("2-d int64", lambda: np.zeros((2, 2), np.int64), dims(1, 2)),
    ("0-d int64", lambda: np.array(1, np.int64), dims(1, 0)),
    ("float64", lambda: np.arange(3.0), mismatch("int64_t", "'double'")),
    ("uint64", lambda: np.arange(3, dtype=np.uint64), mismatch("int64_t", "'unsigned long'")),
    ("bool", lambda: np.zeros(3, bool), not_understood("?")),
    ("big-endian int64", lambda: np.arange(3, dtype=">i8"), BIG_ENDIAN),
    ("struct padded to 16 bytes",
     lambda: np.zeros(2, {"names": ["a"], "formats": ["<i8"], "itemsize": 16}),
     item_size(16, "int64_t", 8)),
    ("list", lambda: [1, 2, 3],
     (TypeError, "Argument 'left' has incorrect type (expected numpy.ndarray, got list)")),
    ("memoryview", lambda: memoryview(np.arange(3)),
     (TypeError, "Argument 'left' has incorrect type (expected numpy.ndarray, got memoryview)")),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in ARRAY_FORM],
                         ids=[c[0] for c in ARRAY_FORM])
@pytest.mark.parametrize("family", TWO_PASS)
def test_array_form_views_of_the_two_pass_joins(family, make, expected):
    # `left` and `right` are NumPy arrays taken as read-only int64 views
    join = getattr(J, family)["int64_t"]
    assert outcome(lambda: join(make(), np.arange(3))) == expected
    if expected is ACCEPTED or expected[0] is ValueError:
        assert outcome(lambda: join(np.arange(3), make())) == expected


# ---- group keys of the grouped as-of joins -------------------------------------

def _grouped(by, x, position):
    """asof_join_backward_on_X_by_Y for int64 keys and group keys `by`, with
    `x` as its left (position 2) or right (position 3) group keys."""
    good = keys(object if by == "object" else by.replace("_t", ""))
    group_keys = [good, good]
    group_keys[position - 2] = x
    return J.asof_join_backward_on_X_by_Y[f"int64_t|{by}"](keys(np.int64), keys(np.int64),
                                                           *group_keys)


GROUP_KEYS = [
    # id, group-key type, factory, expected
    ("object array", "object", lambda: keys(object), ACCEPTED),
    ("int64 for object", "object", lambda: keys(np.int64), mismatch("Python object", "'long'")),
    ("read-only object", "object", lambda: readonly(keys(object)), REFUSED),
    ("list for object", "object", lambda: [1, 2, 3], REFUSED),
    ("int64 array", "int64_t", lambda: keys(np.int64), ACCEPTED),
    ("uint64 for int64", "int64_t", lambda: keys(np.uint64),
     mismatch("int64_t", "'unsigned long'")),
    ("object for int64", "int64_t", lambda: keys(object), mismatch("int64_t", "Python object")),
    ("2-d int64", "int64_t", lambda: np.zeros((1, 3), np.int64), dims(1, 2)),
    ("uint64 array", "uint64_t", lambda: keys(np.uint64), ACCEPTED),
    ("int64 for uint64", "uint64_t", lambda: keys(np.int64), mismatch("uint64_t", "'long'")),
    ("uint32 for uint64", "uint64_t", lambda: keys(np.uint32),
     mismatch("uint64_t", "'unsigned int'")),
]


@pytest.mark.parametrize("position", [2, 3], ids=["left_by_values", "right_by_values"])
@pytest.mark.parametrize("by, make, expected", [c[1:] for c in GROUP_KEYS],
                         ids=[c[0] for c in GROUP_KEYS])
def test_group_key_views(by, make, expected, position):
    x = make()
    if expected is REFUSED:
        expected = exporter_refusal(x, writable=True)
    assert outcome(lambda: _grouped(by, x, position)) == expected


# ---- traceback entries of conversion failures ---------------------------------

def module_frames(exc):
    return [(f.name, f.filename) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "_libs/join"]


@pytest.mark.parametrize("call, name", [
    (lambda: J.left_join_indexer_unique["int64_t"](np.arange(2), np.arange(2.0)),
     "left_join_indexer_unique"),
    (lambda: J.left_join_indexer_unique["int64_t"](readonly(np.arange(2)), None),
     "left_join_indexer_unique"),
    (lambda: J.asof_join_backward["int8_t"]([1], None), "asof_join_backward"),
    (lambda: J.asof_join_nearest["float"](np.zeros((2, 2), np.float32), None),
     "asof_join_nearest"),
    (lambda: J.asof_join_forward_on_X_by_Y["int64_t|object"](None, None, None, np.arange(2)),
     "asof_join_forward_on_X_by_Y"),
    (lambda: J.ffill_indexer(np.arange(2.0)), "ffill_indexer"),
    (lambda: J.inner_join(np.arange(2), np.zeros(2, np.int32), 2), "inner_join"),
], ids=["dtype", "read-only", "no buffer", "dimensions", "group keys", "const", "factorized"])
def test_conversion_failure_adds_one_entry_of_the_function(call, name):
    with pytest.raises((ValueError, TypeError)) as info:
        call()
    assert module_frames(info.value) == [(f"vardex._libs.join.{name}", "_libs/join")]


# ---- nothing stays held after a call ------------------------------------------

def _later_argument_fails(first, bad):
    """Calls that take views of `first` and are then refused `bad`."""
    return {
        "unique": lambda: J.left_join_indexer_unique["int64_t"](first, bad),
        "left": lambda: J.left_join_indexer["int64_t"](first, bad),
        "outer": lambda: J.outer_join_indexer["int64_t"](first, bad),
        "asof": lambda: J.asof_join_backward["int64_t"](first, bad),
        "asof allow_exact_matches": lambda: J.asof_join_nearest["int64_t"](first, first, bad),
        "grouped right_by": lambda: J.asof_join_backward_on_X_by_Y["int64_t|int64_t"](
            first, first, first, bad),
        "grouped left_by": lambda: J.asof_join_nearest_on_X_by_Y["int64_t|uint64_t"](
            first, first, bad, None),
        "inner_join": lambda: J.inner_join(first, bad, 3),
        "left_outer_join": lambda: J.left_outer_join(first, bad, 3),
    }


LATER_ARGUMENT_FAILS = list(_later_argument_fails(None, None))

# The view each call takes `bad` as, and whether it is a writable one; None
# for allow_exact_matches, whose truth value NumPy refuses for an array of
# several elements. The merge joins' array form and the factorized joins'
# labels are read-only views, which a read-only array converts to: those
# calls return, and show the views released after a success.
LATER_VIEWS = {
    "unique": ("int64_t", True), "left": ("int64_t", False), "outer": ("int64_t", False),
    "asof": ("int64_t", True), "asof allow_exact_matches": (None, False),
    "grouped right_by": ("int64_t", True), "grouped left_by": ("uint64_t", True),
    "inner_join": ("const int64_t", False), "left_outer_join": ("const int64_t", False),
}
AMBIGUOUS_TRUTH = (ValueError, "The truth value of an array with more than one element is "
                               "ambiguous. Use a.any() or a.all()")
BAD_LATER = {
    "float64": lambda: np.arange(3.0),
    "read-only": lambda: readonly(np.arange(3)),
    "2-d": lambda: np.zeros((3, 1), np.int64),
}


def later_outcome(which, bad):
    view, writable = LATER_VIEWS[which]
    if view is None:
        return AMBIGUOUS_TRUTH
    return {"float64": mismatch(view, "'double'"),
            "read-only": (ValueError, "buffer source array is read-only") if writable else ACCEPTED,
            "2-d": dims(1, 2)}[bad]


@pytest.mark.parametrize("bad", list(BAD_LATER))
@pytest.mark.parametrize("which", LATER_ARGUMENT_FAILS)
def test_later_failure_releases_earlier_views(which, bad):
    first, other = np.arange(3, dtype=np.int64), BAD_LATER[bad]()
    call = _later_argument_fails(first, other)[which]
    before = sys.getrefcount(first), sys.getrefcount(other)
    assert outcome(call) == later_outcome(which, bad)
    assert (sys.getrefcount(first), sys.getrefcount(other)) == before
    del call
    first.resize(6)  # refused while a view (or a leaked reference) still holds it


def test_views_released_after_success_and_failure():
    buf = bytearray(b"\x00\x01\x02")
    assert convert("uint8_t", buf) == ACCEPTED
    buf.extend(b"\x03")  # BufferError while any export is held
    assert outcome(lambda: J.asof_join_backward["uint8_t"](buf, b"ab")) == \
        exporter_refusal(b"ab", writable=True)
    buf.extend(b"\x04")
    mv = memoryview(bytearray(24)).cast("q")
    assert convert("int64_t", mv) == ACCEPTED
    assert outcome(lambda: J.left_join_indexer_unique["int64_t"](mv, np.arange(2.0))) == \
        mismatch("int64_t", "'double'")
    mv.release()  # BufferError while any export is held


# An exporter that ignores the request flags and counts its exports: it
# reaches the direct-access checks and shows every buffer given back.
EXPORTER = r"""
import ctypes, json, sys
import numpy as np
import vardex._libs.join as J
sys.path.insert(0, TESTS_DIR)
from test_typed_views import Py_buffer, outcome

class Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]

class TypeSpec(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int),
                ("itemsize", ctypes.c_int), ("flags", ctypes.c_uint),
                ("slots", ctypes.POINTER(Slot))]

DATA = (ctypes.c_int64 * 4)(1, 2, 3, 4)
SHAPE = (ctypes.c_ssize_t * 1)(4)
STRIDES = (ctypes.c_ssize_t * 1)(8)
SUBOFFSETS = (ctypes.c_ssize_t * 1)(0)
layout = {"format": b"q", "strides": True, "suboffset": None, "readonly": 0}
exports = [0]
incref = ctypes.pythonapi.Py_IncRef
incref.argtypes = [ctypes.c_void_p]

@ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(Py_buffer), ctypes.c_int)
def getbuffer(self, view, flags):
    v = view.contents
    v.buf = ctypes.addressof(DATA)
    v.len = 32
    v.itemsize = 8
    v.readonly = layout["readonly"]
    v.ndim = 1
    v.format = layout["format"]
    v.shape = SHAPE
    v.strides = STRIDES if layout["strides"] else None
    if layout["suboffset"] is None:
        v.suboffsets = None
    else:
        SUBOFFSETS[0] = layout["suboffset"]
        v.suboffsets = SUBOFFSETS
    incref(self)
    v.obj = self
    exports[0] += 1
    return 0

@ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Py_buffer))
def releasebuffer(self, view):
    exports[0] -= 1

SLOTS = (Slot * 3)(Slot(1, ctypes.cast(getbuffer, ctypes.c_void_p)),
                   Slot(2, ctypes.cast(releasebuffer, ctypes.c_void_p)), Slot(0, None))
TYPE_SPEC = TypeSpec(b"counting.Exporter", 16, 0, 1 << 18, SLOTS)
from_spec = ctypes.pythonapi.PyType_FromSpec
from_spec.argtypes = [ctypes.POINTER(TypeSpec)]
from_spec.restype = ctypes.py_object
exporter = from_spec(ctypes.byref(TYPE_SPEC))()

results = []
def attempt(label, call, **changes):
    saved = dict(layout)
    layout.update(changes)
    got = outcome(call)
    layout.update(saved)
    results.append([label, got if got == "accepted" else [got[0].__name__, got[1]], exports[0]])

unique = lambda: J.left_join_indexer_unique["int64_t"](exporter, exporter)
attempt("plain", unique)
attempt("negative suboffset", unique, suboffset=-1)
attempt("suboffset in use", unique, suboffset=0)
attempt("suboffsets without strides", unique, suboffset=-1, strides=False)
attempt("no strides", unique, strides=False)
attempt("format", unique, format=b"d")
attempt("right refused", lambda: J.left_join_indexer_unique["int64_t"](exporter, np.arange(2.0)))
attempt("later group key", lambda: J.asof_join_backward_on_X_by_Y["int64_t|int64_t"](
    exporter, exporter, exporter, [1]))
attempt("read-only source for const", lambda: J.ffill_indexer(exporter), readonly=1)
attempt("selection probe", lambda: J.asof_join_backward(exporter, None))
attempt("selection failure", lambda: J.left_join_indexer_unique(exporter, None), format=b"B")
attempt("ambiguous after probe", lambda: J.asof_join_forward_on_X_by_Y(
    exporter, None, [1], None))
print(json.dumps(results))
"""


def test_direct_access_checks_and_every_buffer_given_back():
    proc = run_python(EXPORTER.replace("TESTS_DIR", repr(_TESTS_DIR)))
    results = {label: (got if got == ACCEPTED else tuple(got), held)
               for label, got, held in json.loads(proc.stdout)}
    assert results == {
        "plain": (ACCEPTED, 0),
        "negative suboffset": (ACCEPTED, 0),
        "suboffset in use": (("ValueError",
                              "Buffer not compatible with direct access in dimension 0."), 0),
        "suboffsets without strides": (("ValueError",
                                        "Buffer exposes suboffsets but no strides"), 0),
        "no strides": (ACCEPTED, 0),
        "format": (("ValueError", "Buffer dtype mismatch, expected 'int64_t' but got 'double'"),
                   0),
        "right refused": (("ValueError",
                           "Buffer dtype mismatch, expected 'int64_t' but got 'double'"), 0),
        "later group key": (("TypeError", "a bytes-like object is required, not 'list'"), 0),
        "read-only source for const": (ACCEPTED, 0),
        "selection probe": (ACCEPTED, 0),
        "selection failure": (("TypeError", "No matching signature found"), 0),
        "ambiguous after probe": (("TypeError", "Function call with ambiguous argument types"),
                                  0),
    }
