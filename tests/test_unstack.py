"""unstack: long values spread into the caller's wide arrays under a presence
mask, for every value type; selection of the specialization, argument errors
with their traceback entries, reference counts of stored objects, and arrays
too small for the loop refused before anything is written."""
import ctypes
import json
import operator
import re
import sys
import weakref

import numpy as np
import pytest

import vardex._libs.reshape as reshape
from conftest import UNSTACK_VALUE_TYPES, run_python, run_racing
from reference import unstacked

unstack = reshape.unstack
TYPES = list(UNSTACK_VALUE_TYPES)
NUMERIC = [name for name in TYPES if name != "object"]
MODULE_FILE = "_libs/reshape"


# ---- helpers ---------------------------------------------------------------------------------

def reference_unstack(values, mask, stride, length, width, new_values, new_mask):
    """The expected wide arrays, from what unstack means: the k-th present cell
    (j, w) of the mask (row-major, among its first length * width cells) holds
    row k of `values`; value column i goes to column i * width + w."""
    want_values, want_mask = new_values.copy(), new_mask.copy()
    if stride <= 0 or length <= 0 or width <= 0:
        return want_values, want_mask
    present = [divmod(cell, width) for cell in range(length * width) if mask[cell] != 0]
    for k, (j, w) in enumerate(present):
        for i in range(stride):
            want_values[j, i * width + w] = values[k, i]
            want_mask[j, i * width + w] = 1
    return want_values, want_mask


def assert_same(got, want):
    """Equal shapes and, element for element, the same bits (numbers) or the
    same objects (object arrays)."""
    assert got.shape == want.shape and got.dtype == want.dtype
    if got.dtype == object:
        assert all(a is b for a, b in zip(got.ravel().tolist(), want.ravel().tolist()))
    else:
        assert got.tobytes() == want.tobytes()


def random_array(dtype, shape, rng):
    if dtype == object:
        # fresh int objects beyond the small-int cache, so identity is meaningful
        flat = [int(x) + 10**6 for x in rng.integers(0, 10**6, int(np.prod(shape)))]
        out = np.empty(len(flat), dtype=object)
        out[:] = flat
        return out.reshape(shape)
    if dtype.kind == "f":
        out = rng.standard_normal(shape).astype(dtype)
        out[rng.random(shape) < 0.1] = np.nan
        return out
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)


def laid_out(array, layout):
    """The same values in another memory layout (the result shares no memory
    with `array`)."""
    if layout == "C":
        return array.copy()
    if layout == "F":
        return np.asfortranarray(array)
    if layout == "transposed":
        return np.ascontiguousarray(array.T).T
    if layout == "strided":
        rows, cols = array.shape
        big = np.zeros((2 * rows + 1, 3 * cols + 1), dtype=array.dtype)
        view = big[1::2, 2::3]
        view[...] = array
        return view
    if layout == "reversed":
        return array[::-1, ::-1].copy()[::-1, ::-1]
    raise ValueError(layout)


def make_mask(kind, cells, rng):
    if kind == "zeros":
        return np.zeros(cells, np.uint8)
    if kind == "ones":
        return np.ones(cells, np.uint8)
    if kind == "binary":
        return (rng.random(cells) < 0.6).astype(np.uint8)
    if kind == "any-byte":
        # 2 and 255 count as present just like 1
        return rng.choice(np.array([0, 1, 2, 255], np.uint8), cells)
    if kind == "strided":
        big = np.zeros(2 * cells, np.uint8)
        big[::2] = rng.choice(np.array([0, 1, 7], np.uint8), cells)
        return big[::2]
    if kind == "bool-view":
        return (rng.random(cells) < 0.5).view(np.uint8)
    if kind == "longer":
        # nonzero bytes after the first length * width cells are never read
        return np.concatenate([(rng.random(cells) < 0.5).astype(np.uint8),
                               np.full(5, 3, np.uint8)])
    raise ValueError(kind)


def module_entries(exc):
    """(name, file, line, globals is the module namespace) of the entries the
    reshape module added to the traceback, outermost first."""
    out, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == MODULE_FILE or code.co_name.startswith("vardex."):
            out.append((code.co_name, code.co_filename, tb.tb_lineno,
                        tb.tb_frame.f_globals is vars(reshape)))
        tb = tb.tb_next
    return out


_api = ctypes.PyDLL(None)   # own function objects: other tests set argtypes on pythonapi's
_get_buffer = _api.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
_release_buffer = _api.PyBuffer_Release
_release_buffer.argtypes = [ctypes.c_void_p]
_as_ssize = _api.PyLong_AsSsize_t
_as_ssize.argtypes = [ctypes.py_object]
_as_ssize.restype = ctypes.c_ssize_t
PyBUF_WRITABLE, PyBUF_FORMAT, PyBUF_STRIDES = 0x1, 0x4, 0x18


def raised_by(function, *args):
    try:
        function(*args)
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError("expected an exception")


def writable_request_error(array):
    """What the array's exporter raises when asked for a writable buffer."""
    def request():
        view = ctypes.create_string_buffer(256)
        _get_buffer(array, ctypes.addressof(view), PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_STRIDES)
        _release_buffer(ctypes.addressof(view))
    return raised_by(request)


def readonly(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def worked_example(dtype):
    """The example of the documentation: stride 2, length 2, width 3."""
    values = np.array([[10, 20], [11, 21], [12, 22], [13, 23]]).astype(dtype)
    mask = np.array([1, 0, 1, 1, 1, 0], np.uint8)
    new_values = np.zeros((2, 6), dtype)
    new_mask = np.zeros((2, 6), np.uint8)
    return [values, mask, 2, 2, 3, new_values, new_mask]


# ---- results -------------------------------------------------------------------------------

@pytest.mark.parametrize("name", TYPES)
def test_worked_example(name):
    args = worked_example(UNSTACK_VALUE_TYPES[name])
    assert unstack(*args) is None
    new_values, new_mask = args[5], args[6]
    assert new_values.tolist() == [[10, 0, 11, 20, 0, 21], [12, 13, 0, 22, 23, 0]]
    assert new_mask.tolist() == [[1, 0, 1, 1, 0, 1], [1, 1, 0, 1, 1, 0]]
    if name == "object":
        assert new_values[0, 2] is args[0][1, 0] and new_values[1, 4] is args[0][3, 1]


@pytest.mark.parametrize("name", TYPES)
def test_all_arguments_by_keyword(name):
    values, mask, stride, length, width, new_values, new_mask = worked_example(
        UNSTACK_VALUE_TYPES[name])
    unstack(new_mask=new_mask, width=width, values=values, length=length, mask=mask,
            new_values=new_values, stride=stride)
    assert new_mask.tolist() == [[1, 0, 1, 1, 0, 1], [1, 1, 0, 1, 1, 0]]
    unstack(values, mask, stride, length, width, new_mask=new_mask, new_values=new_values)
    assert new_values.tolist() == [[10, 0, 11, 20, 0, 21], [12, 13, 0, 22, 23, 0]]


RANDOM_CASES = {
    # id: stride, length, width, mask kind, values layout, wide layout
    "small-binary": (2, 3, 4, "binary", "C", "C"),
    "any-byte": (3, 5, 3, "any-byte", "C", "C"),
    "fortran": (4, 6, 5, "binary", "F", "F"),
    "transposed": (3, 7, 2, "binary", "transposed", "transposed"),
    "strided": (2, 6, 4, "strided", "strided", "strided"),
    "reversed": (3, 4, 3, "any-byte", "reversed", "reversed"),
    "bool-view-mask": (2, 5, 5, "bool-view", "C", "F"),
    "mask-longer": (2, 4, 3, "longer", "strided", "C"),
    "all-present": (3, 3, 3, "ones", "C", "C"),
    "none-present": (3, 3, 3, "zeros", "C", "C"),
    "one-column": (1, 9, 1, "binary", "C", "C"),
    "wide": (1, 2, 40, "binary", "C", "C"),
    "stride-0": (0, 3, 3, "binary", "C", "C"),
    "length-0": (2, 0, 3, "binary", "C", "C"),
    "width-0": (2, 3, 0, "binary", "C", "C"),
    "stride-negative": (-1, 3, 3, "ones", "C", "C"),
    "length-negative": (2, -4, 3, "ones", "C", "C"),
    "width-negative": (2, 3, -2, "ones", "C", "C"),
}


def random_case(rng, name, case):
    """The arguments of unstack for a case of RANDOM_CASES."""
    stride, length, width, mask_kind, values_layout, wide_layout = RANDOM_CASES[case]
    dtype = UNSTACK_VALUE_TYPES[name]
    cells = max(length, 0) * max(width, 0)
    mask = make_mask(mask_kind, cells, rng)
    present = int(np.count_nonzero(mask[:cells]))
    rows = present + int(rng.integers(0, 3))
    values = laid_out(random_array(dtype, (rows, max(stride, 0) + int(rng.integers(0, 2))), rng),
                      values_layout)
    wide = (max(length, 0) + int(rng.integers(0, 2)),
            max(stride, 0) * max(width, 0) + int(rng.integers(0, 3)))
    new_values = laid_out(random_array(dtype, wide, rng), wide_layout)
    # untouched cells keep bytes that are neither 0 nor 1
    new_mask = laid_out(rng.choice(np.array([0, 5, 9], np.uint8), wide), wide_layout)
    return values, mask, stride, length, width, new_values, new_mask


@pytest.mark.parametrize("name", TYPES)
@pytest.mark.parametrize("case", list(RANDOM_CASES))
def test_matches_reference(rng, name, case):
    values, mask, stride, length, width, new_values, new_mask = random_case(rng, name, case)
    want_values, want_mask = reference_unstack(values, mask, stride, length, width, new_values,
                                               new_mask)
    values_before = values.copy()
    mask_before = mask.copy()

    assert unstack(values, mask, stride, length, width, new_values, new_mask) is None
    assert_same(new_values, want_values)
    assert_same(new_mask, want_mask)
    assert_same(values, values_before)
    assert_same(mask, mask_before)


@pytest.mark.parametrize("name", ["int8_t", "float64_t"])
@pytest.mark.parametrize("case", [case for case, (stride, length, width, *_) in RANDOM_CASES.items()
                                  if min(stride, length, width) > 0])
def test_numpy_form_of_the_definition_agrees_with_the_loop(rng, name, case):
    # (the thread tests check calls of a million cells against the NumPy form)
    args = random_case(rng, name, case)
    for got, want in zip(unstacked(*args), reference_unstack(*args)):
        assert_same(got, want)


@pytest.mark.parametrize("name, bits", [
    ("float64_t", [0x7FF8000000000000, 0x7FF8000000000001, 0x7FF0000000000001,
                   0xFFF8000000000123, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
                   0x7FF0000000000000, 0x0000000000000001]),
    ("float32_t", [0x7FC00000, 0x7FC00001, 0x7F800001, 0xFFC00123, 0x7FFFFFFF, 0x80000000,
                   0x7F800000, 0x00000001]),
], ids=["float64", "float32"])
def test_float_bits_copied_exactly(name, bits):
    """Quiet and signalling NaNs with payloads, negative zero, infinity and
    subnormals arrive bit for bit."""
    dtype = UNSTACK_VALUE_TYPES[name]
    integer = np.uint64 if dtype.itemsize == 8 else np.uint32
    values = np.array(bits, dtype=integer).view(dtype).reshape(-1, 1)
    n = len(bits)
    new_values = np.zeros((1, n), dtype)
    new_mask = np.zeros((1, n), np.uint8)
    unstack(values, np.ones(n, np.uint8), 1, 1, n, new_values, new_mask)
    assert new_values.view(integer).ravel().tolist() == bits


# ---- object references ---------------------------------------------------------------------

class Token:
    def __init__(self, label):
        self.label = label


class Kept:
    label = "kept"


def test_object_references_follow_the_stores():
    values = np.empty((4, 2), dtype=object)
    tokens = [[Token(f"v{r}{i}") for i in range(2)] for r in range(4)]
    for r in range(4):
        for i in range(2):
            values[r, i] = tokens[r][i]
    new_values = np.empty((2, 6), dtype=object)
    written_at_death = []
    watching = [new_values]

    class Old:
        def __del__(self):
            # destroyed at once: exactly the cells processed so far hold new values
            if watching:
                written_at_death.append(sum(isinstance(x, Token) for x in watching[0].ravel()))

    keeper = Kept()
    for j in range(2):
        for s in range(6):
            new_values[j, s] = Old()
    new_values[0, 1] = keeper      # an absent cell: keeps its object and its reference
    written_at_death.clear()       # the Old that keeper replaced
    survivors = [weakref.ref(new_values[0, 4]), weakref.ref(new_values[1, 2])]
    before = [[sys.getrefcount(t) for t in row] for row in tokens]
    keeper_before = sys.getrefcount(keeper)
    mask = np.array([1, 0, 1, 1, 1, 0], np.uint8)

    unstack(values, mask, 2, 2, 3, new_values, np.zeros((2, 6), np.uint8))

    after = [[sys.getrefcount(t) for t in row] for row in tokens]
    assert after == [[b + 1 for b in row] for row in before]
    assert sys.getrefcount(keeper) == keeper_before and new_values[0, 1] is keeper
    assert all(r() is not None for r in survivors)
    assert written_at_death == [1, 2, 3, 4, 5, 6, 7, 8]
    assert [[getattr(x, "label", None) for x in row] for row in new_values.tolist()] == [
        ["v00", "kept", "v10", "v01", None, "v11"], ["v20", "v30", None, "v21", "v31", None]]
    watching.clear()
    del new_values
    assert [[sys.getrefcount(t) for t in row] for row in tokens] == before


def test_object_stored_many_times_gains_one_reference_per_copy():
    shared = Token("shared")
    values = np.empty((4, 3), dtype=object)
    values.fill(shared)
    new_values = np.empty((2, 6), dtype=object)
    new_values[:, :3] = shared     # cells that hold it already: one gained, one lost
    before = sys.getrefcount(shared)
    unstack(values, np.ones(4, np.uint8), 3, 2, 2, new_values, np.zeros((2, 6), np.uint8))
    # 12 copies stored, 6 of them over cells that held it already
    assert sys.getrefcount(shared) == before + 12 - 6
    assert all(x is shared for x in new_values.ravel())


def test_object_references_unchanged_after_failing_call():
    token = Token("t")
    values = np.empty((4, 2), dtype=object)
    values.fill(token)
    new_values = np.empty((2, 6), dtype=object)
    before = sys.getrefcount(token)
    with pytest.raises(ValueError):
        unstack(values, np.ones(6, np.uint8), 2, 2, 3, new_values, np.zeros((2, 6), np.bool_))
    assert sys.getrefcount(token) == before
    assert all(x is None for x in new_values.ravel())


# ---- selection -----------------------------------------------------------------------------

@pytest.mark.parametrize("name", TYPES)
def test_values_dtype_decides_the_specialization(name):
    """The chosen specialization shows in the element type that new_values is
    held to."""
    args = worked_example(UNSTACK_VALUE_TYPES[name])
    args[5] = np.zeros((2, 6), np.complex128)
    expected = "Python object" if name == "object" else name
    with pytest.raises(ValueError, match="^" + re.escape(
            f"Buffer dtype mismatch, expected '{expected}' but got 'complex double'") + "$"):
        unstack(*args)


@pytest.mark.parametrize("make_values, key", [
    (lambda: memoryview(np.zeros((4, 2), np.float64)), "float64_t"),
    (lambda: memoryview(np.zeros((4, 2), np.int64)), "int64_t"),
    (lambda: memoryview(np.zeros((4, 2), np.uint32)), "uint32_t"),
    (lambda: memoryview(np.zeros((4, 2), np.int8)), "int8_t"),
    (lambda: np.zeros((4, 2), np.int64)[:, ::-1], "int64_t"),
    (lambda: np.asfortranarray(np.zeros((4, 2), np.float32)), "float32_t"),
], ids=["memoryview-float64", "memoryview-int64", "memoryview-uint32", "memoryview-int8",
        "reversed-int64", "fortran-float32"])
def test_selection_by_probe_and_by_dtype(make_values, key):
    args = worked_example(np.int64)
    args[0] = make_values()
    args[5] = np.zeros((2, 6), np.complex128)
    with pytest.raises(ValueError, match="^" + re.escape(
            f"Buffer dtype mismatch, expected '{key}' but got 'complex double'") + "$"):
        unstack(*args)


def test_none_values_selects_the_first_candidate():
    # None probes as an empty view: the first candidate, "uint8_t", is chosen
    assert unstack(None, None, 0, 0, 0, None, None) is None
    with pytest.raises(ValueError, match="^" + re.escape(
            "Buffer dtype mismatch, expected 'uint8_t' but got 'complex double'") + "$"):
        unstack(None, None, 0, 0, 0, np.zeros((1, 1), np.complex128), None)


SELECTION_ERRORS = {
    "no-arguments": (lambda a: unstack(), "Expected at least 7 arguments, got 0"),
    "only-keywords-without-values": (lambda a: unstack(mask=a[1], stride=2),
                                     "Expected at least 7 arguments, got 0"),
    "one-dimensional-values": (lambda a: unstack(np.zeros(8), *a[1:]),
                               "No matching signature found"),
    "three-dimensional-values": (lambda a: unstack(np.zeros((4, 2, 1)), *a[1:]),
                                 "No matching signature found"),
    "bool-values": (lambda a: unstack(np.zeros((4, 2), np.bool_), *a[1:]),
                    "No matching signature found"),
    "float16-values": (lambda a: unstack(np.zeros((4, 2), np.float16), *a[1:]),
                       "No matching signature found"),
    "complex-values": (lambda a: unstack(np.zeros((4, 2), np.complex64), *a[1:]),
                       "No matching signature found"),
    "list-values": (lambda a: unstack([[1, 2]] * 4, *a[1:]), "No matching signature found"),
}


@pytest.mark.parametrize("case", list(SELECTION_ERRORS))
def test_selection_errors(case):
    call, message = SELECTION_ERRORS[case]
    args = worked_example(np.int64)
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$") as excinfo:
        call(args)
    assert module_entries(excinfo.value) == [
        ("vardex._libs.reshape.select_specialization", MODULE_FILE, 27, True)]
    assert not args[5].any() and not args[6].any()


# ---- argument errors -------------------------------------------------------------------------

def _with(index, value):
    def build(args):
        args = list(args)
        args[index] = value
        return args
    return build


def _count(text):
    return "unstack() takes exactly 7 positional arguments (%s given)" % text


_object_call = _api.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

BOOL_FORMAT = "Does not understand character buffer dtype format string ('?')"

# id: call (given the worked example's arguments), exception type, message or
# None (computed in the test), line of the entry
ARGUMENT_ERRORS = {
    "six-positional": (lambda a: unstack(*a[:6]), TypeError, _count(6), 27),
    "eight-positional": (lambda a: unstack(*a, None), TypeError, _count(8), 27),
    "values-by-keyword-only": (lambda a: unstack(values=a[0]), TypeError, _count(1), 27),
    "mask-missing": (lambda a: unstack(a[0], stride=2, length=2, width=3, new_values=a[5],
                                       new_mask=a[6]), TypeError, _count(1), 27),
    "new-mask-missing": (lambda a: unstack(*a[:5], new_values=a[5]), TypeError, _count(6), 27),
    "multiple-values": (lambda a: unstack(*a, mask=a[1]), TypeError,
                        "unstack() got multiple values for keyword argument 'mask'", 27),
    "unexpected-keyword": (lambda a: unstack(*a, fill=0), TypeError,
                           "unstack() got an unexpected keyword argument 'fill'", 27),
    "keyword-not-a-string": (lambda a: _object_call(unstack, tuple(a), {1: 2}), TypeError,
                             "unstack() keywords must be strings", 27),
    "values-1d": (lambda a: unstack.__signatures__["int64_t"](np.zeros(8, np.int64), *a[1:]),
                  ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)", 27),
    "values-3d": (lambda a: unstack.__signatures__["int64_t"](np.zeros((4, 2, 1), np.int64),
                                                              *a[1:]),
                  ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)", 27),
    "values-readonly": (lambda a: unstack(*_with(0, readonly(a[0]))(a)), ValueError, None, 27),
    "mask-2d": (lambda a: unstack(*_with(1, a[1].reshape(2, 3))(a)), ValueError,
                "Buffer has wrong number of dimensions (expected 1, got 2)", 27),
    "mask-bool": (lambda a: unstack(*_with(1, a[1].astype(np.bool_))(a)), ValueError,
                  BOOL_FORMAT, 27),
    "mask-int16": (lambda a: unstack(*_with(1, a[1].astype(np.int16))(a)), ValueError,
                   "Buffer dtype mismatch, expected 'uint8_t' but got 'short'", 27),
    "mask-int8": (lambda a: unstack(*_with(1, a[1].astype(np.int8))(a)), ValueError,
                  "Buffer dtype mismatch, expected 'uint8_t' but got 'signed char'", 27),
    "mask-readonly": (lambda a: unstack(*_with(1, readonly(a[1]))(a)), ValueError, None, 27),
    "stride-text": (lambda a: unstack(*_with(2, "2")(a)), TypeError, None, 28),
    "length-float": (lambda a: unstack(*_with(3, 2.0)(a)), TypeError, None, 28),
    "width-none": (lambda a: unstack(*_with(4, None)(a)), TypeError, None, 28),
    "width-too-large": (lambda a: unstack(*_with(4, 2**63)(a)), OverflowError, None, 28),
    "length-too-small": (lambda a: unstack(*_with(3, -2**63 - 1)(a)), OverflowError, None, 28),
    "new-values-1d": (lambda a: unstack(*_with(5, np.zeros(12, np.int64))(a)), ValueError,
                      "Buffer has wrong number of dimensions (expected 2, got 1)", 29),
    "new-values-dtype": (lambda a: unstack(*_with(5, np.zeros((2, 6), np.float64))(a)),
                         ValueError, "Buffer dtype mismatch, expected 'int64_t' but got "
                                     "'double'", 29),
    "new-values-int32": (lambda a: unstack(*_with(5, np.zeros((2, 6), np.int32))(a)),
                         ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'int'",
                         29),
    "new-values-readonly": (lambda a: unstack(*_with(5, readonly(a[5]))(a)), ValueError, None,
                            29),
    "new-mask-1d": (lambda a: unstack(*_with(6, np.zeros(12, np.uint8))(a)), ValueError,
                    "Buffer has wrong number of dimensions (expected 2, got 1)", 29),
    "new-mask-bool": (lambda a: unstack(*_with(6, np.zeros((2, 6), np.bool_))(a)), ValueError,
                      BOOL_FORMAT, 29),
    "new-mask-readonly": (lambda a: unstack(*_with(6, readonly(a[6]))(a)), ValueError, None,
                          29),
    # the order of conversion: values, mask, the three integers, new_values, new_mask
    "mask-before-stride": (lambda a: unstack(*_with(2, "2")(_with(1, a[1].astype(bool))(a))),
                           ValueError, BOOL_FORMAT, 27),
    "stride-before-new-values": (
        lambda a: unstack(*_with(2, "2")(_with(5, np.zeros((2, 6), np.float64))(a))),
        TypeError, None, 28),
    "new-values-before-new-mask": (
        lambda a: unstack(*_with(6, np.zeros((2, 6), bool))(
            _with(5, np.zeros((2, 6), np.float64))(a))),
        ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'double'", 29),
}


def expected_text(case, args):
    """Texts that are the interpreter's or NumPy's own, obtained from them."""
    if case.endswith("readonly"):
        index = {"values": 0, "mask": 1, "new-values": 5, "new-mask": 6}[case[:-9]]
        return writable_request_error(readonly(args[index]))[1]
    scalar = {"stride-text": "2", "length-float": 2.0, "width-none": None,
              "stride-before-new-values": "2"}
    if case in scalar:
        return raised_by(operator.index, scalar[case])[1]
    if case == "width-too-large":
        return raised_by(_as_ssize, 2**63)[1]
    if case == "length-too-small":
        return raised_by(_as_ssize, -2**63 - 1)[1]
    raise KeyError(case)


@pytest.mark.parametrize("case", list(ARGUMENT_ERRORS))
def test_argument_errors(case):
    call, kind, message, line = ARGUMENT_ERRORS[case]
    args = worked_example(np.int64)
    if message is None:
        message = expected_text(case, args)
    with pytest.raises(kind, match="^" + re.escape(message) + "$") as excinfo:
        call(args)
    assert module_entries(excinfo.value) == [("vardex._libs.reshape.unstack", MODULE_FILE, line,
                                              True)]
    assert not args[5].any() and not args[6].any()


def test_readonly_error_is_the_exporters():
    # the message the argument test expects is NumPy's own refusal
    kind, text = writable_request_error(readonly(np.zeros(3)))
    assert kind is ValueError and "read-only" in text


def test_scalar_arguments_through_the_index_protocol():
    args = worked_example(np.int64)
    args[2:5] = [np.int64(2), np.uint8(2), 3]
    unstack(*args)
    assert args[6].tolist() == [[1, 0, 1, 1, 0, 1], [1, 1, 0, 1, 1, 0]]

    class Index:
        def __index__(self):
            return 1

    args = worked_example(np.int64)
    args[2:5] = [Index(), Index(), Index()]
    unstack(*args)
    assert args[5].tolist() == [[10, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0]]


def test_introspection_of_the_family():
    assert unstack.__defaults__ == ()
    assert list(unstack.__signatures__) == TYPES
    for specialization in unstack.__signatures__.values():
        assert specialization.__defaults__ == ()


# ---- arrays smaller than the loop needs ------------------------------------------------------

SIZE_HARNESS = """
import json, sys
import numpy as np
import vardex._libs.reshape as reshape

def describe(call, values, mask, stride, length, width, new_values, new_mask):
    watched = [a for a in (new_values, new_mask) if isinstance(a, np.ndarray)]
    before = [a.copy() for a in watched]
    try:
        call(values, mask, stride, length, width, new_values, new_mask)
    except Exception as exc:
        tb, names = exc.__traceback__, []
        while tb is not None:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        outcome = [type(exc).__name__, names[-1]]
    else:
        outcome = None
    unchanged = all(np.array_equal(a, b) for a, b in zip(watched, before))
    print(json.dumps([outcome, unchanged]))
"""

# stride 2, length 2, width 3 and the worked example's mask, with one argument
# replaced: (index, value expression)
TOO_SMALL = {
    "mask-shorter": (1, "np.array([1, 0, 1, 1, 1], np.uint8)"),
    "mask-empty": (1, "np.zeros(0, np.uint8)"),
    "mask-none": (1, "None"),
    "values-too-few-rows": (0, "np.arange(6, dtype=DT).reshape(3, 2)"),
    "values-too-few-columns": (0, "np.arange(4, dtype=DT).reshape(4, 1)"),
    "values-none": (0, "None"),
    "new-values-too-few-rows": (5, "np.zeros((1, 6), DT)"),
    "new-values-too-few-columns": (5, "np.zeros((2, 5), DT)"),
    "new-values-none": (5, "None"),
    "new-mask-too-few-rows": (6, "np.zeros((1, 6), np.uint8)"),
    "new-mask-too-few-columns": (6, "np.zeros((2, 5), np.uint8)"),
    "new-mask-none": (6, "None"),
    "length-beyond-mask": (3, "10**12"),
    "cells-overflow": (3, "2**62"),
    "columns-overflow": (2, "2**62"),
}


@pytest.mark.parametrize("name", ["int64_t", "object"])
@pytest.mark.parametrize("case", list(TOO_SMALL))
def test_too_small_arrays_are_refused_before_writing(case, name):
    index, expression = TOO_SMALL[case]
    dtype = "object" if name == "object" else "np.int64"
    code = SIZE_HARNESS + f"""
DT = {dtype}
args = [np.arange(8).astype(DT).reshape(4, 2), np.array([1, 0, 1, 1, 1, 0], np.uint8), 2, 2, 3,
        np.full((2, 6), 7).astype(DT), np.zeros((2, 6), np.uint8)]
args[{index}] = {expression}
describe(reshape.unstack.__signatures__[{name!r}], *args)
"""
    outcome, unchanged = json.loads(run_python(code).stdout)
    assert outcome is not None, "an array too small for the loop must be refused"
    kind, innermost = outcome
    assert kind not in ("SystemError", "MemoryError")
    assert innermost == "vardex._libs.reshape.unstack"
    assert unchanged, "nothing may be written before the refusal"


# arrays the loop does not touch may be None or empty
UNTOUCHED = {
    "stride-0-all-none": lambda: [None, None, 0, 5, 5, None, None],
    "length-0": lambda: [None, None, 3, 0, 5, np.zeros((0, 0), np.int64), None],
    "width-0": lambda: [np.zeros((0, 0), np.int64), np.zeros(0, np.uint8), 3, 5, 0, None, None],
    "width-negative": lambda: [None, None, 3, 5, -1, None, None],
    "stride-negative-short-mask": lambda: [None, np.zeros(1, np.uint8), -2, 4, 4, None, None],
    "huge-but-stride-0": lambda: [None, None, 0, 2**62, 2**62, None, None],
    "mask-all-zero": lambda: [None, np.zeros(12, np.uint8), 2, 3, 4, None, None],
    "mask-all-zero-tiny-arrays": lambda: [np.zeros((0, 1), np.int64), np.zeros(6, np.uint8), 2,
                                          2, 3, np.zeros((1, 1), np.int64),
                                          np.zeros((0, 2), np.uint8)],
    "present-only-beyond-the-cells": lambda: [None, np.array([0, 0, 0, 0, 1, 1], np.uint8), 2,
                                              2, 2, None, None],
}


@pytest.mark.parametrize("case", list(UNTOUCHED))
def test_untouched_arrays_may_be_none_or_small(case):
    assert unstack.__signatures__["int64_t"](*UNTOUCHED[case]()) is None


def test_exactly_large_enough_arrays_are_accepted(rng):
    mask = np.array([0, 1, 1, 0, 0, 1, 9, 9, 9], np.uint8)   # bytes beyond the 6 cells unused
    values = random_array(np.dtype(np.int64), (3, 2), rng)
    new_values = np.zeros((2, 6), np.int64)
    new_mask = np.zeros((2, 6), np.uint8)
    want = reference_unstack(values, mask, 2, 2, 3, new_values, new_mask)
    unstack(values, mask, 2, 2, 3, new_values, new_mask)
    assert_same(new_values, want[0])
    assert_same(new_mask, want[1])


@pytest.mark.parametrize("case", ["released object changes the mask", "new_mask is the mask"])
def test_mask_that_changes_during_the_loop(case):
    # The loop reads the mask as it goes; a mask that asks for more rows of
    # `values` than there are must raise, never read past them.
    out = run_python(f"""
        import numpy as np
        from vardex._libs import reshape
        if {case!r} == "released object changes the mask":
            mask = np.zeros(64, np.uint8); mask[0] = 1
            values = np.empty((1, 1), object); values[0, 0] = "v"
            class Old:
                def __del__(self):
                    mask[:] = 1
            new_values = np.empty((1, 64), object); new_values[0, 0] = Old()
            args = (values, mask, 1, 1, 64, new_values, np.zeros((1, 64), np.uint8))
            func = reshape.unstack["object"]
        else:
            buf = np.zeros(32, np.uint8); mask = buf[:16]; mask[0] = 1
            args = (np.array([[7, 8]], np.int64), mask, 2, 2, 8, np.zeros((2, 16), np.int64),
                    buf.reshape(2, 16))
            func = reshape.unstack["int64_t"]
        try:
            func(*args)
            print("returned")
        except RuntimeError as exc:
            print(exc)
    """).stdout.strip()
    assert out == "unstack: the mask changed while the values were spread"


@pytest.mark.parametrize("name, order, threads", [
    ("int64_t", "C", 1), ("int64_t", "C", 8), ("int64_t", "F", 1), ("int64_t", "F", 8),
    ("object", "C", 1)], ids=["cells-1", "cells-8", "runs-1", "runs-8", "object"])
def test_mask_flipped_mid_call_by_a_copy(name, order, threads):
    # np.copyto rewrites the mask while unstack counts its present cells and
    # then spreads them (in parts at 8 threads; in runs of present cells when
    # the value rows lie next to each other, order F): the last quarter made
    # all present asks for more value rows than there are, when counted or
    # when spread. Each call raises or writes value rows into the wide arrays.
    dtype = UNSTACK_VALUE_TYPES[name].str
    outcomes = run_racing(f"""
        rng = np.random.default_rng(4)
        length, width, stride = 2**12, 64, 2
        cells = length * width
        first = (rng.random(cells) < 0.5).astype(np.uint8)
        second = first.copy()
        second[-cells // 4:] = 1
        target = first.copy()
        rows = int(first.sum())
        values = (np.arange(rows * stride) + 1).reshape(rows, stride)
        values = values.astype({dtype!r}, order={order!r})
        new_values = np.zeros((length, stride * width), {dtype!r})
        new_mask = np.zeros((length, stride * width), np.uint8)
        spread = reshape.unstack[{name!r}]
        def call():
            try:
                spread(values, target, stride, length, width, new_values, new_mask)
            except IndexError as exc:  # (run_racing records RuntimeError)
                raise RuntimeError(f"IndexError: {{exc}}")
            return new_values.astype(np.int64), new_mask.copy()
        def check(result):
            wide, present = result
            assert wide.min() >= 0 and wide.max() <= rows * stride
            assert present.max() <= 1
    """, seconds=1.0, threads=threads)
    assert outcomes <= {"returned",
                        "RuntimeError: unstack: the mask changed while the values were spread",
                        "RuntimeError: IndexError: Out of bounds on buffer access (axis 0)"}
