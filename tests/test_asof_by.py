"""The grouped as-of joins asof_join_backward_on_X_by_Y and
asof_join_forward_on_X_by_Y for every pair of key type and group-key type.
Results are compared with a brute-force definition on seeded random sorted
keys, on both roads a group table can take: keldra's own tables (kept
natively) and tables of another kind (a fresh interpreter loads the join
module beside Python classes with the same methods), which must also agree
row for row and error for error. Then worked cases (the scans' steps on
unsorted keys, NaN, the exact distance of signed keys), the tolerance
conversion, the allocation through the module's `np`, short group-key
arrays, failing tables, and the traceback line of every failing statement."""
import json
import math
import re
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import vardex._libs.join as join
import vardex._libs.keldra as keldra
from conftest import ASOF_KEY_TYPES, BY_KEY_TYPES, ROOT, run_python, run_racing
from reference import grouped_asof_matches
from test_asof import (CONVERSION_ERRORS, FLOATS, as_tolerance, check_result, conversion_id,
                       distance, exactly, random_keys, tolerances)

KEYS = list(ASOF_KEY_TYPES)
BYS = list(BY_KEY_TYPES)
PAIRS = [f"{k}|{b}" for k in KEYS for b in BYS]
BACKWARD, FORWARD = "asof_join_backward_on_X_by_Y", "asof_join_forward_on_X_by_Y"
DIRECTIONS = [BACKWARD, FORWARD]
FIRST_LINE = {BACKWARD: 649, FORWARD: 718}
NAN = math.nan
OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"


def line_of(direction, offset):
    """Source line of a failing statement: both families keep their statements
    at the same distance from their first line."""
    return FIRST_LINE[direction] + offset


def at(direction, offset):
    """The traceback entry of a failing statement of a family."""
    return (f"vardex._libs.join.{direction}", line_of(direction, offset))


# offsets of the failing statements from the family's first line
TOLERANCE, LEFT_INDEXER, RIGHT_INDEXER, TABLE = 19, 24, 25, 28
RECORD, RECORD_EXCLUSIVE, LEFT_BY, GET_ITEM, MEMBERSHIP = 44, 49, 54, 55, 56
WRITE_LEFT, WRITE_RIGHT, DIFF = 57, 58, 62


def entries(exc):
    """(name, line) of each traceback entry that the join module added."""
    out, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "_libs/join":
            out.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return out


def by_object(values):
    """An object array holding exactly these objects (tuples and lists too)."""
    out = np.empty(len(values), dtype=object)
    for i, value in enumerate(values):
        out[i] = value
    return out


# ---- brute-force definition ---------------------------------------------------------------

def is_nan(value):
    return isinstance(value, float) and value != value


def expected_rows(direction, key, left, right, lby, rby, exact, tolerance, same=None):
    """For keys sorted ascending (NaN last): backward, the highest right row of
    the left row's group whose key is <= the left key (< when exact matches are
    refused); forward, the lowest whose key is >= (>) it; -1 when there is
    none or the tolerance drops it. Groups meet as dict keys do. A NaN left
    key takes what its group held when the scan reached it: backward, the
    match of the last left key before it; forward, nothing (it comes first);
    a NaN last right key stops every forward scan."""
    limit = None if tolerance is None else as_tolerance(key, tolerance)
    ok = (lambda r, l: r <= l if exact else r < l) if direction == BACKWARD else (
        lambda r, l: r >= l if exact else r > l)
    right_nan = bool(right) and is_nan(right[-1])
    if same is None:
        same = same_groups(lby, rby)
    out = []
    last_key = None
    for i, lkey in enumerate(left):
        probe = lkey
        if is_nan(lkey):
            probe = last_key if direction == BACKWARD else None
        else:
            last_key = lkey
        rows = []
        if probe is not None and not (direction == FORWARD and right_nan):
            rows = [j for j, (rkey, meet) in enumerate(zip(right, same[i]))
                    if meet and ok(rkey, probe)]
        if not rows:
            out.append(-1)
            continue
        j = max(rows) if direction == BACKWARD else min(rows)
        if limit is not None:
            d = (distance(key, lkey, right[j]) if direction == BACKWARD
                 else distance(key, right[j], lkey))
            if d > limit:  # a NaN distance compares false and is kept
                j = -1
        out.append(j)
    return out


def same_groups(lby, rby):
    """same[i][j]: left row i and right row j meet, as dict keys do."""
    return [[{r: 0}.get(l, 1) == 0 for r in rby] for l in lby]


# ---- seeded random inputs -------------------------------------------------------------------

class Same:
    """Equal to every Same of the same value, hashed like it: distinct
    objects that meet in one group."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Same) and other.value == self.value

    def __hash__(self):
        return hash(("Same", self.value))


SHARED_NAN = float("nan")


def object_group(value, turn=0):
    """An object for group `value` at the `turn`-th row of a side: equal
    objects that are not the same object, ints, floats and True that compare
    equal (the form changes from row to row, so they meet across the sides),
    None, and NaN (one shared object, which meets itself, or a new one, which
    meets nothing)."""
    if value == 5:
        return SHARED_NAN if turn % 2 else float("nan")
    kind = value % 5
    if kind == 0:
        return "g" + str(value)  # a new string each time
    if kind == 1:
        forms = [value, float(value)] + ([True] if value == 1 else [])
        return forms[turn % len(forms)]  # 1 == 1.0 == True, 6 == 6.0
    if kind == 2:
        return Same(value)
    if kind == 3:
        return (value, "t")
    return None if value == 4 else float(value)


def group_keys(rng, by, n, groups):
    """n group keys drawn from `groups` groups (0 .. groups - 1)."""
    drawn = rng.integers(0, groups, n)
    if by == "object":
        return by_object([object_group(int(v), i) for i, v in enumerate(drawn)])
    if by == "str":  # new str objects, some not ASCII: the numbered road
        return by_object(["g" + str(v) + "\u20ac" * (v % 2) for v in drawn.tolist()])
    if by == "uint64_t":  # above 2**63, up to the top of the range
        top = np.uint64(2**64 - 1) - drawn.astype(np.uint64)
        return top if groups % 2 else np.uint64(2**63) + drawn.astype(np.uint64)
    return (drawn - groups // 2).astype(np.int64) * (2**40 if groups % 2 else 1)


def make_case(seed, key, by):
    """Sorted keys with NaN on some floating sides, several groups of which
    some appear on one side only."""
    rng = np.random.default_rng(seed)
    nl, nr = (int(x) for x in rng.integers(0, 40, 2))
    pattern = ["dense", "wide", "extremes"][seed % 3]
    left, right = random_keys(rng, key, nl, pattern), random_keys(rng, key, nr, pattern)
    if key in FLOATS and seed % 4 == 1:
        left[-min(2, nl):] = NAN
    if key in FLOATS and seed % 4 == 2 and nr:
        right[-1] = NAN
    groups = 1 + seed % 6
    lby = group_keys(rng, by, nl, groups + 1)  # group `groups` only on the left
    rby = group_keys(rng, by, nr, groups)
    return left, right, lby, rby


def limit_tolerances(key):
    """The usual tolerances of a key type: for narrow unsigned keys, those at
    the top of their range too."""
    return tolerances(key)


SEEDS = range(12)


def results_of(function, key, by, seeds=SEEDS):
    """Every result (or error) of one family on the seeded cases of a pair."""
    out = []
    for seed in seeds:
        left, right, lby, rby = make_case(seed, key, by)
        for exact in (True, False):
            for tolerance in limit_tolerances(key):
                try:
                    got = function(left, right, lby, rby, exact, tolerance)
                    out.append(check_result(got, len(left)))
                except Exception as exc:  # compared between the roads
                    out.append([type(exc).__name__, str(exc), entries(exc)])
    return out


def reference_results(direction, key, by, seeds=SEEDS):
    out = []
    for seed in seeds:
        left, right, lby, rby = make_case(seed, key, by)
        lv, rv, lb, rb = left.tolist(), right.tolist(), list(lby), list(rby)
        same = same_groups(lb, rb)
        for exact in (True, False):
            for tolerance in limit_tolerances(key):
                out.append(expected_rows(direction, key, lv, rv, lb, rb, exact, tolerance, same))
    return out


@pytest.mark.parametrize("pair", PAIRS)
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_keldra_tables_match_reference(direction, pair):
    key, by = pair.split("|")
    function = getattr(join, direction)
    assert results_of(function, key, by) == reference_results(direction, key, by)
    # the specialization answers as the public object does
    assert results_of(function[pair], key, by, range(3)) == results_of(function, key, by, range(3))


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_str_group_keys_match_reference(direction, key):
    # all exact str: keldra's tables number them before the scan
    function = getattr(join, direction)
    assert results_of(function, key, "str") == reference_results(direction, key, "str")


def copy_of(text):
    """An exact str equal to `text` that is not the object `text`."""
    out = "".join(list(text))
    assert out == text and out is not text
    return out


# Layouts of exact str group keys for the numbering by object: one object per
# group shared by all its rows; equal but distinct objects on the right (a
# later object meets the group of an earlier one); left objects equal to the
# right ones but not the same objects; left groups absent on the right; the
# first object of a group coming after objects of later groups.
STR_LAYOUTS = ["shared", "right-copies", "left-copies", "left-only", "copies-first"]


def str_layout_case(layout, seed, n=400, groups=120):
    rng = np.random.default_rng(seed)
    left, right = np.sort(rng.integers(0, 4 * n, n)), np.sort(rng.integers(0, 4 * n, n))
    pool = [f"g{i}" + "\u20ac" * (i % 3 == 0) for i in range(2 * groups)]
    lg = rng.integers(0, 2 * groups if layout == "left-only" else groups, n)
    rg = rng.integers(0, groups, n)
    lby, rby = [pool[g] for g in lg], [pool[g] for g in rg]
    if layout == "right-copies":
        rby = [copy_of(k) if c else k for k, c in zip(rby, rng.integers(0, 2, n))]
    elif layout in ("left-copies", "left-only"):
        lby = [copy_of(k) if c else k for k, c in zip(lby, rng.integers(0, 3, n))]
    elif layout == "copies-first":
        # every group's first right rows hold copies, its later rows the pool's object
        firsts = set()
        for j, g in enumerate(rg):
            rby[j] = pool[g] if g in firsts else copy_of(pool[g])
            firsts.add(g)
    return left, right, by_object(lby), by_object(rby)


@pytest.mark.parametrize("layout", STR_LAYOUTS)
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_str_group_keys_numbered_by_object(direction, layout):
    function = getattr(join, direction)
    for seed in range(3):
        left, right, lby, rby = str_layout_case(layout, seed)
        lv, rv, lb, rb = left.tolist(), right.tolist(), list(lby), list(rby)
        same = same_groups(lb, rb)
        for exact, tolerance in ((True, None), (False, 30)):
            got = check_result(function(left, right, lby, rby, exact, tolerance), len(left))
            assert got == expected_rows(direction, "int64_t", lv, rv, lb, rb, exact, tolerance,
                                        same), (seed, exact)


# A key that is not an exact str stops the numbering wherever it lies; the
# keys are then kept in a dict as they come.
ODD_KEYS = [None, 7, b"g1", float("nan")]


@pytest.mark.parametrize("odd", ODD_KEYS, ids=repr)
@pytest.mark.parametrize("where", ["right-first", "right-last", "left-first", "left-last"])
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_str_group_keys_with_one_other_key(direction, where, odd):
    function = getattr(join, direction)
    left, right, lby, rby = str_layout_case("right-copies", 1)
    side = rby if where.startswith("right") else lby
    side[0 if where.endswith("first") else -1] = odd
    lv, rv, lb, rb = left.tolist(), right.tolist(), list(lby), list(rby)
    got = check_result(function(left, right, lby, rby), len(left))
    assert got == expected_rows(direction, "int64_t", lv, rv, lb, rb, True, None)


def traced_peak(call):
    """Peak traced memory of one call (the kernels allocate through PyMem)."""
    tracemalloc.start()
    try:
        got = call()
        return tracemalloc.get_traced_memory()[1], got
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_str_group_keys_of_one_object_per_row_hold_a_table_of_their_contents(rng, direction):
    # Right group keys each their own str object over ten contents: the map
    # of addresses and the numbers by address cost about 70 bytes a row
    # beyond one object per content; a content table sized for every object
    # cost about 75 more, while the contents need a few slots.
    function = getattr(join, direction)
    n = 400000
    left, right = np.sort(rng.integers(0, 10**6, n)), np.sort(rng.integers(0, 10**6, n))
    shared = [f"group {k}" for k in range(10)]
    lby = np.array([shared[k] for k in rng.integers(0, 10, n)], object)
    contents = rng.integers(0, 10, n)
    per_row = np.array([f"group {k}" for k in contents], object)
    per_content = np.array([shared[k] for k in contents], object)
    many, got = traced_peak(lambda: function(left, right, lby, per_row))
    few, want = traced_peak(lambda: function(left, right, lby, per_content))
    assert np.array_equal(got[1], want[1])
    assert (many - few) / n < 100


# ---- unsorted keys: the scans' own steps ------------------------------------------------------

def stepped_rows(direction, key, left, right, lby, rby, exact, tolerance):
    """The scans' steps over keys in any order, with a dict as the table:
    backward, left rows ascending, each right scan starting one row below
    where the last one stopped (row 0 at first) and recording every right row
    whose key passes the test; forward mirrors it downward. A left row takes
    what its group holds, dropped when farther than the tolerance."""
    limit = None if tolerance is None else as_tolerance(key, tolerance)
    if direction == BACKWARD:
        test = (lambda r, l: r <= l) if exact else (lambda r, l: r < l)
        rows, pos = range(len(left)), 0
    else:
        test = (lambda r, l: r >= l) if exact else (lambda r, l: r > l)
        rows, pos = range(len(left) - 1, -1, -1), len(right) - 1
    table, out = {}, [None] * len(left)
    for i in rows:
        step = 1 if direction == BACKWARD else -1
        pos = min(max(pos, 0), len(right) - 1) if right else pos
        while 0 <= pos < len(right) and test(right[pos], left[i]):
            table[rby[pos]] = pos
            pos += step
        pos -= step
        j = table.get(lby[i], -1)
        if limit is not None and j != -1:
            d = (distance(key, left[i], right[j]) if direction == BACKWARD
                 else distance(key, right[j], left[i]))
            j = -1 if d > limit else j
        out[i] = j
    return out


def unsorted_case(seed, key, by):
    """A seeded case with both sides shuffled, wholly or in part."""
    left, right, lby, rby = make_case(seed, key, by)
    rng = np.random.default_rng(1000 + seed)
    for keys in (left, right):
        if seed % 2:
            keys[:] = keys[rng.permutation(len(keys))]
        elif len(keys) > 3:
            a, b = sorted(rng.choice(len(keys), 2, replace=False))
            keys[a:b + 1] = keys[a:b + 1][::-1].copy()
    return left, right, lby, rby


def unsorted_results(direction, pairs, stepped):
    """Every result on the unsorted cases of the pairs: the join's rows, or
    the rows of the steps when `stepped`."""
    out = []
    for pair in pairs:
        key, by = pair.split("|")
        for seed in range(8):
            left, right, lby, rby = unsorted_case(seed, key, by)
            for exact in (True, False):
                for tolerance in limit_tolerances(key):
                    if stepped:
                        out.append(stepped_rows(direction, key, left.tolist(), right.tolist(),
                                                list(lby), list(rby), exact, tolerance))
                    else:
                        got = getattr(join, direction)(left, right, lby, rby, exact, tolerance)
                        out.append(check_result(got, len(left)))
    return out


@pytest.mark.parametrize("by", BYS + ["str"])
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_unsorted_keys_follow_the_steps(direction, by):
    pairs = [f"{key}|{by}" for key in KEYS]
    assert unsorted_results(direction, pairs, False) == unsorted_results(direction, pairs, True)


def test_unsorted_keys_on_tables_of_another_kind():
    pairs = [f"{key}|{by}" for key in ("uint8_t", "int64_t", "float") for by in BYS]
    got = in_other_tables(f"""
        import json
        print(json.dumps([t.unsorted_results(d, {pairs!r}, False) for d in t.DIRECTIONS]))
    """)
    assert got == [unsorted_results(d, pairs, True) for d in DIRECTIONS]


# Loads the join module beside group tables of another kind: Python classes
# with keldra's methods, which count their calls.
OTHER_TABLES = """
import ctypes, sys, types
sys.path.insert(0, {tests!r})
import vardex._libs.keldra as real_keldra

_ops = ctypes.c_int(0)
_capsule = ctypes.pythonapi.PyCapsule_New
_capsule.restype = ctypes.py_object
_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
calls = {{"made": 0, "set_item": 0, "contains": 0, "get_item": 0}}

class DictTable:
    __slots__ = ("entries", "spare")  # the instance size keldra's tables have

    def __init__(self, size_hint):
        calls["made"] += 1
        self.entries = {{}}

    def set_item(self, key, value):
        calls["set_item"] += 1
        self.entries[key] = value

    def __contains__(self, key):
        calls["contains"] += 1
        return key in self.entries

    def get_item(self, key):
        calls["get_item"] += 1
        return self.entries[key]

fake = types.ModuleType("vardex._libs.keldra")
for name in dir(real_keldra):
    setattr(fake, name, getattr(real_keldra, name))
for name in ("PyObjectHashTable", "Int64HashTable", "UInt64HashTable"):
    setattr(fake, name, type(name, (DictTable,), {{
        "__slots__": (), "__native_ops__": _capsule(ctypes.addressof(_ops), None, None)}}))
sys.modules["vardex._libs.keldra"] = fake
"""


def in_other_tables(code, before=""):
    """Runs `code` after loading the join module beside tables of another
    kind (`before` runs just before the load); returns what it prints as
    JSON."""
    script = (OTHER_TABLES.format(tests=f"{ROOT}/tests") + textwrap.dedent(before) +
              "\nimport vardex._libs.join as join\nimport test_asof_by as t\n" +
              textwrap.dedent(code))
    out = run_python(script).stdout
    return json.loads(out.strip().splitlines()[-1])


# Subclasses of keldra's tables: keldra's own methods reached through the
# table road (set_item counted).
KELDRA_SUBCLASSES = """
def counted(base):
    def set_item(self, key, value):
        calls["set_item"] += 1
        return base.set_item(self, key, value)
    return type(base.__name__, (base,), {
        "__slots__": (), "set_item": set_item,
        "__native_ops__": _capsule(ctypes.addressof(_ops), None, None)})
for name in ("PyObjectHashTable", "Int64HashTable", "UInt64HashTable"):
    setattr(fake, name, counted(getattr(real_keldra, name)))
"""


@pytest.mark.parametrize("before", ["", KELDRA_SUBCLASSES], ids=["classes", "keldra-subclasses"])
def test_other_tables_match_reference_and_keldra_tables(before):
    got = in_other_tables("""
        import json
        out = {}
        for direction in t.DIRECTIONS:
            for pair in t.PAIRS:
                key, by = pair.split("|")
                out[direction + pair] = t.results_of(getattr(join, direction), key, by)
        print(json.dumps([out, calls]))
    """, before=before)
    results, calls = got
    assert calls["set_item"] > 0
    if not before:
        assert calls["made"] > 0 and calls["get_item"] > 0
    for direction in DIRECTIONS:
        for pair in PAIRS:
            key, by = pair.split("|")
            want = reference_results(direction, key, by)
            assert results[direction + pair] == want, (direction, pair)


def test_subclass_of_a_keldra_table_takes_the_table_road():
    # a subclass is another type: its methods are used, not a native map
    got = in_other_tables("""
        import json
        import numpy as np
        k = np.arange(3, dtype=np.int64)
        print(json.dumps([join.asof_join_backward_on_X_by_Y(k, k, k, k)[1].tolist(), calls]))
    """, before="""
        class Counting(real_keldra.Int64HashTable):
            __slots__ = ()
            __native_ops__ = _capsule(ctypes.addressof(_ops), None, None)
            def set_item(self, key, value):
                calls["set_item"] += 1
                return super().set_item(key, value)
        fake.Int64HashTable = Counting
    """)
    # rows 0 and 1 are recorded again as the next scans resume on them
    assert got[0] == [0, 1, 2] and got[1]["set_item"] == 5


def test_keldra_tables_are_immutable():
    for name in ("PyObjectHashTable", "Int64HashTable", "UInt64HashTable"):
        with pytest.raises(TypeError):
            setattr(getattr(keldra, name), "set_item", None)


# ---- worked cases --------------------------------------------------------------------------



WORKED = [
    # the scans' own examples: one group "a" except right row 1
    ("worked", BACKWARD, "uint8_t", [1, 5, 10], [2, 5, 5, 7], "a", "abaa", True, None,
     [-1, 2, 3]),
    ("worked-exclusive", BACKWARD, "uint8_t", [1, 5, 10], [2, 5, 5, 7], "a", "abaa", False,
     None, [-1, 0, 3]),
    ("worked-tolerance", BACKWARD, "uint16_t", [1, 5, 10], [2, 5, 5, 7], "a", "abaa", True, 0,
     [-1, 2, -1]),
    ("worked", FORWARD, "uint8_t", [1, 5, 10], [2, 5, 5, 7], "a", "abaa", True, None,
     [0, 2, -1]),
    ("worked-exclusive", FORWARD, "int32_t", [1, 5, 10], [2, 5, 5, 7], "a", "abaa", False, None,
     [0, 3, -1]),
    ("worked-tolerance", FORWARD, "float", [1, 5, 10], [2, 5, 5, 7], "a", "abaa", True, 0,
     [-1, 2, -1]),
    # two groups, and the distance to the group's own match
    ("groups", BACKWARD, "int64_t", [1, 5, 10], [2, 3, 7], "aba", "aba", True, None,
     [-1, 1, 2]),
    ("groups-tolerance", BACKWARD, "int64_t", [1, 5, 10], [2, 3, 7], "aba", "aba", True, 2,
     [-1, 1, -1]),
    ("groups-far-own-match", BACKWARD, "int64_t", [1, 5, 10], [2, 3, 7], "abb", "aba", True, 2,
     [-1, 1, -1]),
    ("other-group-closer", BACKWARD, "int16_t", [10], [2, 9], "a", "ab", True, 5, [-1]),
    # unsorted keys follow the steps: row 0 stops every scan
    ("unsorted-stopped", BACKWARD, "uint8_t", [3, 5], [7, 2, 9], "a", "aaa", True, None,
     [-1, -1]),
    ("unsorted-wraps", BACKWARD, "uint8_t", [12, 5, 15], [10, 20], "a", "aa", True, None,
     [0, 0, 0]),
    ("unsorted-wraps-tolerance", BACKWARD, "uint8_t", [12, 5, 15], [10, 20], "a", "aa", True,
     100, [0, -1, 0]),
    # left rows 1 and 2 move the start down: row 2 replaces row 3
    ("row-2-replaces-row-3", BACKWARD, "uint8_t", [10, 1, 1, 7], [2, 4, 6, 8], "a", "aaaa",
     True, None, [3, 3, 3, 2]),
    ("unsorted-stopped", FORWARD, "uint8_t", [3, 5], [7, 2, 9], "a", "aaa", True, None, [2, 2]),
    ("unsorted-moves-up", FORWARD, "uint8_t", [12, 15, 5], [10, 20], "a", "aa", True, None,
     [1, 0, 0]),
    ("unsorted-wraps", FORWARD, "uint8_t", [5, 1], [3, 9], "a", "aa", True, 253, [-1, 0]),
    ("unsorted-wraps-kept", FORWARD, "uint8_t", [5, 1], [3, 9], "a", "aa", True, 254, [0, 0]),
    # NaN keys
    ("nan-left", FORWARD, "float64_t", [NAN, 5.0], [2.0, 7.0], "a", "aa", True, 0.5, [1, -1]),
    ("nan-left", BACKWARD, "float64_t", [1.0, 3.0, NAN], [2.0, 7.0], "aaa", "aa", True, 0.5,
     [-1, -1, 0]),
    ("nan-right-last", FORWARD, "float", [1.0, 2.0], [1.0, NAN], "a", "aa", True, None,
     [-1, -1]),
    ("nan-tolerance", BACKWARD, "float64_t", [1.0, 9.0], [0.0, 2.0], "a", "aa", True, NAN,
     [0, 1]),
    # the exact distance of signed keys: -100 to 100 is 200, not -56
    ("exact-distance", BACKWARD, "int8_t", [100], [-100], "a", "a", True, 100, [-1]),
    ("exact-distance", FORWARD, "int8_t", [-100], [100], "a", "a", True, 127, [-1]),
    ("exact-distance", BACKWARD, "int64_t", [2**62], [-2**62], "a", "a", True, 2**63 - 1, [-1]),
    ("exact-distance", FORWARD, "int32_t", [-2**31], [2**31 - 1], "a", "a", True, 2**31 - 1,
     [-1]),
    # narrow unsigned keys at the ends of their range
    ("uint8-ends", BACKWARD, "uint8_t", [0, 255], [0, 255], "aa", "aa", False, 255, [-1, 0]),
    ("uint16-ends", FORWARD, "uint16_t", [0, 65535], [0, 65535], "aa", "aa", False, 65535,
     [1, -1]),
]


@pytest.mark.parametrize("by", BYS)
@pytest.mark.parametrize("name, direction, key, left, right, lby, rby, exact, tolerance, want",
                         WORKED, ids=[f"{c[1][11:18]}-{c[0]}-{c[2]}" for c in WORKED])
def test_worked_cases(by, name, direction, key, left, right, lby, rby, exact, tolerance, want):
    dtype = ASOF_KEY_TYPES[key]
    def groups(text):
        codes = [ord(c) for c in text]
        return by_object(list(text)) if by == "object" else np.array(codes, BY_KEY_TYPES[by])
    lby = groups(lby * len(left) if len(lby) == 1 else lby)
    rby = groups(rby)
    got = getattr(join, direction)(np.array(left, dtype), np.array(right, dtype), lby, rby,
                                   exact, tolerance)
    assert check_result(got, len(left)) == want


def test_group_keys_at_the_ends_of_their_range():
    keys = np.array([1, 2, 3, 4], dtype=np.int64)
    top = np.array([2**64 - 1, 2**63, 2**64 - 1, 2**63], dtype=np.uint64)
    low = np.array([-1, -2**63, 2**63 - 1, 0], dtype=np.int64)
    backward = join.asof_join_backward_on_X_by_Y
    assert backward(keys, keys, top[::-1], top)[1].tolist() == [-1, 0, 1, 2]
    assert backward(keys, keys, low[::-1], low)[1].tolist() == [-1, -1, 1, 0]
    assert join.asof_join_forward_on_X_by_Y(keys, keys, low, low)[1].tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_empty_and_none_sides(direction):
    function = getattr(join, direction)
    keys = np.array([1, 2, 3], dtype=np.int64)
    by = np.array([7, 7, 7], dtype=np.int64)
    for right, rby in ((None, None), (keys[:0], by[:0]), (None, by)):
        assert check_result(function(keys, right, by, rby), 3) == [-1, -1, -1]
    for left, lby in ((keys[:0], by[:0]), (keys[:0], None)):
        assert check_result(function(left, keys, lby, None), 0) == []
    got = function["uint8_t|object"](None, None, None, None)
    assert check_result(got, 0) == []


def test_layouts_give_the_same_rows(rng):
    keys = np.sort(rng.integers(0, 50, 200)).astype(np.int64)
    by = rng.integers(0, 5, 200).astype(np.int64)
    rkeys, rby = keys[::2].copy(), by[::2].copy()
    spread = np.zeros(400, np.int64)
    spread[::2] = keys
    backwards = rkeys[::-1].copy()[::-1]  # a negative stride
    for direction in DIRECTIONS:
        function = getattr(join, direction)
        want = function(keys, rkeys, by, rby)[1].tolist()
        assert function(spread[::2], backwards, by, rby[::-1].copy()[::-1])[1].tolist() == want
        assert function(keys, rkeys, by.astype(object), rby.astype(object))[1].tolist() == want


# ---- tolerance conversion -------------------------------------------------------------------

class RecordingNumpy:
    int64 = np.int64

    def __init__(self):
        self.calls = []

    def empty(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return np.empty(*args, **kwargs)


@pytest.mark.parametrize("key, tolerance, error", CONVERSION_ERRORS,
                         ids=[conversion_id(c) for c in CONVERSION_ERRORS])
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_tolerance_conversion_errors(monkeypatch, direction, key, tolerance, error):
    fake = RecordingNumpy()
    monkeypatch.setattr(join, "np", fake)
    keys = np.array([1, 2], dtype=ASOF_KEY_TYPES[key])
    kind, text = error
    by = np.array([0, 0], dtype=np.int64)
    with pytest.raises(kind, match=exactly(text)) as excinfo:
        getattr(join, direction)(keys, keys, by, by, True, tolerance)
    assert fake.calls == []  # before anything is allocated
    assert entries(excinfo.value) == [at(direction, TOLERANCE)]
    with pytest.raises(kind, match=exactly(text)):  # also without rows
        getattr(join, direction)[f"{key}|object"](None, None, None, None, True, tolerance)


# ---- results through the module's np, and short arrays ---------------------------------------

@pytest.mark.parametrize("direction", DIRECTIONS)
def test_results_come_from_the_modules_numpy(monkeypatch, direction):
    fake = RecordingNumpy()
    monkeypatch.setattr(join, "np", fake)
    keys = np.array([1, 2, 3], dtype=np.uint32)
    got = getattr(join, direction)(keys, keys[:2], keys.astype(object), keys.astype(object)[:2])
    assert check_result(got, 3) == [0, 1, -1]
    assert fake.calls == [((3,), {"dtype": np.int64})] * 2


FRESH = object()


class Allocations:
    """An np whose empty() hands back `values[i]` at call i: an array of its
    own for FRESH, the exception raised, or the value itself."""
    int64 = np.int64

    def __init__(self, *values):
        self.values, self.made = values, 0

    def empty(self, length, dtype):
        self.made += 1
        value = self.values[self.made - 1] if self.made <= len(self.values) else FRESH
        if isinstance(value, Exception):
            raise value
        return np.empty(length, dtype) if value is FRESH else value


K3 = np.array([1, 2, 3], dtype=np.int64)

NUMPY_FAILURES = [
    ("list", lambda: Allocations([0, 0, 0]), TypeError, "Cannot convert list to numpy.ndarray",
     LEFT_INDEXER),
    ("second-raises", lambda: Allocations(FRESH, MemoryError("second")), MemoryError, "second",
     RIGHT_INDEXER),
    ("float-array", lambda: Allocations(np.zeros(3)), ValueError,
     "Buffer dtype mismatch, expected 'int64_t' but got 'double'", LEFT_INDEXER),
    ("none", lambda: Allocations(None, None), IndexError, OUT_OF_BOUNDS, WRITE_LEFT),
    ("right-short", lambda: Allocations(FRESH, np.empty(2, np.int64)), IndexError,
     OUT_OF_BOUNDS, WRITE_RIGHT),
]


@pytest.mark.parametrize("make, kind, text, offset", [c[1:] for c in NUMPY_FAILURES],
                         ids=[c[0] for c in NUMPY_FAILURES])
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_failing_allocations(monkeypatch, direction, make, kind, text, offset):
    fake = make()
    monkeypatch.setattr(join, "np", fake)
    with pytest.raises(kind, match=exactly(text)) as excinfo:
        getattr(join, direction)(K3, K3, K3, K3)
    assert entries(excinfo.value) == [at(direction, offset)]


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_numpy_absent_from_the_namespace(monkeypatch, direction):
    monkeypatch.delattr(join, "np")
    with pytest.raises(NameError, match=exactly("name 'np' is not defined")) as excinfo:
        getattr(join, direction)(K3, K3, K3, K3, True, 1)
    assert entries(excinfo.value) == [at(direction, LEFT_INDEXER)]


SHORT_GROUP_KEYS = [
    # right_by shorter: raised when a scan passes a row beyond it
    ("right-short", K3, K3, K3, K3[:2], True, RECORD),
    ("right-short-exclusive", np.array([2, 3, 4]), K3, K3, K3[:2], False, RECORD_EXCLUSIVE),
    ("right-none", K3, K3, K3, None, True, RECORD),
    # left_by shorter: raised at the first left row beyond it
    ("left-short", K3, K3, K3[:2], K3, True, LEFT_BY),
    ("left-none", K3, K3, None, K3, True, LEFT_BY),
]


@pytest.mark.parametrize("by", BYS)
@pytest.mark.parametrize("left, right, lby, rby, exact, offset", [c[1:] for c in SHORT_GROUP_KEYS],
                         ids=[c[0] for c in SHORT_GROUP_KEYS])
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_short_group_keys(direction, left, right, lby, rby, exact, offset, by):
    def cast(a):
        return None if a is None else a.astype(BY_KEY_TYPES[by])
    # called through the specialization: None as left_by_values selects "object"
    function = getattr(join, direction)[f"int64_t|{by}"]
    with pytest.raises(IndexError, match=exactly(OUT_OF_BOUNDS)) as excinfo:
        function(left.astype(np.int64), right.astype(np.int64), cast(lby), cast(rby), exact)
    assert entries(excinfo.value) == [at(direction, offset)]


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_right_group_keys_never_passed_may_be_short(direction):
    left, right = np.array([5, 6]), np.array([1, 2, 3, 9])
    if direction == BACKWARD:  # rows 0 to 2 are passed, row 3 never
        got = join.asof_join_backward_on_X_by_Y(left, right, K3[:2], K3)
        assert check_result(got, 2) == [0, 1]
    else:  # no right key is >= 10: nothing is ever passed
        got = join.asof_join_forward_on_X_by_Y(left + 10, right, K3[:2], None)
        assert check_result(got, 2) == [-1, -1]
    longer = np.arange(10, dtype=np.int64)
    assert getattr(join, direction)(K3, K3, longer, longer)[1].tolist() == [0, 1, 2]


# ---- object group keys: references, errors on both roads ---------------------------------------

@pytest.mark.parametrize("direction", DIRECTIONS)
def test_object_group_keys_keep_reference_counts(direction):
    keys = [object_group(v) for v in (0, 2, 3, 12)] + [Same(99)]
    lby, rby = by_object(keys), by_object(keys[::-1])
    bad = by_object(keys[:3] + [[1]] + keys[4:])
    before = [sys.getrefcount(k) for k in keys]
    k = np.arange(5, dtype=np.int64)
    getattr(join, direction)(k, k, lby, rby)
    with pytest.raises(TypeError):
        getattr(join, direction)(k, k, lby, bad)
    assert [sys.getrefcount(k) for k in keys] == before


class Bad:
    """Hashing or comparing raises, as chosen."""

    def __init__(self, hash_raises=False, eq_raises=False):
        self.hash_raises, self.eq_raises = hash_raises, eq_raises

    def __hash__(self):
        if self.hash_raises:
            raise ZeroDivisionError("hash")
        return 7

    def __eq__(self, other):
        if self.eq_raises:
            raise ZeroDivisionError("eq")
        return self is other


def key_error_cases():
    """(name, left keys, right keys, left groups, right groups) whose group
    keys fail: unhashable or raising while hashed or compared."""
    k4 = np.arange(4, dtype=np.int64)
    return [
        ("unhashable-right", k4, k4, by_object(["a"] * 4), by_object(["a", "b", [1], "a"])),
        ("unhashable-left", k4, k4, by_object(["a", "a", {}, "a"]), by_object(["a"] * 4)),
        ("unhashable-left-absent", k4, k4[:0], by_object([[2], "a", "a", "a"]), by_object([])),
        ("hash-raises-right", k4, k4, by_object(["a"] * 4), by_object(["a", Bad(True), "a", "a"])),
        ("eq-raises-left", k4, k4, by_object([1, 1, Bad(), 1]),
         by_object([1, Bad(eq_raises=True), 2, 3])),
    ]


def key_error_results(function):
    out = {}
    for name, left, right, lby, rby in key_error_cases():
        for exact in (True, False):
            try:
                function(left, right, lby, rby, exact)
                out[f"{name}-{exact}"] = None
            except Exception as exc:
                out[f"{name}-{exact}"] = [type(exc).__name__, str(exc), entries(exc)]
    return out


def test_group_key_errors_are_the_same_on_both_roads():
    native = json.loads(json.dumps({d: key_error_results(getattr(join, d)) for d in DIRECTIONS}))
    other = in_other_tables("""
        import json
        print(json.dumps({d: t.key_error_results(getattr(join, d)) for d in t.DIRECTIONS}))
    """)
    assert native == other
    got = native[BACKWARD]
    assert got["unhashable-right-True"] == [
        "TypeError", "unhashable type: 'list'", [list(at(BACKWARD, RECORD))]]
    assert got["unhashable-right-False"][2] == [list(at(BACKWARD, RECORD_EXCLUSIVE))]
    assert got["unhashable-left-True"] == [
        "TypeError", "unhashable type: 'dict'", [list(at(BACKWARD, MEMBERSHIP))]]
    assert got["unhashable-left-absent-True"][1] == "unhashable type: 'list'"
    assert got["eq-raises-left-True"][:2] == ["ZeroDivisionError", "eq"]


# ---- tables of another kind that fail or lie -------------------------------------------------

TABLE_FAULTS = [
    # (name, code run before the call, exception, message, offset)
    ("constructor-raises", "DictTable.__init__ = fail", "ZeroDivisionError", "boom", TABLE),
    ("set-item-raises", "DictTable.set_item = fail", "ZeroDivisionError", "boom", RECORD),
    ("no-set-item", "del DictTable.set_item", "AttributeError", None, RECORD),
    ("contains-raises", "DictTable.__contains__ = fail", "ZeroDivisionError", "boom",
     MEMBERSHIP),
    ("get-item-raises", "DictTable.get_item = fail", "ZeroDivisionError", "boom", GET_ITEM),
    ("get-item-not-an-int", "DictTable.get_item = lambda self, key: 'x'", "TypeError",
     "'str' object cannot be interpreted as an integer", GET_ITEM),
    ("get-item-too-large", "DictTable.get_item = lambda self, key: 2**64", "OverflowError",
     "Python int too large to convert to C ssize_t", GET_ITEM),
    ("get-item-beyond-right", "DictTable.get_item = lambda self, key: 3", "IndexError",
     OUT_OF_BOUNDS, DIFF),
]


@pytest.mark.parametrize("setup, kind, text, offset", [c[1:] for c in TABLE_FAULTS],
                         ids=[c[0] for c in TABLE_FAULTS])
def test_failing_tables_of_another_kind(setup, kind, text, offset):
    got = in_other_tables(f"""
        import json
        import numpy as np
        def fail(*args):
            raise ZeroDivisionError("boom")
        {setup}
        k = np.arange(3, dtype=np.int64)
        out = []
        for direction in t.DIRECTIONS:
            for by in ("object", "int64_t", "uint64_t"):
                g = k.astype(t.BY_KEY_TYPES[by])
                try:
                    getattr(join, direction)(k, k, g, g, True, 5)
                except Exception as exc:
                    out.append([type(exc).__name__, str(exc), t.entries(exc)])
                else:
                    out.append(None)
        print(json.dumps(out))
    """)
    index = 0
    for direction in DIRECTIONS:
        for b in range(3):
            name, message, where = got[index]
            index += 1
            assert name == kind and (text is None or message == text)
            name, line = at(direction, offset + (2 * b if offset == TABLE else 0))
            assert where == [[name, line]]


def test_positions_of_another_kind_count_from_the_end():
    got = in_other_tables("""
        import json
        import numpy as np
        DictTable.get_item = lambda self, key: -1 if self.entries[key] == 0 else -3
        k = np.arange(3, dtype=np.int64)
        z = np.zeros(3, dtype=np.int64)
        print(json.dumps([join.asof_join_backward_on_X_by_Y(k, k, z, z, True, 1)[1].tolist(),
                          join.asof_join_backward_on_X_by_Y(k, k, z, z, True, 5)[1].tolist()]))
    """)
    # -1 is "no row"; -3 is a position taken as it comes, its distance measured
    # to row 0 (-3 counted from the end)
    assert got == [[-1, -3, -1], [-1, -3, -3]]


# ---- larger inputs: keldra's tables against tables of another kind ------------------------------

def large_case(seed, by):
    """20000 rows: sorted keys (the merge of sorted keys), or keys shuffled in
    blocks (the scans' own steps), with str group keys that are shared
    objects, equal but distinct objects, or other objects among them."""
    rng = np.random.default_rng(seed)
    n = 20000
    left, right = np.sort(rng.integers(0, 5 * n, n)), np.sort(rng.integers(0, 5 * n, n))
    if seed % 2:
        left = left.reshape(-1, 100)[rng.permutation(200)].ravel()
    lg, rg = rng.integers(0, 300, n), rng.integers(0, 250, n)
    if by == "object":
        pool = by_object([f"g{i}" for i in range(300)])
        lby = pool[lg] if seed % 3 else by_object([f"g{i}" for i in lg])
        rby = pool[rg]
        if seed % 4 == 3:
            rby[::997] = 5  # an int among the str
    else:
        lby, rby = lg.astype(BY_KEY_TYPES[by]), rg.astype(BY_KEY_TYPES[by])
    return left, right, lby, rby


def large_results(join_module):
    out = []
    for seed in range(4):
        for by in BYS:
            left, right, lby, rby = large_case(seed, by)
            for direction in DIRECTIONS:
                for exact, tolerance in ((True, None), (False, 40)):
                    got = getattr(join_module, direction)(left, right, lby, rby, exact, tolerance)
                    out.append(got[1].tolist())
    return out


def test_large_inputs_agree_on_both_roads():
    other = in_other_tables("""
        import json
        print(json.dumps(t.large_results(join)))
    """)
    assert large_results(join) == other


# ---- many groups: the group numbering against a search in each group ---------------------------

# The numbering keeps integer group keys in the package's open-addressing
# map, which starts a key's probe at the high bits of key * 0x9E3779B97F4A7C15
# (modulo 2**64): multiples of the multiplier's inverse all start at the
# first slot, their negatives at the last one.
PROBE_INVERSE = pow(0x9E3779B97F4A7C15, -1, 2**64)


def many_group_keys(rng, by, groups):
    """`groups` distinct group keys: for integer keys the ends of the type,
    0 and -1 (all ones unsigned), runs of keys whose probes start at one
    slot, and random keys over the whole type; for object keys distinct
    str."""
    if by == "object":
        return [f"group {i}" for i in range(groups)]
    dtype = BY_KEY_TYPES[by]
    info = np.iinfo(dtype)
    colliding = [j * PROBE_INVERSE % 2**64 for j in range(1, 1000)]
    colliding += [(2**64 - j) * PROBE_INVERSE % 2**64 for j in range(1, 1000)]
    if by == "int64_t":
        colliding = [c - 2**64 if c >= 2**63 else c for c in colliding]
    special = [int(info.min), int(info.max), 0, 1, int(info.min) + 1, int(info.max) - 1]
    special += [-1] if by == "int64_t" else []
    drawn = rng.integers(info.min, info.max, groups, dtype=dtype, endpoint=True).tolist()
    return list(dict.fromkeys(special + colliding + drawn))[:groups]


def many_groups_case(seed, by, n=200000, groups=80000):
    """Sorted keys with repeats and `groups` groups, a tenth of them on the
    left only. Str group keys come as two distinct objects per group on the
    right (one in ten rows the second), and as objects of their own on the
    left, which the numbering finds by content."""
    rng = np.random.default_rng(seed)
    left, right = np.sort(rng.integers(0, 3 * n, n)), np.sort(rng.integers(0, 3 * n, n))
    pool = many_group_keys(rng, by, groups)
    right_groups = groups - groups // 10
    lg, rg = rng.integers(0, groups, n), rng.integers(0, right_groups, n)
    if by == "object":
        first, second = by_object(pool), by_object([f"group {i}" for i in range(groups)])
        left_own = by_object([f"group {i}" for i in range(groups)])
        rby = np.where(rng.random(n) < 0.1, second[rg], first[rg])
        return left, right, left_own[lg], rby
    keys = np.array(pool, dtype=BY_KEY_TYPES[by])
    return left, right, keys[lg], keys[rg]


def group_numbers(lby, rby):
    """The rows' groups as numbers, equal where the group keys are equal (str
    keys by content): the left rows' numbers, then the right rows'."""
    keys = np.concatenate([lby, rby])
    if keys.dtype == object:  # (a dict numbers str keys several times faster than a sort)
        seen = {}
        numbers = np.fromiter((seen.setdefault(key, len(seen)) for key in keys), np.int64,
                              len(keys))
    else:
        numbers = np.unique(keys, return_inverse=True)[1]
    return numbers[:len(lby)], numbers[len(lby):]


def per_group_search(direction, left, right, lby, rby, exact):
    """Each left row's match by a search among the sorted keys of its
    group's right rows (reference.grouped_asof_matches, which
    test_asof_nearest_by checks against loops over the rows)."""
    found = grouped_asof_matches(left, right, *group_numbers(lby, rby), [(exact, None)])
    return found[exact, None]["backward" if direction == BACKWARD else "forward"].tolist()


@pytest.mark.parametrize("by", BYS)
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_many_groups_match_a_search_in_each_group(direction, by):
    left, right, lby, rby = many_groups_case(5, by)
    for exact in (True, False):
        got = check_result(getattr(join, direction)(left, right, lby, rby, exact), len(left))
        assert got == per_group_search(direction, left, right, lby, rby, exact), exact


class Label(str):
    """A str of another type: equal to the str of its content, and hashed alike."""


# Many distinct str group keys, one right object per content (so no two
# right hashes are equal): left rows of objects of their own, found by their
# hash and content; then one key that is not an exact str, among the right or
# among the left objects seen on neither side.
@pytest.mark.parametrize("odd", [None, "None on the right", "Label on the left",
                                 "Label on the right", "content on the left only"])
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_many_distinct_str_keys_match_a_search_in_each_group(direction, odd):
    rng = np.random.default_rng(8)
    n, groups = 140000, 20000  # (a call that splits, over objects enough to be told by hash)
    left, right = np.sort(rng.integers(0, 3 * n, n)), np.sort(rng.integers(0, 3 * n, n))
    rby = by_object([f"group {i}" for i in range(groups)])[rng.integers(0, groups, n)]
    lby = by_object([f"group {i}" for i in range(groups + 100)])[rng.integers(0, groups + 100, n)]
    if odd == "None on the right":
        rby[n // 2] = None
    elif odd == "Label on the left":
        lby[n // 3] = Label("group 17")
    elif odd == "Label on the right":
        rby[n // 3] = Label("group 17")
    elif odd == "content on the left only":
        lby[n // 3] = "no such group"
    for exact in (True, False):
        got = check_result(getattr(join, direction)(left, right, lby, rby, exact), len(left))
        assert got == per_group_search(direction, left, right, lby, rby, exact), exact


def unsorted_many_groups_results(join_module):
    """The scans' own steps over many groups: left keys in descending blocks."""
    out = []
    for by in BYS:
        left, right, lby, rby = many_groups_case(6, by, n=60000, groups=30000)
        left = left.reshape(-1, 1000)[::-1].ravel()
        for direction in DIRECTIONS:
            out.append(getattr(join_module, direction)(left, right, lby, rby)[1].tolist())
    return out


def test_many_groups_in_unsorted_keys_agree_on_both_roads():
    other = in_other_tables("""
        import json
        print(json.dumps(t.unsorted_many_groups_results(join)))
    """)
    assert unsorted_many_groups_results(join) == other


# ---- results that a rebound np makes over the group keys ------------------------------------------

NEAREST_BY = "asof_join_nearest_on_X_by_Y"


def aliased_results(join_module):
    """Every result of the grouped joins whose np hands back, as one result,
    an int64 view of a group-key array (reversed or not): each group key is
    read only when the scan reaches its row, so the rows written before it
    change what it reads. The group keys' final contents are compared too."""
    loaded, out = join_module.np, []
    for name in DIRECTIONS + [NEAREST_BY]:
        for by in ("int64_t", "uint64_t"):
            for side in ("left", "right"):
                for call in (0, 1):
                    for reverse in (True, False):
                        keys = np.array([1, 2, 3, 4], dtype=np.int64)
                        lby = np.array([5, 5, 5, 6], dtype=BY_KEY_TYPES[by])
                        rby = np.array([5, 5, 5, 6], dtype=BY_KEY_TYPES[by])
                        handed = (lby if side == "left" else rby).view(np.int64)
                        handed = handed[::-1] if reverse else handed
                        join_module.np = Allocations(*[FRESH] * call, handed)
                        try:
                            got = getattr(join_module, name)(keys, keys, lby, rby)
                            out.append([r.tolist() for r in got] + [lby.tolist(), rby.tolist()])
                        except Exception as exc:
                            out.append([type(exc).__name__, str(exc), entries(exc)])
                        finally:
                            join_module.np = loaded
    return out


def test_results_over_the_group_keys_agree_on_both_roads():
    native = json.loads(json.dumps(aliased_results(join)))
    other = in_other_tables("""
        import json
        print(json.dumps(t.aliased_results(join)))
    """)
    assert native == other


@pytest.mark.parametrize("direction, want", [(BACKWARD, [0, 1, -1]), (FORWARD, [-1, 1, 2])])
@pytest.mark.parametrize("by", ["int64_t", "uint64_t"])
def test_left_indexer_over_the_reversed_left_group_keys(monkeypatch, direction, want, by):
    # the left indexer's writes reach the left group keys from the end: row 2
    # (backward) or row 0 (forward) reads a group no right row has
    keys = np.array([1, 2, 3], dtype=np.int64)
    lby = np.array([5, 5, 5], dtype=BY_KEY_TYPES[by])
    rby = lby.copy()
    monkeypatch.setattr(join, "np", Allocations(lby.view(np.int64)[::-1]))
    assert getattr(join, direction)(keys, keys, lby, rby)[1].tolist() == want


# ---- the order of the calls ---------------------------------------------------------------

def logged_calls(join_module, log):
    """The calls of both joins on small cases, each case's log apart: np's
    attributes as looked up, and what the table of another kind is asked
    (logged by the table itself)."""
    class LoggingNumpy:
        def __getattr__(self, name):
            log.append(name)
            return getattr(np, name)

    loaded, out = join_module.np, []
    keys, left = np.array([1, 3], dtype=np.int64), np.array([1, 2, 3], dtype=np.int64)
    for by in ("int64_t", "object"):
        lby = np.array([7, 8, 7]).astype(BY_KEY_TYPES[by])
        rby = np.array([7, 7]).astype(BY_KEY_TYPES[by])
        for direction in DIRECTIONS:
            for lk, rk, lb, rb in ((left, keys, lby, rby), (left[:0], keys, lby[:0], rby),
                                   (left, keys[:0], lby, rby[:0])):
                del log[:]
                join_module.np = LoggingNumpy()
                try:
                    got = getattr(join_module, direction)(lk, rk, lb, rb)
                finally:
                    join_module.np = loaded
                out.append([got[1].tolist(), [e if isinstance(e, str) else list(e) for e in log]])
    return out


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("by", ["int64_t", "uint64_t"])
def test_an_integer_group_key_is_read_once_per_left_row(direction, by):
    # A membership test that rewrites the caller's left group keys must not
    # change the key get_item receives for the same row: both calls take
    # their key from one read of the element.
    got = in_other_tables(f"""
        import json
        import numpy as np
        log = []
        left_by = np.array([7, 8, 7]).astype({BY_KEY_TYPES[by].name!r})
        def contains(self, k):
            log.append(["contains", k])
            left_by[:] = 99
            return k in self.entries
        DictTable.__contains__ = contains
        DictTable.get_item = lambda self, k: (log.append(["get_item", k]), self.entries[k])[1]
        rby = np.array([7, 7]).astype({BY_KEY_TYPES[by].name!r})
        keys, left = np.array([1, 3], dtype=np.int64), np.array([1, 2, 3], dtype=np.int64)
        rows = getattr(join, {direction!r})(left, keys, left_by, rby)[1].tolist()
        print(json.dumps([rows, log]))
    """)
    # the backward scan meets row 0 first, the forward scan row 2
    rows = [0, -1, -1] if direction == BACKWARD else [-1, -1, 1]
    assert got == [rows, [["contains", 7], ["get_item", 7], ["contains", 99], ["contains", 99]]]


def test_calls_come_in_order():
    got = in_other_tables("""
        import json
        log = []
        DictTable.__init__ = lambda self, size_hint: (log.append(("made", size_hint)),
                                                      setattr(self, "entries", {}))[0]
        DictTable.set_item = lambda self, k, v: (log.append(("set_item", k, v)),
                                                 self.entries.__setitem__(k, v))[0]
        DictTable.__contains__ = lambda self, k: (log.append(("contains", k)),
                                                  k in self.entries)[1]
        DictTable.get_item = lambda self, k: (log.append(("get_item", k)), self.entries[k])[1]
        print(json.dumps(t.logged_calls(join, log)))
    """)
    allocations = ["empty", "int64", "empty", "int64"]
    want_by = []
    for direction in DIRECTIONS:
        # one set_item per right row passed, the resume row again; get_item
        # only after a true membership; a table even for no left row
        if direction == BACKWARD:
            steps = [["set_item", 7, 0], ["contains", 7], ["get_item", 7],
                     ["set_item", 7, 0], ["contains", 8],
                     ["set_item", 7, 0], ["set_item", 7, 1], ["contains", 7], ["get_item", 7]]
        else:
            steps = [["set_item", 7, 1], ["contains", 7], ["get_item", 7],
                     ["set_item", 7, 1], ["contains", 8],
                     ["set_item", 7, 1], ["set_item", 7, 0], ["contains", 7], ["get_item", 7]]
        want_by += [
            [[0, -1, 1], allocations + [["made", 2]] + steps],
            [[], allocations + [["made", 2]]],
            [[-1, -1, -1], allocations + [["made", 0], ["contains", 7], ["contains", 8],
                                           ["contains", 7]]],
        ]
    assert got == want_by + want_by  # int64 and object group keys alike
    # keldra's own tables: the same rows and np's attributes in the same order
    log = []
    native = logged_calls(join, log)
    assert native == [[rows, [e for e in calls if isinstance(e, str)]] for rows, calls in got]


def racing_case(function, target, groups, extra=""):
    """The setup of run_racing for a grouped join on 2**18 rows a side (the
    merges split from there), sorted int64 keys, int64 group keys in
    [0, groups): `target` ("right_by", "right", ...) is flipped to a copy
    whose last quarter lies far below, the group keys' range for group keys
    (a slot read from one lands gigabytes off), every earlier key for keys
    (so out of order); a pass that measures or tests the input early then
    sees the first, a later one the second. The copies are made from strided
    views, which np.copyto copies more slowly than a kernel's first pass
    reads: that pass then overtakes a copy under way. Any result holds rows
    within both sides."""
    change = "-= 10**9" if target.endswith("_by") else "-= 10 * n"
    return f"""
        n = 2**18
        rng = np.random.default_rng(0)
        left, right = np.sort(rng.integers(0, 10 * n, n)), np.sort(rng.integers(0, 10 * n, n))
        left_by, right_by = rng.integers(0, {groups}, n), rng.integers(0, {groups}, n)
        target = {target}
        first, second = np.repeat(target, 2)[::2], np.repeat(target, 2)[::2]
        second[-n // 4:] {change}
        def call():
            return join.{function}(left, right, left_by, right_by{extra})
        def check(result):
            lidx, ridx = result
            assert lidx.shape == ridx.shape == (n,)
            assert ((0 <= lidx) & (lidx < n)).all() and ((-1 <= ridx) & (ridx < n)).all()
    """


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("target", ["right_by", "right"])
@pytest.mark.parametrize("direction, extra", [(BACKWARD, ""), (FORWARD, ", True, 50")],
                         ids=["backward", "forward-tolerance"])
def test_slotted_inputs_rewritten_by_another_thread(direction, extra, target, threads):
    # Integer group keys over a short range merge over their slots, which
    # measure the right group keys' range once and read the keys again as
    # the merge meets them; the keys' order is tested before the merge reads
    # them. A rewrite in between may change the rows, never reach outside.
    outcomes = run_racing(racing_case(direction, target, 1000, extra), seconds=1.0,
                          threads=threads)
    assert outcomes == {"returned"}


# ---- inputs rewritten by another thread during a call -------------------------------------------

# The setup of a race (run_racing): 2**18 rows a side, so that a call splits,
# of keys in order and group keys of a kind (`by`): integers over a short
# range (slotted), over a wide one (numbered), or str. `target` is the
# array rewritten, `first` its contents, `second` the same but for one
# stretch, which a pass that reads the array early and one that reads it
# later may see differently. A copy from a strided source is slower, so
# later passes of a call still meet it under way.
RACE_SETUP = """
rng = np.random.default_rng(11)
n = 2**18
left, right = np.sort(rng.integers(0, 10**6, n)), np.sort(rng.integers(0, 10**6, n))
by, rewritten, name, extra = {by!r}, {rewritten!r}, {name!r}, {extra}
if by == "slots":
    lby, rby = rng.integers(0, 1000, n), rng.integers(0, 1000, n)
elif by == "wide":
    # 3000 groups: a chunk of rows meets more keys than its own map takes,
    # and the rows are staged by partition, which reads each key twice
    keys = np.concatenate([[0], rng.integers(1, 2**62, 2999)])
    lby, rby = keys[rng.integers(0, 3000, n)], keys[rng.integers(0, 3000, n)]
else:
    pool = np.array([f"group {{i}}" for i in range(1000)], dtype=object)
    lby, rby = pool[rng.integers(0, 1000, n)], pool[rng.integers(0, 1000, n)]
if rewritten == "left keys unsorted":
    left = rng.permutation(left)
elif rewritten == "right keys infinite":
    # float keys, the last left ones infinite, in a group whose right rows
    # lie in a stretch that turns infinite (so out of order): read before
    # that, neither end of the right keys is infinite, and the merge keeps
    # no runs of equal keys, whose first row an infinite distance asks for
    left, right = np.sort(rng.random(n)), np.sort(rng.random(n))
    left[-n // 8:] = np.inf
    lby[-n // 8:] = rby[n // 2:3 * n // 4] = -1
def slow(values):
    out = np.zeros(16 * len(values), values.dtype)[::16]
    out[:] = values
    return out
if rewritten.startswith("left keys"):
    # the upper half raised: the merge's cuts there, read mid-copy, fall
    # below the cuts before them
    target, first = left, slow(left)
    second = slow(left)
    second[n // 2:] += 10**7
elif rewritten == "right keys infinite":
    target, first = right, slow(right)
    second = slow(right)
    second[n // 2:3 * n // 4] = np.inf
elif rewritten == "right keys":
    target, first = right, slow(right)
    second = slow(right)
    second[n // 2:] -= 10**7
else:
    # the last quarter's group keys turned to 0: a key staged by one
    # partition may be read again as another partition's
    target, first = rby, rby.copy()
    second = rby.copy()
    second[-n // 4:] = 0
def call():
    return getattr(join, name)(left, right, lby, rby, *extra)
def check(result):
    lidx, ridx = result
    assert len(lidx) == len(ridx) == n
    assert 0 <= lidx.min() and lidx.max() < n, (lidx.min(), lidx.max())
    assert -1 <= ridx.min() and ridx.max() < n, (ridx.min(), ridx.max())
"""


def race(name, by, rewritten, extra=(), threads=8, seconds=1.5):
    """The outcomes of a call of `name` while another thread rewrites an input."""
    setup = RACE_SETUP.format(by=by, rewritten=rewritten, name=name, extra=tuple(extra))
    return run_racing(setup, seconds=seconds, callers=2, threads=threads)


# Each road that reads an input more than once: the merge in parts (its
# cuts found by binary search after the keys' order was tested) on slotted,
# numbered and str group keys, at 2 to 8 threads, with a tolerance; the
# numbering on the workers with the group keys rewritten; and the checked
# scan, which reads the keys at every step, on keys out of order.
BY_RACES = [
    ("parts-slots-8-threads", BACKWARD, "slots", "left keys", (), 8),
    ("parts-slots-2-threads", BACKWARD, "slots", "left keys", (), 2),
    ("parts-slots-tolerance", FORWARD, "slots", "left keys", (True, 5), 4),
    ("parts-numbered", BACKWARD, "wide", "left keys", (), 8),
    ("parts-str", FORWARD, "str", "right keys", (), 8),
    ("numbering-group-keys", BACKWARD, "wide", "group keys", (), 8),
    ("checked-scan", BACKWARD, "wide", "left keys unsorted", (), 8),
]


@pytest.mark.parametrize("name, by, rewritten, extra, threads", [c[1:] for c in BY_RACES],
                         ids=[c[0] for c in BY_RACES])
def test_inputs_rewritten_during_a_call(name, by, rewritten, extra, threads):
    assert race(name, by, rewritten, extra, threads) == {"returned"}
