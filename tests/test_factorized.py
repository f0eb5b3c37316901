"""Joins of factorized group labels and the forward fill of an indexer."""
import os
import re
import sys
import tracemalloc
import traceback

import numpy as np
import pytest

import vardex._libs.join as join
from conftest import run_python, run_racing
from reference import factorized_join, factorized_join_arrays


def by_left_row(lrows, rrows):
    order = sorted(range(len(lrows)), key=lambda k: lrows[k])  # stable
    return [lrows[k] for k in order], [rrows[k] for k in order]


FUNCS = {"inner": join.inner_join, "left": join.left_outer_join, "outer": join.full_outer_join}


def labels(rng, n, max_groups, minus_share):
    out = rng.integers(0, max(max_groups, 1), n) if max_groups else np.full(n, -1)
    out = np.where(rng.random(n) < minus_share, -1, out)
    return out.astype(np.int64)


@pytest.mark.parametrize("how", list(FUNCS))
@pytest.mark.parametrize(
    "nl, nr, max_groups, minus",
    [(0, 0, 0, 0.0), (0, 5, 3, 0.0), (5, 0, 3, 0.2), (6, 6, 0, 1.0), (30, 20, 5, 0.2),
     (200, 50, 80, 0.1), (50, 200, 3, 0.0), (100, 100, 1, 0.5)],
)
def test_matches_reference(rng, how, nl, nr, max_groups, minus):
    left = labels(rng, nl, max_groups, minus)
    right = labels(rng, nr, max_groups, minus)
    got = FUNCS[how](left, right, max_groups)
    assert type(got) is tuple and len(got) == 2
    assert all(a.dtype == np.int64 and a.ndim == 1 for a in got)
    want = factorized_join(left.tolist(), right.tolist(), max_groups, how)
    assert (got[0].tolist(), got[1].tolist()) == want
    if how == "left":
        for sort in (False, None, 0):
            unsorted = join.left_outer_join(left, right, max_groups, sort)
            assert (unsorted[0].tolist(), unsorted[1].tolist()) == by_left_row(*want)


@pytest.mark.parametrize(
    "nl, nr, max_groups, minus",
    [(0, 0, 0, 0.0), (0, 5, 3, 0.0), (5, 0, 3, 0.2), (6, 6, 0, 1.0), (30, 20, 5, 0.2),
     (200, 50, 80, 0.1), (50, 200, 3, 0.0), (100, 100, 1, 0.5)],
)
def test_numpy_form_of_the_definition_agrees_with_the_loop(rng, nl, nr, max_groups, minus):
    left = labels(rng, nl, max_groups, minus)
    right = labels(rng, nr, max_groups, minus)
    for how in FUNCS:
        want = factorized_join(left.tolist(), right.tolist(), max_groups, how)
        assert reference_rows(left, right, max_groups, how, True) == want
        if how == "left":
            assert reference_rows(left, right, max_groups, how, False) == by_left_row(*want)


@pytest.mark.parametrize(
    "how, left_rows, right_rows",
    [("inner", [1, 1, 2, 2], [0, 2, 0, 2]), ("left", [0, 1, 1, 2, 2], [-1, 0, 2, 0, 2]),
     ("outer", [0, 1, 1, 2, 2, -1], [-1, 0, 2, 0, 2, 1])],
)
def test_small_example(how, left_rows, right_rows):
    got = FUNCS[how](np.array([0, 1, 1]), np.array([1, 2, 1]), 3)
    assert got[0].tolist() == left_rows and got[1].tolist() == right_rows


def test_left_outer_keeps_left_order_with_unlabelled_rows():
    # Three output rows for three left rows, but one of them is unlabelled:
    # the rows of left row 1 come before those of left row 2.
    got = join.left_outer_join(np.array([-1, 1, 0]), np.array([0, 0]), 2, sort=False)
    assert got[0].tolist() == [1, 2, 2] and got[1].tolist() == [-1, 0, 1]


def test_keys_of_any_int64_layout(rng):
    base = labels(rng, 40, 4, 0.2)
    readonly = base.copy()
    readonly.flags.writeable = False
    want = factorized_join(base[::2].tolist(), base[::-1].tolist(), 4, "outer")
    for left, right in ((base[::2], base[::-1]), (readonly[::2], readonly[::-1]),
                        (memoryview(base[::2].copy()), memoryview(base[::-1].copy()))):
        got = join.full_outer_join(left, right, 4)
        assert (got[0].tolist(), got[1].tolist()) == want
    got = join.full_outer_join(None, np.array([0, 0]), 1)
    assert got[0].tolist() == [-1, -1] and got[1].tolist() == [0, 1]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((np.zeros(2, np.int32), np.zeros(2, np.int64), 1), ValueError,
         "Buffer dtype mismatch, expected 'const int64_t' but got 'int'"),
        ((np.zeros(2, np.int64), np.zeros((2, 1), np.int64), 1), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ((np.zeros(2, np.int64), np.zeros(2, np.int64), 3.0), TypeError,
         "'float' object cannot be interpreted as an integer"),
        ((np.zeros(2, np.int64), np.zeros(2, np.int64), 2**70), OverflowError,
         "Python int too large to convert to C ssize_t"),
        ((np.array([0, 3]), np.zeros(2, np.int64), 2), ValueError,
         "groupsort_indexer(): label 3 at row 1 is outside -1..1"),
    ],
)
def test_argument_and_label_errors(args, exc, text):
    with pytest.raises(exc, match="^" + re.escape(text) + "$"):
        join.inner_join(*args)


def test_max_groups_conversions():
    keys = np.array([0, 0])
    assert join.inner_join(keys, keys, True)[0].tolist() == [0, 0, 1, 1]
    assert join.inner_join(keys, keys, np.int64(1))[1].tolist() == [0, 1, 0, 1]


def test_sort_truth_error_after_the_join():
    keys = np.array([0, 1])
    with pytest.raises(ValueError, match="truth value of an array"):
        join.left_outer_join(keys, keys, 2, np.array([1, 2]))


def last_frame(excinfo):
    frame = traceback.extract_tb(excinfo.value.__traceback__)[-1]
    return frame.name, frame.filename


@pytest.fixture
def namespace(monkeypatch):
    """The join module's namespace, restored after the test."""
    return lambda name, value: monkeypatch.setattr(join, name, value, raising=False)


def fake_groupsort(counts=None, sorter=None, result=None):
    def groupsort(keys, ngroups):
        if result is not None:
            return result
        n = 0 if keys is None else len(keys)
        return (np.arange(n) if sorter is None else sorter,
                np.array(counts if counts is not None else [n] + [0] * ngroups, dtype=np.int64))
    return groupsort


@pytest.mark.parametrize(
    "groupsort, exc, text",
    [
        (fake_groupsort(counts=[0, 1]), IndexError, "Out of bounds on buffer access (axis 0)"),
        (fake_groupsort(counts=[]), IndexError, "Out of bounds on buffer access (axis 0)"),
        (fake_groupsort(counts=[0, 1, -1, 1]), ValueError,
         "groupsort_indexer returned a negative group count"),
        (fake_groupsort(counts=[0, 2**62, 2**62, 0]), OverflowError,
         "the join would produce more rows than an index holds"),
        (fake_groupsort(result=(np.arange(2), np.zeros(4, np.int64), 3)), ValueError,
         "too many values to unpack (expected 2)"),
        (fake_groupsort(result=[np.arange(2)]), ValueError, "need more than 1 value to unpack"),
        (fake_groupsort(result=(x for x in ())), ValueError, "need more than 0 values to unpack"),
        (fake_groupsort(result=([0, 1], np.zeros(4, np.int64))), TypeError,
         "Cannot convert list to numpy.ndarray"),
        (fake_groupsort(result=(np.arange(2), np.zeros(4, np.int32))), ValueError,
         "Buffer dtype mismatch, expected 'int64_t' but got 'int'"),
    ],
    ids=["short-counts", "empty-counts", "negative", "overflow", "three", "one", "none", "list",
         "int32"],
)
def test_sibling_results_are_checked_before_use(namespace, groupsort, exc, text):
    namespace("groupsort_indexer", groupsort)
    keys = np.array([0, 1])
    with pytest.raises(exc, match="^" + re.escape(text) + "$") as excinfo:
        join.inner_join(keys, keys, 3)
    assert last_frame(excinfo) == ("vardex._libs.join.inner_join", "_libs/join")


def test_short_arrays_from_a_rebound_numpy(namespace):
    class ShortNumpy:
        int64 = np.int64
        intp = np.intp

        @staticmethod
        def empty(n, dtype):
            return np.empty(max(n - 1, 0), dtype)

    namespace("np", ShortNumpy)
    keys = np.array([0, 1, 1])
    for call in (lambda: join.inner_join(keys, keys, 2), lambda: join.ffill_indexer(keys)):
        with pytest.raises(IndexError, match=re.escape("Out of bounds on buffer access (axis 0)")):
            call()


def test_namespace_is_read_at_every_call(namespace, monkeypatch):
    keys = np.array([0, 1])
    monkeypatch.delattr(join, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        join.ffill_indexer(keys)
    namespace("np", np)
    assert join.ffill_indexer(keys).tolist() == [0, 1]

    def failing_take(*args):
        raise ZeroDivisionError("take")

    namespace("take_1d_int64_int64", failing_take)
    with pytest.raises(ZeroDivisionError) as excinfo:
        join.full_outer_join(keys, keys, 2)
    names = [f.name for f in traceback.extract_tb(excinfo.value.__traceback__)]
    # innermost last: the sibling, then the helper, then the join
    assert names[-3:] == ["vardex._libs.join.full_outer_join",
                          "vardex._libs.join._get_result_indexer", "failing_take"]


def skipping_take(sorter, indexer, out, fill):
    pass


def far_take(sorter, indexer, out, fill):
    out[...] = -1
    out[len(out) // 2] = len(sorter)


def low_take(sorter, indexer, out, fill):
    out[...] = -2


@pytest.mark.parametrize("how, rows, sort", [
    ("inner_join", 5, None), ("left_outer_join", 5, True), ("left_outer_join", 5, False),
    ("full_outer_join", 5, None), ("inner_join", 2**18, None), ("left_outer_join", 2**18, False),
    ("full_outer_join", 2**18, None),
], ids=lambda v: str(v))
@pytest.mark.parametrize("take, exc, text", [
    (skipping_take, ValueError,
     "take_1d_int64_int64 left entry 0 of the result indexer unwritten"),
    (far_take, IndexError,
     "take_1d_int64_int64 wrote {rows} at entry {half} of the result indexer, "
     "neither -1 nor a row of its side ({rows} rows)"),
    (low_take, IndexError,
     "take_1d_int64_int64 wrote -2 at entry 0 of the result indexer, "
     "neither -1 nor a row of its side ({rows} rows)"),
], ids=["skips", "past-the-side", "below-minus-one"])
def test_entries_the_sibling_leaves_unwritten_or_out_of_range_raise(namespace, how, rows, sort,
                                                                   take, exc, text):
    # One row per group on both sides, so every result indexer is as long as
    # a side: nothing the sibling failed to write may come back as a row.
    keys = np.arange(rows, dtype=np.int64)
    namespace("take_1d_int64_int64", take)
    args = (keys, keys[::-1].copy(), rows) + (() if sort is None else (sort,))
    text = text.format(rows=rows, half=rows // 2)
    with pytest.raises(exc, match="^" + re.escape(text) + "$") as excinfo:
        getattr(join, how)(*args)
    assert last_frame(excinfo) == ("vardex._libs.join._get_result_indexer", "_libs/join")


class NoPut(np.ndarray):
    def put(self, *args):
        pass


class WrongPut(np.ndarray):
    def put(self, indices, values):
        self.view(np.ndarray)[...] = np.arange(len(self)) + 1


@pytest.mark.parametrize("array, exc, text", [
    (NoPut, ValueError, "put left entry 0 of the left rows' order unwritten"),
    (WrongPut, IndexError,
     "put wrote 5 at entry 4 of the left rows' order, not a row of the output (5 rows)"),
], ids=["skips", "past-the-output"])
def test_an_order_the_put_leaves_unwritten_or_out_of_range_raises(namespace, array, exc, text):
    class Numpy:
        int64, intp, arange = np.int64, np.intp, np.arange

        @staticmethod
        def empty(n, dtype):
            made = np.empty(n, dtype)
            return made.view(array) if dtype is np.intp else made

    namespace("np", Numpy)
    keys = np.array([2, 0, 1, 0, 2], dtype=np.int64)
    with pytest.raises(exc, match="^" + re.escape(text) + "$") as excinfo:
        join.left_outer_join(keys, np.array([0, 1, 2], dtype=np.int64), 3, False)
    assert last_frame(excinfo) == ("vardex._libs.join.left_outer_join", "_libs/join")


def test_empty_side_is_filled_without_the_sibling(namespace):
    class NoSliceAssignment:
        int64 = np.int64

        @staticmethod
        def empty(n, dtype):
            return tuple(range(n))

    calls = []
    real_take = join.take_1d_int64_int64

    def take(sorter, *args):
        calls.append(len(sorter))
        return real_take(sorter, *args)

    namespace("take_1d_int64_int64", take)
    got = join.full_outer_join(np.array([], np.int64), np.array([0]), 1)
    assert got[0].tolist() == [-1] and got[1].tolist() == [0]
    assert calls == [1]  # only the right side, which has rows
    namespace("np", NoSliceAssignment)
    with pytest.raises(TypeError):  # the indexers from np.empty are no arrays
        join.full_outer_join(np.array([], np.int64), np.array([0]), 1)


def test_reference_counts_unchanged(rng):
    left, right = labels(rng, 20, 3, 0.1), labels(rng, 20, 3, 0.1)
    before = sys.getrefcount(left), sys.getrefcount(right)
    for _ in range(3):
        join.left_outer_join(left, right, 3, False)
        with pytest.raises(ValueError):
            join.inner_join(left, right, 2)  # labels outside 0..1
    assert (sys.getrefcount(left), sys.getrefcount(right)) == before
    left.resize(5)  # refused while a buffer or another reference is held


@pytest.mark.parametrize(
    "values, expected",
    [([-1, -1, 3, -1, 5, -1], [-1, -1, 3, 3, 5, 5]), ([4, -1, -1, 2], [4, 4, 4, 2]),
     ([-2, -1], [-2, -2]), ([], []), ([-1], [-1])],
)
def test_ffill(values, expected):
    got = join.ffill_indexer(np.array(values, dtype=np.int64))
    assert got.dtype == np.int64 and got.tolist() == expected


def test_ffill_layouts_and_refusals():
    base = np.array([7, 0, -1, 0, -1, 0, 3, 0], dtype=np.int64)
    base.flags.writeable = False
    assert join.ffill_indexer(base[::2]).tolist() == [7, 7, 7, 3]
    assert join.ffill_indexer(None).tolist() == []
    with pytest.raises(ValueError, match=re.escape("expected 'const int64_t' but got 'int'")):
        join.ffill_indexer(np.zeros(2, np.int32))
    with pytest.raises(TypeError):
        join.ffill_indexer(indexer=base)
    with pytest.raises(TypeError):
        join.ffill_indexer(base, base)


def test_counts_changed_while_allocating():
    # np.empty runs between the counting and the filling pass: counts that
    # change there must raise, never write past the indexers.
    out = run_python("""
        import numpy as np
        from vardex._libs import join
        kept = []
        def groupsort(keys, n):
            counts = np.array([0, 1, 0], np.int64)
            kept.append(counts)
            return np.zeros(4, np.int64), counts
        class Numpy:
            int64 = np.int64
            def empty(self, n, dtype=None):
                for counts in kept:
                    counts[1] = 1000
                return np.empty(n, dtype=dtype)
        join.groupsort_indexer, join.np = groupsort, Numpy()
        keys = np.zeros(4, np.int64)
        try:
            join.inner_join(keys, keys, 2)
        except RuntimeError as exc:
            print(exc)
    """).stdout.strip()
    assert out == "the group counts changed while the join was written"



# A join whose calls fail after its indexers exist must raise, never crash
# (run in a child process). Each line: the callee, which of its calls fails,
# how, the join, `sort`, and the outcome.
FAILING_CALLS = """
import numpy as np
from vardex._libs import join

real = {name: getattr(join, name) for name in
        ("groupsort_indexer", "ensure_platform_int", "take_1d_int64_int64")}

def outcome(call):
    try:
        got = call()
    except Exception as exc:
        return type(exc).__name__
    return str([a.tolist() for a in got]).replace(" ", "")

def raises(*args):
    raise ZeroDivisionError

def out_of_range(array):
    return np.full(len(array), 10**6, np.intp)

left, right = np.array([0, 1]), np.array([1, 0])
for name, n, fault in [("take_1d_int64_int64", 1, raises), ("take_1d_int64_int64", 2, raises),
                       ("ensure_platform_int", 1, raises), ("ensure_platform_int", 2, raises),
                       ("ensure_platform_int", 2, out_of_range)]:
    for how, sort in [("inner_join", None), ("full_outer_join", None),
                      ("left_outer_join", True), ("left_outer_join", False)]:
        calls = [0]
        def callee(*args, name=name, n=n, fault=fault):
            calls[0] += 1
            return (fault if calls[0] == n else real[name])(*args)
        setattr(join, name, callee)
        args = (left, right, 2) if sort is None else (left, right, 2, sort)
        print(name, n, fault.__name__, how, sort, outcome(lambda: getattr(join, how)(*args)))
        setattr(join, name, real[name])
"""


def test_failing_calls_after_the_indexers_raise():
    got = [line.split() for line in run_python(FAILING_CALLS).stdout.splitlines()]
    done = "[[0,1],[1,0]]"
    expected = []
    for n in ("1", "2"):
        for how, sort in [("inner_join", "None"), ("full_outer_join", "None"),
                          ("left_outer_join", "True"), ("left_outer_join", "False")]:
            expected.append(["take_1d_int64_int64", n, "raises", how, sort, "ZeroDivisionError"])
    # Only the reordering calls ensure_platform_int: on the sorter, then on rev.
    for n, fault, error in [("1", "raises", "ZeroDivisionError"),
                            ("2", "raises", "ZeroDivisionError"),
                            ("2", "out_of_range", "IndexError")]:
        for how, sort in [("inner_join", "None"), ("full_outer_join", "None"),
                          ("left_outer_join", "True"), ("left_outer_join", "False")]:
            expected.append(["ensure_platform_int", n, fault, how, sort,
                             error if sort == "False" else done])
    assert got == expected


# left_outer_join under an allocation that fails part way: np.empty raising
# MemoryError at its k-th call, for every k the join makes and one more.
ALLOCATION_FAILS = """
import numpy as np
from vardex._libs import join

class Np:
    def __init__(self, fail_at):
        self.fail_at, self.calls = fail_at, 0
    def __getattr__(self, name):
        return getattr(np, name)
    def empty(self, *args, **kwargs):
        self.calls += 1
        if self.calls == self.fail_at:
            raise MemoryError
        return np.empty(*args, **kwargs)

# one output row per left row (reordered by the inverse of the sorter), and
# several right rows per left row (reordered through groupsort_indexer)
for left, right in [(np.array([1, 0, 2]), np.array([2, 1, 0])),
                    (np.array([1, 0, 1]), np.array([1, 1, 0, -1]))]:
    for sort in (True, False):
        want = join.left_outer_join(left, right, 3, sort)
        counter = Np(0)
        join.np = counter
        join.left_outer_join(left, right, 3, sort)
        outcomes = []
        for k in range(1, counter.calls + 2):
            join.np = Np(k)
            try:
                got = join.left_outer_join(left, right, 3, sort)
                outcomes.append(all(np.array_equal(g, w) for g, w in zip(got, want)))
            except MemoryError:
                outcomes.append("MemoryError")
        join.np = np
        print(sort, counter.calls, outcomes)
"""


def test_left_outer_join_under_an_allocation_failing_part_way():
    lines = run_python(ALLOCATION_FAILS).stdout.splitlines()
    assert lines == [
        "True 4 ['MemoryError', 'MemoryError', 'MemoryError', 'MemoryError', True]",
        "False 5 ['MemoryError', 'MemoryError', 'MemoryError', 'MemoryError', 'MemoryError', True]",
        "True 4 ['MemoryError', 'MemoryError', 'MemoryError', 'MemoryError', True]",
        "False 4 ['MemoryError', 'MemoryError', 'MemoryError', 'MemoryError', True]",
    ]


@pytest.mark.parametrize("how", list(FUNCS))
@pytest.mark.parametrize("lie", [1, -1], ids=["over", "under"])
def test_indexers_whose_len_lies_are_refused(namespace, how, lie):
    # The results are sized by the rows the buffers hold, never by len().
    class Lying(np.ndarray):
        def __len__(self):
            return super().__len__() + lie

    class LyingNumpy:
        int64 = np.int64
        intp = np.intp

        @staticmethod
        def empty(n, dtype):
            return np.empty(n, dtype).view(Lying)

    namespace("np", LyingNumpy)
    keys = np.array([0, 1, 1])
    with pytest.raises(IndexError, match="^" + re.escape("Out of bounds on buffer access (axis 0)") + "$") \
            as excinfo:
        FUNCS[how](keys, keys, 2)
    assert last_frame(excinfo)[0] == "vardex._libs.join._get_result_indexer"


@pytest.mark.skipif(bool(os.environ.get("VARDEX_SANITIZED")),
                    reason="the sanitizer reserves more address space than any limit leaves")
@pytest.mark.parametrize("road, indexers, outcome",
                         [("namespace", 2, "MemoryError"), ("fused", 2, "done"),
                          ("fused", 1, "MemoryError")])
def test_address_space_for_the_indexers_but_no_more(road, indexers, outcome):
    # One group of 2000 x 2000 rows. The namespace road, given room for the
    # two indexers but not for the mapped results, fails to allocate; the
    # fused road writes the results themselves and needs no more, and where
    # they do not fit it hands the call on and the allocation fails alike.
    lines = run_python(f"""
        import resource
        import numpy as np
        from vardex._libs import join
        if "{road}" == "namespace":
            real = join.groupsort_indexer
            join.groupsort_indexer = lambda *a: real(*a)
        n = 2000
        keys = np.zeros(n, np.int64)
        for f in (join.inner_join, join.left_outer_join, join.full_outer_join):
            f(keys[:10], keys[:10], 1)  # every road taken once before the limit
        def address_space():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
        limit = address_space() + {indexers} * n * n * 8 + 20 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for f in (join.inner_join, join.left_outer_join, join.full_outer_join):
            try:
                f(keys, keys, 1)
                print("done")
            except MemoryError:
                print("MemoryError")
    """).stdout.split()
    assert lines == [outcome] * 3


# ---- the fused road beside the road through the namespace ------------------------

def namespace_road(function, *args):
    """Calls a join with groupsort_indexer rebound to a wrapper of itself, so
    that the call takes the road through the namespace."""
    real = join.groupsort_indexer
    join.groupsort_indexer = lambda *a: real(*a)
    try:
        return function(*args)
    finally:
        join.groupsort_indexer = real


def join_calls(left, right, groups, sorts=(True, False)):
    """Each join on these labels, as (how, sort, function, arguments):
    left_outer_join once for each of `sorts`, the others sorted."""
    for how, function in FUNCS.items():
        for sort in (sorts if how == "left" else (True,)):
            yield how, sort, function, (left, right, groups) + ((sort,) if how == "left" else ())


def reference_rows(left, right, groups, how, sort):
    """The definition's rows as two lists, ordered by left row unless `sort`
    (the NumPy form, for the many rows of these tests)."""
    lrows, rrows = factorized_join_arrays(left, right, groups, how)
    if not sort:
        order = np.argsort(lrows, kind="stable")
        lrows, rrows = lrows[order], rrows[order]
    return lrows.tolist(), rrows.tolist()


def assert_every_join_on_both_roads(left, right, groups):
    """Each join, in both orders where it has them, gives the reference's rows
    on the fused road and the same arrays on the namespace road."""
    for how, sort, function, args in join_calls(left, right, groups):
        got = function(*args)
        assert same_arrays(got, namespace_road(function, *args))
        assert (got[0].tolist(), got[1].tolist()) == reference_rows(left, right, groups, how, sort)


def same_arrays(got, want):
    return (type(got) is tuple and len(got) == 2
            and all(g.dtype == np.int64 and g.ndim == 1 and g.flags.c_contiguous
                    for g in got)
            and all(np.array_equal(g, w) for g, w in zip(got, want)))


ROAD_CASES = [  # nl, nr, max_groups, share of -1 labels, right rows per label
    (0, 0, 0, 0.0, 1), (0, 7, 4, 0.0, 1), (9, 0, 4, 0.3, 1), (8, 8, 0, 1.0, 1),
    (300, 40, 6, 0.1, 3), (500, 500, 2000, 0.2, 1), (2000, 300, 40000, 0.1, 1),
    (2000, 300, 40000, 0.0, 2), (3000, 900, 3 * 2**14 + 5, 0.05, 1), (100, 100, 1, 0.5, 4),
]


@pytest.mark.parametrize("nl, nr, max_groups, minus, repeat", ROAD_CASES,
                         ids=[f"{c[0]}x{c[1]}-g{c[2]}-m{c[3]}-r{c[4]}" for c in ROAD_CASES])
def test_fused_road_matches_namespace_road_and_reference(rng, nl, nr, max_groups, minus, repeat):
    left = labels(rng, nl, max_groups, minus)
    right = np.repeat(labels(rng, nr, max_groups, minus), repeat)
    rng.shuffle(right)
    for how, sort, function, args in join_calls(left, right, max_groups, (True, False, None, 0, 2)):
        fused, called = function(*args), namespace_road(function, *args)
        assert same_arrays(fused, called)
        expected = reference_rows(left, right, max_groups, how, bool(sort))
        assert (fused[0].tolist(), fused[1].tolist()) == expected


def test_fused_road_reads_keys_of_any_layout(rng):
    base = labels(rng, 4000, 3 * 2**14, 0.1)
    readonly = base.copy()
    readonly.flags.writeable = False
    for left, right in ((base[::2], base[::-3]), (readonly[::-1], readonly[1::2]),
                        (memoryview(base[::2].copy()), None), (None, base)):
        for how, function in FUNCS.items():
            got = function(left, right, 3 * 2**14)
            assert same_arrays(got, namespace_road(function, left, right, 3 * 2**14))
            lk = [] if left is None else np.asarray(left).tolist()
            rk = [] if right is None else np.asarray(right).tolist()
            assert (got[0].tolist(), got[1].tolist()) == factorized_join(lk, rk, 3 * 2**14, how)


@pytest.mark.parametrize(
    "left, right, max_groups, exc, text",
    [([0, 3], [0], 2, ValueError, "groupsort_indexer(): label 3 at row 1 is outside -1..1"),
     ([0, 1], [1, -2], 2, ValueError, "groupsort_indexer(): label -2 at row 1 is outside -1..1"),
     ([5, 0], [9], 2, ValueError, "groupsort_indexer(): label 5 at row 0 is outside -1..1"),
     ([0], [0], -1, ValueError, "groupsort_indexer(): 'ngroups' must be non-negative, got -1"),
     ([0], [], 0, ValueError, "groupsort_indexer(): label 0 at row 0 is outside -1..-1")],
)
def test_fused_road_raises_as_the_namespace_road(left, right, max_groups, exc, text):
    args = (np.array(left, np.int64), np.array(right, np.int64), max_groups)
    for function in FUNCS.values():
        with pytest.raises(exc, match="^" + re.escape(text) + "$") as excinfo:
            function(*args)
        assert last_frame(excinfo) == (f"vardex._libs.join.{function.__name__}", "_libs/join")
        with pytest.raises(exc, match="^" + re.escape(text) + "$"):
            namespace_road(function, *args)


def peak_over_results(function, *args):
    """Peak of traced memory during the call, over the bytes of its results."""
    tracemalloc.start()
    try:
        got = function(*args)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return peak / (got[0].nbytes + got[1].nbytes), got


class Rebound:
    """Each way of rebinding what the joins call: `bind(monkeypatch, calls)`
    puts a wrapper that counts its calls in place of the object."""

    @staticmethod
    def entry(name):
        def bind(monkeypatch, calls):
            real = getattr(join, name)
            monkeypatch.setattr(join, name, lambda *a: calls.append(name) or real(*a))
        return bind

    @staticmethod
    def numpy_attribute(name):
        def bind(monkeypatch, calls):
            real = getattr(np, name)
            monkeypatch.setattr(np, name,
                                lambda *a, **k: calls.append(name) or real(*a, **k))
        return bind

    @staticmethod
    def numpy_dtype(name):
        # The same dtype, as another object: nothing to count, but the road changes.
        def bind(monkeypatch, calls):
            monkeypatch.setattr(np, name, np.dtype(getattr(np, name)))
        return bind

    @staticmethod
    def numpy_module(monkeypatch, calls):
        class Np:
            def __getattr__(self, name):
                calls.append("np")
                return getattr(np, name)
        monkeypatch.setattr(join, "np", Np())


REBINDINGS = {
    "groupsort_indexer": Rebound.entry("groupsort_indexer"),
    "ensure_platform_int": Rebound.entry("ensure_platform_int"),
    "take_1d_int64_int64": Rebound.entry("take_1d_int64_int64"),
    "np": Rebound.numpy_module,
    "np.empty": Rebound.numpy_attribute("empty"),
    "np.arange": Rebound.numpy_attribute("arange"),
    "np.int64": Rebound.numpy_dtype("int64"),
    "np.intp": Rebound.numpy_dtype("intp"),
}


@pytest.mark.parametrize("rebinding", list(REBINDINGS))
def test_any_rebinding_takes_the_namespace_road(rng, monkeypatch, rebinding):
    # Same arrays on both roads; the fused road holds little beyond its
    # results, the namespace road its sorters and counts as well.
    left = labels(rng, 200000, 5000, 0.1)
    right = np.repeat(labels(rng, 2000, 5000, 0.1), 2)
    fused = {}
    for how, sort, function, args in join_calls(left, right, 5000):
        ratio, fused[how, sort] = peak_over_results(function, *args)
        assert ratio < 1.3
    calls = []
    REBINDINGS[rebinding](monkeypatch, calls)
    for how, sort, function, args in join_calls(left, right, 5000):
        want = fused[how, sort]
        ratio, got = peak_over_results(function, *args)
        assert same_arrays(got, want)
        if rebinding != "ensure_platform_int" or not sort:
            assert ratio > 1.5
    # np.arange serves only the reordering of a left join with one row per left row
    assert calls or rebinding in ("np.arange", "np.int64", "np.intp")


def test_rebinding_to_the_same_objects_keeps_the_fused_road(rng, monkeypatch):
    left, right = labels(rng, 200000, 5000, 0.1), labels(rng, 3000, 5000, 0.1)
    for name in ("np", "groupsort_indexer", "ensure_platform_int", "take_1d_int64_int64"):
        monkeypatch.setattr(join, name, getattr(join, name))
    monkeypatch.setattr(np, "empty", np.empty)
    ratio, got = peak_over_results(join.left_outer_join, left, right, 5000)
    assert ratio < 1.3


@pytest.mark.parametrize("sort", [np.True_, np.array([1]), 1.0, "yes"],
                         ids=["numpy-bool", "array", "float", "str"])
def test_sort_whose_truth_test_could_run_code_takes_the_namespace_road(rng, sort):
    left, right = labels(rng, 200000, 5000, 0.1), labels(rng, 3000, 5000, 0.1)
    want = join.left_outer_join(left, right, 5000, True)
    ratio, got = peak_over_results(join.left_outer_join, left, right, 5000, sort)
    assert same_arrays(got, want) and ratio > 1.5


def test_labels_rewritten_by_another_thread():
    # A thread rewrites the labels one at a time, in the interpreter, while
    # the joins read them: every call either returns indexers that stay
    # inside both sides or raises the sibling's error.
    outcomes = run_racing("""
        from itertools import cycle
        rng = np.random.default_rng(5)
        groups = 3 * 2**14
        left = rng.integers(-1, groups, 200000)
        right = rng.integers(-1, groups, 20000)
        written = [0]
        def relabel():
            for _ in range(100):
                k = written[0]
                left[k % left.size] = (left[k % left.size] + 7919) % groups
                right[k % right.size] = (right[k % right.size] + 104729) % groups - 1
                written[0] = k + 1
        rewrites = (relabel,)
        joins = cycle([lambda: join.inner_join(left, right, groups),
                       lambda: join.left_outer_join(left, right, groups, True),
                       lambda: join.left_outer_join(left, right, groups, False),
                       lambda: join.full_outer_join(left, right, groups)])
        def call():
            return next(joins)()
        def check(result):
            l, r = result
            assert l.size == r.size and l.size > 0
            assert l.min(initial=0) >= -1 and l.max(initial=0) < left.size
            assert r.min(initial=0) >= -1 and r.max(initial=0) < right.size
    """, seconds=1.0)
    assert outcomes <= {"returned",
                        "RuntimeError: groupsort_indexer(): the labels changed while sorted",
                        "RuntimeError: the group counts changed while the join was written"}


# Labels for a racing writer: even groups in the first rows, odd groups in
# the last ones (a quarter of the rows, or half when every group is there
# once). The second content moves each odd label onto the even group below,
# which takes the rows of the next group while every label stays in range
# and every bucket keeps its rows, or past the last group.
RACING_JOINS = """
from itertools import cycle
rng = np.random.default_rng(11)
def racing_labels(n, groups, every_group_once=False):
    if every_group_once:
        return np.concatenate([rng.permutation(np.arange(0, groups, 2)),
                               rng.permutation(np.arange(1, groups, 2))])
    early = rng.integers(0, groups // 2, n - n // 4) * 2
    early[rng.random(early.size) < 0.01] = -1
    return np.concatenate([early, rng.integers(0, groups // 2, n // 4) * 2 + 1])
def rewritten(labels, change, groups):
    out = labels.copy()
    odd = (out >= 0) & (out % 2 == 1)
    out[odd] += -1 if change == "moved" else groups
    return out
def joins_of(left, right, groups):
    return cycle([lambda: join.inner_join(left, right, groups),
                  lambda: join.left_outer_join(left, right, groups, True),
                  lambda: join.left_outer_join(left, right, groups, False),
                  lambda: join.full_outer_join(left, right, groups)])
"""

# Each road that reads the labels more than once, at the thread counts that
# change its plan: groups, left rows, right rows (None: every group once),
# the side rewritten, how, whether groupsort_indexer is rebound to a wrapper
# (the namespace road). One bucket of groups: right rows with a group of two
# sorted by counts; left rows counted then written from the labels again (in
# parts at 8 threads; by left row when unsorted). Buckets: right rows one per
# group partitioned by bucket, a group of two handing on to the sort by
# bucket, and left rows staged by bucket (in parts at 8 threads); many right
# rows found one per group in parts.
MANY_GROUPS = 3 * 2**14 + 5
RACING_CASES = {
    "one-bucket-right-moved": ((1000, 2**12, 2**16, "right", "moved", False), [1]),
    "one-bucket-left-moved": ((1000, 2**19, 2**11, "left", "moved", False), [1, 8]),
    "one-bucket-left-outside": ((1000, 2**19, 2**11, "left", "outside", False), [8]),
    "buckets-right-moved": ((MANY_GROUPS, 2**12, None, "right", "moved", False), [1]),
    "buckets-right-outside": ((MANY_GROUPS, 2**12, None, "right", "outside", False), [1]),
    "buckets-left-moved": ((MANY_GROUPS, 2**19, None, "left", "moved", False), [1, 8]),
    "buckets-many-right-moved": ((MANY_GROUPS, 2**12, 2**20, "right", "moved", False), [8]),
    "namespace-left-moved": ((1000, 2**19, 2**11, "left", "moved", True), [1, 8]),
}


@pytest.mark.parametrize("case, threads", [
    pytest.param(case, threads, id=f"{case}-{threads}")
    for case, (_, counts) in RACING_CASES.items() for threads in counts])
def test_labels_flipped_mid_call_by_a_copy(case, threads):
    # np.copyto rewrites the labels without the interpreter lock, also while
    # a join holds it: every road either raises or returns rows of both sides.
    (groups, nl, nr, side, change, namespace), _ = RACING_CASES[case]
    outcomes = run_racing(RACING_JOINS + f"""
left = racing_labels({nl}, {groups})
right = racing_labels({nr or groups}, {groups}, every_group_once={nr is None})
if {namespace}:
    groupsort = join.groupsort_indexer
    join.groupsort_indexer = lambda *a: groupsort(*a)
target = {side}
first, second = target.copy(), rewritten(target, {change!r}, {groups})
joins = joins_of(left, right, {groups})
def call():
    return next(joins)()
def check(result):
    l, r = result
    assert l.dtype == r.dtype == np.int64 and l.size == r.size
    assert l.min(initial=0) >= -1 and l.max(initial=0) < left.size
    assert r.min(initial=0) >= -1 and r.max(initial=0) < right.size
""", seconds=1.5, threads=threads)
    # (a label past the last group raises as the namespace road raises it)
    allowed = re.compile(
        r"returned|RuntimeError: groupsort_indexer\(\): the labels changed while sorted"
        r"|RuntimeError: the group counts changed while the join was written"
        rf"|ValueError: groupsort_indexer\(\): label \d+ at row \d+ is outside -1\.\.{groups - 1}")
    assert not [outcome for outcome in outcomes if not allowed.fullmatch(outcome)]


def test_fused_road_with_one_group_holding_most_rows(rng):
    # Many groups split into buckets, but one bucket holds nearly every row.
    left = labels(rng, 3000, 3 * 2**14, 0.1)
    left[rng.random(left.size) < 0.3] = 7
    right = np.concatenate([np.full(400, 7), labels(rng, 200, 3 * 2**14, 0.1)])
    rng.shuffle(right)
    assert_every_join_on_both_roads(left, right, 3 * 2**14)


@pytest.mark.parametrize("doubled", [None, 0, 3 * 2**14 - 1], ids=["unique", "first", "last"])
def test_fused_road_with_one_right_label_doubled(rng, doubled):
    # Right rows unique but for at most one label, in the first or last
    # bucket: the join holds one row per group only while no group has two.
    groups = 3 * 2**14
    right = rng.permutation(groups)[: groups // 2]
    if doubled is not None:
        right = np.append(right[right != doubled], [doubled, doubled])
        rng.shuffle(right)
    left = labels(rng, 6000, groups, 0.1)
    left[:50] = doubled if doubled is not None else 0
    rng.shuffle(left)
    assert_every_join_on_both_roads(left, right, groups)


@pytest.mark.parametrize("doubled, missing",
                         [(0, 1), (3 * 2**14 - 1, 3 * 2**14 - 2), (0, 3 * 2**14 - 1)],
                         ids=["first-bucket", "last-bucket", "across-buckets"])
def test_fused_road_with_a_right_label_doubled_in_place_of_another(rng, doubled, missing):
    # As many right rows as groups, but one group has two and another none:
    # within one bucket, every bucket still holds as many rows as groups.
    groups = 3 * 2**14
    right = rng.permutation(groups)
    right[right == missing] = doubled
    left = labels(rng, 6000, groups, 0.1)
    left[:50] = doubled
    left[50:100] = missing
    rng.shuffle(left)
    assert_every_join_on_both_roads(left, right, groups)


@pytest.mark.parametrize("right_share", [1.0, 0.5], ids=["every-group", "half-the-groups"])
def test_fused_road_with_sparse_and_dense_buckets(rng, right_share):
    # Unique right rows over many groups: buckets with about one left row a
    # group beside a bucket holding dozens a group, in one call; with every
    # group on the right an inner join keeps every labelled left row.
    groups = 2**16 + 5
    right = rng.permutation(groups)[: int(groups * right_share)]
    left = np.concatenate([labels(rng, 60000, groups, 0.1), rng.integers(0, 1500, 70000)])
    rng.shuffle(left)
    assert_every_join_on_both_roads(left, right, groups)


@pytest.mark.parametrize("offset", [0, 1, 7], ids=["from-0", "from-1", "from-7"])
def test_fused_road_with_right_buckets_of_a_few_rows(rng, offset):
    # Unique right rows over eight buckets of 2**15 groups, the buckets
    # holding none, one, a line's worth give or take one, or many rows: each
    # bucket's rows start and end inside a line or on its edge, and the
    # partition's first and last lines of a bucket hold its neighbours' rows.
    # The rows of each bucket are taken `offset` groups into it.
    groups, width = 2**18, 2**15
    per_bucket = [0, 1, 15, 16, 17, 40, 1000, 3]
    right = np.concatenate([b * width + offset + rng.permutation(width - offset)[:k]
                            for b, k in enumerate(per_bucket)] + [np.full(30, -1)])
    rng.shuffle(right)
    left = np.concatenate([labels(rng, 5000, groups, 0.1), rng.choice(right[right >= 0], 1000)])
    rng.shuffle(left)
    assert_every_join_on_both_roads(left, right, groups)


def error_of(call):
    try:
        call()
    except Exception as exc:
        return type(exc), str(exc)
    return None


@pytest.mark.parametrize("side, nl", [("right", 1000), ("left", 1000), ("left", 70000)],
                         ids=["right", "left", "left-past-the-right-rows"])
def test_fused_road_refuses_the_largest_label_as_the_namespace_road_does(rng, side, nl):
    # Every group once on the right, buckets of groups: the road that splits
    # the right rows by bucket tests each label's range as it counts the
    # buckets. A label of 2**63-1 is out of range there as on the namespace
    # road; adding one to it as a signed number would overflow.
    groups = 2**16 + 3
    right = rng.permutation(groups)
    left = rng.integers(0, groups, nl)
    top = np.iinfo(np.int64).max
    if side == "right":
        right[rng.integers(groups)] = top
    else:  # (with more left rows than right ones, in the left rows past the right ones)
        left[rng.integers(groups if nl > groups else 0, nl)] = top
    for how, sort, function, args in join_calls(left, right, groups):
        if how == "outer":
            continue
        fused = error_of(lambda: function(*args))
        assert fused is not None and fused[0] is ValueError, (how, sort)
        assert fused == error_of(lambda: namespace_road(function, *args)), (how, sort)


@pytest.mark.parametrize("dense", [None, "last", "first", "second", "upper-half"])
def test_fused_road_with_every_group_on_the_right_and_as_many_left_rows(rng, dense):
    # Every group once on the right, about one left row a group over eight
    # buckets: the right rows are held in the left result while the buckets
    # write it, so the join holds little beyond its results. Dozens of left
    # rows a group in the last bucket, whose write reads its groups' right
    # rows again after writing rows; in the first or second bucket, whose
    # rows would be written over those right rows: those are held apart; or
    # left rows only in the upper half of the groups, whose buckets would
    # write over the right rows of the lower half.
    groups, width = 2**17, 2**14
    right = rng.permutation(groups)
    left = labels(rng, groups, groups, 0.05)
    if dense == "last":
        left = np.concatenate([left, rng.integers(groups - width, groups, 5 * width)])
    elif dense == "first":
        left = np.concatenate([left, rng.integers(0, width, 5 * width)])
    elif dense == "second":
        left = np.concatenate([left[left >= 2 * width], rng.integers(0, width, 6 * width // 10),
                               rng.integers(width, 2 * width, 5 * width)])
    elif dense == "upper-half":
        left = np.where(left >= 0, groups // 2 + left // 2, -1)
    rng.shuffle(left)
    assert_every_join_on_both_roads(left, right, groups)
    if dense is None:  # (the right rows held apart would take 0.25x the results)
        for how, sort, function, args in join_calls(left, right, groups, (True,)):
            if how != "outer":
                assert peak_over_results(function, *args)[0] < 1.3, how


@pytest.mark.parametrize(
    "groups, right_rows, unlabelled, left_rows",
    [(3 * 2**14 + 5, 1.0, 0, 250000), (3 * 2**14 + 5, 1.0, 150000, 250000),
     (3 * 2**14 + 5, 0.5, 0, 250000), (3 * 2**14 + 5, 0.5, 100000, 250000),
     (2**20, 0.19, 0, 150000)],
    ids=["every-group", "more-right-rows", "half-the-groups", "half-the-groups-more-rows",
         "rows-in-two-chunks"])
def test_fused_road_writes_unique_right_rows_without_handing_on(rng, groups, right_rows,
                                                                unlabelled, left_rows):
    # Unique right rows over many buckets, on one part of rows: every join
    # stays on the fused road (little memory beyond its results) and gives
    # the namespace road's arrays, with or without right rows labelled -1,
    # every group or half of them on the right; with fewer left rows than
    # groups, the right side is the longer and rows far apart share a bucket.
    right = np.concatenate([rng.permutation(groups)[: int(groups * right_rows)],
                            np.full(unlabelled, -1)])
    rng.shuffle(right)
    left = labels(rng, left_rows, groups, 0.1)
    for how, sort, function, args in join_calls(left, right, groups):
        ratio, got = peak_over_results(function, *args)
        assert same_arrays(got, namespace_road(function, *args))
        # (with fewer rows than groups, its per-group tables are not small beside
        # the results)
        assert ratio < 1.3 or left_rows < groups, (how, sort)


def test_unsorted_joins_of_few_groups_stay_on_the_fused_road_at_any_thread_count():
    """Left rows enough to split, one bucket of groups, sort=False: with
    threads the fused road once declined such a join, and the namespace road
    gave the rows at about twice the memory of the results."""
    out = run_python("""
        import tracemalloc
        import numpy as np
        import vardex._libs.join as join
        rng = np.random.default_rng(0)
        groups = 1000
        left = rng.integers(-1, groups, 2 * 10**6).astype(np.intp)
        right = rng.permutation(groups).astype(np.intp)
        for function in (join.inner_join, join.left_outer_join, join.full_outer_join):
            tracemalloc.start()
            got = function(left, right, groups, False) if function is join.left_outer_join \\
                else function(left, right, groups)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            print(function.__name__, peak / (got[0].nbytes + got[1].nbytes) <= 1.3)
    """, env={"VARDEX_NUM_THREADS": "8"})
    assert out.stdout.split() == ["inner_join", "True", "left_outer_join", "True",
                                  "full_outer_join", "True"]
