"""The merge-join indexers on sorted keys: a many-to-one merge (left with
duplicates, right unique, about half the keys shared) against the
searchsorted-based NumPy expression a user would write, and against a pass
that only reads the inputs and writes fresh outputs of the same sizes."""
import numpy as np

from harness import Case, agree
import vardex._libs.join as join


def _keys(n, dtype):
    def setup(rng):
        # right: n unique sorted keys; left: n sorted draws, half of them from right
        right = np.unique(rng.integers(0, 4 * n, int(n * 1.3)))[:n]
        right = np.sort(rng.permutation(right)[:n])
        shared = rng.choice(right, n // 2)
        other = rng.integers(0, 4 * n, n - n // 2) * 2 + 1  # odd: rarely in right
        left = np.sort(np.concatenate([shared, other]))
        return left.astype(dtype), right.astype(dtype)
    return setup


def _positions(left, right):
    idx = np.searchsorted(right, left)
    clipped = np.minimum(idx, right.size - 1)
    found = right[clipped] == left
    return idx, found


def numpy_unique(inputs):
    left, right = inputs
    idx, found = _positions(left, right)
    return np.where(found, idx, -1)


def numpy_inner(inputs):
    left, right = inputs
    idx, found = _positions(left, right)
    rindexer = idx[found]
    return right[rindexer], np.nonzero(found)[0], rindexer


def numpy_left(inputs):
    left, right = inputs
    idx, found = _positions(left, right)
    return left.copy(), np.arange(left.size), np.where(found, idx, -1)


def numpy_outer(inputs):
    left, right = inputs
    idx, found = _positions(left, right)
    matched = np.zeros(right.size, dtype=bool)
    matched[idx[found]] = True
    only = np.nonzero(~matched)[0]
    insert_at = np.searchsorted(left, right[only])
    rows = np.arange(left.size)
    left_pos = rows + np.searchsorted(insert_at, rows, side="right")
    only_pos = insert_at + np.arange(only.size)
    total = left.size + only.size
    lindexer = np.full(total, -1)
    lindexer[left_pos] = rows
    rindexer = np.full(total, -1)
    rindexer[left_pos] = np.where(found, idx, -1)
    rindexer[only_pos] = only
    result = np.empty(total, left.dtype)
    result[left_pos] = left
    result[only_pos] = right[only]
    return result, lindexer, rindexer


FAMILIES = {
    "left_join_indexer_unique": (join.left_join_indexer_unique, numpy_unique),
    "inner_join_indexer": (join.inner_join_indexer, numpy_inner),
    "left_join_indexer": (join.left_join_indexer, numpy_left),
    "outer_join_indexer": (join.outer_join_indexer, numpy_outer),
}


def _reference_pass(kernel):
    """Reads both inputs once and writes fresh outputs of the kernel's sizes."""
    sizes = {}

    def run(inputs):
        left, right = inputs
        key = id(left)
        if key not in sizes:
            out = kernel(left, right)
            sizes[key] = out.size if isinstance(out, np.ndarray) else out[1].size
        n = sizes[key]
        seen = left.min() if left.size else 0
        seen = right.max() if right.size else seen
        outs = [np.empty(n, np.int64)] if kernel is join.left_join_indexer_unique else [
            np.empty(n, left.dtype), np.empty(n, np.int64), np.empty(n, np.int64)]
        for out in outs:
            out.fill(seen)
        return outs
    return run


def cases(quick):
    out = []
    sizes = [10**3, 10**4] if quick else [10**3, 10**5, 10**7]
    for n in sizes:
        for dtype in (np.int64, np.float64):
            for family, (kernel, baseline) in FAMILIES.items():
                big = n == 10**7
                bars = {"numpy searchsorted": 4.0, "read+write pass": 0.2} if big else {}
                out.append(Case(family, f"{np.dtype(dtype).name} m:1", n, _keys(n, dtype),
                                lambda x, k=kernel: k(*x),
                                {"numpy searchsorted": baseline,
                                 "read+write pass": _reference_pass(kernel)},
                                bars, agree(kernel, baseline)))
    # A call on tiny arrays costs little beside one bare allocation.
    for family, (kernel, _) in FAMILIES.items():
        out.append(Case(family, "10 int64 keys", 10,
                        lambda rng: (np.arange(10, dtype=np.int64), np.arange(0, 20, 2)),
                        lambda x, k=kernel: k(*x),
                        {"np.empty(10, int64)": lambda x: np.empty(10, dtype=np.int64)},
                        {} if quick else {"np.empty(10, int64)": 1 / 12}))
    # Object keys: the figure is reported, with no bar.
    n = 10**3 if quick else 10**5
    for family, (kernel, baseline) in FAMILIES.items():
        out.append(Case(family, "object m:1", n,
                        lambda rng: tuple(a.astype(object) for a in _keys(n, np.int64)(rng)),
                        lambda x, k=kernel: k(*x), {}, {}))
    return out
