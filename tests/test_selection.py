"""Selection of a specialization by the public object of each type-generic
join family: the dtype fast path, the probe of candidate views in table
order, the deciding argument by position or keyword, the three selection
errors with their traceback entry, and the grouped families' two places.

Which key a call selects is read by standing a callable that names its key
in for every specialization of the family's table for the length of the
call; the family calls whatever it finds there like any Python object."""
import array
import ctypes
import os
import re
import sys
import traceback

import numpy as np
import pytest

import vardex._libs.join as J
from conftest import ASOF_KEY_TYPES, BY_KEY_TYPES, JOIN_KEY_TYPES, run_python, python_api


_API = python_api()
MERGE = ["left_join_indexer_unique", "left_join_indexer", "inner_join_indexer",
         "outer_join_indexer"]
ASOF = ["asof_join_backward", "asof_join_forward", "asof_join_nearest"]
GROUPED = ["asof_join_backward_on_X_by_Y", "asof_join_forward_on_X_by_Y",
           "asof_join_nearest_on_X_by_Y"]
SINGLE = MERGE + ASOF

# the line of each family's definition in the module source
DEFINITION_LINE = {
    "left_join_indexer_unique": 256, "left_join_indexer": 301, "inner_join_indexer": 404,
    "outer_join_indexer": 497, "asof_join_backward_on_X_by_Y": 649,
    "asof_join_forward_on_X_by_Y": 718, "asof_join_nearest_on_X_by_Y": 787,
    "asof_join_backward": 836, "asof_join_forward": 889, "asof_join_nearest": 943,
}

NO_MATCH = "No matching signature found"
AMBIGUOUS = "Function call with ambiguous argument types"


def missing(count, given):
    return f"Expected at least {count} arguments, got {given}"


class _NamesItsKey:
    def __init__(self, key):
        self.key = key

    def __call__(self, *args, **kwargs):
        return self.key


def selected(name, *args, **kwargs):
    """The signature key that family `name` selects for this call."""
    family = getattr(J, name)
    table = family.__signatures__
    saved = dict(table)
    try:
        for key in saved:
            table[key] = _NamesItsKey(key)
        return family(*args, **kwargs)
    finally:
        for key, value in saved.items():
            table[key] = value


def keys(dtype, n=3):
    if np.dtype(dtype).kind == "V":
        return np.zeros(n, dtype)
    return np.arange(n).astype(dtype)


def readonly(arr):
    arr.flags.writeable = False
    return arr


def module_frames(exc):
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "_libs/join"]


def selection_fails(name, text, *args, **kwargs):
    """Calls family `name`, expecting its selection to refuse with `text`."""
    with pytest.raises(TypeError, match=f"^{re.escape(text)}$") as info:
        selected(name, *args, **kwargs)
    return info.value


# ---- every key of every family, by dtype ---------------------------------------

@pytest.mark.parametrize("name, key", [(f, k) for f in MERGE for k in JOIN_KEY_TYPES] +
                         [(f, k) for f in ASOF for k in ASOF_KEY_TYPES],
                         ids=lambda v: v)
def test_one_dimensional_array_selects_its_key(name, key):
    dtype = (JOIN_KEY_TYPES if name in MERGE else ASOF_KEY_TYPES)[key]
    assert selected(name, keys(dtype), keys(dtype)) == key


@pytest.mark.parametrize("name", GROUPED)
@pytest.mark.parametrize("key, by", [(k, b) for k in ASOF_KEY_TYPES for b in BY_KEY_TYPES],
                         ids=lambda v: v)
def test_grouped_pair_selects_its_key(name, key, by):
    lv, lby = keys(ASOF_KEY_TYPES[key]), keys(BY_KEY_TYPES[by])
    assert selected(name, lv, lv, lby, lby) == f"{key}|{by}"


# ---- other deciding arguments: the fast path, the probe, or nothing ------------

class _Pair(ctypes.Structure):
    _fields_ = [("a", ctypes.c_int64)]


class _Subclass(np.ndarray):
    pass


SINGLE_CASES = [
    # id, argument factory, key in the merge-join families, key in the as-of families
    ("longlong", lambda: keys(np.longlong), "int64_t", "int64_t"),
    ("ulonglong", lambda: keys(np.ulonglong), "uint64_t", "uint64_t"),
    ("int64 read-only", lambda: readonly(keys(np.int64)), "int64_t", "int64_t"),
    ("int64 big-endian", lambda: keys(">i8"), "int64_t", "int64_t"),
    ("float64 big-endian", lambda: keys(">f8"), "float64_t", "float64_t"),
    ("uint16 big-endian", lambda: keys(">u2"), NO_MATCH, "uint16_t"),
    ("int64 every second", lambda: np.arange(8)[::2], "int64_t", "int64_t"),
    ("int64 stride 0", lambda: np.broadcast_to(np.int64(3), (4,)), "int64_t", "int64_t"),
    ("int64 subclass", lambda: keys(np.int64).view(_Subclass), "int64_t", "int64_t"),
    ("int64 empty", lambda: np.empty(0, np.int64), "int64_t", "int64_t"),
    ("float32", lambda: keys(np.float32), "float32_t", "float"),
    ("object", lambda: keys(object), "object", NO_MATCH),
    ("object read-only", lambda: readonly(keys(object)), "object", NO_MATCH),
    ("None", lambda: None, "float64_t", "uint8_t"),
    # kinds the fast path does not know go to the probe, limited to their item size
    ("struct of one int64", lambda: np.zeros(2, [("a", "<i8")]), "int64_t", "int64_t"),
    ("struct of one float32", lambda: np.zeros(2, [("a", "<f4")]), "float32_t", "float"),
    ("struct of one uint8", lambda: np.zeros(2, [("a", "u1")]), NO_MATCH, "uint8_t"),
    ("bytes1 array", lambda: keys("S1"), NO_MATCH, "int8_t"),
    # no dtype at all: every candidate is probed in table order
    ("memoryview of int64", lambda: memoryview(keys(np.int64)), "int64_t", "int64_t"),
    ("memoryview of uint64", lambda: memoryview(keys(np.uint64)), "uint64_t", "uint64_t"),
    ("memoryview of float32", lambda: memoryview(keys(np.float32)), "float32_t", "float"),
    ("memoryview of object", lambda: memoryview(keys(object)), "object", NO_MATCH),
    ("memoryview cast c", lambda: memoryview(bytearray(3)).cast("c"), NO_MATCH, "uint8_t"),
    ("memoryview cast b", lambda: memoryview(bytearray(3)).cast("b"), NO_MATCH, "int8_t"),
    ("ctypes int64", lambda: (ctypes.c_int64 * 3)(), "int64_t", "int64_t"),
    ("ctypes uint64", lambda: (ctypes.c_uint64 * 3)(), "uint64_t", "uint64_t"),
    ("ctypes double", lambda: (ctypes.c_double * 3)(), "float64_t", "float64_t"),
    ("ctypes int32", lambda: (ctypes.c_int32 * 3)(), "int32_t", "int32_t"),
    ("ctypes uint32", lambda: (ctypes.c_uint32 * 3)(), NO_MATCH, "uint32_t"),
    ("ctypes char", lambda: (ctypes.c_char * 3)(), NO_MATCH, "uint8_t"),
    ("ctypes struct of one int64", lambda: (_Pair * 3)(), "int64_t", "int64_t"),
    ("bytes", lambda: b"abc", NO_MATCH, "uint8_t"),
    ("bytearray", lambda: bytearray(b"abc"), NO_MATCH, "uint8_t"),
    ("array.array d", lambda: array.array("d", [1.0, 2.0]), "float64_t", "float64_t"),
    ("array.array l", lambda: array.array("l", [1, 2]), "int64_t", "int64_t"),
    # nothing fits
    ("int8", lambda: keys(np.int8), NO_MATCH, "int8_t"),
    ("int16", lambda: keys(np.int16), NO_MATCH, "int16_t"),
    ("uint8", lambda: keys(np.uint8), NO_MATCH, "uint8_t"),
    ("uint16", lambda: keys(np.uint16), NO_MATCH, "uint16_t"),
    ("uint32", lambda: keys(np.uint32), NO_MATCH, "uint32_t"),
    ("bool", lambda: keys(np.bool_), NO_MATCH, NO_MATCH),
    ("float16", lambda: keys(np.float16), NO_MATCH, NO_MATCH),
    ("longdouble", lambda: keys(np.longdouble), NO_MATCH, NO_MATCH),
    ("complex64", lambda: keys(np.complex64), NO_MATCH, NO_MATCH),
    ("complex128", lambda: keys(np.complex128), NO_MATCH, NO_MATCH),
    ("datetime64", lambda: keys("M8[s]"), NO_MATCH, NO_MATCH),
    ("timedelta64", lambda: keys("m8[s]"), NO_MATCH, NO_MATCH),
    ("str", lambda: keys("U2"), NO_MATCH, NO_MATCH),
    ("void8", lambda: keys("V8"), NO_MATCH, NO_MATCH),
    ("2-d int64", lambda: np.zeros((2, 2), np.int64), NO_MATCH, NO_MATCH),
    ("2-d float32", lambda: np.zeros((1, 3), np.float32), NO_MATCH, NO_MATCH),
    ("2-d object", lambda: np.zeros((2, 2), object), NO_MATCH, NO_MATCH),
    ("0-d int64", lambda: np.array(3, np.int64), NO_MATCH, NO_MATCH),
    ("NumPy scalar", lambda: np.float64(2.0), NO_MATCH, NO_MATCH),
    ("memoryview 2-d", lambda: memoryview(bytearray(16)).cast("q", [2, 1]), NO_MATCH,
     NO_MATCH),
    ("list", lambda: [1, 2, 3], NO_MATCH, NO_MATCH),
    ("tuple", lambda: (1.0, 2.0), NO_MATCH, NO_MATCH),
    ("int", lambda: 3, NO_MATCH, NO_MATCH),
    ("str object", lambda: "abc", NO_MATCH, NO_MATCH),
    ("object()", lambda: object(), NO_MATCH, NO_MATCH),
]


@pytest.mark.parametrize("name", SINGLE)
@pytest.mark.parametrize("make, in_merge, in_asof", [c[1:] for c in SINGLE_CASES],
                         ids=[c[0] for c in SINGLE_CASES])
def test_deciding_argument(name, make, in_merge, in_asof):
    expected = in_merge if name in MERGE else in_asof
    if expected == NO_MATCH:
        selection_fails(name, NO_MATCH, make(), None)
    else:
        assert selected(name, make(), None) == expected


# ---- an array subclass whose attributes say something else --------------------

class Refused(Exception):
    pass


REFUSED = Refused  # an attribute given as this raises a new Refused when read


def _read(value):
    if value is REFUSED:
        raise Refused("attribute refused")
    return value


class _Dtype:
    def __init__(self, kind, itemsize):
        self._kind, self._itemsize = kind, itemsize

    kind = property(lambda self: _read(self._kind))
    itemsize = property(lambda self: _read(self._itemsize))


class _Disguised(np.ndarray):
    """Reports the dtype and ndim the test gives it; its buffer is its own."""

    @property
    def dtype(self):
        fake = self.__dict__.get("fake_dtype")
        return np.ndarray.dtype.__get__(self) if fake is None else _read(fake)

    @property
    def ndim(self):
        fake = self.__dict__.get("fake_ndim")
        return np.ndarray.ndim.__get__(self) if fake is None else _read(fake)


def disguised(arr, dtype=None, ndim=None):
    arr = arr.view(_Disguised)
    arr.fake_dtype, arr.fake_ndim = dtype, ndim
    return arr


RAISES = "raises"

DISGUISES = [
    # id, buffer, dtype, ndim, key in the merge-join families, in the as-of families
    # the dtype's item size limits the probe: no 4-byte candidate takes an int64 buffer
    ("kind V size 4 over int64", keys(np.int64), _Dtype("V", 4), None, NO_MATCH, NO_MATCH),
    # the fast path reads attributes only: the buffer is not asked
    ("kind u size 8 over int64", keys(np.int64), _Dtype("u", 8), None, "uint64_t",
     "uint64_t"),
    ("kind f size 4 over int64", keys(np.int64), _Dtype("f", 4), None, "float32_t", "float"),
    ("kind i size 8 over datetime64", keys("M8[s]"), _Dtype("i", 8), None, "int64_t",
     "int64_t"),
    # ndim is the argument's own; another value sends it to the probe
    ("kind i size 8 ndim 2 over int64", keys(np.int64), _Dtype("i", 8), 2, "int64_t",
     "int64_t"),
    ("kind i size 8 ndim 2 over uint64", keys(np.uint64), _Dtype("i", 8), 2, "uint64_t",
     "uint64_t"),
    ("kind i size 8 ndim 1 over 2-d int64", np.zeros((2, 2), np.int64), _Dtype("i", 8), 1,
     "int64_t", "int64_t"),
    # ndim is read only for a candidate of the right item size
    ("ndim refused, size 3", keys(np.int64), _Dtype("i", 3), REFUSED, NO_MATCH, NO_MATCH),
    ("ndim refused, size 1", keys(np.int64), _Dtype("i", 1), REFUSED, NO_MATCH, RAISES),
    ("ndim refused, size 8", keys(np.int64), _Dtype("u", 8), REFUSED, RAISES, RAISES),
    # failures reading the attributes pass through unchanged
    ("dtype refused", keys(np.int64), REFUSED, None, RAISES, RAISES),
    ("itemsize refused", keys(np.int64), _Dtype("i", REFUSED), None, RAISES, RAISES),
    ("kind refused", keys(np.int64), _Dtype(REFUSED, 8), None, RAISES, RAISES),
]


@pytest.mark.parametrize("name", SINGLE)
@pytest.mark.parametrize("arr, dtype, ndim, in_merge, in_asof", [c[1:] for c in DISGUISES],
                         ids=[c[0] for c in DISGUISES])
def test_deciding_argument_attributes(name, arr, dtype, ndim, in_merge, in_asof):
    expected = in_merge if name in MERGE else in_asof
    arg = disguised(arr, dtype, ndim)
    if expected == RAISES:
        with pytest.raises(Refused, match="^attribute refused$") as info:
            selected(name, arg, None)
        assert type(info.value) is Refused
        assert module_frames(info.value) == [("vardex._libs.join.select_specialization",
                                              DEFINITION_LINE[name])]
    elif expected == NO_MATCH:
        selection_fails(name, NO_MATCH, arg, None)
    else:
        assert selected(name, arg, None) == expected


# ---- the grouped families: two deciding arguments -----------------------------

I64, U64, F64 = keys(np.int64), keys(np.uint64), keys(np.float64)

GROUPED_CASES = [
    # id, left_values, left_by_values, expected key or error text
    ("int64 int64", I64, I64, "int64_t|int64_t"),
    ("float64 uint64", F64, U64, "float64_t|uint64_t"),
    ("float32 int64", keys(np.float32), I64, "float|int64_t"),
    ("uint8 object", keys(np.uint8), keys(object), "uint8_t|object"),
    ("int64 read-only object", I64, readonly(keys(object)), "int64_t|object"),
    ("None None", None, None, "uint8_t|object"),
    ("int64 None", I64, None, "int64_t|object"),
    ("None uint64", None, U64, "uint8_t|uint64_t"),
    ("int64 memoryview of int64", I64, memoryview(I64), "int64_t|int64_t"),
    ("int64 memoryview of object", I64, memoryview(keys(object)), "int64_t|object"),
    ("int64 ctypes uint64", I64, (ctypes.c_uint64 * 2)(), "int64_t|uint64_t"),
    ("int64 struct of one int64", I64, np.zeros(2, [("a", "<i8")]), "int64_t|int64_t"),
    ("ctypes char int64", (ctypes.c_char * 2)(), I64, "uint8_t|int64_t"),
    ("int64 big-endian", I64, keys(">i8"), "int64_t|int64_t"),
    # one place undetermined: the keys of the other place all match
    ("int64 int32", I64, keys(np.int32), AMBIGUOUS),
    ("int64 uint8", I64, keys(np.uint8), AMBIGUOUS),
    ("int64 float64", I64, F64, AMBIGUOUS),
    ("int64 float32", I64, keys(np.float32), AMBIGUOUS),
    ("int64 bool", I64, keys(np.bool_), AMBIGUOUS),
    ("int64 2-d int64", I64, np.zeros((2, 2), np.int64), AMBIGUOUS),
    ("int64 0-d int64", I64, np.array(1, np.int64), AMBIGUOUS),
    ("int64 list", I64, [1, 2], AMBIGUOUS),
    ("int64 memoryview of float64", I64, memoryview(F64), AMBIGUOUS),
    ("bool int64", keys(np.bool_), I64, AMBIGUOUS),
    ("object int64", keys(object), I64, AMBIGUOUS),
    ("complex128 object", keys(np.complex128), keys(object), AMBIGUOUS),
    ("2-d int64 uint64", np.zeros((2, 2), np.int64), U64, AMBIGUOUS),
    ("list None", [1, 2], None, AMBIGUOUS),
    # neither place determined
    ("bool bool", keys(np.bool_), keys(np.bool_), NO_MATCH),
    ("object float64", keys(object), F64, NO_MATCH),
    ("list list", [1], [1], NO_MATCH),
    ("2-d int64 2-d int64", np.zeros((2, 2), np.int64), np.zeros((2, 2), np.int64), NO_MATCH),
]


@pytest.mark.parametrize("name", GROUPED)
@pytest.mark.parametrize("lv, lby, expected", [c[1:] for c in GROUPED_CASES],
                         ids=[c[0] for c in GROUPED_CASES])
def test_grouped_deciding_arguments(name, lv, lby, expected):
    if expected in (AMBIGUOUS, NO_MATCH):
        selection_fails(name, expected, lv, None, lby, None)
    else:
        assert selected(name, lv, None, lby, None) == expected


class _LoggedDtype(_Dtype):
    def __init__(self, label, log):
        super().__init__("i", 8)
        self.label, self.log = label, log

    @property
    def kind(self):
        self.log.append(self.label)
        return "i"


@pytest.mark.parametrize("name", GROUPED)
def test_grouped_first_place_is_decided_before_the_second(name):
    log = []
    lv = disguised(keys(np.int64), _LoggedDtype("left_values", log))
    lby = disguised(keys(np.int64), _LoggedDtype("left_by_values", log))
    assert selected(name, lv, None, lby, None) == "int64_t|int64_t"
    assert log == ["left_values", "left_by_values"]
    # an error of place 0 comes before the missing place 1 is noticed
    with pytest.raises(Refused):
        selected(name, disguised(keys(np.int64), REFUSED), None)
    # and an error of place 1 after place 0 has been probed in full
    with pytest.raises(Refused):
        selected(name, [1], None, disguised(keys(np.int64), REFUSED), None)


# ---- the deciding argument by position or keyword -----------------------------

A, B = keys(np.int64), keys(np.float64)


@pytest.mark.parametrize("name", MERGE)
def test_merge_deciding_argument_by_keyword(name):
    assert selected(name, left=A, right=B) == "int64_t"
    assert selected(name, right=A, left=B) == "float64_t"
    assert selected(name, B, right=A) == "float64_t"
    # a positional left wins over the keyword; the specialization reports the duplicate
    assert selected(name, A, A, left=B) == "int64_t"
    with pytest.raises(TypeError, match=re.escape(
            f"{name}() got multiple values for keyword argument 'left'")):
        getattr(J, name)(A, A, left=B)


@pytest.mark.parametrize("name", ASOF)
def test_asof_deciding_argument_by_keyword(name):
    assert selected(name, left_values=A, right_values=B) == "int64_t"
    assert selected(name, right_values=A, left_values=keys(np.uint16)) == "uint16_t"
    assert selected(name, A, left_values=B) == "int64_t"


@pytest.mark.parametrize("name", GROUPED)
def test_grouped_deciding_arguments_by_keyword(name):
    u8 = keys(np.uint8)
    assert selected(name, left_values=u8, right_values=u8, left_by_values=A,
                    right_by_values=A) == "uint8_t|int64_t"
    assert selected(name, u8, u8, left_by_values=keys(object),
                    right_by_values=None) == "uint8_t|object"
    assert selected(name, u8, u8, A, left_by_values=keys(object)) == "uint8_t|int64_t"
    assert selected(name, u8, u8, A, None, tolerance=1) == "uint8_t|int64_t"


MISSING = [
    *[(f, (), {}, missing(2, 0)) for f in SINGLE],
    *[(f, (), {"right": A}, missing(2, 0)) for f in MERGE],
    *[(f, (), {"left_values": A}, missing(2, 0)) for f in MERGE],
    *[(f, (), {"right_values": A}, missing(2, 0)) for f in ASOF],
    *[(f, (), {"left": A}, missing(2, 0)) for f in ASOF],
    *[(f, (), {}, missing(4, 0)) for f in GROUPED],
    *[(f, (A,), {}, missing(4, 1)) for f in GROUPED],
    *[(f, (A, A), {}, missing(4, 2)) for f in GROUPED],
    *[(f, (), {"left_values": A}, missing(4, 0)) for f in GROUPED],
    *[(f, (A, A), {"right_by_values": A}, missing(4, 2)) for f in GROUPED],
    *[(f, (A,), {"right_values": A, "right_by_values": A}, missing(4, 1)) for f in GROUPED],
]


@pytest.mark.parametrize("name, args, kwargs, text", MISSING, ids=[
    f"{f}-{len(a)} positional-{'+'.join(k) or 'no keywords'}" for f, a, k, _ in MISSING])
def test_missing_deciding_argument(name, args, kwargs, text):
    selection_fails(name, text, *args, **kwargs)


@pytest.mark.parametrize("name", SINGLE + GROUPED)
def test_empty_keyword_dict_is_no_keywords(name):
    args = (A, A) if name in SINGLE else (A, A, A, A)
    expected = "int64_t" if name in SINGLE else "int64_t|int64_t"
    assert selected(name, *args, **{}) == expected
    selection_fails(name, missing(2 if name in SINGLE else 4, 0), **{})


# ---- only the deciding arguments are inspected --------------------------------

@pytest.mark.parametrize("call, name, exc, text", [
    (lambda: J.left_join_indexer_unique(A, B), "left_join_indexer_unique", ValueError,
     "Buffer dtype mismatch, expected 'int64_t' but got 'double'"),
    (lambda: J.left_join_indexer(A, B), "left_join_indexer", ValueError,
     "Buffer dtype mismatch, expected 'int64_t' but got 'double'"),
    (lambda: J.outer_join_indexer(B, [1.0]), "outer_join_indexer", TypeError,
     "Argument 'right' has incorrect type (expected numpy.ndarray, got list)"),
    (lambda: J.asof_join_backward(keys(np.int16), A), "asof_join_backward", ValueError,
     "Buffer dtype mismatch, expected 'int16_t' but got 'long'"),
    (lambda: J.asof_join_forward_on_X_by_Y(A, A, A, keys(np.uint64)),
     "asof_join_forward_on_X_by_Y", ValueError,
     "Buffer dtype mismatch, expected 'int64_t' but got 'unsigned long'"),
    (lambda: J.asof_join_backward_on_X_by_Y(A, B, A, A), "asof_join_backward_on_X_by_Y",
     ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'double'"),
    (lambda: J.left_join_indexer_unique(A, B, A, B), "left_join_indexer_unique", TypeError,
     "left_join_indexer_unique() takes exactly 2 positional arguments (4 given)"),
    (lambda: J.left_join_indexer_unique(A), "left_join_indexer_unique", TypeError,
     "left_join_indexer_unique() takes exactly 2 positional arguments (1 given)"),
    (lambda: J.inner_join_indexer(A, A, extra=1), "inner_join_indexer", TypeError,
     "inner_join_indexer() got an unexpected keyword argument 'extra'"),
    (lambda: J.asof_join_nearest(A), "asof_join_nearest", TypeError,
     "asof_join_nearest() takes at least 2 positional arguments (1 given)"),
    (lambda: J.asof_join_backward_on_X_by_Y(A, A, A), "asof_join_backward_on_X_by_Y",
     TypeError, "asof_join_backward_on_X_by_Y() takes at least 4 positional arguments "
                "(3 given)"),
    (lambda: J.asof_join_nearest_on_X_by_Y(A, A, A, A, left_by_values=A),
     "asof_join_nearest_on_X_by_Y", TypeError,
     "asof_join_nearest_on_X_by_Y() got multiple values for keyword argument "
     "'left_by_values'"),
    # None selects the first probe candidate, which then judges the other arrays
    (lambda: J.left_join_indexer_unique(None, A), "left_join_indexer_unique", ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'long'"),
    (lambda: J.asof_join_forward(None, A), "asof_join_forward", ValueError,
     "Buffer dtype mismatch, expected 'uint8_t' but got 'long'"),
    (lambda: J.asof_join_backward_on_X_by_Y(None, None, None, A),
     "asof_join_backward_on_X_by_Y", ValueError,
     "Buffer dtype mismatch, expected 'Python object' but got 'long'"),
], ids=["unique right", "left right", "outer right", "asof right", "grouped right_by",
        "grouped right", "too many", "too few", "keyword", "asof too few", "grouped too few",
        "grouped duplicate", "None unique", "None asof", "None grouped"])
def test_the_specialization_reports_the_other_arguments(call, name, exc, text):
    with pytest.raises(exc, match=f"^{re.escape(text)}$") as info:
        call()
    frames = module_frames(info.value)
    assert ("vardex._libs.join.select_specialization", DEFINITION_LINE[name]) not in frames


# ---- read-only and big-endian arrays select and are then judged by the view ---

class _Py_buffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p),
    ]


def writable_refusal(obj):
    """What the object's buffer interface raises for a writable request with
    format and strides, as a writable view asks."""
    get, release = _API.PyObject_GetBuffer, _API.PyBuffer_Release
    get.argtypes = [ctypes.py_object, ctypes.POINTER(_Py_buffer), ctypes.c_int]
    release.argtypes = [ctypes.POINTER(_Py_buffer)]
    view = _Py_buffer()
    try:
        get(obj, ctypes.byref(view), 0x1 | 0x4 | 0x18)
    except Exception as exc:
        return type(exc), str(exc)
    release(ctypes.byref(view))
    return None


@pytest.mark.parametrize("name", SINGLE + GROUPED)
def test_read_only_int64_selects_int64(name):
    # neither the fast path nor the probe asks for a writable buffer
    ro = readonly(keys(np.int64))
    args = (ro, ro) if name in SINGLE else (ro, ro, ro, ro)
    assert selected(name, *args) == ("int64_t" if name in SINGLE else "int64_t|int64_t")
    if name in ("left_join_indexer", "inner_join_indexer", "outer_join_indexer"):
        # read-only views of the array form: the rows of writable copies
        got = getattr(J, name)(*args)
        want = getattr(J, name)(*(np.array(a) for a in args))
        assert len(got) == len(want)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)
    else:
        # the writable view of the chosen specialization refuses it with
        # the array's own error
        exc_type, text = writable_refusal(ro)
        with pytest.raises(exc_type, match=f"^{re.escape(text)}$") as info:
            getattr(J, name)(*args)
        assert [frame for frame, _ in module_frames(info.value)] == [
            f"vardex._libs.join.{name}"]


@pytest.mark.parametrize("name", SINGLE + GROUPED)
def test_big_endian_int64_selects_int64_then_its_view_refuses(name):
    be = keys(">i8")
    args = (be, be) if name in SINGLE else (be, be, be, be)
    assert selected(name, *args) == ("int64_t" if name in SINGLE else "int64_t|int64_t")
    with pytest.raises(ValueError, match="^Big-endian buffer not supported on little-endian "
                                         "compiler$"):
        getattr(J, name)(*args)


# ---- traceback entries of selection failures ----------------------------------

@pytest.mark.parametrize("name", SINGLE + GROUPED)
def test_selection_failure_adds_one_entry(name):
    count = 2 if name in SINGLE else 4
    failures = [selection_fails(name, missing(count, 0)),
                selection_fails(name, NO_MATCH, *[[1]] * count)]
    if name in GROUPED:
        failures.append(selection_fails(name, AMBIGUOUS, A, A, [1], [1]))
        failures.append(selection_fails(name, missing(4, 2), A, A))
    for exc in failures:
        last = traceback.extract_tb(exc.__traceback__)[-1]
        assert (last.name, last.filename, last.lineno) == (
            "vardex._libs.join.select_specialization", "_libs/join", DEFINITION_LINE[name])
        assert len(module_frames(exc)) == 1


# ---- the selection holds nothing ----------------------------------------------

@pytest.mark.parametrize("name", SINGLE + GROUPED)
def test_failed_selection_keeps_no_buffer_and_no_reference(name):
    probed = bytearray(b"\x01\x02\x03\x04")
    refused = memoryview(bytearray(4)).cast("?")  # every probe candidate refuses it
    unused = keys(np.int64)
    before = [sys.getrefcount(a) for a in (probed, refused, unused)]
    if name in SINGLE:
        args = (refused, unused)
    else:
        args = (probed, unused, refused, unused)  # place 0 by the probe, place 1 open
    with pytest.raises(TypeError, match=f"^({NO_MATCH}|{AMBIGUOUS})$"):
        getattr(J, name)(*args)
    del args
    assert [sys.getrefcount(a) for a in (probed, refused, unused)] == before
    probed.extend(b"\x05")  # BufferError while any export is held
    refused.release()
    unused.resize(5)


@pytest.mark.parametrize("name", ["left_join_indexer_unique", "asof_join_backward",
                                  "asof_join_backward_on_X_by_Y"])
def test_probe_that_succeeds_keeps_no_buffer(name):
    keys_memory, by_memory = bytearray(16), bytearray(16)
    lv, lby = memoryview(keys_memory).cast("q"), memoryview(by_memory).cast("Q")
    args = (lv, None) if name in SINGLE else (lv, None, lby, None)
    assert selected(name, *args) == ("int64_t" if name in SINGLE else "int64_t|uint64_t")
    del args
    lv.release()  # BufferError while any export is held
    lby.release()
    keys_memory.extend(b"\x00")
    by_memory.extend(b"\x00")


# ---- without NumPy's array type --------------------------------------------------

_TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def test_without_numpy_array_type_every_argument_is_probed():
    # The array type is looked up at the first selection and kept for good,
    # also when it is unusable: then the buffer's format decides every call.
    proc = run_python(f"""
        import sys
        import numpy as np
        sys.path.insert(0, {_TESTS_DIR!r})
        import vardex._libs.join as J
        from test_selection import _Dtype, disguised, keys, selected

        def answer(name, *args):
            try:
                return selected(name, *args)
            except TypeError as exc:
                return str(exc)

        real = np.ndarray
        np.ndarray = "not a type"
        disguise = disguised(keys(np.int64), _Dtype("V", 4))  # would limit the probe
        print(answer("left_join_indexer_unique", keys(np.int64), None))
        print(answer("asof_join_forward", keys(np.float32), None))
        print(answer("left_join_indexer_unique", disguise, None))
        print(answer("left_join_indexer_unique", np.zeros((2, 2), np.int64), None))
        print(answer("asof_join_nearest_on_X_by_Y", keys(np.uint16), None, keys(object), None))
        np.ndarray = real
        print(answer("asof_join_backward", disguise, None))
    """)
    assert proc.stdout.split("\n")[:-1] == [
        "int64_t", "float", "int64_t", NO_MATCH, "uint16_t|object", "int64_t"]
