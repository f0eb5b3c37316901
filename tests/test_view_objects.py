"""The buffer objects that the join module hands to Python-level callees: the
factorized joins give `groupsort_indexer` one over each side's key view, and
the nearest as-of join gives the backward and forward joins one over each of
its key views. A callee reads the caller's memory through such an object (its
attributes, its items, buffer requests), writes through it only where the
caller's buffer is writable, and keeps the caller's buffer requested for as
long as it keeps the object.

The callees are reached by rebinding their names in the module namespace,
which the joins look up at every call; each stand-in delegates to the function
it replaces, so the join runs to its end."""
import array
import ctypes
import fractions
import gc
import json
import re
import sys
import weakref

import numpy as np
import pytest

import vardex._libs.join as join
from conftest import ASOF_KEY_TYPES, python_api, run_python


def exactly(text):
    return "^" + re.escape(text) + "$"


READ_ONLY_ASSIGNMENT = "Cannot assign to read-only memoryview"
READ_ONLY_REQUEST = "Cannot create writable memory view from read-only memoryview"


def out_of_bounds(axis):
    return f"Out of bounds on buffer access (axis {axis})"


FACTORIZED = {"inner": join.inner_join, "left": join.left_outer_join,
              "outer": join.full_outer_join}
BACKWARD, FORWARD = "asof_join_backward", "asof_join_forward"


# ---- buffer requests through the C API ------------------------------------------------------

_API = python_api()

PyBUF_WRITABLE = 0x0001
PyBUF_FORMAT = 0x0004
PyBUF_STRIDES = 0x0018
PyBUF_RECORDS_RO = PyBUF_STRIDES | PyBUF_FORMAT


class _Py_buffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_get_buffer = _API.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_Py_buffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = _API.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_Py_buffer)]
_release_buffer.restype = None


def request(obj, flags):
    """Asks `obj` for its buffer, reads what it describes and gives it back."""
    view = _Py_buffer()
    _get_buffer(obj, ctypes.byref(view), flags)
    try:
        ndim = view.ndim
        return {
            "buf": view.buf, "len": view.len, "itemsize": view.itemsize,
            "readonly": bool(view.readonly), "ndim": ndim,
            "format": view.format.decode() if view.format else None,
            "shape": tuple(view.shape[d] for d in range(ndim)) if view.shape else None,
            "strides": tuple(view.strides[d] for d in range(ndim)) if view.strides else None,
            "suboffsets": view.suboffsets,
        }
    finally:
        _release_buffer(ctypes.byref(view))


# ---- stand-ins for the callees ----------------------------------------------------------------

def through_groupsort(call, inspect):
    """Runs `call()` with a stand-in for `groupsort_indexer`: `inspect` sees the
    object of each side (left, then right) while the join runs, before the
    real function gets it. Returns the join's result and what `inspect`
    returned, side by side. The name is bound again on the way out, and
    nothing of the stand-in stays behind."""
    original = join.groupsort_indexer
    seen = []

    def stand_in(keys, max_groups):
        seen.append(inspect(keys))
        return original(keys, max_groups)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(join, "groupsort_indexer", stand_in)
        result = call()
    return result, seen


def through_nearest(left, right, inspect, *extra):
    """Runs `asof_join_nearest(left, right, *extra)` with stand-ins for the
    backward and forward joins: `inspect(name, left_object, right_object)`
    sees what each of them is handed, before the real join gets it. Returns
    the nearest join's result and the list of what `inspect` returned."""
    seen = []
    originals = {name: getattr(join, name) for name in (BACKWARD, FORWARD)}

    def stand_in_for(name):
        def stand_in(l, r, *rest):
            seen.append(inspect(name, l, r))
            return originals[name](l, r, *rest)
        return stand_in

    with pytest.MonkeyPatch.context() as patch:
        for name in originals:
            patch.setattr(join, name, stand_in_for(name))
        result = join.asof_join_nearest(left, right, *extra)
    return result, seen


def pairs(result):
    return tuple(part.tolist() for part in result)


# ---- what a callee sees ------------------------------------------------------------------------

def check_features(obj, source):
    """The attributes of a view object over the one-dimensional exporter `source`."""
    with memoryview(source) as mem:
        n, itemsize, strides = len(mem), mem.itemsize, mem.strides
    assert type(obj).__module__ == "vardex._libs.join"
    assert not isinstance(obj, (memoryview, np.ndarray))
    assert obj.base is source
    assert obj.ndim == 1
    assert obj.shape == (n,)
    assert obj.strides == strides
    assert obj.suboffsets == (-1,)
    assert obj.itemsize == itemsize
    assert obj.size == n
    assert obj.nbytes == n * itemsize
    assert len(obj) == n


def check_items(obj, values):
    """Items read by index, as Python ints or floats, and the bounds."""
    n = len(values)
    got = [obj[i] for i in range(n)]
    assert got == values
    assert [type(v) for v in got] == [type(v) for v in values]
    if n:
        assert obj[-1] == values[-1] and type(obj[-1]) is type(values[-1])
        assert obj[-n] == values[0]
    for index in (n, n + 7, -n - 1, -n - 100):
        with pytest.raises(IndexError, match=exactly(out_of_bounds(0))):
            obj[index]


def check_text(obj):
    name = type(obj.base).__name__
    assert str(obj) == f"<MemoryView of {name!r} object>"
    assert repr(obj) == f"<MemoryView of {name!r} at {hex(id(obj))}>"


def check_buffer(obj, source):
    """A buffer request on the object presents the source's memory with the
    source's layout, format text and read-only flag."""
    want = request(source, PyBUF_RECORDS_RO)
    got = request(obj, PyBUF_RECORDS_RO)
    assert got == want
    with memoryview(obj) as mem, memoryview(source) as src:
        assert mem.obj is obj
        assert (mem.format, mem.itemsize, mem.ndim, mem.shape, mem.strides, mem.suboffsets,
                mem.readonly, mem.nbytes) == (src.format, src.itemsize, 1, src.shape,
                                              src.strides, (), src.readonly, src.nbytes)
        assert mem.tolist() == src.tolist()
        readonly = src.readonly
    # both through the buffer protocol, so NumPy builds them alike
    seen, direct = np.asarray(obj), np.asarray(memoryview(source))
    assert seen.dtype == direct.dtype and seen.strides == direct.strides
    assert seen.__array_interface__["data"] == direct.__array_interface__["data"]
    assert seen.flags.writeable is not readonly
    assert seen.tolist() == direct.tolist()


def check_writable_request(obj, source_writable):
    flags = PyBUF_WRITABLE | PyBUF_RECORDS_RO
    if source_writable:
        assert request(obj, flags)["readonly"] is False
    else:
        with pytest.raises(ValueError, match=exactly(READ_ONLY_REQUEST)):
            request(obj, flags)


def values_of(source):
    with memoryview(source) as mem:
        return mem.tolist()


# ---- the factorized joins' key objects -----------------------------------------------------------

def frozen(values):
    arr = np.array(values, dtype=np.int64)
    arr.flags.writeable = False
    return arr


# (id, factory of the key argument, writable); labels run from -1 to 2
LABEL_SOURCES = [
    ("int64", lambda: np.array([0, 2, -1, 1, 2], np.int64), True),
    ("single", lambda: np.array([2], np.int64), True),
    ("zero-length", lambda: np.array([], np.int64), True),
    ("every-second", lambda: np.array([0, 7, 2, 7, 1, 7, -1], np.int64)[::2], True),
    ("reversed", lambda: np.array([2, 1, 1, -1, 0], np.int64)[::-1], True),
    ("read-only", lambda: frozen([1, 0, 2, -1]), False),
    ("read-only-reversed", lambda: frozen([1, 0, 2, -1])[::-1], False),
    ("broadcast", lambda: np.broadcast_to(np.int64(1), (4,)), False),
    ("memoryview", lambda: memoryview(np.array([2, 0, 1, 0], np.int64)[::-1]), True),
    ("read-only-memoryview", lambda: memoryview(frozen([0, 0, 1])), False),
    ("array-q", lambda: array.array("q", [1, -1, 0]), True),
    ("array-l", lambda: array.array("l", [2, 2, 0]), True),
]


@pytest.mark.parametrize("make, writable", [c[1:] for c in LABEL_SOURCES],
                         ids=[c[0] for c in LABEL_SOURCES])
def test_key_objects_handed_to_groupsort(make, writable):
    left, right = make(), np.array([0, 1, 1], np.int64)
    want = pairs(join.full_outer_join(left, right, 3))

    def inspect(keys):
        source = left if inspect.calls == 0 else right
        inspect.calls += 1
        check_features(keys, source)
        check_items(keys, values_of(source))
        check_text(keys)
        check_buffer(keys, source)
        check_writable_request(keys, writable if source is left else True)
        return type(keys)

    inspect.calls = 0
    got, seen = through_groupsort(lambda: join.full_outer_join(left, right, 3),
                                  inspect)
    assert len(seen) == 2 and seen[0] is seen[1]
    assert pairs(got) == want


@pytest.mark.parametrize("how", FACTORIZED)
def test_each_factorized_join_hands_over_left_then_right(how):
    left = np.array([0, 1, -1, 1], np.int64)
    right = array.array("q", [1, 0, 0])
    want = pairs(FACTORIZED[how](left, right, 2))
    got, seen = through_groupsort(
        lambda: FACTORIZED[how](left, right, 2),
        lambda keys: (keys.base, [keys[i] for i in range(len(keys))]))
    assert seen[0][0] is left and seen[0][1] == [0, 1, -1, 1]
    assert seen[1][0] is right and seen[1][1] == [1, 0, 0]
    assert pairs(got) == want


# (how, left is None, right is None)
NONE_KEYS = [
    ("inner", True, False), ("inner", False, True), ("left", False, True),
    ("left", True, False), ("outer", True, True), ("outer", False, True),
]


@pytest.mark.parametrize("how, left_none, right_none", NONE_KEYS,
                         ids=[f"{c[0]}-{'None' if c[1] else 'keys'}-{'None' if c[2] else 'keys'}"
                              for c in NONE_KEYS])
def test_groupsort_receives_none_for_absent_keys(how, left_none, right_none):
    keys = np.array([0, 1, 1], np.int64)
    left = None if left_none else keys
    right = None if right_none else keys
    _, seen = through_groupsort(lambda: FACTORIZED[how](left, right, 2),
                                lambda obj: obj if obj is None else obj.base)
    assert seen[0] is left and seen[1] is right


# ---- the nearest join's key objects -----------------------------------------------------------

# sorted keys of each as-of key type, spanning its range
ASOF_VALUES = {
    "uint8_t": [0, 7, 255],
    "uint16_t": [0, 300, 65535],
    "uint32_t": [0, 70000, 2**32 - 1],
    "uint64_t": [0, 2**63 + 5, 2**64 - 1],
    "int8_t": [-128, -1, 127],
    "int16_t": [-32768, 0, 32767],
    "int32_t": [-2**31, 5, 2**31 - 1],
    "int64_t": [-2**63, 0, 2**63 - 1],
    "float": [-1.5, 0.1, 3e38],
    "float64_t": [-1e300, 0.1, 1e300],
}


def python_values(key):
    """What the items read as: Python ints, or floats widened from the stored
    width (0.1 stored in 4 bytes reads as 0.10000000149011612)."""
    if key == "float":
        return [float(np.float32(v)) for v in ASOF_VALUES[key]]
    if key == "float64_t":
        return [float(v) for v in ASOF_VALUES[key]]
    return list(ASOF_VALUES[key])


def laid_out(values, dtype, layout):
    if layout == "contiguous":
        return np.array(values, dtype)
    if layout == "every-second":
        spread = np.zeros(2 * len(values), dtype)
        spread[::2] = values
        return spread[::2]
    return np.array(values[::-1], dtype)[::-1]


LAYOUTS = ["contiguous", "every-second", "reversed"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("key", ASOF_KEY_TYPES)
def test_key_objects_handed_to_the_called_joins(key, layout):
    dtype = ASOF_KEY_TYPES[key]
    left = laid_out(ASOF_VALUES[key], dtype, layout)
    right = np.array(ASOF_VALUES[key][1:], dtype)
    want = pairs(join.asof_join_nearest(left, right))
    expected = {id(left): python_values(key), id(right): python_values(key)[1:]}

    def inspect(name, l, r):
        for obj, source in ((l, left), (r, right)):
            check_features(obj, source)
            check_items(obj, expected[id(source)])
            check_text(obj)
            check_buffer(obj, source)
            check_writable_request(obj, True)
        return name, type(l), type(r)

    got, seen = through_nearest(left, right, inspect)
    assert [name for name, _, _ in seen] == [BACKWARD, FORWARD]
    assert len({t for _, lt, rt in seen for t in (lt, rt)}) == 1
    assert pairs(got) == want


def test_one_object_type_for_every_callee():
    keys = np.array([0, 1], np.int64)
    _, factorized = through_groupsort(lambda: join.inner_join(keys, keys, 2),
                                      lambda obj: type(obj))
    _, nearest = through_nearest(keys, keys, lambda name, l, r: type(l))
    assert len(set(factorized + nearest)) == 1


# (id, left, right): None stays None; a zero-length array is an object of length 0
NEAREST_NONE = [
    ("left-None", None, np.array([1, 2], np.uint8)),  # None selects "uint8_t"
    ("right-None", np.array([1.0, 2.0]), None),
    ("both-None", None, None),
]


@pytest.mark.parametrize("left, right", [c[1:] for c in NEAREST_NONE],
                         ids=[c[0] for c in NEAREST_NONE])
def test_called_joins_receive_none_for_absent_keys(left, right):
    def describe(obj):
        return None if obj is None else (obj.base, len(obj))

    _, seen = through_nearest(left, right,
                              lambda name, l, r: (describe(l), describe(r)))
    for l, r in seen:
        assert l == (None if left is None else (left, len(left)))
        assert r == (None if right is None else (right, len(right)))


def test_zero_length_keys_are_objects():
    left, right = np.array([], np.uint32), np.array([3], np.uint32)
    _, seen = through_nearest(left, right,
                              lambda name, l, r: (l is not None and l.base is left, len(l)))
    assert seen == [(True, 0), (True, 0)]


# ---- writing through an object -------------------------------------------------------------

def float_refusal(value):
    """The interpreter's own text for a value without the float protocol."""
    try:
        ctypes.c_double(value)
    except TypeError as exc:
        return str(exc)
    raise AssertionError(f"{value!r} converts to a float")


INF = float("inf")

# (key type, value, the stored Python value, or (exception type, text or None
# for the interpreter's own text))
ASSIGNMENTS = [
    ("uint8_t", 255, 255), ("uint8_t", True, 1), ("uint8_t", 3.9, 3),
    ("uint8_t", -1, (OverflowError, "can't convert negative value to npy_uint8")),
    ("uint8_t", 256, (OverflowError, "value too large to convert to npy_uint8")),
    ("uint16_t", 65535, 65535),
    ("uint16_t", -1, (OverflowError, "can't convert negative value to npy_uint16")),
    ("uint16_t", 65536, (OverflowError, "value too large to convert to npy_uint16")),
    ("uint32_t", 2**32 - 1, 2**32 - 1),
    ("uint32_t", -1, (OverflowError, "can't convert negative value to npy_uint32")),
    ("uint32_t", 2**32, (OverflowError, None)),
    ("uint64_t", 2**64 - 1, 2**64 - 1), ("uint64_t", 2**63, 2**63),
    ("uint64_t", -1, (OverflowError, "can't convert negative value to npy_uint64")),
    ("uint64_t", 2**64, (OverflowError, None)),
    ("uint64_t", None, (TypeError, "an integer is required")),
    ("int8_t", -128, -128), ("int8_t", 2.9, 2), ("int8_t", -2.9, -2),
    ("int8_t", 300, (OverflowError, "value too large to convert to npy_int8")),
    ("int8_t", -129, (OverflowError, "value too large to convert to npy_int8")),
    ("int16_t", -32768, -32768), ("int16_t", np.int64(-7), -7),
    ("int16_t", 32768, (OverflowError, "value too large to convert to npy_int16")),
    ("int16_t", -32769, (OverflowError, "value too large to convert to npy_int16")),
    ("int32_t", -2**31, -2**31),
    ("int32_t", 2**31, (OverflowError, None)),
    ("int32_t", "7", (TypeError, "an integer is required")),
    ("int64_t", -2**63, -2**63), ("int64_t", 2**63 - 1, 2**63 - 1),
    ("int64_t", 2**63, (OverflowError, None)),
    ("int64_t", 1j, (TypeError, "an integer is required")),
    ("float", 2, 2.0), ("float", 0.1, float(np.float32(0.1))), ("float", 1e39, INF),
    ("float", fractions.Fraction(1, 4), 0.25),
    ("float", "x", (TypeError, float_refusal("x"))),
    ("float64_t", 3, 3.0), ("float64_t", 0.1, 0.1), ("float64_t", 2**70, float(2**70)),
    ("float64_t", np.float32(0.5), 0.5),
    ("float64_t", None, (TypeError, float_refusal(None))),
]


def assignment_id(case):
    key, value, outcome = case
    return f"{key}-{value!r}-{'refused' if isinstance(outcome, tuple) else 'stored'}"


@pytest.mark.parametrize("key, value, outcome", ASSIGNMENTS,
                         ids=[assignment_id(c) for c in ASSIGNMENTS])
def test_item_assignment_on_writable_keys(key, value, outcome):
    left = laid_out(ASOF_VALUES[key], ASOF_KEY_TYPES[key], "reversed")
    right = np.array(ASOF_VALUES[key][1:], ASOF_KEY_TYPES[key])
    before = python_values(key)

    def inspect(name, l, r):
        if name != BACKWARD:
            return None
        try:
            l[-1] = value
        except Exception as exc:  # checked below, outside the join
            result = (type(exc), str(exc))
        else:
            result = (l[-1], left.tolist(), l[len(l) - 1])
        with pytest.raises(IndexError, match=exactly(out_of_bounds(0))):
            l[len(l)] = before[0]
        left[-1] = before[-1]  # keep the keys sorted for the join
        return result

    _, seen = through_nearest(left, right, inspect)
    result = seen[0]
    if isinstance(outcome, tuple):
        kind, text = outcome
        assert result[0] is kind
        if text is not None:
            assert result[1] == text
    else:
        stored, whole, again = result
        assert stored == outcome and type(stored) is type(before[0])
        assert again == stored
        assert whole == before[:-1] + [outcome]
    assert left.tolist() == before


CONST_SOURCES = {
    "writable": "np.array([0, 1, 1], np.int64)",
    "writable-reversed": "np.array([1, 1, 0], np.int64)[::-1]",
    "writable-memoryview": "memoryview(np.array([0, 1, 1], np.int64))",
    "array-q": "array.array('q', [0, 1, 1])",
    "read-only": "np.array([0, 1, 1], np.int64); source.flags.writeable = False",
    "broadcast": "np.broadcast_to(np.int64(1), (3,))",
}


@pytest.mark.parametrize("source", CONST_SOURCES.values(), ids=list(CONST_SOURCES))
def test_factorized_key_objects_refuse_assignment(source):
    # whatever the source's flag, the keys were taken read-only and have no
    # conversion from a Python object: a refusal, not a crash
    proc = run_python(f"""
        import array, json
        import numpy as np
        import vardex._libs.join as join

        source = {source}
        before = memoryview(source).tolist()
        original = join.groupsort_indexer
        outcomes = []

        def stand_in(keys, max_groups):
            if keys is not None:
                for index, value in ((0, 1), (-1, 0), (1, 2**70), (2, "x"), (0, None)):
                    try:
                        keys[index] = value
                        outcomes.append("stored")
                    except Exception as exc:
                        outcomes.append([type(exc).__name__, str(exc)])
            return original(keys, max_groups)

        join.groupsort_indexer = stand_in
        result = join.inner_join(source, None, 2)
        print(json.dumps([outcomes, memoryview(source).tolist() == before,
                          [part.tolist() for part in result]]))
    """)
    outcomes, unchanged, result = json.loads(proc.stdout)
    assert outcomes == [["TypeError", READ_ONLY_ASSIGNMENT]] * 5
    assert unchanged
    assert result == [[], []]


def test_read_only_key_objects_check_access_before_the_index():
    source = frozen([0, 1])

    def inspect(keys):
        if keys is None:
            return
        for index in (2, -3, 10**30):
            with pytest.raises(TypeError, match=exactly(READ_ONLY_ASSIGNMENT)):
                keys[index] = 0

    through_groupsort(lambda: join.inner_join(source, None, 2), inspect)


# ---- holding and releasing the caller's buffer ---------------------------------------------------
#
# A NumPy array refuses to be resized while anything besides its own name
# holds it, so the resize runs in a lambda over that name alone; an
# array.array refuses to grow while it exports its buffer.

def resizes(grow):
    """Whether `grow()`, a resize of a NumPy array by one element, succeeds."""
    try:
        grow()
    except ValueError:
        return False
    return True


def exported(source):
    """Whether the array.array `source` exports its buffer; when it does not,
    it gets one element longer."""
    try:
        source.append(0)
    except BufferError:
        return True
    return False


def factorized_sources():
    return np.array([0, 1, 1, -1], np.int64), array.array("q", [1, 0])


TYPECODES = {"uint8_t": "B", "uint16_t": "H", "uint32_t": "I", "uint64_t": "Q", "int8_t": "b",
             "int16_t": "h", "int32_t": "i", "int64_t": "q", "float": "f", "float64_t": "d"}


def asof_sources(key):
    return (np.array(ASOF_VALUES[key], ASOF_KEY_TYPES[key]),
            array.array(TYPECODES[key], ASOF_VALUES[key][1:]))


@pytest.mark.parametrize("how", FACTORIZED)
def test_factorized_join_releases_the_keys(how):
    left, right = factorized_sources()
    count = sys.getrefcount(left)

    def inspect(keys):
        # resizing a NumPy array that is in use is never tried
        return exported(keys.base) if isinstance(keys.base, array.array) else keys.base is left

    _, seen = through_groupsort(lambda: FACTORIZED[how](left, right, 2), inspect)
    assert seen == [True, True]
    assert sys.getrefcount(left) == count
    assert resizes(lambda: left.resize(len(left) + 1))
    assert not exported(right)


@pytest.mark.parametrize("key", ASOF_KEY_TYPES)
def test_nearest_join_releases_the_keys(key):
    left, right = asof_sources(key)
    count = sys.getrefcount(left)
    _, seen = through_nearest(left, right, lambda name, l, r: exported(r.base))
    assert seen == [True, True]
    assert sys.getrefcount(left) == count
    assert resizes(lambda: left.resize(len(left) + 1))
    assert not exported(right)


def test_kept_groupsort_objects_hold_the_keys():
    left, right = factorized_sources()
    want_left, want_right = left.tolist(), right.tolist()
    _, kept = through_groupsort(lambda: join.left_outer_join(left, right, 2),
                                lambda keys: keys)
    assert not resizes(lambda: left.resize(len(left) + 1))
    assert exported(right)
    assert [kept[0][i] for i in range(4)] == want_left
    assert np.asarray(kept[1]).tolist() == want_right
    del kept
    gc.collect()
    assert resizes(lambda: left.resize(len(left) + 1))
    assert not exported(right)


def test_kept_object_keeps_the_callers_array():
    left = np.array([1, 0, 0], np.int64)
    gone = weakref.ref(left)
    _, kept = through_groupsort(lambda: join.inner_join(left, None, 2), lambda keys: keys)
    del left
    gc.collect()
    assert gone() is not None and kept[0].base is gone()
    assert [kept[0][i] for i in range(3)] == [1, 0, 0] == kept[0].base.tolist()
    assert kept[1] is None
    del kept
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("key", ASOF_KEY_TYPES)
def test_kept_nearest_objects_hold_the_keys(key):
    left, right = asof_sources(key)
    _, kept = through_nearest(left, right, lambda name, l, r: (l, r))
    assert not resizes(lambda: left.resize(len(left) + 1))
    assert exported(right)
    # the objects stay readable and writable after the join has returned
    for pair in kept:
        assert pair[0].base is left and pair[1].base is right
        assert [pair[0][i] for i in range(3)] == python_values(key)
    del pair
    kept[1][0][0] = ASOF_VALUES[key][1]
    assert left.tolist()[0] == python_values(key)[1]
    assert kept[0][0][0] == python_values(key)[1]
    with memoryview(kept[0][1]) as mem:
        assert mem.tolist() == values_of(right)
    kept.pop()
    assert not resizes(lambda: left.resize(len(left) + 1))
    assert exported(right)
    del kept
    gc.collect()
    assert resizes(lambda: left.resize(len(left) + 1))
    assert not exported(right)


def test_buffer_of_a_kept_object_holds_the_keys():
    left, right = factorized_sources()
    _, views = through_groupsort(lambda: join.inner_join(left, right, 2),
                                 lambda keys: memoryview(keys))
    assert not resizes(lambda: left.resize(len(left) + 1))
    assert exported(right)
    for view in views:
        view.release()
    del views
    gc.collect()
    assert resizes(lambda: left.resize(len(left) + 1))
    assert not exported(right)


class Stop(Exception):
    pass


@pytest.mark.parametrize("keep", [False, True], ids=["keeps-nothing", "keeps-the-object"])
def test_groupsort_failure_releases_the_keys(keep):
    left, right = array.array("q", [0, 1]), array.array("q", [1, 1])
    kept = []

    def inspect(keys):
        if keep:
            kept.append(keys)
        raise Stop("groupsort failed")

    with pytest.raises(Stop, match=exactly("groupsort failed")):
        through_groupsort(lambda: join.full_outer_join(left, right, 2), inspect)
    gc.collect()
    assert exported(left) is keep
    assert not exported(right)
    kept.clear()
    gc.collect()
    assert not exported(left)


@pytest.mark.parametrize("fail_in", [BACKWARD, FORWARD])
def test_called_join_failure_releases_the_keys(fail_in):
    left, right = asof_sources("int16_t")
    count = sys.getrefcount(left)

    def inspect(name, l, r):
        if name == fail_in:
            raise Stop(name)

    with pytest.raises(Stop, match=exactly(fail_in)):
        through_nearest(left, right, inspect)
    gc.collect()
    assert sys.getrefcount(left) == count
    assert resizes(lambda: left.resize(len(left) + 1))
    assert not exported(right)


# ---- handing an object on: sharing and selection ----------------------------------------------

def record_selection(monkeypatch, name, log):
    """Stands a recorder in for every specialization of family `name`: each
    logs its key, then runs the specialization it replaces."""
    table = getattr(join, name).__signatures__
    for key, specialization in list(table.items()):
        def recorder(*args, _key=key, _run=specialization, **kwargs):
            log.append((name, _key))
            return _run(*args, **kwargs)
        monkeypatch.setitem(table, key, recorder)


@pytest.mark.parametrize("key", ASOF_KEY_TYPES)
def test_called_joins_select_the_key_type_of_the_base(monkeypatch, key):
    left = laid_out(ASOF_VALUES[key], ASOF_KEY_TYPES[key], "every-second")
    right = np.array(ASOF_VALUES[key][1:], ASOF_KEY_TYPES[key])
    want = pairs(join.asof_join_nearest(left, right))
    log = []
    for name in (BACKWARD, FORWARD):
        record_selection(monkeypatch, name, log)
    got = pairs(join.asof_join_nearest(left, right))
    assert log == [(BACKWARD, key), (FORWARD, key)]
    assert got == want


# (id, factory of int64 keys [0, 0, 1, 2]): a NumPy base decides by its dtype, any other
# exporter by the probe, which shares the object
KEY_EXPORTERS = [
    ("ndarray", lambda: np.array([0, 0, 1, 2], np.int64)),
    ("ndarray-every-second", lambda: np.array([0, 9, 0, 9, 1, 9, 2], np.int64)[::2]),
    ("memoryview", lambda: memoryview(np.array([0, 0, 1, 2], np.int64))),
    ("array-q", lambda: array.array("q", [0, 0, 1, 2])),
    ("array-l", lambda: array.array("l", [0, 0, 1, 2])),
]


@pytest.mark.parametrize("make", [c[1] for c in KEY_EXPORTERS], ids=[c[0] for c in KEY_EXPORTERS])
def test_groupsort_object_handed_to_a_family(make):
    source = make()
    plain = np.array([0, 0, 1, 2], np.int64)
    want = pairs(join.asof_join_backward(plain, plain[1:]))
    log = []

    def inspect(keys):
        if keys is None:
            return None
        with pytest.MonkeyPatch.context() as patch:
            record_selection(patch, BACKWARD, log)
            return pairs(join.asof_join_backward(keys, plain[1:]))

    _, seen = through_groupsort(lambda: join.inner_join(source, None, 3), inspect)
    assert log == [(BACKWARD, "int64_t")]
    assert seen == [want, None]


def test_shared_view_hands_on_the_first_base():
    source = np.array([0, 0, 1, 2], np.int64)
    other = np.array([1, 2], np.int64)
    want = pairs(join.asof_join_nearest(source, other))

    def inspect(keys):
        if keys is None:
            return None
        _, bases = through_nearest(keys, other,
                                   lambda name, l, r: (type(l) is type(keys), l.base, r.base))
        return pairs(join.asof_join_nearest(keys, other)), bases

    _, seen = through_groupsort(lambda: join.inner_join(source, None, 3), inspect)
    got, bases = seen[0]
    assert got == want
    assert len(bases) == 2
    for same_type, left_base, right_base in bases:
        assert same_type and left_base is source and right_base is other


# (id, signature key, source writable, None when accepted or the ValueError text)
HANDED_ON = [
    ("alike-read-only", "int64_t", False, None),
    ("alike-writable", "int64_t", True, None),
    ("unlike-read-only", "uint64_t", False, READ_ONLY_REQUEST),
    ("unlike-writable", "uint64_t", True,
     "Buffer dtype mismatch, expected 'uint64_t' but got 'long'"),
    ("unlike-float64", "float64_t", False, READ_ONLY_REQUEST),
    ("unlike-float64-writable", "float64_t", True,
     "Buffer dtype mismatch, expected 'float64_t' but got 'long'"),
    ("unlike-int32-writable", "int32_t", True,
     "Buffer dtype mismatch, expected 'int32_t' but got 'long'"),
]


@pytest.mark.parametrize("key, writable, refusal", [c[1:] for c in HANDED_ON],
                         ids=[c[0] for c in HANDED_ON])
def test_writable_key_view_of_a_groupsort_object(key, writable, refusal):
    # An object of an alike element type is shared: its buffer is not asked
    # for again, so not even the writability of the source is put to it. Any
    # other view asks the object for its buffer like any exporter's.
    source = np.array([0, 0, 1, 2], np.int64)
    source.flags.writeable = writable
    plain = np.array([0, 0, 1, 2], np.int64)
    want = pairs(join.asof_join_backward(plain, plain))

    def inspect(keys):
        if keys is None:
            return None
        specialization = join.asof_join_backward.__signatures__[key]
        try:
            return pairs(specialization(keys, keys))
        except ValueError as exc:
            return str(exc)

    _, seen = through_groupsort(lambda: join.inner_join(source, None, 3), inspect)
    assert seen == [want if refusal is None else refusal, None]
    assert source.tolist() == [0, 0, 1, 2]


def test_view_objects_are_made_only_over_views():
    seen = []
    original = join.groupsort_indexer

    def spy(keys, ngroups):
        seen.append(type(keys))
        return original(keys, ngroups)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(join, "groupsort_indexer", spy)
        join.inner_join(np.array([0, 1]), np.array([1]), 2)
    with pytest.raises(TypeError, match="cannot create 'vardex._libs.join.typed_view_object'"):
        seen[0]()


def test_a_cycle_through_a_kept_view_object_is_collected():
    # A callee may store the view object on the very array it views: the
    # array, the view object and the buffer they share must still be freed.
    import gc
    import weakref

    class Keys(np.ndarray):
        pass

    def keep(keys, ngroups):
        keys.base.kept = keys
        raise ZeroDivisionError("stop")

    keys = np.zeros(1000, np.int64).view(Keys)
    watch = weakref.ref(keys)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(join, "groupsort_indexer", keep)
        with pytest.raises(ZeroDivisionError):
            join.inner_join(keys, keys, 1)
    del keys
    gc.collect()
    assert watch() is None
