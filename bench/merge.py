"""The merge-join indexers on sorted keys: a many-to-one merge (left with
duplicates, right unique, about half the keys shared) against the
searchsorted-based NumPy expression a user would write, against a pass
that only reads the inputs and writes fresh outputs of the same sizes, and
at 10**7 keys against polars' and DuckDB's joins on all cores; each kernel
also against itself on one thread, on many-to-one and many-to-many keys."""
import functools

import numpy as np

# The same joins the factorized bench runs, on these keys and row columns.
from factorized import (duckdb_full, duckdb_inner, duckdb_left, duckdb_tables, polars_full,
                        polars_inner, polars_left)
from harness import ALL_CORES, Case, Peer, agree, one_thread, warms_up
import vardex._libs.join as join


@functools.cache  # the same setup for every family: the inputs are built once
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


# ---- each family as a function of the inputs, found by name in a worker process

def left_join_indexer_unique(inputs):
    return join.left_join_indexer_unique(*inputs)


def inner_join_indexer(inputs):
    return join.inner_join_indexer(*inputs)


def left_join_indexer(inputs):
    return join.left_join_indexer(*inputs)


def outer_join_indexer(inputs):
    return join.outer_join_indexer(*inputs)


CALLS = {"left_join_indexer_unique": left_join_indexer_unique,
         "inner_join_indexer": inner_join_indexer, "left_join_indexer": left_join_indexer,
         "outer_join_indexer": outer_join_indexer}


@functools.cache
def _many_to_many(n, dtype):
    """Sorted keys where most keys repeat on both sides (about two rows of
    each on each side), so runs of equal keys cross every split."""
    def setup(rng):
        left = np.sort(rng.integers(0, n // 2, n)).astype(dtype)
        right = np.sort(rng.integers(0, n // 2, n)).astype(dtype)
        return left, right
    return setup


@functools.cache
def _keys_in_runs(n, runs):
    """Both sides in `runs` ascending runs of keys drawn from the whole span
    (about two rows of each key on each side): cuts placed by binary
    searches all fall in the last run, and the walk cannot be cut where it
    passes."""
    def setup(rng):
        def side():
            keys = rng.permutation(np.sort(rng.integers(0, n // 2, n)))
            return np.concatenate([np.sort(run) for run in np.array_split(keys, runs)])
        return side(), side()
    return setup


def out_of_order_cases(quick):
    """The cut walks on keys in runs, on all cores no slower than on one
    thread (0.45x the thread count below 3 threads)."""
    out = []
    n = 10**4 if quick else 10**7
    for runs in (64, 4096):
        for family in ("inner_join_indexer", "left_join_indexer", "outer_join_indexer"):
            contenders, bars = one_thread(CALLS[family], n, lead=1.0)
            out.append(Case(family, f"int64 {runs} runs", n, _keys_in_runs(n, runs),
                            CALLS[family], {}, bars, peers=contenders))
    return out


# ---- peers: the same join in polars and DuckDB, rows put in the kernel's order

def merge_order(key, lrow, rrow):
    """The rows of a join of sorted keys in the order the kernels give
    them: by key, then left row, then right row. Rows with a left row are in
    key order when ordered by left row; a row of the right side alone goes
    before those of greater keys."""
    paired = np.flatnonzero(lrow >= 0)
    alone = np.flatnonzero(lrow < 0)
    paired = paired[_order(lrow[paired], rrow[paired])]
    alone = alone[_order(rrow[alone], None)]  # right rows are in key order too
    order = np.empty(key.size, np.intp)
    if alone.size == 0:
        order[:] = paired
    else:
        paired_keys, alone_keys = key[paired], key[alone]
        # no key of a row alone is a key of a paired row
        order[np.arange(paired.size) + np.searchsorted(alone_keys, paired_keys)] = paired
        order[np.arange(alone.size) + np.searchsorted(paired_keys, alone_keys)] = alone
    return key[order], lrow[order], rrow[order]


def _order(first, then):
    """The order that sorts rows by `first`, then `then`: by counting when
    `first` holds small distinct integers (seconds faster than a sort at
    10**7), else by one sort of both packed in an int64."""
    if first.size and first.max() <= 4 * first.size:
        counts = np.bincount(first)
        if counts.max() <= 1:
            order = np.empty(first.size, np.intp)
            order[np.cumsum(counts)[first] - 1] = np.arange(first.size)
            return order
    if then is None:
        return np.argsort(first, kind="stable")
    return np.argsort(first * (then.max(initial=0) + 2) + (then + 1))


def merge_rows(family, key, lrow, rrow):
    key, lrow, rrow = (np.asarray(a) for a in (key, lrow, rrow))
    if family == "left_join_indexer_unique":  # one right row (or -1) for each left row
        out = np.empty(lrow.size, np.int64)
        out[lrow] = rrow
        return out
    return merge_order(key, lrow.astype(np.int64), rrow.astype(np.int64))


def polars_merge_frames(inputs, threads):
    import polars as pl
    left, right = inputs
    # Both sides are sorted: say so, so polars may use it.
    return (pl.DataFrame({"key": left, "lrow": np.arange(left.size)}).set_sorted("key"),
            pl.DataFrame({"key": right, "rrow": np.arange(right.size)}).set_sorted("key"))


def _polars_rows(family):
    def rows(result):
        key = result["key"]
        if "key_right" in result.columns:
            key = key.fill_null(result["key_right"])
        return merge_rows(family, key.to_numpy(), result["lrow"].fill_null(-1).to_numpy(),
                          result["rrow"].fill_null(-1).to_numpy())
    return rows


def polars_unique_rows(result):
    return _polars_rows("left_join_indexer_unique")(result)


def polars_pair_rows(result):
    return _polars_rows("inner_join_indexer")(result)


def duckdb_unique_rows(result):
    return merge_rows("left_join_indexer_unique", *(result[c] for c in ("key", "lrow", "rrow")))


def duckdb_pair_rows(result):
    return merge_rows("inner_join_indexer", *(result[c] for c in ("key", "lrow", "rrow")))


def peers(family):
    """polars' and DuckDB's join of the family's kind, on all cores."""
    polars_run, duckdb_run = {
        "left_join_indexer_unique": (polars_left, duckdb_left),
        "inner_join_indexer": (polars_inner, duckdb_inner),
        "left_join_indexer": (polars_left, duckdb_left),
        "outer_join_indexer": (polars_full, duckdb_full)}[family]
    unique = family == "left_join_indexer_unique"
    return [Peer("polars join", "polars", polars_run, polars_merge_frames,
                 polars_unique_rows if unique else polars_pair_rows, ALL_CORES),
            Peer("duckdb join", "duckdb", duckdb_run, duckdb_tables,
                 duckdb_unique_rows if unique else duckdb_pair_rows, ALL_CORES)]


def _reference_pass(kernel):
    """Reads both inputs once and writes fresh outputs of the kernel's sizes."""
    sizes = {}

    @warms_up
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
                contenders = []
                if big:
                    # faster than both peers on all cores, and than itself on one thread
                    contenders, thread_bar = one_thread(CALLS[family], n)
                    contenders += peers(family)
                    bars.update(thread_bar, **{p.label: 1.0 for p in contenders[1:]})
                out.append(Case(family, f"{np.dtype(dtype).name} m:1", n, _keys(n, dtype),
                                CALLS[family],
                                {"numpy searchsorted": baseline,
                                 "read+write pass": _reference_pass(kernel)},
                                bars, agree(kernel, baseline), contenders))
    # Each family against itself on one thread: many-to-one keys, and
    # many-to-many keys (not for the family whose right keys are unique).
    for n in [10**4] if quick else [10**4, 10**7]:
        for family, call in CALLS.items():
            for pattern, setup in (("int64 m:1", _keys), ("int64 m:m", _many_to_many)):
                if pattern.endswith("m:m") and family == "left_join_indexer_unique":
                    continue
                if pattern.endswith("m:1") and n == 10**7:
                    continue  # timed on one thread beside the peers above
                contenders, bars = one_thread(call, n)
                out.append(Case(family, pattern, n, setup(n, np.int64), call, {}, bars,
                                peers=contenders))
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
    return out + out_of_order_cases(quick)
