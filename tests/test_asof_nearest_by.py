"""The grouped nearest as-of join asof_join_nearest_on_X_by_Y for every pair
of key type and group-key type: against the nearer of the brute-force
grouped backward and forward matches on seeded random sorted keys; worked
cases (ties, NaN distances, exact distances of signed keys far apart,
unsorted keys); then its calls of the grouped backward and forward joins
through the namespace (with stand-ins bound there), what it refuses of their
results, and the traceback line of every failing step; and the NumPy form of
the three grouped definitions that the thread tests use, against the loops."""
import json
import tracemalloc
import types

import numpy as np
import pytest

import vardex._libs.join as join
from conftest import ASOF_KEY_TYPES, BY_KEY_TYPES, run_python, run_racing
from reference import grouped_asof_matches
from test_asof import FLOATS, distance, limits, random_keys
from test_asof_by import (BACKWARD as BACKWARD_BY, FORWARD as FORWARD_BY, by_object, entries,
                          expected_rows, limit_tolerances, make_case, same_groups, check_result,
                          STR_LAYOUTS, str_layout_case, many_groups_case, per_group_search,
                          group_numbers, race, racing_case)

NEAREST_BY = "asof_join_nearest_on_X_by_Y"
FIRST_LINE = 787
KEYS, BYS = list(ASOF_KEY_TYPES), list(BY_KEY_TYPES)
PAIRS = [f"{k}|{b}" for k in KEYS for b in BYS]
ORIGINAL = {name: getattr(join, name) for name in (BACKWARD_BY, FORWARD_BY)}
OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"


def at(line):
    return (f"vardex._libs.join.{NEAREST_BY}", line)


def nearest_rows(key, left, right, back, forth):
    """The nearer of the two matches: the backward one on a tie, the forward
    one when a distance is NaN; distances exact for every key type."""
    out = []
    for lkey, b, f in zip(left, back, forth):
        if b != -1 and f != -1:
            out.append(b if distance(key, lkey, right[b]) <= distance(key, right[f], lkey) else f)
        else:
            out.append(b if b != -1 else f)
    return out


def reference(key, left, right, lby, rby, exact, tolerance, same=None):
    lv, rv, lb, rb = left.tolist(), right.tolist(), list(lby), list(rby)
    same = same_groups(lb, rb) if same is None else same
    back = expected_rows(BACKWARD_BY, key, lv, rv, lb, rb, exact, tolerance, same)
    forth = expected_rows(FORWARD_BY, key, lv, rv, lb, rb, exact, tolerance, same)
    return nearest_rows(key, lv, rv, back, forth)


@pytest.mark.parametrize("pair", PAIRS)
def test_matches_reference(pair):
    key, by = pair.split("|")
    function = join.asof_join_nearest_on_X_by_Y
    for seed in range(12):
        left, right, lby, rby = make_case(seed, key, by)
        same = same_groups(list(lby), list(rby))
        for exact in (True, False):
            for tolerance in limit_tolerances(key):
                got = check_result(function(left, right, lby, rby, exact, tolerance), len(left))
                want = reference(key, left, right, lby, rby, exact, tolerance, same)
                assert got == want, (seed, exact, tolerance)
                if seed < 2:  # the specialization answers as the public object does
                    direct = function[pair](left, right, lby, rby, exact, tolerance)
                    assert check_result(direct, len(left)) == got


WORKED = [
    # (name, key, left, right, expected): one group; exact matches, no tolerance
    ("forward-nearer", "int8_t", [10], [5, 12], [1]),
    ("tie-backward", "int8_t", [10], [5, 15], [0]),
    ("distance-200-forward", "int8_t", [100], [-100, 120], [1]),
    ("distance-200-backward", "int8_t", [-100], [-120, 100], [0]),
    ("whole-range-int8", "int8_t", [0], [-128, 127], [1]),
    ("whole-range-int16", "int16_t", [2**14], [-2**14, 2**14 + 1], [1]),
    ("whole-range-int32", "int32_t", [2**30], [-2**30, 2**30 + 1], [1]),
    ("whole-range-int64", "int64_t", [0], [-2**63, 5], [1]),
    ("uint8-forward", "uint8_t", [200], [0, 255], [1]),
    ("uint64-forward", "uint64_t", [2**63], [0, 2**64 - 1], [1]),
    ("single-precision-tie", "float", [0.5], [-2.0**24, 2.0**24], [0]),
    ("double-precision", "float64_t", [0.5], [-2.0**24, 2.0**24], [1]),
    ("nan-left", "float64_t", [1.5, float("nan"), 1.5], [1.0, 2.0], [0, 1, 0]),
    ("infinity", "float", [float("inf")], [1.0, float("inf"), float("inf")], [1]),
    # unsorted keys: the called joins' matches lie on the wrong sides
    ("unsorted-signed", "int64_t", [10, 2], [5, 7], [0, 1]),
    ("unsorted-unsigned", "uint8_t", [10, 2], [5, 7], [1, 0]),
]


@pytest.mark.parametrize("by", BYS)
@pytest.mark.parametrize("name, key, left, right, want", WORKED, ids=[c[0] for c in WORKED])
def test_worked_cases(by, name, key, left, right, want):
    dtype = ASOF_KEY_TYPES[key]
    group = {"object": by_object(["g"] * 3), "int64_t": np.full(3, -7, np.int64),
             "uint64_t": np.full(3, 2**64 - 1, np.uint64)}[by]
    got = join.asof_join_nearest_on_X_by_Y(np.array(left, dtype), np.array(right, dtype),
                                            group[:len(left)], group[:len(right)])
    assert check_result(got, len(left)) == want


def test_groups_keep_apart():
    # the nearer right key of another group is never taken
    got = join.asof_join_nearest_on_X_by_Y(np.array([10, 20]), np.array([9, 12, 19, 30]),
                                            np.array([1, 2]), np.array([2, 1, 1, 2]))
    assert check_result(got, 2) == [1, 3]


# ---- the calls of the grouped backward and forward joins -------------------------------------

LEFT, RIGHT = np.array([1.0, 4.0, 9.0]), np.array([2.0, 3.0, 10.0])
LBY, RBY = np.array([0, 1, 0]), np.array([0, 1, 0])


def recording(name, log):
    def record(*args, **kwargs):
        log.append((name, args, kwargs))
        return ORIGINAL[name](*args, **kwargs)
    return record


@pytest.mark.parametrize("extra, truth, tolerance",
                         [((), True, None), ((0,), False, None), (("yes", 2.5), True, 2.5)])
def test_calls_both_joins_through_the_namespace(monkeypatch, extra, truth, tolerance):
    want = join.asof_join_nearest_on_X_by_Y(LEFT, RIGHT, LBY, RBY, *extra)
    log = []
    for name in (BACKWARD_BY, FORWARD_BY):
        monkeypatch.setattr(join, name, recording(name, log))
    got = join.asof_join_nearest_on_X_by_Y(LEFT, RIGHT, LBY, RBY, *extra)
    assert [name for name, _, _ in log] == [BACKWARD_BY, FORWARD_BY]
    for _, args, kwargs in log:
        assert kwargs == {} and len(args) == 6
        for passed, original in zip(args[:4], (LEFT, RIGHT, LBY, RBY)):
            assert type(passed) is not np.ndarray and passed.base is original
            assert [passed[i] for i in range(len(passed))] == original.tolist()
        assert args[4] is truth and args[5] is tolerance
    assert log[0][1][0] is not log[1][1][0]  # new buffer objects for each call
    assert [g.tolist() for g in got] == [w.tolist() for w in want]


def test_passes_none_on_as_none(monkeypatch):
    log = []
    for name in (BACKWARD_BY, FORWARD_BY):
        monkeypatch.setattr(join, name, recording(name, log))
    nearest = join.asof_join_nearest_on_X_by_Y["uint8_t|object"]
    assert check_result(nearest(None, None, None, None), 0) == []
    assert all(args[:4] == (None,) * 4 for _, args, _ in log)


def fixed(*arrays):
    return lambda *args: tuple(np.array(a, dtype=np.int64) for a in arrays)


def test_looks_the_joins_up_at_every_call(monkeypatch):
    args = (np.array([12]), np.array([0, 10, 20]), np.array([0]), np.array([0, 0, 0]))
    assert join.asof_join_nearest_on_X_by_Y(*args)[1].tolist() == [1]
    monkeypatch.setattr(join, BACKWARD_BY, fixed([0], [0]))
    assert join.asof_join_nearest_on_X_by_Y(*args)[1].tolist() == [2]
    monkeypatch.setattr(join, BACKWARD_BY, ORIGINAL[BACKWARD_BY])
    assert join.asof_join_nearest_on_X_by_Y(*args)[1].tolist() == [1]


A1 = np.array([0], dtype=np.int64)
BAD_RESULTS = [
    ("absent", BACKWARD_BY, None, NameError, f"name '{BACKWARD_BY}' is not defined", 806),
    ("absent-forward", FORWARD_BY, None, NameError, f"name '{FORWARD_BY}' is not defined", 812),
    ("three-values", BACKWARD_BY, lambda *a: (A1, A1, A1), ValueError,
     "too many values to unpack (expected 2)", 806),
    ("one-value", FORWARD_BY, lambda *a: (A1,), ValueError, "need more than 1 value to unpack",
     812),
    ("lists", BACKWARD_BY, lambda *a: ([0], [0]), TypeError,
     "Cannot convert list to numpy.ndarray", 806),
    ("int32", FORWARD_BY, lambda *a: (A1, A1.astype(np.int32)), ValueError,
     "Buffer dtype mismatch, expected 'int64_t' but got 'int'", 812),
    ("nones", BACKWARD_BY, lambda *a: (None, None), TypeError,
     "object of type 'NoneType' has no len()", 819),
    ("raises", FORWARD_BY, lambda *a: 1 / 0, ZeroDivisionError, "division by zero", 812),
]


@pytest.mark.parametrize("name, stand_in, kind, text, line", [c[1:] for c in BAD_RESULTS],
                         ids=[c[0] for c in BAD_RESULTS])
def test_refuses_bad_results_of_the_joins(monkeypatch, name, stand_in, kind, text, line):
    if stand_in is None:
        monkeypatch.delattr(join, name)
    else:
        monkeypatch.setattr(join, name, stand_in)
    with pytest.raises(kind, match="^" + __import__("re").escape(text) + "$") as excinfo:
        join.asof_join_nearest_on_X_by_Y(np.array([12]), np.array([0, 10, 20]), np.array([0]),
                                         np.array([0, 0, 0]))
    assert entries(excinfo.value)[0] == at(line)


def test_a_failing_join_carries_its_own_entry():
    with pytest.raises(OverflowError) as excinfo:
        join.asof_join_nearest_on_X_by_Y(np.array([1], np.int8), np.array([2], np.int8),
                                         np.array([0]), np.array([0]), True, 300)
    assert entries(excinfo.value) == [at(806), (f"vardex._libs.join.{BACKWARD_BY}", 649 + 19)]


def test_results_of_numpy_must_be_arrays(monkeypatch):
    class NotArrays:
        int64 = np.int64

        @staticmethod
        def empty(length, dtype):
            return [0] * length

    monkeypatch.setattr(join, "np", NotArrays, raising=False)
    with pytest.raises(TypeError, match="^Cannot convert list to numpy.ndarray$") as excinfo:
        join.asof_join_nearest_on_X_by_Y(LEFT, RIGHT, LBY, RBY)
    assert entries(excinfo.value) == [at(802)]


# ---- rows outside the arrays (in a fresh interpreter: a missed check would
# read or write outside an array) -----------------------------------------------------------

HARNESS = """
import json
import tracemalloc
import types
import numpy as np
import vardex._libs.join as join

def fixed(*arrays):
    return lambda *args: tuple(np.array(a, dtype=np.int64) for a in arrays)

{setup}
try:
    got = join.asof_join_nearest_on_X_by_Y(np.array({left}), np.array([0, 10, 20]),
                                           np.zeros({n}, np.int64), np.zeros(3, np.int64))
    out = {{"result": [a.tolist() for a in got]}}
except Exception as exc:
    lines, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "_libs/join":
            lines.append(tb.tb_lineno)
        tb = tb.tb_next
    out = {{"error": type(exc).__name__, "message": str(exc), "lines": lines}}
print(json.dumps(out))
"""

B = "join.asof_join_backward_on_X_by_Y"
F = "join.asof_join_forward_on_X_by_Y"
OUT_OF_RANGE = [
    # with the real joins, left [12] gives backward ([0], [1]) and forward ([0], [2])
    ("backward-right-row-past-the-end", f"{B} = fixed([0], [3])", [12], 822),
    ("backward-left-row-past-the-end", f"{B} = fixed([1], [1])", [12], 822),
    ("forward-right-row-before-the-start", f"{F} = fixed([0], [-4])", [12], 823),
    ("forward-left-row-past-the-end", f"{F} = fixed([5], [2])", [12], 823),
    ("forward-shorter", f"{F} = fixed([0], [2])", [12, 15], 821),
    ("backward-left-rows-shorter", f"{B} = fixed([], [-1, -1])", [5, 15], 827),
    ("forward-shorter-no-backward", f"{B} = fixed([0, 1], [-1, -1]); {F} = fixed([0], [2])",
     [5, 15], 826),
]


@pytest.mark.parametrize("setup, left, line", [c[1:] for c in OUT_OF_RANGE],
                         ids=[c[0] for c in OUT_OF_RANGE])
def test_checks_rows_from_rebound_joins(setup, left, line):
    code = HARNESS.format(setup=setup, left=left, n=len(left))
    got = json.loads(run_python(code).stdout.strip().splitlines()[-1])
    assert got == {"error": "IndexError", "message": OUT_OF_BOUNDS, "lines": [line]}


def test_refuses_results_shorter_than_the_left_keys():
    # the rows the called joins do not cover would be returned unwritten
    code = HARNESS.format(setup=f"{B} = fixed([0], [1]); {F} = fixed([0], [2])", left=[12, 15],
                          n=2)
    got = json.loads(run_python(code).stdout.strip().splitlines()[-1])
    assert got == {"error": "ValueError", "lines": [819], "message":
                   f"{NEAREST_BY}: the backward join returned 1 rows for 2 left rows"}


# ---- the road without the calls -------------------------------------------------------------
# While the namespace holds the grouped joins as published, np is NumPy as
# loaded, the tolerance converts without Python code, the keys are in order
# and the group keys are integers or exact str, the join runs both grouped
# merges itself and holds no arrays of the joins it stands for.

def through_the_calls(monkeypatch):
    monkeypatch.setattr(join, "np", types.SimpleNamespace(empty=np.empty, int64=np.int64))


def both_roads(monkeypatch, *args):
    def run():
        try:
            return check_result(join.asof_join_nearest_on_X_by_Y(*args), len(args[0]))
        except Exception as exc:
            return [type(exc).__name__, str(exc)]
    one_pass = run()
    with monkeypatch.context() as m:
        through_the_calls(m)
        return one_pass, run()


def str_groups(values):
    return by_object([f"g{v}" for v in values])


@pytest.mark.parametrize("pair", PAIRS)
def test_both_roads_agree(monkeypatch, pair):
    key, by = pair.split("|")
    for seed in range(12):
        left, right, lby, rby = make_case(seed, key, by)
        if by == "object" and seed % 2:  # exact str group keys take the road
            lby, rby = str_groups(range(len(lby))), str_groups(range(len(rby)))
            lby[::3], rby[::2] = "a", "a"
        for exact in (True, False):
            for tolerance in limit_tolerances(key):
                got = both_roads(monkeypatch, left, right, lby, rby, exact, tolerance)
                assert got[0] == got[1], (seed, exact, tolerance)
                assert got[0] == reference(key, left, right, lby, rby, exact, tolerance)


@pytest.mark.parametrize("layout", STR_LAYOUTS)
def test_str_group_keys_numbered_by_object(monkeypatch, layout):
    for seed in range(3):
        left, right, lby, rby = str_layout_case(layout, seed)
        for exact, tolerance in ((True, None), (False, 30)):
            got = both_roads(monkeypatch, left, right, lby, rby, exact, tolerance)
            assert got[0] == got[1], (seed, exact)
            assert got[0] == reference("int64_t", left, right, lby, rby, exact, tolerance)


def large_inputs(rng, by, n=30000, groups=17):
    left = np.sort(rng.integers(0, 4 * n, n))
    right = np.sort(rng.integers(0, 4 * n, n))
    lg, rg = rng.integers(0, groups, n), rng.integers(0, groups + 3, n)
    if by == "object":
        return left, right, str_groups(lg), str_groups(rg)
    dtype = BY_KEY_TYPES[by]
    return left, right, lg.astype(dtype), rg.astype(dtype)


def peak_per_result_byte(call, left_size):
    tracemalloc.start()
    try:
        call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return peak / (16 * left_size)


@pytest.mark.parametrize("by", BYS)
def test_large_inputs_take_the_road_and_agree(monkeypatch, rng, by):
    left, right, lby, rby = large_inputs(rng, by)
    for dtype in (np.int64, np.float64, np.int16):
        args = (left.astype(dtype), right.astype(dtype), lby, rby)
        for exact, tolerance in ((True, None), (False, 7)):
            got = both_roads(monkeypatch, *args, exact, tolerance)
            assert got[0] == got[1]
    call = lambda: join.asof_join_nearest_on_X_by_Y(left, right, lby, rby)
    one_pass = peak_per_result_byte(call, len(left))
    with monkeypatch.context() as m:
        through_the_calls(m)
        calls = peak_per_result_byte(call, len(left))
    # the calls hold the four arrays of the two joins beside the results
    assert calls - one_pass >= 1.5


@pytest.mark.parametrize("name", [BACKWARD_BY, FORWARD_BY])
def test_rebound_specialization_is_called(monkeypatch, rng, name):
    left, right, lby, rby = large_inputs(rng, "int64_t", 200)
    want = join.asof_join_nearest_on_X_by_Y(left, right, lby, rby)[1].tolist()
    table = getattr(join, name).__signatures__
    original, log = table["int64_t|int64_t"], []

    def record(*args):
        log.append(args)
        return original(*args)

    monkeypatch.setitem(table, "int64_t|int64_t", record)
    assert join.asof_join_nearest_on_X_by_Y(left, right, lby, rby)[1].tolist() == want
    assert len(log) == 1 and log[0][2].base is lby


class Counted:
    """A group key whose hashing and comparing are Python code, counted."""
    log = []

    def __init__(self, value):
        self.value = value

    def __hash__(self):
        Counted.log.append("hash")
        return hash(self.value)

    def __eq__(self, other):
        Counted.log.append("eq")
        return isinstance(other, Counted) and other.value == self.value


def test_group_keys_compared_by_python_code_take_the_calls(monkeypatch):
    left, right = np.arange(0, 40, 2), np.arange(1, 41, 2)
    lby = by_object([Counted(i % 3) for i in range(20)])
    rby = by_object([Counted(i % 4) for i in range(20)])
    Counted.log.clear()
    got = both_roads(monkeypatch, left, right, lby, rby)
    calls = len(Counted.log) // 2
    assert got[0] == got[1]
    assert Counted.log[:calls] == Counted.log[calls:]  # the same hashing on both roads


def tied_keys(rng, key, n, span):
    """n sorted keys from a narrow range, so runs of equal keys are common on
    both sides; floating keys mix -0.0 with 0.0 and may end in infinities."""
    dtype = ASOF_KEY_TYPES[key]
    if key in FLOATS:
        values = rng.integers(-span, span + 1, n) / 2
        values[values == 0] = rng.choice([0.0, -0.0], int((values == 0).sum()))
        if rng.random() < 0.5:
            values[rng.integers(0, n, 2 + n // 8) if n else []] = rng.choice([-np.inf, np.inf])
        return np.array(sorted(values, key=float), dtype)  # stable: -0.0 beside 0.0
    low = 0 if key.startswith("uint") else -span
    return np.sort(rng.integers(low, low + 2 * span + 1, n)).astype(dtype)


def tied_case(seed, key, by):
    """Left and right keys with ties, from one to hundreds of groups, some
    groups on the left only, some on the right only."""
    rng = np.random.default_rng(1000 + seed)
    small = seed % 3 == 0
    nl, nr = (int(x) for x in rng.integers(0, 40 if small else 400, 2))
    span = int(rng.choice([1, 3, 20]))
    groups = int(rng.choice([1, 3, 50, 300]))
    lg = rng.integers(0, groups, nl) + rng.integers(0, 2, nl) * groups  # left-only groups
    rg = rng.integers(0, groups, nr) - rng.integers(0, 2, nr) * groups  # right-only groups
    if by == "object":
        lby, rby = str_groups(lg), str_groups(rg)
    else:
        dtype = BY_KEY_TYPES[by]
        shift = 2**63 if by == "uint64_t" else 0
        lby, rby = ((g + groups).astype(np.uint64) + np.uint64(shift) if shift else g
                    for g in (lg, rg))
        lby, rby = lby.astype(dtype), rby.astype(dtype)
    return tied_keys(rng, key, nl, span), tied_keys(rng, key, nr, span), lby, rby, small


@pytest.mark.parametrize("key", ["int8_t", "uint8_t", "int64_t", "uint64_t", "float", "float64_t"])
@pytest.mark.parametrize("by", BYS)
def test_one_pass_agrees_on_tied_keys_and_many_groups(monkeypatch, key, by):
    # the one-pass road against the calls (and the brute force on the small
    # cases): runs of equal keys settle the ties of both exact-match rules
    for seed in range(24):
        left, right, lby, rby, small = tied_case(seed, key, by)
        for exact in (True, False):
            for tolerance in (None, 0, 1, 3):
                got = both_roads(monkeypatch, left, right, lby, rby, exact, tolerance)
                assert got[0] == got[1], (seed, exact, tolerance)
                if small:
                    assert got[0] == reference(key, left, right, lby, rby, exact, tolerance)


@pytest.mark.parametrize("by", BYS)
@pytest.mark.parametrize("key", ["int64_t", "uint64_t", "int16_t", "float64_t"])
def test_one_pass_agrees_past_many_groups(monkeypatch, key, by):
    # past 16K groups the merge fetches states and keys ahead; runs of equal
    # keys, groups on one side only, keys at both ends of the type
    rng = np.random.default_rng(77)
    n, groups = 80000, 17000
    dtype = ASOF_KEY_TYPES[key]
    info = np.iinfo(dtype) if key not in FLOATS else None
    low, high = (info.min, info.max) if info else (-1e18, 1e18)
    for span in (20, 8 * n):  # runs of equal keys in a group, or few ties
        def keys(size):
            values = np.sort(rng.integers(0, span, size))
            spread = np.linspace(float(low), float(high), span + 1)[values]  # both ends of the type
            return np.sort(spread.astype(dtype) if info else spread)
        left, right = keys(n), keys(n)
        lg, rg = rng.integers(0, groups + 100, n), rng.integers(100, groups + 200, n)
        if by == "object":
            lby, rby = str_groups(lg), str_groups(rg)
        else:
            shift = np.uint64(2**63) if by == "uint64_t" else 0
            lby, rby = ((g.astype(np.uint64) + shift).astype(BY_KEY_TYPES[by]) for g in (lg, rg))
        for exact, tolerance in ((True, None), (False, None), (True, 3)):
            got = both_roads(monkeypatch, left, right, lby, rby, exact, tolerance)
            assert got[0] == got[1], (span, exact, tolerance)


def gap_case(key, gap, wide_group=None, groups=17000):
    """Two right rows a group `gap` apart, half the groups at the bottom of
    the key type and half at its top, and left rows at both rows, beside the
    midpoint and just inside both ends of each gap; `wide_group` (a gap)
    stretches one group alone. Left groups past the right ones have no row."""
    info = np.iinfo(ASOF_KEY_TYPES[key])
    rows = []  # (key, group, side): side 0 right, 1 left
    for g in range(groups):
        width = wide_group if wide_group is not None and g == 0 else gap
        if g == 0 and wide_group is not None:
            low = info.min
        elif g % 2:
            low = info.min + g
        else:
            low = info.max - g - width
        high = low + width
        rows += [(low, g, 0), (high, g, 0)]
        half = width // 2
        for offset in sorted({0, 1, half - 1, half, half + 1, width - 1, width}):
            if 0 <= offset <= width:
                rows.append((low + offset, g, 1))
        rows.append((low + half, groups + g, 1))
    rows.sort()
    right = [(k, g) for k, g, side in rows if side == 0]
    left = [(k, g) for k, g, side in rows if side == 1]
    dtype = ASOF_KEY_TYPES[key]
    return (np.array([k for k, _ in left], dtype), np.array([k for k, _ in right], dtype),
            np.array([g for _, g in left], np.int64), np.array([g for _, g in right], np.int64))


def nearest_in_groups(left, right, lby, rby):
    """The nearer right row of each left row among the rows of its group
    (backward on a tie), for sorted integer keys: the backward and forward
    matches of reference.grouped_asof_matches, their distances taken in
    unsigned 64 bits, where each holds exactly however far apart the keys."""
    found = grouped_asof_matches(left, right, *group_numbers(lby, rby), [(True, None)])[True, None]
    back, forth = found["backward"], found["forward"]
    at, rows = left.astype(np.uint64), right.astype(np.uint64)
    with np.errstate(over="ignore"):
        back_distance = at - rows[np.maximum(back, 0)]
        forth_distance = rows[np.maximum(forth, 0)] - at
    back_nearer = (back >= 0) & ((forth < 0) | (back_distance <= forth_distance))
    return np.where(back_nearer, back, forth).tolist()


@pytest.mark.parametrize("by", ["int64_t", "object"])
@pytest.mark.parametrize("key, gap, wide_group", [
    ("int64_t", 2**32 - 1, None),   # every gap fits 32 bits
    ("int64_t", 2**32 - 2, None),
    ("int64_t", 2**32 - 1, 2**32),  # one gap does not: the merge reads the keys
    ("int64_t", 2**32 - 1, 2**33 - 1),  # nor would half of it
    ("int64_t", 5, 2**64 - 1),      # one group across the whole type
    ("int32_t", 7, 2**32 - 1),      # the widest gap of the type fits
    ("uint64_t", 2**32 - 1, None),  # at the top of an unsigned type
    ("uint64_t", 2**32, None),
    ("uint64_t", 5, 2**64 - 1),
    ("uint32_t", 2**31 + 1, None),
    ("uint32_t", 7, 2**32 - 1),
], ids=["fits", "fits-even", "one-wide", "half-wide", "whole-type", "int32-whole-type",
        "uint64-fits", "uint64-wide", "uint64-whole-type", "uint32-fits", "uint32-whole-type"])
def test_one_pass_agrees_on_gaps_at_32_bits(monkeypatch, by, key, gap, wide_group):
    # past 16K groups the merge takes the midpoint below a right key from
    # half its gap when every gap fits 32 bits, else from the earlier key
    left, right, lby, rby = gap_case(key, gap, wide_group)
    if by == "object":
        lby, rby = str_groups(lby), str_groups(rby)
    got = both_roads(monkeypatch, left, right, lby, rby)
    assert got[0] == got[1]
    assert got[0] == nearest_in_groups(left, right, lby, rby)


@pytest.mark.parametrize("by", BYS)
def test_many_groups_match_a_search_in_each_group(monkeypatch, by):
    # group keys spread over the whole type are numbered (and linked on the
    # midpoint road) rather than slotted; past 16K groups both merges fetch
    # ahead. Exact matches without a tolerance take the midpoint road, the
    # other calls the chains road.
    left, right, lby, rby = many_groups_case(7, by, n=100000, groups=40000)
    for exact, tolerance in ((True, None), (False, None), (True, 40)):
        back = per_group_search(BACKWARD_BY, left, right, lby, rby, exact)
        forth = per_group_search(FORWARD_BY, left, right, lby, rby, exact)
        if tolerance is not None:
            lv, rv = left.tolist(), right.tolist()
            back = [b if b == -1 or lv[i] - rv[b] <= tolerance else -1 for i, b in enumerate(back)]
            forth = [f if f == -1 or rv[f] - lv[i] <= tolerance else -1
                     for i, f in enumerate(forth)]
        want = nearest_rows("int64_t", left.tolist(), right.tolist(), back, forth)
        got = both_roads(monkeypatch, left, right, lby, rby, exact, tolerance)
        assert got[0] == got[1] == want, (exact, tolerance)


def spread_out(keys):
    """The same group keys in a view that is not contiguous, the keys between
    them other keys of the same range, so that a road reading the view as
    packed would find wrong groups."""
    wide = np.empty(2 * len(keys), keys.dtype)
    wide[::2] = keys
    wide[1::2] = keys[::-1]
    return wide[::2]


def short_range_case(rng, by, low, span, n, left_beyond):
    """Right group keys over [low, low + span] with holes (about a third of
    the range has no right row), left group keys over the same range and,
    when `left_beyond`, some just below and above it and at both ends of the
    type. Keys sorted, with repeats."""
    dtype = BY_KEY_TYPES[by]
    info = np.iinfo(dtype)
    offsets = np.arange(span + 1)
    kept = offsets[(offsets % 3 != 1) | (offsets == 0) | (offsets == span)]
    rby = np.array([low + int(o) for o in rng.choice(kept, n)], dtype)
    rby[0], rby[-1] = low, low + span  # the range exactly as long as `span`
    lby = np.array([low + int(o) for o in rng.integers(0, span + 1, n)], dtype)
    if left_beyond:
        beyond = [low - 2, low - 1, low + span + 1, low + span + 2, info.min, info.max]
        beyond = np.array([b for b in beyond if info.min <= b <= info.max and
                           not low <= b <= low + span], dtype)
        at = rng.integers(0, n, n // 5)
        lby[at] = beyond[at % len(beyond)]
    left = np.sort(rng.integers(0, 3 * n, n))
    right = np.sort(rng.integers(0, 3 * n, n))
    return left, right, lby, rby


@pytest.mark.parametrize("by", ["int64_t", "uint64_t"])
@pytest.mark.parametrize("where, span, n", [
    ("zero", 40, 300),            # few groups, a range across zero for signed keys
    ("bottom", 40, 300),          # at the least key of the type
    ("top", 40, 300),             # at the greatest key of the type
    ("zero", 299, 300),           # as many slots as right rows: still slotted
    ("zero", 300, 300),           # one more: numbered instead
    ("zero", 20000, 40000),       # past 16K slots: fetched ahead, gaps halved
    ("top", 20000, 40000),
], ids=["few", "bottom", "top", "range-of-rows", "range-past-rows", "many", "many-top"])
def test_short_ranges_of_group_keys_agree(monkeypatch, rng, by, where, span, n):
    # integer group keys whose right keys span a short range are slotted by
    # their distance above the least one instead of numbered; group keys in
    # a view that is not contiguous keep the numbering
    info = np.iinfo(BY_KEY_TYPES[by])
    low = {"zero": -(span // 2) if by == "int64_t" else 0, "bottom": int(info.min),
           "top": int(info.max) - span}[where]
    for left_beyond in (False, True):
        left, right, lby, rby = short_range_case(rng, by, low, span, n, left_beyond)
        want = nearest_in_groups(left, right, lby, rby)
        for key in (np.int64, np.uint32):
            args = (left.astype(key), right.astype(key))
            got = both_roads(monkeypatch, *args, lby, rby)
            assert got[0] == got[1] == want, left_beyond
            numbered = check_result(
                join.asof_join_nearest_on_X_by_Y(*args, spread_out(lby), spread_out(rby)), n)
            assert numbered == want, left_beyond


@pytest.mark.parametrize("nl, nr", [(0, 5), (6, 0), (1, 1), (40, 30), (80, 8), (8, 80)])
@pytest.mark.parametrize("key", ["uint64_t", "int64_t", "float", "float64_t"])
def test_numpy_form_of_the_grouped_definitions_agrees_with_the_loops(rng, key, nl, nr):
    # (the thread tests check results of a million rows against the NumPy
    # form, on keys whose distances float64 holds exactly; group 3 has left
    # rows only)
    left, right = random_keys(rng, key, nl, "dense"), random_keys(rng, key, nr, "dense")
    lgroups, rgroups = rng.integers(0, 4, nl), rng.integers(0, 3, nr)
    settings = [(exact, tolerance) for exact in (True, False)
                for tolerance in (None, ASOF_KEY_TYPES[key].type(1))]
    got = grouped_asof_matches(left, right, lgroups, rgroups, settings)
    lv, rv, lb, rb = left.tolist(), right.tolist(), lgroups.tolist(), rgroups.tolist()
    for exact, tolerance in settings:
        back = expected_rows(BACKWARD_BY, key, lv, rv, lb, rb, exact, tolerance)
        forth = expected_rows(FORWARD_BY, key, lv, rv, lb, rb, exact, tolerance)
        want = {"backward": back, "forward": forth,
                "nearest": nearest_rows(key, lv, rv, back, forth)}
        assert {family: rows.tolist() for family, rows in got[exact, tolerance].items()} == want


# The midpoint road over slots on the calling thread, in parts, and over
# ranges of groups (many groups on 8 threads).
SLOTTED_ROADS = {"one thread": (1, 1000), "parts": (8, 1000), "ranges": (8, 50000)}


@pytest.mark.parametrize("target", ["right_by", "right"])
@pytest.mark.parametrize("road", SLOTTED_ROADS)
def test_slotted_inputs_rewritten_by_another_thread(road, target):
    # The slots measure the right group keys' range once and read the keys
    # again in every later pass (links, counts, dealing, merge); the keys'
    # order is tested before the merge, or as the ranges deal them. A
    # rewrite in between may change the rows, never reach outside.
    threads, groups = SLOTTED_ROADS[road]
    outcomes = run_racing(racing_case(NEAREST_BY, target, groups), seconds=1.0, threads=threads)
    assert outcomes == {"returned"}


# Each road of the merge in one pass that reads an input more than once
# (test_asof_by.race): the midpoint road's merge in parts on slotted,
# numbered and str group keys, with its numbering on the workers while the
# group keys change; the chains road with a tolerance and no exact matches
# (so with runs of equal keys, which the parts chain), and on float keys
# that turn infinite once the merge has chosen to keep no runs.
NEAREST_RACES = [
    ("midpoints-parts-slots", "slots", "left keys", (), 8),
    ("midpoints-parts-numbered", "wide", "left keys", (), 8),
    ("midpoints-parts-str", "str", "right keys", (), 8),
    ("midpoints-numbering-group-keys", "wide", "group keys", (), 8),
    ("chains-tolerance", "slots", "left keys", (False, 5), 4),
    ("chains-infinite-keys", "wide", "right keys infinite", (), 8),
]


@pytest.mark.parametrize("by, rewritten, extra, threads", [c[1:] for c in NEAREST_RACES],
                         ids=[c[0] for c in NEAREST_RACES])
def test_inputs_rewritten_during_a_call(by, rewritten, extra, threads):
    assert race(NEAREST_BY, by, rewritten, extra, threads) == {"returned"}
