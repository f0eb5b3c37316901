"""The as-of joins on sorted keys: asof_join_backward, asof_join_forward and
asof_join_nearest for every key type. Results are compared with brute-force
definitions on seeded random sorted keys, then with worked cases (NaN,
infinities, keys out of order, distances across the whole range of a key
type), then the tolerance conversions, the defaults of the optional
arguments, the allocation of the results through the module's `np`, and the
nearest join's calls of the other two joins through the module namespace."""
import bisect
import builtins
import ctypes
import json
import math
import re

import numpy as np
import pytest

import vardex._libs.join as join
from conftest import ASOF_KEY_TYPES, NUMPY_HANDING_BACK, python_api, run_python, run_racing
from reference import asof_matches

_API = python_api()

KEYS = list(ASOF_KEY_TYPES)
UNSIGNED = ["uint8_t", "uint16_t", "uint32_t", "uint64_t"]
SIGNED = ["int8_t", "int16_t", "int32_t", "int64_t"]
FLOATS = ["float", "float64_t"]
INTEGERS = UNSIGNED + SIGNED

BACKWARD, FORWARD, NEAREST = "asof_join_backward", "asof_join_forward", "asof_join_nearest"
DIRECTIONS = [BACKWARD, FORWARD, NEAREST]
ORIGINAL = {name: getattr(join, name) for name in DIRECTIONS}

NAN, INF = math.nan, math.inf
OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"


def exactly(text):
    return "^" + re.escape(text) + "$"


def entry(name):
    return f"vardex._libs.join.{name}"


def module_entries(exc):
    """Names of the traceback entries that the join module added, outermost first."""
    names, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "_libs/join":
            names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def limits(key):
    info = np.iinfo(ASOF_KEY_TYPES[key])
    return int(info.min), int(info.max)


def keys_of(values, key):
    return None if values is None else np.array(values, dtype=ASOF_KEY_TYPES[key])


# ---- brute-force definitions -----------------------------------------------------------------

def distance(key, later, earlier):
    """later - earlier as the joins measure it: the exact difference for signed
    keys, modulo 2**width for unsigned keys, the IEEE difference in the key's
    own precision for floating keys."""
    if key in FLOATS:
        t = ASOF_KEY_TYPES[key].type
        with np.errstate(all="ignore"):
            return t(later) - t(earlier)
    d = int(later) - int(earlier)
    return d % 2 ** (8 * ASOF_KEY_TYPES[key].itemsize) if key in UNSIGNED else d


def as_tolerance(key, tolerance):
    if key in FLOATS:
        with np.errstate(all="ignore"):
            return ASOF_KEY_TYPES[key].type(float(tolerance))
    return int(tolerance)  # a float tolerance is truncated toward zero


def unfiltered(direction, left, right, exact):
    """For sorted keys: the last right row not after each left key (backward)
    or the first not before it (forward), -1 when there is none."""
    out = []
    for lkey in left:
        if direction == BACKWARD:
            j = (bisect.bisect_right if exact else bisect.bisect_left)(right, lkey) - 1
        else:
            j = (bisect.bisect_left if exact else bisect.bisect_right)(right, lkey)
            j = j if j < len(right) else -1
        out.append(j)
    return out


def expected_rows(direction, key, left, right, exact, tolerance):
    """Right row matched to each left key (lists of Python values, sorted, no NaN)."""
    if direction == NEAREST:
        back = expected_rows(BACKWARD, key, left, right, exact, tolerance)
        forth = expected_rows(FORWARD, key, left, right, exact, tolerance)
        out = []
        for lkey, b, f in zip(left, back, forth):
            if b != -1 and f != -1:
                # the backward match on a tie; a NaN distance compares false
                out.append(b if distance(key, lkey, right[b]) <= distance(key, right[f], lkey)
                           else f)
            else:
                out.append(b if b != -1 else f)
        return out
    rows = unfiltered(direction, left, right, exact)
    if tolerance is None:
        return rows
    limit = as_tolerance(key, tolerance)
    for i, j in enumerate(rows):
        if j == -1:
            continue
        d = (distance(key, left[i], right[j]) if direction == BACKWARD
             else distance(key, right[j], left[i]))
        if d > limit:
            rows[i] = -1
    return rows


def check_result(got, left_size):
    """The shape every as-of join returns; gives the right indexer as a list."""
    assert type(got) is tuple and len(got) == 2
    for indexer in got:
        assert type(indexer) is np.ndarray and indexer.dtype == np.int64 and indexer.ndim == 1
        assert len(indexer) == left_size
    assert np.array_equal(got[0], np.arange(left_size))
    assert not np.shares_memory(got[0], got[1])
    return got[1].tolist()


# ---- seeded random sorted keys ------------------------------------------------------------------

def random_keys(rng, key, n, pattern):
    """Sorted keys of one of the patterns: "dense" (many equal keys and ties),
    "wide" (the whole range of the type) or "extremes" (keys at both ends of
    the range, infinities for the floating types)."""
    if n is None:
        return None
    dtype = ASOF_KEY_TYPES[key]
    if pattern == "dense":
        if key in FLOATS:
            values = rng.integers(-6, 7, n) / 2
        elif key == "uint64_t":  # across 2**63
            values = [2**63 - 6 + int(v) for v in rng.integers(0, 13, n)]
        elif key in UNSIGNED:
            values = rng.integers(0, 13, n)
        else:
            values = rng.integers(-6, 7, n)
    elif pattern == "wide":
        if key in FLOATS:
            values = rng.normal(0.0, 1000.0, n)
        else:
            values = rng.integers(*limits(key), size=n, endpoint=True, dtype=dtype)
    else:
        if key in FLOATS:
            big = float(np.finfo(dtype).max)
            values = rng.choice([-INF, -big, -0.75 * big, -1.0, 0.0, 1.0, 0.75 * big, big, INF],
                                n)
        else:
            low, high = limits(key)
            values = [low + int(k) if side else high - int(k)
                      for k, side in zip(rng.integers(0, 4, n), rng.integers(0, 2, n))]
    return np.sort(np.array(values, dtype=dtype))


def tolerances(key):
    if key in FLOATS:
        # 3.5e38 lies beyond single precision: infinite for "float" keys
        return [None, 0, 0.5, 3, -1.5, 1e30, 3.5e38, INF, NAN]
    low, high = limits(key)
    common = [None, 0, 1, 3, 2.9, 10, high]
    if key in UNSIGNED:
        return common + [high - 1]  # 254 and 255 for "uint8_t"
    return common + [-1, -2.9, low]


SHAPES = [
    ("empty-left", 0, 5, "dense"),
    ("none-left", None, 5, "dense"),
    ("empty-right", 6, 0, "dense"),
    ("none-right", 6, None, "dense"),
    ("single", 1, 1, "dense"),
    ("dense", 40, 30, "dense"),
    ("many-left", 80, 8, "dense"),
    ("many-right", 8, 80, "dense"),
    ("wide", 50, 50, "wide"),
    ("extremes", 30, 30, "extremes"),
]


def compare_with_reference(key, left, right):
    lvalues = [] if left is None else left.tolist()
    rvalues = [] if right is None else right.tolist()
    kept = (None if left is None else left.copy(), None if right is None else right.copy())
    for direction in DIRECTIONS:
        if direction == NEAREST and left is None and key != "uint8_t" and right is not None:
            continue  # the joins it calls select by None (see below)
        # None as left_values would select the "uint8_t" keys
        function = getattr(join, direction)
        function = function[key] if left is None else function
        for exact in (True, False):
            for tolerance in tolerances(key):
                got = function(left, right, exact, tolerance)
                want = expected_rows(direction, key, lvalues, rvalues, exact, tolerance)
                assert check_result(got, len(lvalues)) == want, (direction, exact, tolerance)
    for arr, copy in zip((left, right), kept):
        assert arr is None or np.array_equal(arr, copy, equal_nan=True)  # never written


@pytest.mark.parametrize("nl, nr, pattern", [s[1:] for s in SHAPES], ids=[s[0] for s in SHAPES])
@pytest.mark.parametrize("key", KEYS)
def test_matches_reference(rng, key, nl, nr, pattern):
    left, right = random_keys(rng, key, nl, pattern), random_keys(rng, key, nr, pattern)
    compare_with_reference(key, left, right)
    if left is None:
        return
    for direction in DIRECTIONS:  # the specialization answers as the public object does
        family = getattr(join, direction)
        got, direct = family(left, right), family[key](left, right)
        assert got[1].tolist() == direct[1].tolist()


@pytest.mark.parametrize("nl, nr", [(0, 5), (6, 0), (1, 1), (40, 30), (80, 8), (8, 80)])
@pytest.mark.parametrize("key", ["uint64_t", "int64_t", "float", "float64_t"])
def test_numpy_form_of_the_definition_agrees_with_the_loops(rng, key, nl, nr):
    # (the thread tests check results of a million rows against the NumPy
    # form, on keys whose distances float64 holds exactly)
    left, right = random_keys(rng, key, nl, "dense"), random_keys(rng, key, nr, "dense")
    for exact in (True, False):
        for tolerance in (None, ASOF_KEY_TYPES[key].type(1)):
            got = asof_matches(left, right, exact, tolerance)
            for direction in DIRECTIONS:
                want = expected_rows(direction, key, left.tolist(), right.tolist(), exact,
                                     tolerance)
                assert got[direction.rsplit("_", 1)[1]].tolist() == want, (direction, exact)


def strided(arr):
    """An ascending view with every second element of a larger array."""
    base = np.zeros(2 * len(arr), dtype=arr.dtype)
    base[::2] = arr
    return base[::2]


def reversed_stride(arr):
    """An ascending view with a negative stride over descending memory."""
    return arr[::-1].copy()[::-1]


@pytest.mark.parametrize("layout", [strided, reversed_stride], ids=["strided", "reversed-stride"])
@pytest.mark.parametrize("key", KEYS)
def test_any_stride_matches_reference(rng, key, layout):
    left, right = random_keys(rng, key, 30, "dense"), random_keys(rng, key, 25, "dense")
    left, right = layout(left), layout(right)
    assert left.strides[0] != left.itemsize and right.strides[0] != right.itemsize
    compare_with_reference(key, left, right)


@pytest.mark.parametrize("key", KEYS)
def test_layout_never_changes_the_walk(rng, key):
    # a reversed view is not sorted: the walk's result must still be the one
    # it gives on a contiguous copy of the same keys
    left, right = random_keys(rng, key, 20, "dense"), random_keys(rng, key, 15, "dense")
    for l_view, r_view in ((left[::-1], right), (left, right[::-1]), (left[::-1], right[::-2])):
        for direction in DIRECTIONS:
            for tolerance in (None, 1):
                function = getattr(join, direction)
                got = function(l_view, r_view, True, tolerance)
                want = function(l_view.copy(), r_view.copy(), True, tolerance)
                assert got[1].tolist() == want[1].tolist(), (direction, tolerance)


def nan_sorted_last(direction, key, left, right, exact, tolerance):
    """Keys sorted by NumPy with NaN last: a NaN right key ends every scan that
    reaches it, so the forward join finds nothing and the rest of the right
    keys act as the right side; NaN left keys come last and get, from the
    backward join, one row before the last finite left key's unfiltered match,
    one further back per NaN down to -1 (a NaN distance is never dropped),
    and -1 from the forward join."""
    finite_l = [v for v in left if not math.isnan(v)]
    finite_r = [v for v in right if not math.isnan(v)]
    nan_left = len(left) - len(finite_l)
    if direction == FORWARD and len(finite_r) < len(right):
        return [-1] * len(left)
    if direction == FORWARD:
        return expected_rows(FORWARD, key, finite_l, finite_r, exact, tolerance) + [-1] * nan_left
    rows = expected_rows(BACKWARD, key, finite_l, finite_r, exact, tolerance)
    last = unfiltered(BACKWARD, finite_l[-1:], finite_r, exact)[0] if finite_l else -1
    rows += [max(last - k, -1) for k in range(1, nan_left + 1)]
    if direction == BACKWARD:
        return rows
    if len(finite_r) < len(right):
        return rows  # no forward match anywhere
    forth = expected_rows(FORWARD, key, finite_l, finite_r, exact, tolerance) + [-1] * nan_left
    out = []
    for i, (b, f) in enumerate(zip(rows, forth)):
        if b != -1 and f != -1:
            lkey = finite_l[i]
            out.append(b if distance(key, lkey, finite_r[b]) <= distance(key, finite_r[f], lkey)
                       else f)
        else:
            out.append(b if b != -1 else f)
    return out


@pytest.mark.parametrize("nan_left, nan_right", [(3, 0), (0, 2), (2, 2), (4, 0)],
                         ids=["left", "right", "both", "left-run"])
@pytest.mark.parametrize("key", FLOATS)
def test_nan_keys_sorted_last(rng, key, nan_left, nan_right):
    for _ in range(5):
        left = np.sort(np.concatenate([random_keys(rng, key, 12, "dense"),
                                       np.full(nan_left, NAN)]).astype(ASOF_KEY_TYPES[key]))
        right = np.sort(np.concatenate([random_keys(rng, key, 10, "dense"),
                                        np.full(nan_right, NAN)]).astype(ASOF_KEY_TYPES[key]))
        for direction in DIRECTIONS:
            for exact in (True, False):
                for tolerance in (None, 0, 1.5, -1):
                    got = getattr(join, direction)(left, right, exact, tolerance)
                    want = nan_sorted_last(direction, key, left.tolist(), right.tolist(), exact,
                                           tolerance)
                    assert check_result(got, len(left)) == want, (direction, exact, tolerance)


# ---- worked cases ------------------------------------------------------------------------------

def group_of(key):
    return "unsigned" if key in UNSIGNED else "signed" if key in SIGNED else "floating"


def at(key, value):
    """A value given per key: a callable of the key, a dict by key or group, or a plain value."""
    if callable(value):
        return value(key)
    if isinstance(value, dict):
        return value[key] if key in value else value.get(group_of(key), value.get("other"))
    return value


def maximum(key):
    return limits(key)[1]


def cases(name, direction, keys, left, right, expected, exact=True, tolerance=None):
    return [pytest.param(direction, key, at(key, left), at(key, right), exact,
                         at(key, tolerance), at(key, expected), id=f"{name}-{key}")
            for key in keys]


SIGNED_OR_FLOATING = SIGNED + FLOATS
ABOVE_F32 = 3.5e38  # finite as a double, infinite in single precision
F32_TENTH = float(np.float32(0.1))

WORKED = (
    # backward
    cases("backward-last-of-equal-keys", BACKWARD, KEYS, [2], [1, 2, 2, 3], [2])
    + cases("backward-last-of-smaller-keys", BACKWARD, KEYS, [2], [1, 2, 2, 3], [0], exact=False)
    + cases("backward-no-tolerance", BACKWARD, KEYS, [1, 5, 10], [2, 3, 7], [-1, 1, 2])
    + cases("backward-tolerance-2", BACKWARD, KEYS, [1, 5, 10], [2, 3, 7], [-1, 1, -1],
            tolerance=2)
    + cases("backward-tolerance-equal-to-distance", BACKWARD, KEYS, [1, 5, 10], [2, 3, 7],
            [-1, 1, 2], tolerance=3)
    + cases("backward-tolerance-0", BACKWARD, KEYS, [1, 2, 3, 5], [2, 3, 4], [-1, 0, 1, -1],
            tolerance=0)
    + cases("backward-tolerance-0-inexact", BACKWARD, KEYS, [1, 2, 3, 5], [2, 3, 4],
            [-1, -1, -1, -1], exact=False, tolerance=0)
    + cases("backward-negative-tolerance", BACKWARD, SIGNED_OR_FLOATING, [1, 2, 3, 5], [2, 3, 4],
            [-1, -1, -1, -1], tolerance=-1)
    + cases("backward-tolerance-2.9", BACKWARD, INTEGERS, [5, 6], [3], [0, -1], tolerance=2.9)
    + cases("backward-tolerance-True", BACKWARD, KEYS, [4, 5], [3], [0, -1], tolerance=True)
    + cases("backward-out-of-order", BACKWARD, KEYS, [5, 1], [0, 2, 3, 6], [2, 1])
    + cases("backward-out-of-order-tolerance-0", BACKWARD, KEYS, [5, 1], [0, 2, 3, 6],
            {"unsigned": [-1, -1], "other": [-1, 1]}, tolerance=0)
    + cases("backward-out-of-order-tolerance-max", BACKWARD, UNSIGNED, [5, 1], [0, 2, 3, 6],
            [2, 1], tolerance=maximum)
    + cases("backward-nan-left", BACKWARD, FLOATS, [1.0, NAN], [0.0, 2.0], [0, -1])
    + cases("backward-nan-left-run", BACKWARD, FLOATS, [2.5, NAN, NAN, NAN, 3.0],
            [0.0, 1.0, 2.0, 3.0], [2, 1, 0, -1, 3])
    + cases("backward-nan-left-run-tolerance", BACKWARD, FLOATS, [2.5, NAN, NAN, NAN, 3.0],
            [0.0, 1.0, 2.0, 3.0], [-1, 1, 0, -1, 3], tolerance=0.1)
    + cases("backward-nan-left-run-negative-tolerance", BACKWARD, FLOATS,
            [2.5, NAN, NAN, NAN, 3.0], [0.0, 1.0, 2.0, 3.0], [-1, 1, 0, -1, -1], tolerance=-1)
    + cases("backward-nan-right-inside", BACKWARD, FLOATS, [0.5, 2.0, 5.0], [1.0, NAN, 3.0],
            [-1, 0, 0])
    + cases("backward-nan-right-last", BACKWARD, FLOATS, [0.5, 1.5, 2.5, 10.0],
            [1.0, 2.0, NAN], [-1, 0, 1, 1])
    + cases("backward-equal-infinities", BACKWARD, FLOATS, [INF], [INF], [0], tolerance=0)
    + cases("backward-equal-minus-infinities", BACKWARD, FLOATS, [-INF, 0.0], [-INF], [0, -1],
            tolerance=0)
    + cases("backward-infinite-distance", BACKWARD, FLOATS, [INF], [1.0],
            {"float": [0], "float64_t": [-1]}, tolerance=1e300)
    + cases("backward-infinite-tolerance", BACKWARD, FLOATS, [INF, 5.0], [1.0], [0, 0],
            tolerance=INF)
    + cases("backward-nan-tolerance", BACKWARD, FLOATS, [1, 5, 10], [2, 3, 7], [-1, 1, 2],
            tolerance=NAN)
    + cases("backward-tolerance-beyond-single-precision", BACKWARD, FLOATS, [3e38], [-3e38],
            {"float": [0], "float64_t": [-1]}, tolerance=ABOVE_F32)
    + cases("backward-negative-tolerance-beyond-single-precision", BACKWARD, FLOATS,
            [-3e38, 1.0], [-3e38], [-1, -1], tolerance=-ABOVE_F32)
    + cases("backward-single-precision-tolerance", BACKWARD, FLOATS, [F32_TENTH], [0.0],
            {"float": [0], "float64_t": [-1]}, tolerance=0.1)
    + cases("backward-single-precision-difference", BACKWARD, FLOATS, [1e8], [3.5],
            {"float": [0], "float64_t": [-1]}, tolerance=99999996)
    # a signed distance is exact: it never wraps to a small or negative value
    + cases("backward-distance-200", BACKWARD, ["int8_t"], [100], [-100], [0])
    + cases("backward-distance-200-tolerance-10", BACKWARD, ["int8_t"], [100], [-100], [-1],
            tolerance=10)
    + cases("backward-distance-200-tolerance-0", BACKWARD, ["int8_t"], [100], [-100], [-1],
            tolerance=0)
    + cases("backward-whole-range-tolerance-max", BACKWARD, SIGNED,
            lambda k: [maximum(k)], lambda k: [limits(k)[0]], [-1], tolerance=maximum)
    + cases("backward-whole-range-inexact-tolerance-0", BACKWARD, SIGNED,
            lambda k: [maximum(k)], lambda k: [limits(k)[0]], [-1], exact=False, tolerance=0)
    + cases("backward-whole-unsigned-range", BACKWARD, UNSIGNED, lambda k: [maximum(k)],
            [0, 1], [-1], tolerance=lambda k: maximum(k) - 2)
    # forward
    + cases("forward-first-of-equal-keys", FORWARD, KEYS, [3], [1, 3, 3, 5], [1])
    + cases("forward-first-of-larger-keys", FORWARD, KEYS, [3], [1, 3, 3, 5], [3], exact=False)
    + cases("forward-no-tolerance", FORWARD, KEYS, [1, 5, 10], [2, 3, 7, 11], [0, 2, 3])
    + cases("forward-tolerance-1", FORWARD, KEYS, [1, 5, 10], [2, 3, 7, 11], [0, -1, 3],
            tolerance=1)
    + cases("forward-beyond-the-last-key", FORWARD, KEYS, [1, 20, 30], [1, 3, 3, 5],
            [0, -1, -1])
    + cases("forward-equal-left-keys", FORWARD, KEYS, [3, 3, 5], [1, 3, 4, 5], [1, 1, 3])
    + cases("forward-tolerance-0", FORWARD, KEYS, [1, 2, 3, 5], [2, 3, 4], [-1, 0, 1, -1],
            tolerance=0)
    + cases("forward-tolerance-0-inexact", FORWARD, KEYS, [1, 2, 3, 5], [2, 3, 4],
            [-1, -1, -1, -1], exact=False, tolerance=0)
    + cases("forward-negative-tolerance", FORWARD, SIGNED_OR_FLOATING, [1, 2, 3, 5], [2, 3, 4],
            [-1, -1, -1, -1], tolerance=-1)
    + cases("forward-tolerance-2.9", FORWARD, INTEGERS, [1, 2], [4], [-1, 0], tolerance=2.9)
    + cases("forward-out-of-order", FORWARD, KEYS, [5, 1], [0, 2, 3, 6], [2, 1])
    + cases("forward-out-of-order-tolerance-0", FORWARD, KEYS, [5, 1], [0, 2, 3, 6],
            {"unsigned": [-1, -1], "other": [2, -1]}, tolerance=0)
    + cases("forward-out-of-order-tolerance-1", FORWARD, KEYS, [5, 1], [0, 2, 3, 6],
            {"unsigned": [-1, 1], "other": [2, 1]}, tolerance=1)
    + cases("forward-out-of-order-tolerance-max", FORWARD, UNSIGNED, [5, 1], [0, 2, 3, 6],
            [2, 1], tolerance=maximum)
    + cases("forward-nan-left", FORWARD, FLOATS, [1.0, NAN], [0.0, 2.0], [1, -1])
    + cases("forward-nan-left-inside", FORWARD, FLOATS, [1.0, NAN, 2.0], [1.0, 2.0, 3.0],
            [0, 2, 1])
    + cases("forward-nan-left-inside-tolerance", FORWARD, FLOATS, [1.0, NAN, 2.0],
            [1.0, 2.0, 3.0], [0, 2, 1], tolerance=0.5)
    + cases("forward-nan-left-inside-negative-tolerance", FORWARD, FLOATS, [1.0, NAN, 2.0],
            [1.0, 2.0, 3.0], [-1, 2, -1], tolerance=-1)
    + cases("forward-nan-left-run", FORWARD, FLOATS, [1.0, NAN, NAN, 5.0],
            [0.0, 2.0, 6.0, 8.0], [1, -1, 3, 2])
    + cases("forward-nan-right-last", FORWARD, FLOATS, [0.5, 1.5, 5.0], [1.0, 2.0, NAN],
            [-1, -1, -1])
    + cases("forward-equal-infinities", FORWARD, FLOATS, [INF], [INF], [0], tolerance=0)
    + cases("forward-nan-tolerance", FORWARD, FLOATS, [1, 5, 10], [2, 3, 7, 11], [0, 2, 3],
            tolerance=NAN)
    + cases("forward-infinite-tolerance", FORWARD, FLOATS, [-INF, 5.0], [7.0], [0, 0],
            tolerance=INF)
    + cases("forward-tolerance-beyond-single-precision", FORWARD, FLOATS, [-3e38], [3e38],
            {"float": [0], "float64_t": [-1]}, tolerance=ABOVE_F32)
    + cases("forward-distance-200", FORWARD, ["int8_t"], [-100], [100], [0])
    + cases("forward-distance-200-tolerance-50", FORWARD, ["int8_t"], [-100], [100], [-1],
            tolerance=50)
    + cases("forward-whole-range-tolerance-max", FORWARD, SIGNED,
            lambda k: [limits(k)[0]], lambda k: [maximum(k)], [-1], tolerance=maximum)
    + cases("forward-whole-range-tolerance-0", FORWARD, SIGNED,
            lambda k: [limits(k)[0], 0], lambda k: [0, maximum(k)], [-1, 0], tolerance=0)
    # nearest
    + cases("nearest-halfway", NEAREST, KEYS, [2], [1, 3], [0])
    + cases("nearest-equal-keys", NEAREST, KEYS, [2], [1, 2, 2, 2, 5], [3])
    + cases("nearest-inexact-below", NEAREST, KEYS, [2], [1, 2, 4], [0], exact=False)
    + cases("nearest-inexact-tie", NEAREST, KEYS, [2], [1, 2, 3], [0], exact=False)
    + cases("nearest-inexact-above", NEAREST, KEYS, [2], [0, 2, 3], [2], exact=False)
    + cases("nearest-outside-the-right-keys", NEAREST, KEYS, [0, 10], [3, 5], [0, 1])
    + cases("nearest-tolerance-drops-one-side", NEAREST, KEYS, [3, 5, 7], [0, 10], [0, -1, 1],
            tolerance=4)
    + cases("nearest-tolerance-0", NEAREST, KEYS, [2, 4], [1, 2, 2, 5], [2, -1], tolerance=0)
    + cases("nearest-single-precision-tie", NEAREST, FLOATS, [1e8], [-0.5, 2e8],
            {"float": [0], "float64_t": [1]})
    + cases("nearest-nan-left", NEAREST, FLOATS, [2.5, NAN, 2.6], [1.0, 2.0, 3.0, 4.0],
            [1, 3, 2])
    + cases("nearest-nan-right-last", NEAREST, FLOATS, [0.5, 1.5, 5.0], [1.0, 2.0, NAN],
            [-1, 0, 1])
    + cases("nearest-distance-200", NEAREST, ["int8_t"], [100], [-100, 101], [1])
    + cases("nearest-whole-range-above", NEAREST, SIGNED, [0],
            lambda k: [limits(k)[0], maximum(k)], [1])
    + cases("nearest-whole-range-below", NEAREST, SIGNED, [-1],
            lambda k: [limits(k)[0], maximum(k)], [0])
    + cases("nearest-whole-unsigned-range", NEAREST, UNSIGNED, lambda k: [(maximum(k) + 1) // 2],
            lambda k: [0, maximum(k)], [1])
    + cases("nearest-whole-unsigned-range-tie", NEAREST, UNSIGNED, lambda k: [maximum(k) // 2],
            lambda k: [0, maximum(k) - 1], [0])
)


@pytest.mark.parametrize("direction, key, left, right, exact, tolerance, expected", WORKED)
def test_worked_cases(direction, key, left, right, exact, tolerance, expected):
    got = getattr(join, direction)(keys_of(left, key), keys_of(right, key), exact, tolerance)
    assert check_result(got, len(left)) == expected


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("key", KEYS)
def test_empty_and_none_sides(direction, key):
    function = getattr(join, direction)
    keys = keys_of([1, 2, 3], key)
    for left in (None, keys[:0]):
        for right in (None, keys[:0], keys):
            if direction == NEAREST and left is None and right is not None and key != "uint8_t":
                continue  # the joins it calls select by None (see below)
            # None as left_values would select the "uint8_t" keys
            chosen = function[key] if left is None else function
            assert check_result(chosen(left, right, True, 1), 0) == []
    for right in (None, keys[:0]):
        assert check_result(function(keys, right), 3) == [-1, -1, -1]
        assert check_result(function(keys, right, False, 0), 3) == [-1, -1, -1]


# ---- tolerance conversion ---------------------------------------------------------------------

def _routine(name, restype):
    function = getattr(_API, name)
    function.argtypes = [ctypes.py_object]
    function.restype = restype
    return function


_AS_LONG = _routine("PyLong_AsLong", ctypes.c_long)
_AS_ULONG = _routine("PyLong_AsUnsignedLong", ctypes.c_ulong)
_AS_LONGLONG = _routine("PyLong_AsLongLong", ctypes.c_longlong)
_AS_ULONGLONG = _routine("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong)
_AS_DOUBLE = _routine("PyFloat_AsDouble", ctypes.c_double)


def raised_by(function, value):
    try:
        function(value)
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError(f"{function} accepted {value!r}")


# The interpreter's own overflow texts: its C long and unsigned long
# conversions for the 8-, 16- and 32-bit key types, its long long ones for
# the 64-bit key types.
LONG = raised_by(_AS_LONG, 2**64)
ULONG = raised_by(_AS_ULONG, 2**64)
LONGLONG = raised_by(_AS_LONGLONG, 2**64)
ULONGLONG = raised_by(_AS_ULONGLONG, 2**64)


def too_large(kind):
    return OverflowError, f"value too large to convert to npy_{kind}"


def negative(kind):
    return OverflowError, f"can't convert negative value to npy_{kind}"


class IntReturnsFloat:
    def __int__(self):
        return 2.5


NOT_AN_INTEGER = (TypeError, "an integer is required")

CONVERSION_ERRORS = [
    ("int8_t", 128, too_large("int8")),
    ("int8_t", -129, too_large("int8")),
    ("int8_t", 2**31 - 1, too_large("int8")),
    ("int8_t", -2**31, too_large("int8")),
    ("int8_t", 2**31, LONG),
    ("int8_t", -2**31 - 1, LONG),
    ("int16_t", 2**15, too_large("int16")),
    ("int16_t", -2**15 - 1, too_large("int16")),
    ("int16_t", 2**31, LONG),
    ("int16_t", -2**40, LONG),
    ("int32_t", 2**31, LONG),
    ("int32_t", -2**31 - 1, LONG),
    ("int64_t", 2**63, LONGLONG),
    ("int64_t", -2**63 - 1, LONGLONG),
    ("uint8_t", -1, negative("uint8")),
    ("uint8_t", -2.9, negative("uint8")),
    ("uint8_t", 256, too_large("uint8")),
    ("uint8_t", 2**32 - 1, too_large("uint8")),
    ("uint8_t", 2**32, ULONG),
    ("uint16_t", -1, negative("uint16")),
    ("uint16_t", 2**16, too_large("uint16")),
    ("uint16_t", 2**32 - 1, too_large("uint16")),
    ("uint16_t", 2**32, ULONG),
    ("uint32_t", -1, negative("uint32")),
    ("uint32_t", 2**32, ULONG),
    ("uint64_t", -1, negative("uint64")),
    ("uint64_t", -2**70, negative("uint64")),
    ("uint64_t", 2**64, ULONGLONG),
    ("int64_t", "1", NOT_AN_INTEGER),
    ("uint8_t", "1", NOT_AN_INTEGER),
    ("int16_t", [1], NOT_AN_INTEGER),
    ("int32_t", NAN, raised_by(int, NAN)),
    ("uint32_t", INF, raised_by(int, INF)),
    ("int8_t", IntReturnsFloat(), (TypeError, "__int__ returned non-int (type float)")),
    ("float", "1", raised_by(_AS_DOUBLE, "1")),
    ("float64_t", "1", raised_by(_AS_DOUBLE, "1")),
    ("float64_t", [1.0], raised_by(_AS_DOUBLE, [1.0])),
    ("float", 10**400, raised_by(_AS_DOUBLE, 10**400)),
]


class RecordingNumpy:
    """Stands in for the module's `np`: records each call of `empty`."""
    int64 = np.int64

    def __init__(self):
        self.calls, self.made = [], []

    def empty(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.made.append(np.empty(*args, **kwargs))
        return self.made[-1]


def recording_join(name, log):
    """A stand-in for a join in the module namespace that records its calls."""
    def record(*args, **kwargs):
        log.append((name, args, kwargs))
        return ORIGINAL[name](*args, **kwargs)
    return record


def conversion_id(case):
    key, tolerance, _ = case
    shown = repr(tolerance) if isinstance(tolerance, (int, float, str, list)) else "__int__"
    return f"{key}-{shown}"[:40]


@pytest.mark.parametrize("key, tolerance, error", CONVERSION_ERRORS,
                         ids=[conversion_id(c) for c in CONVERSION_ERRORS])
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_tolerance_conversion_errors(monkeypatch, direction, key, tolerance, error):
    function = getattr(join, direction)
    fake, log = RecordingNumpy(), []
    monkeypatch.setattr(join, "np", fake, raising=False)
    monkeypatch.setattr(join, FORWARD, recording_join(FORWARD, log))
    keys = keys_of([1, 2], key)
    kind, text = error
    with pytest.raises(kind, match=exactly(text)) as excinfo:
        function(keys, keys, True, tolerance)
    if direction == NEAREST:
        # its own two results are made first; the backward join fails before
        # allocating, and the forward join is never called
        assert len(fake.calls) == 2 and log == []
        assert module_entries(excinfo.value) == [entry(NEAREST), entry(BACKWARD)]
    else:
        assert fake.calls == []
        assert module_entries(excinfo.value) == [entry(direction)]


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_tolerance_is_converted_even_without_rows(direction):
    function = getattr(join, direction)
    keys = keys_of([1, 2], "uint16_t")
    for chosen, left, right in ((function["uint16_t"], None, None), (function, keys[:0], keys),
                                (function, keys[:0], keys[:0]), (function, keys, None)):
        # the joins that the nearest join calls select "uint8_t" keys by a None left side
        kind = "uint8" if direction == NEAREST and left is None else "uint16"
        with pytest.raises(OverflowError, match=exactly(negative(kind)[1])):
            chosen(left, right, True, -3)


@pytest.mark.parametrize(
    "key, tolerance",
    [("int8_t", -128), ("int8_t", 127), ("uint8_t", 255), ("uint8_t", 0), ("uint16_t", 65535),
     ("uint32_t", 2**32 - 1), ("uint64_t", 2**64 - 1), ("int64_t", -2**63),
     ("int64_t", 2**63 - 1), ("int32_t", -1), ("uint64_t", np.uint64(2**64 - 1)),
     ("int16_t", np.float64(-2.9)), ("float", -1e39), ("float", 1e39), ("float64_t", 10**300)],
)
def test_tolerances_at_the_limits_are_accepted(key, tolerance):
    left, right = keys_of([0, 5], key), keys_of([0, 5], key)
    for direction in DIRECTIONS:
        got = getattr(join, direction)(left, right, True, tolerance)
        want = expected_rows(direction, key, left.tolist(), right.tolist(), True, tolerance)
        assert check_result(got, 2) == want


# ---- defaults and truth values of the optional arguments -------------------------------------------

LEFT = np.array([1, 2, 5], dtype=np.int64)
RIGHT = np.array([2, 4], dtype=np.int64)


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_omitted_arguments_come_from_the_specialization(monkeypatch, direction):
    family = getattr(join, direction)
    specialization = family["int64_t"]
    want = family(LEFT, RIGHT, True, None)[1].tolist()
    assert want != family(LEFT, RIGHT, False, 0)[1].tolist()
    for target in (family, specialization):
        monkeypatch.setattr(target, "__defaults__", (0, 0))
    monkeypatch.setattr(specialization, "__kwdefaults__",
                        {"allow_exact_matches": False, "tolerance": 0})
    for function in (family, specialization):
        for args, kwargs in [((), {}), ((True,), {}), ((), {"tolerance": None}),
                             ((), {"allow_exact_matches": True})]:
            assert function(LEFT, RIGHT, *args, **kwargs)[1].tolist() == want


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_truth_value_of_allow_exact_matches(direction):
    function = getattr(join, direction)
    exact = function(LEFT, RIGHT, True)[1].tolist()
    inexact = function(LEFT, RIGHT, False)[1].tolist()
    assert exact != inexact
    for value in (None, 0, "", [], 0.0, np.bool_(False)):
        assert function(LEFT, RIGHT, value)[1].tolist() == inexact
        assert function(LEFT, RIGHT, allow_exact_matches=value)[1].tolist() == inexact
    for value in ("no", [0], 2, np.int8(-1)):
        assert function(LEFT, RIGHT, value)[1].tolist() == exact
    assert function(LEFT, RIGHT, True, tolerance=None)[1].tolist() == exact


# ---- key arrays and results ----------------------------------------------------------------------

class _Py_buffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p),
    ]


_get_buffer = _API.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_Py_buffer), ctypes.c_int]


def writable_refusal(obj):
    """What the array's own buffer interface raises for a writable request."""
    view = _Py_buffer()
    try:
        _get_buffer(obj, ctypes.byref(view), 0x1 | 0x4 | 0x18)
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError("the buffer was writable")


@pytest.mark.parametrize("side", ["left", "right"])
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_read_only_keys_are_refused(direction, side):
    keys = np.array([1.0, 2.0, 3.0])
    frozen = keys.copy()
    frozen.flags.writeable = False
    kind, text = writable_refusal(frozen)
    args = (frozen, keys) if side == "left" else (keys, frozen)
    with pytest.raises(kind, match=exactly(text)):
        getattr(join, direction)(*args)


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_results_come_from_the_modules_numpy(monkeypatch, direction):
    fake = RecordingNumpy()
    monkeypatch.setattr(join, "np", fake, raising=False)
    keys = np.array([1, 2, 3], dtype=np.uint32)
    got = getattr(join, direction)(keys, keys[:2])
    assert check_result(got, 3) == expected_rows(direction, "uint32_t", [1, 2, 3], [1, 2], True,
                                                 None)
    # two arrays per join: the nearest join's own, then those of the two joins it calls
    calls = 6 if direction == NEAREST else 2
    assert fake.calls == [((3,), {"dtype": np.int64})] * calls
    assert all(type(args[0]) is int for args, _ in fake.calls)
    assert got[0] is fake.made[0] and got[1] is fake.made[1]


class NotArrays:
    int64 = np.int64

    @staticmethod
    def empty(length, dtype):
        return [0] * length


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_results_of_numpy_must_be_arrays(monkeypatch, direction):
    monkeypatch.setattr(join, "np", NotArrays, raising=False)
    with pytest.raises(TypeError, match=exactly("Cannot convert list to numpy.ndarray")) as excinfo:
        getattr(join, direction)(LEFT, RIGHT)
    assert module_entries(excinfo.value) == [entry(direction)]


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_numpy_absent_from_the_namespace(monkeypatch, direction):
    monkeypatch.delattr(join, "np")
    with pytest.raises(NameError, match=exactly("name 'np' is not defined")):
        getattr(join, direction)(LEFT, RIGHT)


# ---- the nearest join's calls of the backward and forward joins ------------------------------------

def check_passed_keys(passed, original):
    if original is None:
        assert passed is None
        return
    assert type(passed) is not np.ndarray and passed.base is original
    assert passed.ndim == 1 and len(passed) == len(original)
    view = memoryview(passed)
    assert not view.readonly
    if len(original) > 1:
        assert view.strides == original.strides
    assert [passed[i] for i in range(len(passed))] == original.tolist()


TOLERANCE = np.float64(2.5)
NEAREST_CALLS = [
    ("contiguous", np.array([1.0, 4.0, 9.0]), np.array([2.0, 3.0, 10.0]), (), True),
    ("strided", np.arange(12.0)[::3], np.arange(20.0, 0.0, -1.5)[::-1], (False,), False),
    ("tolerance", np.array([1, 4, 9]), np.array([2, 3, 10]), (1, TOLERANCE), True),
    ("truthy-object", np.array([1, 4, 9], np.int8), np.array([2, 3], np.int8), ("yes", None),
     True),
    ("falsy-object", np.array([1, 4], np.uint16), np.array([2, 3], np.uint16), ([],), False),
    ("allow-None", np.array([1.0], np.float32), np.array([2.0], np.float32), (None,), False),
    ("left-None", None, np.array([2, 3], np.uint8), (True, 1), True),
    ("right-None", np.array([2, 3]), None, (0,), False),
    ("left-empty", np.array([], np.int16), np.array([2, 3], np.int16), (), True),
]


@pytest.mark.parametrize("left, right, extra, truth", [c[1:] for c in NEAREST_CALLS],
                         ids=[c[0] for c in NEAREST_CALLS])
def test_nearest_calls_both_joins_through_the_namespace(monkeypatch, left, right, extra, truth):
    want = join.asof_join_nearest(left, right, *extra)
    log = []
    for name in (BACKWARD, FORWARD):
        monkeypatch.setattr(join, name, recording_join(name, log))
    got = join.asof_join_nearest(left, right, *extra)
    assert [name for name, _, _ in log] == [BACKWARD, FORWARD]
    for _, args, kwargs in log:
        assert kwargs == {} and len(args) == 4
        check_passed_keys(args[0], left)
        check_passed_keys(args[1], right)
        assert args[2] is truth
        assert args[3] is (extra[1] if len(extra) > 1 else None)
    assert got[1].tolist() == want[1].tolist()
    assert got[0].tolist() == want[0].tolist()


def test_nearest_passes_a_none_left_side_on_as_none():
    # the joins it calls then select their keys by None, as "uint8_t"
    nearest = join.asof_join_nearest["int16_t"]
    assert check_result(nearest(None, None), 0) == []
    assert check_result(join.asof_join_nearest["uint8_t"](None, np.array([1], np.uint8)), 0) == []
    text = "Buffer dtype mismatch, expected 'uint8_t' but got 'short'"
    with pytest.raises(ValueError, match=exactly(text)) as excinfo:
        nearest(None, np.array([1, 2], np.int16))
    assert module_entries(excinfo.value) == [entry(NEAREST), entry(BACKWARD)]


def fixed_result(*arrays):
    def join_stand_in(*args):
        return tuple(np.array(a, dtype=np.int64) for a in arrays)
    return join_stand_in


def test_nearest_looks_the_joins_up_at_every_call(monkeypatch):
    left, right = np.array([12]), np.array([0, 10, 20])
    assert join.asof_join_nearest(left, right)[1].tolist() == [1]
    monkeypatch.setattr(join, BACKWARD, fixed_result([0], [0]))
    assert join.asof_join_nearest(left, right)[1].tolist() == [2]  # 12 is nearer to 20 than to 0
    monkeypatch.setattr(join, BACKWARD, ORIGINAL[BACKWARD])
    assert join.asof_join_nearest(left, right)[1].tolist() == [1]
    # a name missing from the namespace is looked up among the built-ins
    monkeypatch.delattr(join, FORWARD)
    with pytest.raises(NameError, match=exactly("name 'asof_join_forward' is not defined")):
        join.asof_join_nearest(left, right)
    monkeypatch.setattr(builtins, FORWARD, fixed_result([0], [-1]), raising=False)
    assert join.asof_join_nearest(left, right)[1].tolist() == [1]
    assert join.asof_join_nearest(np.array([25]), right)[1].tolist() == [2]


A1 = np.array([0], dtype=np.int64)
BAD_RESULTS = [
    ("three-values", BACKWARD, lambda *a: (A1, A1, A1), ValueError,
     "too many values to unpack (expected 2)"),
    ("one-value", BACKWARD, lambda *a: (A1,), ValueError, "need more than 1 value to unpack"),
    ("no-value", FORWARD, lambda *a: [], ValueError, "need more than 0 values to unpack"),
    ("long-iterator", FORWARD, lambda *a: iter([A1, A1, A1]), ValueError,
     "too many values to unpack (expected 2)"),
    ("short-iterator", BACKWARD, lambda *a: (x for x in [A1]), ValueError,
     "need more than 1 value to unpack"),
    ("lists", BACKWARD, lambda *a: ([0], [0]), TypeError, "Cannot convert list to numpy.ndarray"),
    ("second-a-list", FORWARD, lambda *a: (A1, [0]), TypeError,
     "Cannot convert list to numpy.ndarray"),
    ("nones", BACKWARD, lambda *a: (None, None), TypeError,
     "object of type 'NoneType' has no len()"),
]


@pytest.mark.parametrize("name, stand_in, kind, text", [c[1:] for c in BAD_RESULTS],
                         ids=[c[0] for c in BAD_RESULTS])
def test_nearest_refuses_bad_results_of_the_joins(monkeypatch, name, stand_in, kind, text):
    monkeypatch.setattr(join, name, stand_in)
    with pytest.raises(kind, match=exactly(text)) as excinfo:
        join.asof_join_nearest(np.array([12]), np.array([0, 10, 20]))
    assert module_entries(excinfo.value) == [entry(NEAREST)]


def test_nearest_carries_the_failing_joins_entry(monkeypatch):
    log = []
    monkeypatch.setattr(join, FORWARD, recording_join(FORWARD, log))
    with pytest.raises(OverflowError, match=exactly(too_large("int8")[1])) as excinfo:
        join.asof_join_nearest(np.array([1], np.int8), np.array([2], np.int8), True, 300)
    assert module_entries(excinfo.value) == [entry(NEAREST), entry(BACKWARD)]
    assert log == []
    # a failure in the forward join, once the backward join has answered
    monkeypatch.setattr(join, FORWARD, ORIGINAL[FORWARD]["int64_t"])
    with pytest.raises(ValueError) as excinfo:
        join.asof_join_nearest(np.array([1.0]), np.array([2.0]))
    assert module_entries(excinfo.value) == [entry(NEAREST), entry(FORWARD)]


def test_nearest_negative_row_numbers_count_from_the_end(monkeypatch):
    # only -1 means no match; -2 names the second-last right row
    monkeypatch.setattr(join, BACKWARD, fixed_result([0], [-2]))
    got = join.asof_join_nearest(np.array([12]), np.array([0, 10, 20]))
    assert got[1].tolist() == [-2]


# ---- rows outside the arrays (each in a fresh interpreter: a missed check
# would read or write outside the memory of an array) -----------------------------------------

HARNESS = """
import json
import numpy as np
import vardex._libs.join as join

def report(call):
    try:
        got = call()
    except Exception as exc:
        names, tb = [], exc.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == "_libs/join":
                names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        out = {"error": type(exc).__name__, "message": str(exc), "entries": names}
    else:
        out = {"result": [None if a is None else a.tolist() for a in got]}
    print(json.dumps(out))

def fixed(*arrays):
    return lambda *args: tuple(np.array(a, dtype=np.int64) for a in arrays)
"""


def in_fresh_interpreter(code):
    out = run_python(HARNESS + code).stdout.strip().splitlines()
    return json.loads(out[-1])


def error(kind, message, *names):
    return {"error": kind, "message": message, "entries": [entry(n) for n in names]}


SHORT_NUMPY = """
class ShortNumpy:
    int64 = np.int64
    @staticmethod
    def empty(length, dtype):
        return {make}
join.np = ShortNumpy
report(lambda: join.{direction}(np.array({left}, dtype=np.int64), np.array([1, 2, 3])))
"""


@pytest.mark.parametrize(
    "make, left",
    [("np.empty(length - 1, dtype)", [1, 2, 3]), ("np.empty(0, dtype)", [1]),
     ("None", [1, 2])],
    ids=["one-short", "empty", "None"],
)
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_short_results_of_a_rebound_numpy(direction, make, left):
    got = in_fresh_interpreter(SHORT_NUMPY.format(make=make, direction=direction, left=left))
    if direction == NEAREST:  # the backward join it calls meets the short arrays first
        assert got == error("IndexError", OUT_OF_BOUNDS, NEAREST, BACKWARD)
    else:
        assert got == error("IndexError", OUT_OF_BOUNDS, direction)


@pytest.mark.parametrize("direction", [BACKWARD, FORWARD])
def test_none_from_a_rebound_numpy_without_rows(direction):
    got = in_fresh_interpreter(SHORT_NUMPY.format(make="None", direction=direction, left=[]))
    assert got == {"result": [None, None]}


REBOUND = """
{setup}
report(lambda: join.asof_join_nearest(np.array({left}), np.array([0, 10, 20])))
"""

OUT_OF_RANGE = [
    # with real joins, left [12] gives backward ([0], [1]) and forward ([0], [2])
    ("backward-right-row-past-the-end", "join.asof_join_backward = fixed([0], [3])", [12]),
    ("backward-right-row-before-the-start", "join.asof_join_backward = fixed([0], [-4])", [12]),
    ("backward-left-row-past-the-end", "join.asof_join_backward = fixed([1], [1])", [12]),
    ("forward-right-row-past-the-end", "join.asof_join_forward = fixed([0], [7])", [12]),
    ("forward-left-row-before-the-start", "join.asof_join_forward = fixed([-2], [2])", [12]),
    ("backward-results-longer", "join.asof_join_backward = fixed([0, 0], [1, 1])", [12]),
    ("forward-results-shorter", "join.asof_join_forward = fixed([0], [2])", [12, 15]),
    ("forward-left-rows-shorter", "join.asof_join_forward = fixed([], [1, 2])", [5, 15]),
]


@pytest.mark.parametrize("setup, left", [c[1:] for c in OUT_OF_RANGE],
                         ids=[c[0] for c in OUT_OF_RANGE])
def test_nearest_checks_rows_from_rebound_joins(setup, left):
    got = in_fresh_interpreter(REBOUND.format(setup=setup, left=left))
    assert got == error("IndexError", OUT_OF_BOUNDS, NEAREST)


@pytest.mark.parametrize(
    "setup",
    ["join.asof_join_backward = fixed([0], [1])",
     "join.asof_join_backward = fixed([0], [1]); join.asof_join_forward = fixed([0], [2])",
     "join.asof_join_backward = fixed([], [])"],
    ids=["backward", "both", "empty"],
)
def test_nearest_refuses_results_shorter_than_the_left_keys(setup):
    # the rows the called joins do not cover would be returned unwritten
    got = in_fresh_interpreter(REBOUND.format(setup=setup, left=[12, 15]))
    assert "error" in got, got
    assert got["entries"] == [entry(NEAREST)]


def scan_backward(left, right, exact, tolerance):
    """The backward scan, one row at a time, as the join is defined."""
    out, pos = [], 0
    for key in left:
        pos = max(pos, 0)
        while pos < len(right) and (right[pos] <= key if exact else right[pos] < key):
            pos += 1
        pos -= 1
        far = tolerance is not None and pos != -1 and key - right[pos] > tolerance
        out.append(-1 if far else pos)
    return out


def scan_forward(left, right, exact, tolerance):
    """The forward scan, from the last row up, as the join is defined."""
    out, pos = [0] * len(left), len(right) - 1
    for row in range(len(left) - 1, -1, -1):
        key = left[row]
        pos = len(right) - 1 if pos == len(right) else pos
        while pos >= 0 and (right[pos] >= key if exact else right[pos] > key):
            pos -= 1
        pos += 1
        found = pos != len(right)
        far = tolerance is not None and found and right[pos] - key > tolerance
        out[row] = pos if found and not far else -1
    return out


@pytest.mark.parametrize("shape", ["sorted", "a few out of order", "NaN last", "NaN in right",
                                   "NaN run in left", "shuffled"])
def test_large_inputs_scan_like_one_row_at_a_time(rng, shape):
    # Large inputs are scanned in parts side by side (sorted keys in lanes of
    # their own); the rows must be those of the one-by-one scan, sorted
    # input or not.
    n, m, span = 20000, 17000, 1000
    left = np.sort(rng.integers(0, span, n)).astype(float)
    right = np.sort(rng.integers(0, span, m)).astype(float)
    if shape == "a few out of order":
        left[rng.integers(0, n, 5)] = rng.integers(0, span, 5)
    elif shape == "NaN last":
        left[-3:], right[-2:] = np.nan, np.nan
    elif shape == "NaN in right":
        right[:50] = np.nan
    elif shape == "NaN run in left":
        left[100:110] = np.nan
    elif shape == "shuffled":
        rng.shuffle(left)
    for exact, tolerance in ((True, None), (False, 3.0)):
        lkeys, rkeys = left.tolist(), right.tolist()
        got = join.asof_join_backward(left, right, exact, tolerance)[1].tolist()
        assert got == scan_backward(lkeys, rkeys, exact, tolerance)
        got = join.asof_join_forward(left, right, exact, tolerance)[1].tolist()
        assert got == scan_forward(lkeys, rkeys, exact, tolerance)


def faulted_keys(rng, key, n, m, fault):
    """Sorted keys of a type with one fault of order where the joins read
    keys in blocks and parts: at the first or last left key, between left
    rows 16383 and 16384 (an edge of the blocks) or n // 2 - 1 and n // 2
    (an edge of two parts), in the middle or at the start of the right
    keys, a right key below the one before it at the start of a run of
    keys (which a scan passes over rather than stopping there), or among
    right keys past every left key, which only the forward scan reaches."""
    span = 100
    left = np.sort(rng.integers(0, span, n)).astype(ASOF_KEY_TYPES[key])
    right = np.sort(rng.integers(0, span, m)).astype(ASOF_KEY_TYPES[key])
    if fault == "left first":
        left[0] = 2 * span
    elif fault in ("left block edge", "left part edge"):
        row = 16384 if fault == "left block edge" else n // 2
        left[row] = left[row - 1] - 1  # past the first keys: never below 0
    elif fault == "left last":
        left[-1] = 0
    elif fault == "right first":
        right[0] = 2 * span
    elif fault == "right middle":
        right[m // 2] = 2 * span
    elif fault == "right dip":
        # The first key of a run, near 10 (never below 0), so that the
        # scans of the keys before it pass over the dip
        row = int(np.searchsorted(right, right[m // 10], "right"))
        right[row] = right[row - 1] - 3
    elif fault == "right tail":
        right = np.concatenate([right, np.array([span + 5, span + 20, 0, span + 30], right.dtype)])
    elif fault == "NaN in right tail":
        right = np.concatenate([right, np.array([span + 5, span + 20, NAN, span + 30], right.dtype)])
    return left, right


FAULTS = ["none", "left first", "left block edge", "left part edge", "left last", "right first",
          "right middle", "right dip", "right tail"]


@pytest.mark.parametrize("fault", FAULTS + ["NaN in right tail"])
@pytest.mark.parametrize("key", ["int64_t", "float64_t", "int16_t", "float"])
def test_keys_out_of_order_anywhere_scan_like_one_row_at_a_time(rng, key, fault):
    # Packed keys take the lanes of sorted keys, which test the order as
    # they go; a fault wherever it lies gives the rows of the one-by-one
    # scan, as strided keys (never taken as sorted) do.
    if fault.startswith("NaN") and key not in FLOATS:
        pytest.skip("integer keys hold no NaN")
    for n, m in ((40000, 30000), (300000, 250000)):
        left, right = faulted_keys(rng, key, n, m, fault)
        strided = [np.repeat(keys, 2)[::2] for keys in (left, right)]
        lkeys, rkeys = left.tolist(), right.tolist()
        for exact, tolerance in ((True, None), (False, 3)):
            backward = join.asof_join_backward(left, right, exact, tolerance)[1]
            forward = join.asof_join_forward(left, right, exact, tolerance)[1]
            assert np.array_equal(backward, join.asof_join_backward(*strided, exact, tolerance)[1])
            assert np.array_equal(forward, join.asof_join_forward(*strided, exact, tolerance)[1])
            if n < 50000:
                assert backward.tolist() == scan_backward(lkeys, rkeys, exact, tolerance)
                assert forward.tolist() == scan_forward(lkeys, rkeys, exact, tolerance)


def disordered_keys(rng, shape, n, m):
    """Left keys in an order the split scans cannot guess: shuffled,
    descending or in 64 ascending runs, over sorted right keys (which let
    the parts find their true states) or shuffled ones (which do not)."""
    left = np.sort(rng.integers(0, 4 * n, n))
    right = np.sort(rng.integers(0, 4 * n, m))
    if shape in ("shuffled", "both shuffled"):
        rng.shuffle(left)
    elif shape == "descending":
        left = left[::-1].copy()
    elif shape == "64 ascending runs":
        rng.shuffle(left)
        left = np.concatenate([np.sort(run) for run in np.array_split(left, 64)])
    if shape == "both shuffled":
        rng.shuffle(right)
    return left, right


@pytest.mark.parametrize("shape", ["shuffled", "descending", "64 ascending runs",
                                   "both shuffled"])
def test_large_keys_out_of_order_scan_like_one_row_at_a_time(rng, shape):
    # Large enough to run in three parts on the workers (from 3 * 2**17 left rows),
    # packed and strided: every part starts from the state the one-by-one
    # scan leaves there, whether or not the right keys are in order.
    left, right = disordered_keys(rng, shape, (3 << 17) + 3000, 1 << 19)
    lkeys, rkeys = left.tolist(), right.tolist()
    strided = [np.repeat(keys, 2)[::2] for keys in (left, right)]
    for exact, tolerance in ((True, None), (False, 3)):
        want = scan_backward(lkeys, rkeys, exact, tolerance)
        assert join.asof_join_backward(left, right, exact, tolerance)[1].tolist() == want
        assert join.asof_join_backward(*strided, exact, tolerance)[1].tolist() == want
        want = scan_forward(lkeys, rkeys, exact, tolerance)
        assert join.asof_join_forward(left, right, exact, tolerance)[1].tolist() == want
        assert join.asof_join_forward(*strided, exact, tolerance)[1].tolist() == want


ONE_PART_BLOCK_EDGE = """
import numpy as np
import vardex._libs.join as join
rng = np.random.default_rng(5)
n, m = 300000, 250000
for dtype in (np.int64, np.float64):
    left = np.sort(rng.integers(0, 100, n)).astype(dtype)
    right = np.sort(rng.integers(0, 100, m)).astype(dtype)
    # the first rows of the second and third blocks of left keys
    for row in ((1 << 14), (1 << 14) + (1 << 18)):
        faulty = left.copy()
        faulty[row] = faulty[row - 1] - 1
        strided = [np.repeat(keys, 2)[::2] for keys in (faulty, right)]
        for family in ("backward", "forward", "nearest"):
            function = getattr(join, "asof_join_" + family)
            for exact, tolerance in ((True, None), (False, 3)):
                print(np.array_equal(function(faulty, right, exact, tolerance)[1],
                                     function(*strided, exact, tolerance)[1]))
"""


def test_key_out_of_order_at_a_block_edge_of_one_part():
    # One part runs every row in blocks of left keys (2**14, then 2**18 at a
    # time), each block's keys tested with the key before it: a fault
    # between the last key of a block and the first of the next gives the
    # rows of the one-by-one scan (strided keys are never taken as sorted).
    out = run_python(ONE_PART_BLOCK_EDGE, env={"VARDEX_NUM_THREADS": "1"}).stdout.split()
    assert out == ["True"] * 24


def distances(key, later, earlier):
    """distance() over arrays: signed keys through Python integers."""
    if key in SIGNED:
        return later.astype(object) - earlier.astype(object)
    with np.errstate(all="ignore"):
        return later - earlier


def sorted_rows(direction, key, left, right, exact, tolerance):
    """expected_rows() over large sorted arrays, with searchsorted."""
    if direction == NEAREST:
        back = sorted_rows(BACKWARD, key, left, right, exact, tolerance)
        forth = sorted_rows(FORWARD, key, left, right, exact, tolerance)
        both = (back != -1) & (forth != -1)
        nearer = (distances(key, left, right[np.maximum(back, 0)])
                  <= distances(key, right[np.maximum(forth, 0)], left))
        return np.where(both, np.where(nearer.astype(bool), back, forth),
                        np.where(back != -1, back, forth))
    if direction == BACKWARD:
        rows = np.searchsorted(right, left, "right" if exact else "left") - 1
    else:
        rows = np.searchsorted(right, left, "left" if exact else "right")
        rows[rows == len(right)] = -1
    if tolerance is None:
        return rows
    found = rows != -1
    other = right[np.maximum(rows, 0)]
    d = distances(key, left, other) if direction == BACKWARD else distances(key, other, left)
    far = (d > as_tolerance(key, tolerance)).astype(bool)
    return np.where(found & far, -1, rows)


@pytest.mark.parametrize("pattern", ["dense", "wide", "extremes"])
@pytest.mark.parametrize("key", KEYS)
def test_large_sorted_keys_match_reference(rng, key, pattern):
    # Large sorted keys of every type take the lanes of sorted keys.
    left, right = random_keys(rng, key, 20000, pattern), random_keys(rng, key, 17000, pattern)
    for direction in DIRECTIONS:
        for exact in (True, False):
            for tolerance in tolerances(key):
                got = getattr(join, direction)(left, right, exact, tolerance)
                want = sorted_rows(direction, key, left, right, exact, tolerance)
                assert check_result(got, len(left)) == want.tolist(), (direction, exact, tolerance)


# The backward or forward join with np.empty handing back `victim` at each
# call whose number is in `calls`.
ALIASED = """
import numpy as np
from vardex._libs import join
{numpy_handing_back}
rng = np.random.default_rng(0)
for n in (64, 20000):  # scanned one by one, and in lanes
    left = np.sort(rng.integers(0, 10 * n, n))
    right = np.sort(rng.integers(0, 10 * n, n))
    expected = join.{direction}(left, right, True, 5)[1]
    join.np = Np({victim}, {calls})
    try:
        got = join.{direction}(left, right, True, 5)
    finally:
        join.np = np
    print(np.array_equal(got[1], expected))
"""


@pytest.mark.parametrize("victim, calls", [("left", (2,)), ("np.empty(n, np.int64)", (1, 2))],
                         ids=["right-indexer-is-left-keys", "one-array-for-both"])
@pytest.mark.parametrize("direction", [BACKWARD, FORWARD])
def test_results_that_are_the_keys_get_the_scans_rows(direction, victim, calls):
    # A rebound np may hand back a key array as a result, or one array for
    # both: the scan reads a row's key before it writes the row, and writes
    # the left row before the match, so the matches are those of results
    # apart from the keys.
    script = ALIASED.format(direction=direction, victim=victim, calls=calls,
                            numpy_handing_back=NUMPY_HANDING_BACK)
    assert run_python(script).stdout.split() == ["True", "True"]


@pytest.mark.parametrize("family", ["asof_join_backward", "asof_join_forward", "asof_join_nearest"])
def test_results_read_empty_before_int64(monkeypatch, family):
    # Each result is np.empty(n, dtype=np.int64), read in that order.
    reads = []

    class Recording:
        def __getattr__(self, name):
            reads.append(name)
            return getattr(np, name)

    monkeypatch.setattr(join, "np", Recording())
    keys = np.array([1, 2, 3], np.int64)
    getattr(join, family)(keys, keys)
    per_result = ["empty", "int64"]
    assert reads == per_result * (6 if family == "asof_join_nearest" else 2)


RACING_SCAN = """
rng = np.random.default_rng(7)
n = 1 << 19
left = np.sort(rng.integers(0, 4 * n, n))
right = np.sort(rng.integers(0, 4 * n, n))
if {shuffled}:
    rng.shuffle(left)
step = 2 if {strided} else 1
left_memory, right_memory = np.repeat(left, step), np.repeat(right, step)
l, r = left_memory[::step], right_memory[::step]
target = {target}_memory
first = target.copy()
second = first.copy()
second[-target.size // 4:] += 10**6
function = join.asof_join_{family}
calls = [0]
def call():
    calls[0] += 1
    return function(l, r, True, None if calls[0] % 2 else 3)
def check(result):
    rows, matches = result
    assert rows.shape == matches.shape == (n,)
    assert ((0 <= rows) & (rows < n)).all()
    assert ((-1 <= matches) & (matches < n)).all()
"""


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("keys", ["sorted", "left shuffled", "left shuffled strided"])
@pytest.mark.parametrize("target", ["left", "right"])
@pytest.mark.parametrize("family", ["backward", "forward", "nearest"])
def test_keys_rewritten_during_a_call_give_rows_within_both_sides(family, target, keys, threads):
    # Another thread rewrites the last quarter of one side's keys while the
    # joins read them, with a tolerance and without: the order tests, the
    # guesses of the parts and lanes, the floors of the parts, the nearest
    # join's one pass and its calls all read the keys more than once, and
    # whatever they read, every row stays within both sides.
    setup = RACING_SCAN.format(shuffled="shuffled" in keys, strided="strided" in keys,
                               target=target, family=family)
    assert run_racing(setup, seconds=1.0, threads=threads) == {"returned"}
