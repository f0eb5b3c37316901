"""The merge-join indexers: left_join_indexer_unique, inner_join_indexer,
left_join_indexer and outer_join_indexer, for every key type."""
import gc
import re
import sys

import numpy as np
import pytest

import vardex._libs.join as join
from conftest import JOIN_KEY_TYPES, NUMPY_HANDING_BACK, run_python, run_racing
from reference import merge, merge_arrays, unique_indexer, unique_indexer_of_sorted

TWO_PASS = {"inner": join.inner_join_indexer, "left": join.left_join_indexer,
            "outer": join.outer_join_indexer}
NAN = float("nan")


def keys_of(values, key):
    dtype = JOIN_KEY_TYPES[key]
    if dtype == object:
        arr = np.empty(len(values), dtype=object)
        arr[:] = [int(v) for v in values]
        return arr
    return np.array(values, dtype=dtype)


def sorted_keys(rng, n, span, key):
    values = np.sort(rng.integers(0, span, n))
    if key == "uint64_t":
        values = values.astype(np.uint64) + np.uint64(2**63 - 5)  # across the signed limit
    elif key == "int64_t":
        values = values - span // 2
    return keys_of(values, key)


def as_rows(got):
    result, lindexer, rindexer = got
    return [(k, l, r) for k, l, r in zip(result.tolist(), lindexer.tolist(), rindexer.tolist())]


@pytest.mark.parametrize("key", list(JOIN_KEY_TYPES))
@pytest.mark.parametrize("nl, nr, span", [(0, 0, 5), (0, 4, 5), (4, 0, 5), (1, 1, 1), (30, 30, 10),
                                          (60, 20, 8), (20, 60, 8), (200, 150, 400)])
def test_two_pass_families_match_reference(rng, key, nl, nr, span):
    left, right = sorted_keys(rng, nl, span, key), sorted_keys(rng, nr, span, key)
    for how, func in TWO_PASS.items():
        got = func(left, right)
        assert got[0].dtype == left.dtype
        assert got[1].dtype == np.int64 and got[2].dtype == np.int64
        assert as_rows(got) == merge(left.tolist(), right.tolist(), how), how
        assert as_rows(func[key](left, right)) == as_rows(got)


@pytest.mark.parametrize("nl, nr, span", [(0, 0, 5), (0, 4, 5), (4, 0, 5), (1, 1, 1), (30, 30, 10),
                                          (60, 20, 8), (20, 60, 8), (200, 150, 400)])
def test_numpy_forms_of_the_definitions_agree_with_the_loops(rng, nl, nr, span):
    # (the thread tests check results of a million rows against the NumPy forms)
    for dtype in (np.int64, np.float64):
        left, right = sorted_keys(rng, nl, span, "int64_t"), sorted_keys(rng, nr, span, "int64_t")
        left, right = left.astype(dtype), right.astype(dtype)
        for how, got in merge_arrays(left, right).items():
            assert as_rows(got) == merge(left.tolist(), right.tolist(), how), how
            assert got[0].dtype == left.dtype
        right = np.unique(right)
        assert unique_indexer_of_sorted(left, right).tolist() == unique_indexer(left.tolist(),
                                                                                right.tolist())


@pytest.mark.parametrize("key", list(JOIN_KEY_TYPES))
@pytest.mark.parametrize("nl, nr, span", [(0, 3, 5), (5, 0, 5), (40, 20, 30), (100, 100, 1000)])
def test_unique_matches_reference(rng, key, nl, nr, span):
    left = sorted_keys(rng, nl, span, key)
    right = keys_of(np.unique(sorted_keys(rng, nr, span, key).astype(object)), key)
    got = join.left_join_indexer_unique(left, right)
    assert got.dtype == np.int64
    assert got.tolist() == unique_indexer(left.tolist(), right.tolist())


@pytest.mark.parametrize(
    "left, right, expected",
    [
        ([0, 2, 2, 3, 4], [1, 2, 3], [-1, 1, 1, 2, -1]),
        ([0, 2, 2, 3, 4], [1, 2, 2, 3], [-1, 1, 1, 3, -1]),
        ([5, 5, 5], [5], [0, 0, 0]),
        ([1, 3, 5, 7], [2, 3, 4, 7, 9], [-1, 1, -1, 3]),
        ([3, 1, 2], [1, 2, 3], [2, -1, -1]),
        ([NAN, 1.0, 2.0], [1.0, 2.0], [-1, 0, 1]),
        ([1.0, 2.0], [NAN, 1.0], [-1, -1]),
        ([-0.0], [0.0], [0]),
    ],
)
def test_unique_examples(left, right, expected):
    dtype = np.float64 if any(isinstance(v, float) for v in left + right) else np.int64
    got = join.left_join_indexer_unique(np.array(left, dtype), np.array(right, dtype))
    assert got.tolist() == expected


F = np.float64
U = np.uint64
H, M = 2**63, 2**64 - 1


@pytest.mark.parametrize(
    "how, left, right, dtype, result, lindexer, rindexer",
    [
        ("inner", [1, 2, 2, 3, 4], [0, 2, 2, 4, 4], None, [2, 2, 2, 4, 4], [1, 1, 2, 4, 4],
         [1, 2, 2, 3, 4]),
        ("inner", [1.0, NAN], [1.0, NAN], F, [1.0], [0], [0]),
        ("left", [1, 2, 2, 3, 5], [2, 2, 3, 4], None, [1, 2, 2, 2, 3, 5], [0, 1, 1, 2, 3, 4],
         [-1, 0, 1, 1, 2, -1]),
        ("left", [0, 1, 1, 2, 5], [1, 1, 1, 3, 5, 6], None, [0, 1, 1, 1, 1, 2, 5],
         [0, 1, 1, 1, 2, 3, 4], [-1, 0, 1, 2, 2, -1, 4]),
        ("left", [5, 7], [], None, [5, 7], [0, 1], [-1, -1]),
        ("left", [5, 5, 7], [5, 5, 6], None, [5, 5, 5, 7], [0, 0, 1, 2], [0, 1, 1, -1]),
        ("left", [1.0, 2.0, NAN, NAN], [1.0, NAN], F, [1.0, 2.0, NAN, NAN], [0, 1, 2, 3],
         [0, -1, -1, -1]),
        ("left", [NAN, 2.0], [2.0], F, [NAN, 2.0], [0, 1], [-1, -1]),
        ("left", [H], [1, H], U, [H], [0], [1]),
        ("left", [3, 2, 1], [1, 2, 3], None, [3, 2, 1], [0, 1, 2], [2, -1, -1]),
        ("outer", [1, 2, 2, 4], [2, 3, 4, 4, 5], None, [1, 2, 2, 3, 4, 4, 5],
         [0, 1, 2, -1, 3, 3, -1], [-1, 0, 0, 1, 2, 3, 4]),
        ("outer", [0, 1, 1, 2, 5], [1, 1, 1, 3, 5, 6], None, [0, 1, 1, 1, 1, 2, 3, 5, 6],
         [0, 1, 1, 1, 2, 3, -1, 4, -1], [-1, 0, 1, 2, 2, -1, 3, 4, 5]),
        ("outer", [], [5, 7], None, [5, 7], [-1, -1], [0, 1]),
        ("outer", [5], [1, 2, 3], None, [1, 2, 3, 5], [-1, -1, -1, 0], [0, 1, 2, -1]),
        ("outer", [1.0, NAN], [1.0, NAN], F, [1.0, NAN, NAN], [0, -1, 1], [0, 1, -1]),
        ("outer", [1.0, 3.0, NAN, NAN], [2.0, NAN], F, [1.0, 2.0, NAN, 3.0, NAN, NAN],
         [0, -1, -1, 1, 2, 3], [-1, 0, 1, -1, -1, -1]),
        ("outer", [NAN, 2.0], [NAN, 2.0], F, [NAN, 2.0, NAN, 2.0], [-1, -1, 0, 1],
         [0, 1, -1, -1]),
        ("outer", [1, M], [H], U, [1, H, M], [0, -1, 1], [-1, 0, -1]),
        ("outer", [3, 2, 1], [1, 2, 3], None, [1, 2, 3, 2, 1], [-1, -1, 0, 1, 2],
         [0, 1, 2, -1, -1]),
    ],
)
def test_two_pass_examples(how, left, right, dtype, result, lindexer, rindexer):
    dtype = dtype or np.int64
    got = TWO_PASS[how](np.array(left, dtype), np.array(right, dtype))
    np.testing.assert_array_equal(got[0], np.array(result, dtype))
    assert got[1].tolist() == lindexer and got[2].tolist() == rindexer


@pytest.mark.parametrize("how, rows", [("inner", [(0, 0), (0, 1), (1, 1)]),
                                       ("left", [(0, 0), (0, 1), (1, 1)]),
                                       ("outer", [(0, 0), (0, 1), (1, 1)])])
def test_equal_runs_are_not_crossed(how, rows):
    got = TWO_PASS[how](np.array([1, 1]), np.array([1, 1]))
    assert list(zip(got[1].tolist(), got[2].tolist())) == rows


def test_signed_zero_key_comes_from_the_stored_side():
    left, right = np.array([-0.0]), np.array([0.0])
    assert np.signbit(join.inner_join_indexer(left, right)[0][0]) == False  # noqa: E712
    for how in ("left", "outer"):
        assert np.signbit(TWO_PASS[how](left, right)[0][0])


def test_object_keys_compare_as_python_objects():
    left = np.array([1, 2], dtype=object)
    right = np.array([1.0, 3.0], dtype=object)
    result, lindexer, rindexer = join.inner_join_indexer(left, right)
    assert result.tolist() == [1.0] and type(result[0]) is float
    result, _, _ = join.outer_join_indexer(left, right)
    assert [type(v) for v in result] == [int, int, float]
    for func in (join.left_join_indexer, join.outer_join_indexer):
        with pytest.raises(TypeError, match="'<' not supported"):
            func(np.array([None], dtype=object), np.array([1], dtype=object))
    with pytest.raises(TypeError, match="'>' not supported"):
        join.left_join_indexer_unique(np.array([None], dtype=object), np.array([1], dtype=object))


def test_object_references_are_counted():
    key = object.__new__(type("Key", (), {"__eq__": lambda s, o: s is o,
                                          "__lt__": lambda s, o: False,
                                          "__hash__": object.__hash__}))
    left = np.array([key, key], dtype=object)
    right = np.array([key], dtype=object)
    before = sys.getrefcount(key)
    result = join.inner_join_indexer(left, right)[0]
    assert sys.getrefcount(key) == before + len(result)
    del result
    assert sys.getrefcount(key) == before


class Unstable:
    """A key whose equality answers True once per instance, then False."""
    def __init__(self):
        self.asked = 0

    def __eq__(self, other):
        self.asked += 1
        return self.asked == 1

    def __ne__(self, other):
        return not self.__eq__(other)

    def __lt__(self, other):
        return False

    __hash__ = object.__hash__


def test_passes_that_disagree_raise_instead_of_returning_unfilled_rows():
    left = np.array([Unstable(), Unstable()], dtype=object)
    right = np.array([Unstable(), Unstable()], dtype=object)
    with pytest.raises(RuntimeError,
                       match="the keys compared differently while the result was written"):
        join.inner_join_indexer(left, right)


def test_comparison_that_replaces_the_compared_element():
    # The comparison drops the array's reference to the key being compared;
    # the walk must hold its own reference across the comparison.
    run_python("""
        import gc, numpy as np
        import vardex._libs.join as join

        class Key:
            def __init__(self, value, arr=None):
                self.value, self.arr = value, arr
            def __eq__(self, other):
                if self.arr is not None:
                    arr, self.arr = self.arr, None
                    arr[:] = [Key(9) for _ in range(len(arr))]
                    gc.collect()
                return self.value == other.value
            def __ne__(self, other):
                return not self.__eq__(other)
            def __lt__(self, other):
                return self.value < other.value
            __hash__ = object.__hash__

        for func in (join.inner_join_indexer, join.left_join_indexer, join.outer_join_indexer,
                     join.left_join_indexer_unique):
            left = np.empty(3, dtype=object)
            left[:] = [Key(1), Key(2), Key(3)]
            left[0].arr = left
            right = np.empty(2, dtype=object)
            right[:] = [Key(1), Key(3)]
            try:
                func(left, right)
            except RuntimeError as exc:
                assert str(exc) == "the keys compared differently while the result was written"
            # the call reached the comparison that replaced every key
            assert [key.value for key in left] == [9, 9, 9], func
    """)


class Overclaiming(np.ndarray):
    def __len__(self):
        return super().__len__() + 3


def test_a_length_beyond_the_buffer_is_refused():
    left = np.arange(4).view(Overclaiming)
    right = np.arange(4)
    for func in TWO_PASS.values():
        with pytest.raises(IndexError, match=re.escape("Out of bounds on buffer access (axis 0)")):
            func(left, right)

    class Underclaiming(np.ndarray):
        def __len__(self):
            return 2

    short = np.array([1, 2, 3, 4]).view(Underclaiming)
    assert join.left_join_indexer(short, np.array([2, 3]))[1].tolist() == [0, 1]


@pytest.mark.parametrize("empty", [lambda n, dtype: np.empty(max(n - 1, 0), dtype),
                                   lambda n, dtype: None],
                         ids=["short", "None"])
def test_short_results_of_a_rebound_numpy(monkeypatch, empty):
    class FakeNumpy:
        int64 = np.int64

    FakeNumpy.empty = staticmethod(empty)
    monkeypatch.setattr(join, "np", FakeNumpy)
    keys = np.array([1, 2, 3])
    for func in list(TWO_PASS.values()) + [join.left_join_indexer_unique]:
        with pytest.raises(IndexError, match=re.escape("Out of bounds on buffer access (axis 0)")):
            func(keys, keys)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: join.inner_join_indexer(np.arange(3), np.arange(3, dtype=np.int32)), ValueError,
         "Buffer dtype mismatch, expected 'int64_t' but got 'int'"),
        (lambda: join.left_join_indexer(np.arange(3), None), TypeError,
         "object of type 'NoneType' has no len()"),
        (lambda: join.outer_join_indexer(np.arange(3), [1]), TypeError,
         "Argument 'right' has incorrect type (expected numpy.ndarray, got list)"),
        (lambda: join.left_join_indexer_unique(np.arange(3), np.arange(3.0)), ValueError,
         "Buffer dtype mismatch, expected 'int64_t' but got 'double'"),
        (lambda: join.inner_join_indexer(np.arange(3)), TypeError,
         "inner_join_indexer() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_errors(call, exc, text):
    with pytest.raises(exc, match="^" + re.escape(text) + "$"):
        call()


def test_read_only_arrays():
    keys = np.arange(4)
    keys.flags.writeable = False
    for func in TWO_PASS.values():
        assert func(keys, keys)[1].tolist() == [0, 1, 2, 3]
    with pytest.raises(ValueError, match="read-only"):
        join.left_join_indexer_unique(keys, np.arange(4))


def test_strided_and_empty_views():
    base = np.arange(20)
    got = join.outer_join_indexer(base[::2], base[::-3][::-1])
    assert as_rows(got) == merge(base[::2].tolist(), base[::-3][::-1].tolist(), "outer")
    assert join.left_join_indexer_unique(None, np.arange(3.0)).tolist() == []  # None selects float64_t
    assert join.left_join_indexer_unique(np.arange(3), None).tolist() == [-1, -1, -1]
    empty = join.inner_join_indexer(np.arange(0, dtype=np.float32), np.arange(3, dtype=np.float32))
    assert empty[0].dtype == np.float32 and all(a.size == 0 for a in empty)
    gc.collect()


def shapes_of_large_input(rng, n, m, span, shape):
    left = np.sort(rng.integers(0, span, n)).astype(float)
    right = np.sort(rng.integers(0, span, m)).astype(float)
    if shape == "a few out of order":
        left[rng.integers(0, n, 5)] = rng.integers(0, span, 5)
    elif shape == "NaN last":
        left[-3:], right[-2:] = NAN, NAN
    elif shape == "NaN first":
        right[:100] = NAN
    elif shape == "shuffled":
        rng.shuffle(left)
    elif shape == "descending right":
        right = left[::-1].copy()
    elif shape.startswith("many to one"):
        # right keys unique: the shape of most joins, which has a road of its own
        right = np.unique(right)
        if shape.endswith("a repeated right key"):
            k = int(np.searchsorted(right, left[n // 2]))
            right[k + 1] = right[k]
        elif shape.endswith("NaN last"):
            left[-2:], right[-1] = NAN, NAN
        elif shape.endswith("signed zeros"):
            zero = left[n // 3]
            left -= zero
            right -= zero
            left[(left == 0) & (np.arange(n) % 2 == 0)] = -0.0
    return left, right


@pytest.mark.parametrize("shape", ["sorted", "a few out of order", "NaN last", "NaN first",
                                   "shuffled", "descending right", "many to one",
                                   "many to one, a repeated right key", "many to one, NaN last",
                                   "many to one, signed zeros"])
@pytest.mark.parametrize("span", [3, 1000, 10**6])
def test_large_numeric_inputs_walk_like_object_keys(rng, shape, span):
    # Large numeric inputs take faster roads than object keys; the walk, and
    # so every row, must be the same, sorted input or not.
    left, right = shapes_of_large_input(rng, 20000, 24000, span, shape)
    if right.size < 2 ** 14:
        right = np.concatenate([right, np.arange(2 ** 14) + span + 0.5])
    dtypes = [np.float64] if "NaN" in shape or "zeros" in shape else [
        np.float64, np.int64, np.float32, np.uint64, np.int32]
    for dtype in dtypes:
        base_l, base_r = left.astype(dtype), right.astype(dtype)
        # contiguous keys, and every other key of arrays twice as long
        for lkeys, rkeys in [(base_l, base_r), (np.repeat(base_l, 2)[::2], np.repeat(base_r, 2)[::2])]:
            lobj, robj = lkeys.astype(object), rkeys.astype(object)
            for how, func in TWO_PASS.items():
                fast, walked = func(lkeys, rkeys), func(lobj, robj)
                np.testing.assert_array_equal(fast[1], walked[1], err_msg=how)
                np.testing.assert_array_equal(fast[2], walked[2], err_msg=how)
                expected = walked[0].astype(dtype)
                np.testing.assert_array_equal(fast[0], expected, err_msg=how)
                # the stored side's key: -0.0 and 0.0 are equal, but not the same key
                np.testing.assert_array_equal(np.signbit(fast[0]), np.signbit(expected), err_msg=how)


def keys_in_runs(rng, keys, runs):
    return np.concatenate([np.sort(part) for part in np.array_split(rng.permutation(keys), runs)])


def assert_walks_like_object_keys(left, right):
    lobj, robj = left.astype(object), right.astype(object)
    for how, func in TWO_PASS.items():
        fast, walked = func(left, right), func(lobj, robj)
        for got, want in zip(fast, walked):
            np.testing.assert_array_equal(got, want.astype(got.dtype), err_msg=how)


@pytest.mark.parametrize("shape", ["both in 64 runs", "left in 64 runs", "right in 4096 runs",
                                   "left shuffled", "one key below all", "one key above all",
                                   "one key above all, late", "one key from further on"])
def test_walks_split_on_keys_out_of_order_walk_like_object_keys(rng, shape):
    # Keys out of order large enough to split: the split fails (early, for
    # keys in runs, whose cuts all fall in the last run), the rows are counted
    # on the calling thread and written on the workers from marks of the walk.
    # A key out of place late leaves the stretches before it joined up: the
    # count goes on from where the stretch that holds it stopped.
    n = 3 << 16
    left, right = np.sort(rng.integers(0, n // 2, n)), np.sort(rng.integers(0, n // 2, n))
    if shape == "both in 64 runs":
        left, right = keys_in_runs(rng, left, 64), keys_in_runs(rng, right, 64)
    elif shape == "left in 64 runs":
        left = keys_in_runs(rng, left, 64)
    elif shape == "right in 4096 runs":
        right = keys_in_runs(rng, right, 4096)
    elif shape == "left shuffled":
        left = rng.permutation(left)
    elif shape == "one key above all, late":
        left[5 * n // 6] = n
    elif shape == "one key from further on":
        left[n // 2] = left[n // 2 + n // 8]
    else:
        left[n // 3] = -1 if shape == "one key below all" else n
    assert_walks_like_object_keys(left, right)


@pytest.mark.parametrize("shape", ["sorted", "a few out of order", "NaN last", "NaN first",
                                   "shuffled", "descending right"])
def test_large_unique_lookups_walk_like_object_keys(rng, shape):
    left, right = shapes_of_large_input(rng, 20000, 24000, 10**6, shape)
    if shape in ("sorted", "a few out of order"):
        right = np.unique(right)
    for dtype in [np.float64] if "NaN" in shape else [np.float64, np.int64, np.float32]:
        lkeys, rkeys = left.astype(dtype), right.astype(dtype)
        np.testing.assert_array_equal(
            join.left_join_indexer_unique(lkeys, rkeys),
            join.left_join_indexer_unique(lkeys.astype(object), rkeys.astype(object)))


@pytest.mark.parametrize("change", ["one key above all", "one key from further on"])
def test_walks_count_on_from_the_stretches_that_joined_up(rng, change):
    # Many stretches, of which those before the key out of place join up:
    # their rows are kept, and the rows are counted on from the last of them
    # (or from where the stretch after it stopped).
    n = 1 << 20
    left, right = np.sort(rng.integers(0, n // 2, n)), np.sort(rng.integers(0, n // 2, n))
    k = 4 * n // 5
    left[k] = n if change == "one key above all" else left[k + n // 16]
    assert_walks_like_object_keys(left, right)


# Split into parts whose guessed starts ascend though the keys are out of
# order: the first part's walk then takes over the parts it finds wrong.
@pytest.mark.parametrize("shape", ["left in 64 runs", "left in 4 runs", "left shuffled",
                                   "one key above all", "one key from further on"])
def test_split_unique_lookups_on_keys_out_of_order_walk_like_object_keys(rng, shape):
    n = 1 << 19
    right = np.unique(rng.integers(0, 4 * n, 2 * n))[:n]
    left = np.sort(np.concatenate([rng.choice(right, n // 2), rng.integers(0, 4 * n, n - n // 2)]))
    if shape == "left in 64 runs":
        left = keys_in_runs(rng, left, 64)
    elif shape == "left in 4 runs":
        left = keys_in_runs(rng, left, 4)
    elif shape == "left shuffled":
        left = rng.permutation(left)
    elif shape == "one key above all":
        left[n // 7] = 5 * n
    else:
        left[n // 7] = left[n // 7 + n // 16]
    np.testing.assert_array_equal(join.left_join_indexer_unique(left, right),
                                  join.left_join_indexer_unique(left.astype(object),
                                                                right.astype(object)))


CHANGED = "the keys compared differently while the result was written"

# (family, left keys, right keys, change made between the passes)
KEY_CHANGES = [
    *[(family, "np.arange(n)", "np.arange(n)", "left[:] = -5")
      for family in ("inner_join_indexer", "left_join_indexer", "outer_join_indexer")],
    # unique right keys repeated: as many inner rows as before, more left rows
    ("inner_join_indexer", "np.arange(n)", "np.arange(n)", "right[:] = right // 2"),
    ("left_join_indexer", "np.arange(n)", "np.arange(n)", "right[:] = right // 2"),
    # rows gained where none were counted
    ("inner_join_indexer", "2 * np.arange(n)", "2 * np.arange(n) + 1", "right[:] -= 1"),
    ("left_join_indexer", "np.arange(n)", "np.where(np.arange(n) == 0, -1, np.arange(n))",
     "right[0] = 0"),
    ("inner_join_indexer", "np.arange(n)",
     "np.where(np.arange(n) == 0, -1, np.minimum(np.arange(n), n - 2))", "right[0] = 0"),
    ("outer_join_indexer", "np.arange(n)", "np.minimum(np.arange(n), n - 2)", "right[0] = -1"),
]


@pytest.mark.parametrize("family, left, right, change", KEY_CHANGES)
def test_keys_changed_between_the_passes(family, left, right, change):
    # Reading `dtype` runs code between the counting and the filling pass. A
    # change of the keys there must give what the one-by-one walk gives (few
    # keys): the walk of the changed keys when it has the rows counted, else
    # RuntimeError; never rows past the results or rows left unwritten.
    out = run_python(f"""
        import numpy as np
        from vardex._libs import join

        class Keys(np.ndarray):
            armed = False
            @property
            def dtype(self):
                d = super().dtype
                if Keys.armed:
                    Keys.armed = False
                    {change}
                return d

        for n in (64, 1 << 15):  # walked one by one, and in lanes
            keys = ({left}).astype(np.int64)
            right = ({right}).astype(np.int64)
            left = keys.view(np.ndarray)
            Keys.armed = True
            try:
                got = join.{family}["int64_t"](keys.view(Keys), right)
            except RuntimeError as exc:
                print(exc)
            else:
                walked = join.{family}(left.astype(object), right.astype(object))
                same = all(np.array_equal(a, b) for a, b in zip(got, walked))
                print("the walk's rows" if same else "other rows")
    """).stdout.splitlines()
    assert out[0] in (CHANGED, "the walk's rows")
    assert out[1] == out[0]


# A family called with np.empty handing back `victim` at its `which`-th call.
ALIASED = """
import numpy as np
from vardex._libs import join
{numpy_handing_back}
for n in (64, 1 << 15):  # walked one by one, and in lanes
    left, right = {left}, {right}
    expected = join.{family}(left, right)
    join.np = Np({victim}, ({which},))
    try:
        got = join.{family}(left, right)
    except RuntimeError as exc:
        print(exc)
    else:
        print(all(np.array_equal(a, b) for a, b in zip(got, expected)))
    finally:
        join.np = np
"""


@pytest.mark.parametrize("family, left, right, victim, which", [
    ("left_join_indexer", "np.arange(n) * 2 + 10", "np.arange(n) * 4 + 10", "left", 2),
    ("inner_join_indexer", "np.arange(n) * 2", "np.arange(2 * n)", "left", 1),
    ("inner_join_indexer", "np.arange(n) * 2", "np.arange(2 * n)", "right[:n]", 3),
], ids=["left-rindexer", "inner-lindexer", "inner-result"])
def test_results_that_are_the_keys_get_the_walks_rows(family, left, right, victim, which):
    # A rebound np may hand back a key array as a result. The walk reads each
    # row's keys before it writes the row, so here its rows are those of
    # results apart from the keys.
    out = run_python(ALIASED.format(family=family, left=left, right=right, victim=victim,
                                    which=which, numpy_handing_back=NUMPY_HANDING_BACK))
    out = out.stdout.split()
    assert out == ["True", "True"]


def test_strided_results_of_a_rebound_numpy():
    # Results need not be contiguous: every road writes through their strides.
    out = run_python("""
        import numpy as np
        from vardex._libs import join

        class Np:
            def __getattr__(self, name):
                return getattr(np, name)
            def empty(self, n, dtype=None):
                return np.empty(2 * n, dtype=dtype)[::2]

        rng = np.random.default_rng(0)
        n = 1 << 15
        right = np.unique(rng.integers(0, 4 * n, 2 * n))[:n].astype(float)
        left = np.sort(rng.integers(0, 4 * n, n)).astype(float)
        for family in ("inner_join_indexer", "left_join_indexer", "outer_join_indexer",
                       "left_join_indexer_unique"):
            for keys in ((left, right), (left, np.repeat(right, 2))):  # many to one, and not
                want = getattr(join, family)(*keys)
                join.np = Np()
                try:
                    got = getattr(join, family)(*keys)
                finally:
                    join.np = np
                if family == "left_join_indexer_unique":
                    got, want = (got,), (want,)
                print(all(a.strides == (16,) and np.array_equal(a, b) for a, b in zip(got, want)))
    """).stdout.split()
    assert out == ["True"] * 8


# Keys that a racing writer rewrites: sorted keys of about two rows a key,
# or with unique right keys (many to one), the last quarter of the rewritten
# side raised so that both contents stay sorted and only states mid-copy are
# not. Object keys compare in Python code, where the interpreter lets the
# writer run. (road, family, the side rewritten, many to one, pool threads)
RACING_ROADS = [
    ("lookup", "left_join_indexer_unique", "left", True, 8),
    ("lookup", "left_join_indexer_unique", "right", True, 1),
    ("lookup", "inner_join_indexer", "left", True, 8),
    ("lookup", "left_join_indexer", "right", True, 8),
    ("lookup", "inner_join_indexer", "right", True, 1),
    *[("cut walk", f"{how}_join_indexer", side, False, threads)
      for how in ("left", "inner", "outer") for side, threads in (("left", 8), ("right", 1))],
    ("object walk", "outer_join_indexer", "left", False, 1),
    ("object walk", "left_join_indexer_unique", "right", True, 1),
]

RACING_SETUP = """
objects = {objects}
n = 1 << (11 if objects else 18)
rng = np.random.default_rng(7)
many_to_one, side = {many_to_one}, "{side}"
span = 4 * n if many_to_one else n // 2
right = np.unique(rng.integers(0, span, 2 * n))[:n] if many_to_one else np.sort(
    rng.integers(0, span, n))
left = np.sort(rng.integers(0, span, n))
target = left if side == "left" else right
first, second = target.copy(), target.copy()
second[-n // 4:] += 10**6

class Key:
    __slots__ = ("value",)
    def __init__(self, value):
        self.value = value
    def __eq__(self, other):
        return self.value == other.value
    def __ne__(self, other):
        return self.value != other.value
    def __lt__(self, other):
        return self.value < other.value
    def __gt__(self, other):
        return self.value > other.value

def as_keys(values):
    keys = np.empty(len(values), dtype=object)
    keys[:] = [Key(int(v)) for v in values]
    return keys

if objects:
    import sys
    sys.setswitchinterval(1e-5)  # the writer runs between many comparisons of a call
    left, right, first, second = map(as_keys, (left, right, first, second))
    target = left if side == "left" else right
# what a row may read from each side: either content of the side rewritten
lefts = (first, second) if side == "left" else (left, left)
rights = (first, second) if side == "right" else (right, right)
family = join.{family}

def call():
    return family(left, right)

def read_from(keys, rows, sides):
    return ((keys == sides[0][rows]) | (keys == sides[1][rows])).astype(bool)

def check(result):
    if family is join.left_join_indexer_unique:
        assert result.shape == (n,) and ((result >= -1) & (result < n)).all()
        return
    keys, lrows, rrows = result
    assert len(keys) == len(lrows) == len(rrows)
    assert ((lrows >= -1) & (lrows < n)).all() and ((rrows >= -1) & (rrows < n)).all()
    assert ((lrows >= 0) | (rrows >= 0)).all()
    if family is join.inner_join_indexer:
        assert (lrows >= 0).all() and (rrows >= 0).all()
        assert read_from(keys, rrows, rights).all()
    else:
        on_left = lrows >= 0
        assert read_from(keys[on_left], lrows[on_left], lefts).all()
        assert read_from(keys[~on_left], rrows[~on_left], rights).all()
"""


@pytest.mark.parametrize(
    "road, family, side, many_to_one, threads", RACING_ROADS,
    ids=[f"{road}-{family.replace('left_join_indexer_unique', 'unique').split('_join')[0]}-"
         f"{side} keys-{threads} thread{'s' * (threads > 1)}"
         for road, family, side, _, threads in RACING_ROADS])
def test_keys_rewritten_during_a_call(road, family, side, many_to_one, threads):
    # Another thread rewrites one side's keys while the call reads them again
    # and again: the lookups' parts and lanes planned by binary searches, the
    # cut walk's cuts, stretches and counts, the walk of object keys. A call
    # returns rows within both sides, each key read from the inputs, every
    # row written; or raises.
    setup = RACING_SETUP.format(family=family, side=side, many_to_one=many_to_one,
                                objects=road == "object walk")
    outcomes = run_racing(setup, seconds=2.0, threads=threads)
    assert outcomes <= {"returned", f"RuntimeError: {CHANGED}"}
    assert "returned" in outcomes
