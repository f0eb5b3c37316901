"""The sibling modules brenta, keldra and morun that the join and reshape
modules bind at load."""
import ctypes
import gc
import re
import sys
import textwrap
import weakref

import numpy as np
import pytest

from conftest import python_api, run_racing
from reference import groupsorted, taken
from vardex._libs import brenta, keldra, morun


# ---- brenta.groupsort_indexer ----------------------------------------------

def reference_groupsort(labels, ngroups):
    """Sorter and counts written from the definition: rows labelled -1 first,
    then each group in turn, rows ascending within a group."""
    order = []
    for label in range(-1, ngroups):
        order.extend(i for i, v in enumerate(labels) if v == label)
    counts = [sum(1 for v in labels if v == label) for label in range(-1, ngroups)]
    return np.array(order, dtype=np.int64), np.array(counts, dtype=np.int64)


@pytest.mark.parametrize(
    "n, ngroups, minus_share",
    [(0, 0, 0.0), (0, 3, 0.0), (1, 1, 0.0), (7, 0, 1.0), (50, 5, 0.3), (300, 40, 0.1),
     (300, 1000, 0.0), (2000, 3, 0.5)],
)
def test_groupsort_matches_reference(rng, n, ngroups, minus_share):
    labels = rng.integers(0, max(ngroups, 1), n) if ngroups else np.full(n, -1)
    labels = np.where(rng.random(n) < minus_share, -1, labels).astype(np.int64)
    sorter, counts = brenta.groupsort_indexer(labels, ngroups)
    want_sorter, want_counts = reference_groupsort(labels.tolist(), ngroups)
    assert sorter.dtype == np.int64 and counts.dtype == np.int64
    np.testing.assert_array_equal(sorter, want_sorter)
    np.testing.assert_array_equal(counts, want_counts)


@pytest.mark.parametrize(
    "n, ngroups, high, minus_share",
    [(3000, 70000, 70000, 0.1), (200000, 70000, 70000, 0.05), (200000, 2**16, 2**16, 0.0),
     (100000, 10**6, 50, 0.2), (5, 10**7, 10**7, 0.0)],
    ids=["rows fewer than groups", "rows many a group", "2**16 groups", "one bucket",
         "five rows"],
)
def test_groupsort_of_many_groups_matches_reference(rng, n, ngroups, high, minus_share):
    # Many groups are sorted by buckets of keys (fewer keys a bucket when the
    # rows are many a key); the reference is a stable sort by label.
    labels = rng.integers(ngroups - high, ngroups, n)
    labels = np.where(rng.random(n) < minus_share, -1, labels).astype(np.int64)
    listed = labels.tolist()
    sorter, counts = brenta.groupsort_indexer(labels, ngroups)
    assert sorter.tolist() == sorted(range(n), key=listed.__getitem__)
    want_counts = np.zeros(ngroups + 1, np.int64)
    for label in listed:
        want_counts[label + 1] += 1
    np.testing.assert_array_equal(counts, want_counts)


@pytest.mark.parametrize("largest", [24, 70])
def test_groupsort_groups_of_every_size(rng, largest):
    # The sorter is written a line of eight rows at a time, and a group's
    # first and last lines are shared with its neighbours: groups of every
    # size from none to several lines start and end at every place in a line.
    sizes = np.tile(np.arange(largest + 1), 3)
    rng.shuffle(sizes)
    labels = np.repeat(np.arange(-1, len(sizes) - 1), sizes)
    rng.shuffle(labels)
    for view in (labels, labels[1:], np.repeat(labels, 2)[::2]):
        sorter, counts = brenta.groupsort_indexer(view, len(sizes) - 1)
        want_sorter, want_counts = reference_groupsort(view.tolist(), len(sizes) - 1)
        np.testing.assert_array_equal(sorter, want_sorter)
        np.testing.assert_array_equal(counts, want_counts)


@pytest.mark.parametrize("groups, largest", [(7000, 80), (2**16 + 2**13, 12)],
                         ids=["a line writer per key", "buckets of keys"])
def test_groupsort_of_many_rows_with_groups_of_every_size(rng, groups, largest):
    # From 2**18 rows the sorter is written through a line writer, one line
    # of eight slots a key (few keys) or a bucket of keys (many keys, each
    # bucket then sorted on its own): groups of every size from none to
    # several lines start and end at every place in a line, and the buckets
    # hold groups of every size too.
    sizes = np.resize(np.arange(largest + 1), groups + 1)
    rng.shuffle(sizes)
    labels = np.repeat(np.arange(-1, groups), sizes)
    rng.shuffle(labels)
    assert labels.size >= 2**18
    for view in (labels, labels[1:], np.repeat(labels, 2)[::2]):
        sorter, counts = brenta.groupsort_indexer(view, groups)
        np.testing.assert_array_equal(sorter, np.argsort(view, kind="stable"))
        np.testing.assert_array_equal(counts, np.bincount(view + 1, minlength=groups + 1))


def test_groupsort_accepts_any_int64_exporter(rng):
    base = rng.integers(-1, 4, 40).astype(np.int64)
    strided = base[::2]
    readonly = base.copy()
    readonly.flags.writeable = False
    want = reference_groupsort(strided.tolist(), 4)
    for arg in (strided, memoryview(strided.copy()), readonly[::2]):
        got = brenta.groupsort_indexer(arg, 4)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
    sorter, counts = brenta.groupsort_indexer(None, 2)
    assert sorter.tolist() == [] and counts.tolist() == [0, 0, 0]


@pytest.mark.parametrize(
    "labels, ngroups, exc, text",
    [
        ([0, 1], -1, ValueError, "groupsort_indexer(): 'ngroups' must be non-negative, got -1"),
        ([0, 2], 2, ValueError, "groupsort_indexer(): label 2 at row 1 is outside -1..1"),
        ([-2], 2, ValueError, "groupsort_indexer(): label -2 at row 0 is outside -1..1"),
        # rows are checked eight at a time: the first bad one, behind good rows
        ([0] * 11 + [5, 0, 2**63 - 1] + [1] * 6, 2, ValueError,
         "groupsort_indexer(): label 5 at row 11 is outside -1..1"),
        ([1] * 16 + [0, -(2**63)], 2, ValueError,
         f"groupsort_indexer(): label {-(2**63)} at row 17 is outside -1..1"),
        ([0], 2**70, OverflowError, None),
        ([0], "3", TypeError, None),
    ],
)
def test_groupsort_errors(labels, ngroups, exc, text):
    with pytest.raises(exc, match=re.escape(text) if text else None):
        brenta.groupsort_indexer(np.array(labels, dtype=np.int64), ngroups)


@pytest.mark.parametrize(
    "arg", [np.zeros(3, np.int32), np.zeros(3, np.uint64), np.zeros((2, 2), np.int64),
            np.zeros(3, np.dtype(">i8"))],
    ids=["int32", "uint64", "2-d", "big-endian"],
)
def test_groupsort_refuses_other_buffers(arg):
    with pytest.raises(ValueError, match=re.escape("groupsort_indexer(): 'index' must be a "
                                                   "one-dimensional int64 buffer")):
        brenta.groupsort_indexer(arg, 1)
    with pytest.raises(TypeError):
        brenta.groupsort_indexer([0, 1], 2)


# ---- brenta.ensure_platform_int, take_1d_int64_int64 ------------------------

def test_ensure_platform_int():
    arr = np.arange(4, dtype=np.intp)
    assert brenta.ensure_platform_int(arr) is arr
    for source in (np.arange(4, dtype=np.int32), np.arange(4.0), [0, 1, 2, 3]):
        got = brenta.ensure_platform_int(source)
        assert got.dtype == np.intp and got.tolist() == [0, 1, 2, 3]


def test_take_fills_and_maps(rng):
    values = rng.integers(-(2**62), 2**62, 30).astype(np.int64)
    indexer = rng.integers(-1, 30, 100).astype(np.int64)
    out = np.zeros(120, dtype=np.int64)
    assert brenta.take_1d_int64_int64(values, indexer, out, -7) is None
    want = [values[i] if i != -1 else -7 for i in indexer]
    assert out[:100].tolist() == want and not out[100:].any()
    strided_out = np.zeros(200, dtype=np.int64)
    brenta.take_1d_int64_int64(values[::-1], indexer[::1], strided_out[::2], 5)
    assert strided_out[::2].tolist() == [values[::-1][i] if i != -1 else 5 for i in indexer]


@pytest.mark.parametrize("n, ngroups, minus_share", [(0, 3, 0.0), (1, 1, 0.0), (7, 0, 1.0), (300, 40, 0.1),
                                                 (2000, 3, 0.5)])
def test_numpy_forms_of_the_definitions_agree_with_the_loops(rng, n, ngroups, minus_share):
    # (the thread tests check calls of a million rows against the NumPy forms)
    labels = rng.integers(0, max(ngroups, 1), n) if ngroups else np.full(n, -1)
    labels = np.where(rng.random(n) < minus_share, -1, labels).astype(np.int64)
    for got, want in zip(groupsorted(labels, ngroups), reference_groupsort(labels, ngroups)):
        assert got.tolist() == want.tolist()
    values = rng.integers(-(2**62), 2**62, max(ngroups, 1))
    indexer = rng.integers(-1, max(ngroups, 1), n)
    assert taken(values, indexer, -7).tolist() == [values[i] if i != -1 else -7 for i in indexer]


def test_take_into_its_own_input():
    values = np.array([10, 20, 30, 40], dtype=np.int64)
    brenta.take_1d_int64_int64(values, np.array([3, 2, 1, 0]), values, -1)
    assert values.tolist() == [40, 30, 20, 10]


@pytest.mark.parametrize(
    "indexer, out_len, text",
    [
        ([0, 3], 2, "take_1d_int64_int64(): index 3 is out of bounds for size 3"),
        ([0, -2], 2, "take_1d_int64_int64(): index -2 is out of bounds for size 3"),
        ([0, 1, 2], 2, "take_1d_int64_int64(): 'out' holds 2 entries, 'indexer' 3"),
    ],
)
def test_take_checks_before_writing(indexer, out_len, text):
    out = np.full(out_len, 99, dtype=np.int64)
    with pytest.raises(IndexError, match=re.escape(text)):
        brenta.take_1d_int64_int64(np.arange(3, dtype=np.int64), np.array(indexer), out, -1)
    assert (out == 99).all()


def test_take_refuses_readonly_out():
    out = np.zeros(2, dtype=np.int64)
    out.flags.writeable = False
    with pytest.raises(ValueError):
        brenta.take_1d_int64_int64(np.arange(3), np.array([0, 1]), out, -1)


# What a copy that rewrites the labels or the indexer may bring about, read
# as the outcomes run_racing gives (take's IndexError raised again as a
# RuntimeError, which it records): an index refused is one past the values,
# as found, not as read again for the message.
SIBLING_OUTCOMES = re.compile(
    r"returned"
    r"|RuntimeError: groupsort_indexer\(\): the labels changed while sorted"
    r"|ValueError: groupsort_indexer\(\): label \d+ at row \d+ is outside -1\.\.\d+"
    r"|RuntimeError: IndexError: take_1d_int64_int64\(\): index 1\d\d\d is out of bounds"
    r" for size 1000"
    r"|RuntimeError: IndexError: take_1d_int64_int64\(\): the indexer changed while it was used")

# Each sibling road that reads its input twice: groupsort_indexer of few
# groups (each row to its group) and of many (each row to its bucket), the
# labels of the last quarter moved to the next group or past the last; take
# with the indices of the last quarter past the values, into an array of
# its own or over its values (whose indexer it copies first).
SIBLING_RACES = {
    "groupsort-few-groups-moved": ("groupsort", 1000, "(late + 1) % groups"),
    "groupsort-few-groups-outside": ("groupsort", 1000, "late + groups"),
    "groupsort-many-groups-moved": ("groupsort", 2**20, "(late + 1) % groups"),
    "groupsort-many-groups-outside": ("groupsort", 2**20, "late + groups"),
    "take-outside": ("take", 1000, "late + groups"),
    "take-over-its-values-outside": ("take over values", 1000, "late + groups"),
}
SIBLING_CALLS = {
    "groupsort": """
        target = rng.integers(-1, groups, n)
        def call():
            return brenta.groupsort_indexer(target, groups)
        def check(result):
            sorter, counts = result
            assert sorter.size == n and counts.size == groups + 1
            assert sorter.min() >= 0 and sorter.max() < n
            assert counts.min() >= 0 and counts.sum() == n
    """,
    "take": """
        target = rng.integers(-1, groups, n)
        values = np.arange(groups) * 3
        out = np.empty(n, np.int64)
    """,
    "take over values": """
        target = rng.integers(-1, groups, n)
        out = np.arange(n) * 3
        values = out[:groups]
    """,
}
TAKE_CALL = """
    def call():
        try:
            brenta.take_1d_int64_int64(values, target, out, -5)
        except IndexError as exc:
            raise RuntimeError(f"IndexError: {exc}")
        return out.copy()
    def check(result):
        assert ((result == -5) | ((result % 3 == 0) & (result >= 0) & (result < 3 * groups))).all()
"""


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case", list(SIBLING_RACES))
def test_inputs_flipped_mid_call_by_a_copy(case, threads):
    # np.copyto rewrites the labels or the indexer while the call reads them,
    # in parts at 8 threads: each call raises or returns rows of its input.
    road, groups, rewrite = SIBLING_RACES[case]
    calls = textwrap.dedent(SIBLING_CALLS[road])
    if road != "groupsort":
        calls += textwrap.dedent(TAKE_CALL)
    outcomes = run_racing(f"rng = np.random.default_rng(3)\nn, groups = 2**19, {groups}\n" + calls
                          + f"first, second = target.copy(), target.copy()\n"
                          f"late = second[-n // 4:]\nlate[:] = {rewrite}\n",
                          seconds=1.0, threads=threads)
    assert not [outcome for outcome in outcomes if not SIBLING_OUTCOMES.fullmatch(outcome)]


# ---- keldra -----------------------------------------------------------------

SIZES = {"HashTable": 16, "UInt64HashTable": 32, "Int64HashTable": 32, "Float64HashTable": 32,
         "PyObjectHashTable": 32, "StringHashTable": 32, "Int64Vector": 48}


def capsule_name_and_pointer(capsule):
    api = python_api()
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    name = api.PyCapsule_GetName(capsule)
    return name, api.PyCapsule_GetPointer(capsule, name)


@pytest.mark.parametrize("name", list(SIZES))
def test_keldra_types_sizes_and_native_ops(name):
    cls = getattr(keldra, name)
    assert isinstance(cls, type) and cls.__basicsize__ == SIZES[name]
    assert cls.__module__ == "vardex._libs.keldra"
    cls(0)
    if name == "HashTable":
        assert "__native_ops__" not in cls.__dict__
    else:
        capsule = cls.__dict__["__native_ops__"]
        assert type(capsule).__name__ == "PyCapsule"
        name_, pointer = capsule_name_and_pointer(capsule)
        assert name_ is None and pointer


@pytest.mark.parametrize("name", ["Int64HashTable", "UInt64HashTable", "PyObjectHashTable"])
def test_table_constructor(name):
    cls = getattr(keldra, name)
    with pytest.raises(ValueError, match="size_hint must be non-negative, got -1"):
        cls(-1)
    with pytest.raises(TypeError):
        cls("3")
    assert 1 not in cls(10**12)  # a wild hint is only a hint


INT64_EDGES = [0, 1, -1, 2**63 - 1, -(2**63), 2**32, -(2**32)]
UINT64_EDGES = [0, 1, 2**63 - 1, 2**63, 2**64 - 1, 2**32]


@pytest.mark.parametrize(
    "name, edges, draw",
    [
        ("Int64HashTable", INT64_EDGES, lambda r: int(r.integers(-(2**63), 2**63, dtype=np.int64))),
        ("UInt64HashTable", UINT64_EDGES, lambda r: int(r.integers(0, 2**64, dtype=np.uint64))),
        ("PyObjectHashTable", INT64_EDGES + ["a", (1, 2), 2.5, None],
         lambda r: int(r.integers(-50, 50))),
    ],
)
def test_tables_behave_as_a_dict(rng, name, edges, draw):
    table = getattr(keldra, name)(1)
    model = {}
    keys = list(edges) + [draw(rng) for _ in range(40)]
    for step in range(5000):
        key = keys[rng.integers(len(keys))] if rng.random() < 0.7 else draw(rng)
        if rng.random() < 0.5:
            value = int(rng.integers(-(2**63), 2**63, dtype=np.int64))
            table.set_item(key, value)
            model[key] = value
        else:
            assert (key in table) == (key in model)
            if key in model:
                assert table.get_item(key) == model[key]
            else:
                with pytest.raises(KeyError):
                    table.get_item(key)
    for key, value in model.items():
        assert table.get_item(key) == value


# The integer tables keep their keys in the package's open-addressing map,
# which starts a key's probe at the high bits of key * PLACE_MULTIPLIER
# (modulo 2**64). Multiples of its inverse start every probe at the first
# slot of any table; their negatives at the last one, where a probe wraps.
PLACE_MULTIPLIER = 0x9E3779B97F4A7C15
INVERSE = pow(PLACE_MULTIPLIER, -1, 2**64)


def colliding_keys(count, signed):
    """`count` keys whose probes start at the first slot and `count` at the
    last, as the table's type reads them (signed: two's complement)."""
    raw = [j * INVERSE % 2**64 for j in range(1, count + 1)]
    raw += [(2**64 - j) * INVERSE % 2**64 for j in range(1, count + 1)]
    return [r - 2**64 if signed and r >= 2**63 else r for r in raw]


def table_model_agrees(table, model, absent):
    for key, value in model.items():
        assert key in table and table.get_item(key) == value
    for key in absent:
        assert key not in table
        with pytest.raises(KeyError):
            table.get_item(key)


@pytest.mark.parametrize("name", ["Int64HashTable", "UInt64HashTable"])
def test_integer_tables_keep_colliding_keys(name):
    # long probe runs from one slot, runs that wrap past the last slot, and
    # key 0 (kept beside the slots) among them, through every growth
    signed = name == "Int64HashTable"
    keys = colliding_keys(1500, signed)
    stored, absent = keys[::2] + [0], keys[1::2]
    table, model = getattr(keldra, name)(1), {}
    for step, key in enumerate(stored):
        table.set_item(key, step)
        model[key] = step
        if step % 97 == 0:
            table_model_agrees(table, model, absent[:50])
    table_model_agrees(table, model, absent)
    for key in stored[::3]:  # replacing keeps one entry per key
        table.set_item(key, -model[key])
        model[key] = -model[key]
    table_model_agrees(table, model, absent)


@pytest.mark.parametrize("name, low, high", [
    ("Int64HashTable", -(2**63), 2**63),
    ("UInt64HashTable", 0, 2**64),
])
@pytest.mark.parametrize("hint", [0, 1, 300000])
def test_integer_tables_keep_many_keys(rng, name, low, high, hint):
    # from one slot or from a table sized up front, through many growths: the
    # extremes of the type, 0, -1 (all ones for unsigned keys), strides of
    # 2**32 and random keys
    edges = [low, high - 1, 0, 1, high - 1 if low == 0 else -1, low + 1, high - 2]
    strided = [k * 2**32 for k in range(1, 5000)]
    dtype = np.int64 if low else np.uint64
    drawn = [int(k) for k in rng.integers(low, high, 102000, dtype=dtype)]
    keys = list(dict.fromkeys(edges + strided + drawn[:100000]))
    absent = set(drawn[100000:]) - set(keys)
    table = getattr(keldra, name)(hint)
    model = {}
    for step, key in enumerate(keys):
        table.set_item(key, step - 50000)
        model[key] = step - 50000
    table_model_agrees(table, model, absent)


@pytest.mark.parametrize(
    "name, key, exc",
    [
        ("Int64HashTable", 2**63, OverflowError),
        ("Int64HashTable", -(2**63) - 1, OverflowError),
        ("UInt64HashTable", 2**64, OverflowError),
        ("UInt64HashTable", -1, OverflowError),
        ("Int64HashTable", "1", TypeError),
        ("UInt64HashTable", 1.0, TypeError),
    ],
)
def test_integer_keys_out_of_range(name, key, exc):
    table = getattr(keldra, name)(4)
    for call in (lambda: table.set_item(key, 0), lambda: table.get_item(key), lambda: key in table):
        with pytest.raises(exc):
            call()


def test_table_values_are_positions():
    table = keldra.Int64HashTable(1)
    with pytest.raises(OverflowError):
        table.set_item(1, 2**63)
    with pytest.raises(TypeError):
        table.set_item(1, "x")
    with pytest.raises(TypeError, match=re.escape("set_item() takes exactly 2 arguments (1 given)")):
        table.set_item(1)
    table.set_item(np.int64(7), np.int32(3))
    assert table.get_item(7) == 3 and type(table.get_item(7)) is int


class BadHash:
    def __hash__(self):
        raise ZeroDivisionError("hash")


class BadEq:
    def __hash__(self):
        return 1

    def __eq__(self, other):
        raise ZeroDivisionError("eq")


def test_object_table_propagates_key_errors():
    table = keldra.PyObjectHashTable(1)
    for call in (lambda: table.set_item(BadHash(), 1), lambda: table.get_item(BadHash()),
                 lambda: BadHash() in table):
        with pytest.raises(ZeroDivisionError, match="hash"):
            call()
    table.set_item(BadEq(), 1)
    with pytest.raises(ZeroDivisionError, match="eq"):
        table.get_item(BadEq())
    nan = float("nan")
    table.set_item(nan, 5)
    assert nan in table and float("nan") not in table  # identity, as a dict


def test_tables_free_what_they_hold():
    class Key:
        pass

    key = Key()
    watch = weakref.ref(key)
    table = keldra.PyObjectHashTable(1)
    table.set_item(key, 1)
    key.table = table  # a cycle only the collector can break
    before = sys.getrefcount(table)
    assert key in table and table.get_item(key) == 1
    assert sys.getrefcount(table) == before
    del key, table
    gc.collect()
    assert watch() is None


# ---- morun.c_is_list_like ---------------------------------------------------

def list_like_function():
    capsule = morun.__native_api__["c_is_list_like"]
    name, pointer = capsule_name_and_pointer(capsule)
    assert name == b"int (PyObject *, int)"
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_int)(pointer)


class Iterable:
    def __iter__(self):
        return iter([])

    def __len__(self):
        raise AssertionError("never asked for its length")


class OnlyGetitem:
    def __getitem__(self, i):
        raise IndexError


def readable_id(value):
    # the type alone where the repr holds an address, so that every process
    # of a parallel run names the cases alike
    text = repr(value)
    return type(value).__name__ if " at 0x" in text else text


@pytest.mark.parametrize(
    "obj, allow_sets, expected",
    [
        ([1], 0, True), ((), 0, True), ({}, 0, True), (range(3), 0, True),
        (np.arange(3), 0, True), (np.zeros((2, 2)), 0, True), (iter([]), 0, True),
        (Iterable(), 0, True), ({1}, 1, True), (frozenset(), 1, True),
        ({1}, 0, False), (frozenset(), 0, False), ("ab", 0, False), (b"ab", 0, False),
        (bytearray(b"a"), 0, False), (np.array(3), 0, False), (np.array([1])[0], 0, False),
        (5, 0, False), (None, 0, False), (2.5, 1, False), (OnlyGetitem(), 0, False),
    ],
    ids=readable_id,
)
def test_list_likeness(obj, allow_sets, expected):
    assert bool(list_like_function()(obj, allow_sets)) is expected


def test_list_likeness_never_raises():
    class Exploding(type):
        def __iter__(cls):
            raise RuntimeError

    f = list_like_function()
    assert f(Exploding("X", (), {}), 0) == 1  # its type has an iterator; nothing is called
    assert f(np.zeros(0), 0) == 1
