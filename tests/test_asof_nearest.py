"""The two roads of asof_join_nearest. While the module namespace holds its
own backward and forward joins as published, its `np` is NumPy as bound at
load, the tolerance converts without Python-level code and the keys are
contiguous and in order, the join finds both matches and the nearer one in
one pass and allocates only its two results; any rebinding makes it call the
two joins through the namespace. Both roads must give the same rows, and
every rebinding must take the calls."""
import math
import tracemalloc
import types

import numpy as np
import pytest

import vardex._libs.join as join
from conftest import ASOF_KEY_TYPES, run_python
from test_asof import (BACKWARD, FAULTS, FLOATS, FORWARD, KEYS, NEAREST, SIGNED, UNSIGNED, check_result,
                       expected_rows, faulted_keys, keys_of, limits, random_keys, recording_join, sorted_rows,
                       tolerances)

INF, NAN = math.inf, math.nan


def through_the_calls(monkeypatch):
    """Rebinds `np` to a stand-in that hands every name on to NumPy: nothing
    changes but that the module's `np` is no longer NumPy itself."""
    monkeypatch.setattr(join, "np", types.SimpleNamespace(empty=np.empty, int64=np.int64))


def both_roads(monkeypatch, *args):
    """The nearest join's right indexer on the one-pass road, then through the calls."""
    one_pass = check_result(join.asof_join_nearest(*args), 0 if args[0] is None else len(args[0]))
    with monkeypatch.context() as m:
        through_the_calls(m)
        calls = check_result(join.asof_join_nearest(*args), 0 if args[0] is None else len(args[0]))
    return one_pass, calls


def peak_per_result_byte(call, left_size):
    """Peak traced memory of one call, over the bytes of its two results."""
    tracemalloc.start()
    try:
        got = call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(got[1]) == left_size
    return peak / (2 * 8 * left_size)


# ---- both roads against the brute-force definition ---------------------------------------------

@pytest.mark.parametrize("pattern", ["dense", "wide", "extremes"])
@pytest.mark.parametrize("key", KEYS)
def test_both_roads_match_reference(monkeypatch, rng, key, pattern):
    for n, m in ((0, 5), (6, 0), (1, 1), (40, 30), (8, 80), (80, 8)):
        left, right = random_keys(rng, key, n, pattern), random_keys(rng, key, m, pattern)
        for exact in (True, False):
            for tolerance in tolerances(key):
                want = expected_rows(NEAREST, key, left.tolist(), right.tolist(), exact, tolerance)
                got = both_roads(monkeypatch, left, right, exact, tolerance)
                assert got == (want, want), (n, m, exact, tolerance)


@pytest.mark.parametrize("pattern", ["dense", "wide", "extremes", "sparse"])
@pytest.mark.parametrize("key", ["int64_t", "float64_t", "int8_t", "uint16_t", "float", "uint64_t"])
def test_both_roads_match_reference_in_blocks(monkeypatch, rng, key, pattern):
    # Large inputs run the one-pass road in blocks of rows, each scanned in lanes.
    n, m = 70001, 50003
    if pattern == "sparse":  # few right keys, far apart
        left = random_keys(rng, key, n, "wide")
        right = np.sort(left[rng.integers(0, n, 40)])
    else:
        left, right = random_keys(rng, key, n, pattern), random_keys(rng, key, m, pattern)
    for exact in (True, False):
        for tolerance in (None, 0, 3, -1 if key not in UNSIGNED else 1, NAN if key in FLOATS else 2):
            want = sorted_rows(NEAREST, key, left, right, exact, tolerance).tolist()
            got = both_roads(monkeypatch, left, right, exact, tolerance)
            assert got[0] == want, (exact, tolerance)
            assert got[1] == want, (exact, tolerance)


NEAREST_CASES = [
    # (name, keys, left, right, exact, tolerance, expected)
    ("tie-gives-backward", KEYS, [2], [1, 3], True, None, [0]),
    ("equal-run-gives-its-last", KEYS, [2], [1, 2, 2, 2, 5], True, None, [3]),
    ("inexact-skips-the-run", KEYS, [2, 2], [1, 2, 2, 3, 4], False, None, [0, 0]),
    ("inexact-nearer-after-run", KEYS, [4], [1, 4, 4, 5], False, None, [3]),
    ("tolerance-drops-both", SIGNED + FLOATS, [2], [1, 2, 3], True, -1, [-1]),
    ("nan-distance-infinity", FLOATS, [INF], [1.0, INF, INF], True, None, [1]),
    ("nan-distance-minus-infinity", FLOATS, [-INF, 0.0], [-INF, -INF, 0.0], True, None, [0, 2]),
    ("nan-distance-tolerance", FLOATS, [INF], [0.0, INF], True, 1.0, [1]),
    ("distance-200", ["int8_t"], [100], [-100, 120], True, None, [1]),
    ("distance-200-inexact", ["int8_t"], [100], [-100, 100, 127], False, None, [2]),
    ("whole-range-forward", SIGNED, [0], "limits", True, None, [1]),
    ("whole-range-backward", SIGNED, [-1], "limits", True, None, [0]),
]


def nearest_cases():
    for name, keys, left, right, exact, tolerance, expected in NEAREST_CASES:
        for key in keys:
            r = list(limits(key)) if right == "limits" else right
            yield pytest.param(key, left, r, exact, tolerance, expected, id=f"{name}-{key}")


@pytest.mark.parametrize("key, left, right, exact, tolerance, expected", list(nearest_cases()))
def test_worked_cases_on_both_roads(monkeypatch, key, left, right, exact, tolerance, expected):
    got = both_roads(monkeypatch, keys_of(left, key), keys_of(right, key), exact, tolerance)
    assert got == (expected, expected)


@pytest.mark.parametrize("ends", ["none", "low", "high", "both"])
@pytest.mark.parametrize("key", FLOATS)
def test_infinite_keys_at_the_ends_of_large_inputs(monkeypatch, rng, key, ends):
    # Left keys equal to a run of infinite right keys are at a NaN distance
    # from their backward match, which then gives way to the forward one:
    # the first key of that run. In order, such left keys open or close the rows.
    n, m = 30000, 20000
    left = np.sort(rng.integers(-50, 50, n)).astype(ASOF_KEY_TYPES[key])
    right = np.sort(rng.integers(-50, 50, m)).astype(ASOF_KEY_TYPES[key])
    right[:300], right[-300:] = -INF, INF
    if ends in ("low", "both"):
        left[:7] = -INF
    if ends in ("high", "both"):
        left[-5:] = INF
    want = sorted_rows(NEAREST, key, left, right, True, None).tolist()
    assert both_roads(monkeypatch, left, right) == (want, want)
    if ends != "none":
        assert want[0 if ends == "low" else -1] == (0 if ends == "low" else m - 300)


@pytest.mark.parametrize("fault", FAULTS + ["NaN in right tail", "infinite last"])
@pytest.mark.parametrize("key", ["int64_t", "float64_t", "uint16_t"])
def test_keys_out_of_order_anywhere_take_the_calls(monkeypatch, rng, key, fault):
    # With exact matches and no tolerance the one pass tests the order of
    # the keys as it goes; a fault wherever it lies must give the rows of
    # the calls, here over strided keys, which are never taken as sorted.
    if key not in FLOATS and fault in ("NaN in right tail", "infinite last"):
        pytest.skip("integer keys hold no NaN or infinity")
    for n, m in ((40000, 30000), (300000, 250000)):
        left, right = faulted_keys(rng, key, n, m, "right tail" if fault == "infinite last" else fault)
        if "tail" in fault:  # nearer to the key the forward scan meets there
            left[-1] = 118
        elif fault == "infinite last":  # the blocks' road, then a fault in the right tail
            left[-1] = INF
        one_pass, calls = both_roads(monkeypatch, left, right, True, None)
        strided = [np.repeat(keys, 2)[::2] for keys in (left, right)]
        assert one_pass == calls == join.asof_join_nearest(*strided, True, None)[1].tolist()


@pytest.mark.parametrize("fault", FAULTS + ["NaN in right tail"])
@pytest.mark.parametrize("key", ["int64_t", "float64_t", "uint16_t"])
@pytest.mark.parametrize("exact, tolerance", [(True, 3), (False, None), (False, 3)])
def test_keys_out_of_order_take_the_calls_with_tolerance_or_without_exact_matches(
        monkeypatch, rng, key, fault, exact, tolerance):
    # There the one pass chooses each row's match in blocks and tests the
    # order of the keys block by block; a fault wherever it lies (at an edge
    # of those blocks, of two parts, past every left key) must give the rows
    # of the calls and of strided keys, which are never taken as sorted.
    if key not in FLOATS and fault == "NaN in right tail":
        pytest.skip("integer keys hold no NaN")
    for n, m in ((40000, 30000), (300000, 250000)):
        left, right = faulted_keys(rng, key, n, m, fault)
        if "tail" in fault:  # within reach of the keys past every left key
            left[-1] = 118
        one_pass, calls = both_roads(monkeypatch, left, right, exact, tolerance)
        strided = [np.repeat(keys, 2)[::2] for keys in (left, right)]
        assert one_pass == calls == join.asof_join_nearest(*strided, exact, tolerance)[1].tolist()
        if fault == "none":
            assert one_pass == sorted_rows(NEAREST, key, left, right, exact, tolerance).tolist()


@pytest.mark.parametrize("key", ["int8_t", "int64_t"])
def test_signed_distances_are_exact_in_blocks(monkeypatch, key):
    # Keys at both ends of the range across many blocks: a wrapped distance
    # would pick the farther side.
    low, high = limits(key)
    left = np.full(70000, low + 100 if key == "int8_t" else 0, ASOF_KEY_TYPES[key])
    right = np.array([low, high], ASOF_KEY_TYPES[key])
    got = both_roads(monkeypatch, left, right)
    expected = [0] * len(left) if key == "int8_t" else [1] * len(left)
    assert got == (expected, expected)


# ---- the one-pass road allocates only the results -------------------------------------------------

@pytest.mark.parametrize("dtype", [np.int64, np.float64])
@pytest.mark.parametrize("tolerance", [None, 20])
def test_one_pass_holds_only_its_results(rng, dtype, tolerance):
    n = 200000
    left = np.sort(rng.integers(0, 10 * n, n)).astype(dtype)
    right = np.sort(rng.integers(0, 10 * n, n)).astype(dtype)
    ratio = peak_per_result_byte(lambda: join.asof_join_nearest(left, right, True, tolerance), n)
    assert ratio <= 1.1


# ---- every rebinding takes the calls ------------------------------------------------------------

LEFT = np.sort(np.random.default_rng(3).integers(0, 1000, 5000))
RIGHT = np.sort(np.random.default_rng(4).integers(0, 1000, 4000))
WANT = sorted_rows(NEAREST, "int64_t", LEFT, RIGHT, True, None).tolist()


def takes_the_calls(call=lambda: join.asof_join_nearest(LEFT, RIGHT)):
    """Whether a call made the backward and forward joins' four arrays too."""
    ratio = peak_per_result_byte(call, len(LEFT))
    assert check_result(call(), len(LEFT)) == WANT
    return ratio > 2


def test_unchanged_module_takes_one_pass():
    assert not takes_the_calls()


@pytest.mark.parametrize("name", [BACKWARD, FORWARD])
def test_rebound_join_is_called(monkeypatch, name):
    log = []
    monkeypatch.setattr(join, name, recording_join(name, log))
    assert takes_the_calls()
    assert [n for n, _, _ in log] == [name, name]


@pytest.mark.parametrize("name", [BACKWARD, FORWARD])
def test_join_rebound_to_itself_takes_one_pass(monkeypatch, name):
    monkeypatch.setattr(join, name, getattr(join, name))
    assert not takes_the_calls()


@pytest.mark.parametrize("name", [BACKWARD, FORWARD])
def test_rebound_specialization_is_called(monkeypatch, name):
    table = getattr(join, name).__signatures__
    log = []

    def record(*args, **kwargs):
        log.append(args)
        return table_original(*args, **kwargs)

    table_original = table["int64_t"]
    monkeypatch.setitem(table, "int64_t", record)
    assert takes_the_calls()
    assert len(log) == 2
    assert all(type(args[0]) is not np.ndarray and args[0].base is LEFT for args in log)


@pytest.mark.parametrize("change", ["other-key", "new-key"])
@pytest.mark.parametrize("name", [BACKWARD, FORWARD])
def test_any_change_of_a_table_takes_the_calls(monkeypatch, name, change):
    table = getattr(join, name).__signatures__
    with monkeypatch.context() as m:
        if change == "other-key":
            m.setitem(table, "uint8_t", table["int8_t"])
        else:
            m.setitem(table, "extra", table["int64_t"])
        assert takes_the_calls()
    # undone, the table holds what it held at load
    assert not takes_the_calls()


def test_rebound_numpy_is_called(monkeypatch):
    calls = []

    class Numpy:
        int64 = np.int64

        @staticmethod
        def empty(*args, **kwargs):
            calls.append(args)
            return np.empty(*args, **kwargs)

    monkeypatch.setattr(join, "np", Numpy)
    assert takes_the_calls()
    assert len(calls) == 12  # six arrays a call: the join's two, two for each join it calls


@pytest.mark.parametrize("attribute, value",
                         [("empty", lambda *a, **k: np.zeros(*a, **k)), ("int64", np.dtype("int64"))],
                         ids=["empty", "int64"])
def test_rebound_attribute_of_numpy_takes_the_calls(monkeypatch, attribute, value):
    monkeypatch.setattr(np, attribute, value)
    assert takes_the_calls()


def test_numpy_rebound_to_itself_takes_one_pass(monkeypatch):
    monkeypatch.setattr(join, "np", np)
    assert not takes_the_calls()


class CountingTolerance:
    """A tolerance whose conversion is Python code the joins run."""

    def __init__(self, log):
        self.log = log

    def __int__(self):
        self.log.append("int")
        return 10**6

    def __float__(self):
        self.log.append("float")
        return 1e6


@pytest.mark.parametrize("dtype", [np.int64, np.float64])
def test_tolerance_converted_by_python_code_takes_the_calls(dtype, monkeypatch):
    log = []
    left, right = LEFT.astype(dtype), RIGHT.astype(dtype)
    call = lambda: join.asof_join_nearest(left, right, True, CountingTolerance(log))
    assert takes_the_calls(call)
    assert len(log) == 4  # each join converts it once, in each of the two calls


@pytest.mark.parametrize("tolerance", [10**6, 1e6, np.int64(10**6), np.float64(1e6),
                                       np.uint16(2000), np.float32(1e6)],
                         ids=lambda t: type(t).__name__)
def test_tolerance_of_builtin_numbers_takes_one_pass(tolerance):
    assert not takes_the_calls(lambda: join.asof_join_nearest(LEFT, RIGHT, True, tolerance))


# NumPy's own integer and floating scalar types, which convert without Python
# code; every other type of number, NumPy's or a subclass, takes the calls.
# Every left key has a right key closer than 100, so the tolerance keeps WANT.
QUIET_SCALARS = [np.int8, np.int16, np.int32, np.int64, np.longlong, np.uint8, np.uint16,
                 np.uint32, np.uint64, np.ulonglong, np.float16, np.float32, np.float64]


class Float64Subclass(np.float64):
    pass


@pytest.mark.parametrize("scalar, quiet",
                         [(t, True) for t in QUIET_SCALARS] +
                         [(np.longdouble, False), (Float64Subclass, False)],
                         ids=lambda t: t.__name__ if isinstance(t, type) else str(t))
def test_tolerance_of_numpy_scalars_takes_one_pass_only_for_numpy_own_numbers(scalar, quiet):
    tolerance = scalar(100)
    call = lambda: join.asof_join_nearest(LEFT, RIGHT, True, tolerance)
    assert takes_the_calls(call) is not quiet


def test_array_subclass_takes_the_calls():
    reads = []

    class Keys(np.ndarray):
        @property
        def dtype(self):
            reads.append(1)
            return super().dtype

    left = LEFT.view(Keys)
    assert takes_the_calls(lambda: join.asof_join_nearest(left, RIGHT))
    # the nearest join's selection, then those of the two joins it calls, twice over
    assert len(reads) == 6


@pytest.mark.parametrize("side", ["left", "right"])
def test_strided_keys_take_the_calls(side):
    keys = np.repeat(LEFT if side == "left" else RIGHT, 2)[::2]
    args = (keys, RIGHT) if side == "left" else (LEFT, keys)
    assert takes_the_calls(lambda: join.asof_join_nearest(*args))


RECURSION = """
import sys, types
import numpy as np
import vardex._libs.join as join
left, right = np.arange(10), np.arange(5)

def outcome(depth):
    if depth:
        return outcome(depth - 1)
    try:
        join.asof_join_nearest(left, right)
        return "ok"
    except RecursionError:
        return "refused"

def outcomes():
    got = []
    for depth in range(150, 200):
        try:
            got.append(outcome(depth))
        except RecursionError:
            got.append("too deep before the call")
    return got

sys.setrecursionlimit(200)
one_pass = outcomes()
join.np = types.SimpleNamespace(empty=np.empty, int64=np.int64)
print(one_pass == outcomes(), "refused" in one_pass)
"""


def test_one_pass_fails_at_the_recursion_limit_as_the_calls_would():
    # Near the limit the calls fail in the joins; the one-pass road refuses
    # at exactly the same depths (in a fresh interpreter: the depth counts).
    assert run_python(RECURSION).stdout.split() == ["True", "True"]
