"""Joins of factorized labels against the NumPy expression a user would write
(stable argsort of both label arrays, then repeat and arange to pair the rows
of each group), against a pass that only reads the inputs and writes the
results, against the same join on few groups, and beside polars' and
DuckDB's joins on the same labels as peers."""
import numpy as np

import functools

from harness import Case, Peer, agree, at_one_and_all_cores, one_thread, warms_up
import vardex._libs.join as join


def numpy_join(left, right, max_groups, keep_left):
    ls = np.argsort(left, kind="stable")
    rs = np.argsort(right, kind="stable")
    lcount = np.bincount(left + 1, minlength=max_groups + 1)
    rcount = np.bincount(right + 1, minlength=max_groups + 1)
    rstart = np.cumsum(rcount) - rcount  # first sorter position of each label
    lrows = ls[lcount[0]:]  # labelled left rows, grouped by label
    groups = left[lrows] + 1
    rc = rcount[groups]
    rep = np.maximum(rc, 1) if keep_left else rc
    left_out = np.repeat(lrows, rep)
    total = left_out.size
    offsets = np.arange(total) - np.repeat(np.cumsum(rep) - rep, rep)
    right_pos = np.repeat(rstart[groups], rep) + offsets
    if keep_left:
        right_out = np.where(np.repeat(rc, rep) > 0, rs[np.minimum(right_pos, rs.size - 1)], -1)
    else:
        right_out = rs[right_pos]
    return left_out, right_out


@functools.cache  # cases on the same labels share one copy of them
def _many_to_one(n_left, n_groups, n_right=None):
    """Right: n_right distinct labels (every group by default); left: n_left
    uniform draws over the groups."""
    def setup(rng):
        right = rng.permutation(n_groups)[:n_right or n_groups].astype(np.int64)
        left = rng.integers(0, n_groups, n_left).astype(np.int64)
        return left, right, n_groups
    return setup


@functools.cache
def _beside_few_groups(n_left, n_groups, few):
    """The labels of _many_to_one, then the same shape on `few` groups, which
    yields as many output rows to inner and left joins."""
    def setup(rng):
        return _many_to_one(n_left, n_groups)(rng) + _many_to_one(n_left, few)(rng)
    return setup


def read_write_pass(kernel):
    """Reads both label arrays once and writes two fresh indexers of the
    kernel's output length."""
    sizes = {}

    @warms_up
    def run(inputs):
        left, right = inputs[0], inputs[1]
        if id(left) not in sizes:
            sizes[id(left)] = kernel(inputs)[0].size
        n = sizes[id(left)]
        seen = left.max() + right.max()
        outs = np.empty(n, np.int64), np.empty(n, np.int64)
        for out in outs:
            out.fill(seen)
        return outs
    return run


# ---- peers: the same join in polars and DuckDB, rows put in the kernel's order

def kernel_order(key, lrow, rrow):
    """Rows in the order the joins give them: by label, then left row, then
    right row (-1 where a side has none)."""
    # One sort of label and left row packed in an int64 is several times
    # faster than a sort on three keys; it gives the order alone when no
    # two rows share both (no left row meets two right rows).
    low, span = key.min(initial=0), lrow.max(initial=0) + 2
    if key.dtype.kind in "iu" and key.size and (key.max() - low + 1) * span < 2**62:
        packed = (key - low) * span + (lrow + 1)
        order = np.argsort(packed)
        ordered = packed[order]
        if not (ordered[1:] == ordered[:-1]).any():
            return lrow[order], rrow[order]
    order = np.lexsort((rrow, lrow, key))
    return lrow[order], rrow[order]


def polars_frames(inputs, threads):
    import polars as pl
    left, right = inputs[0], inputs[1]
    return (pl.DataFrame({"key": left, "lrow": np.arange(left.size)}),
            pl.DataFrame({"key": right, "rrow": np.arange(right.size)}))


def polars_inner(frames):
    return frames[0].join(frames[1], on="key", how="inner")


def polars_left(frames):
    return frames[0].join(frames[1], on="key", how="left")


def polars_full(frames):
    return frames[0].join(frames[1], on="key", how="full")


def polars_rows(result):
    key = result["key"]
    if "key_right" in result.columns:
        key = key.fill_null(result["key_right"])
    return kernel_order(key.to_numpy(), result["lrow"].fill_null(-1).to_numpy(),
                        result["rrow"].fill_null(-1).to_numpy())


def duckdb_tables(inputs, threads):
    import duckdb
    left, right = inputs[0], inputs[1]
    left_columns = {"key": left, "lrow": np.arange(left.size)}  # noqa: F841 (scanned by name)
    right_columns = {"key": right, "rrow": np.arange(right.size)}  # noqa: F841
    con = duckdb.connect()
    con.execute(f"SET threads = {threads}")
    con.execute("SET enable_progress_bar = false")  # no bar in the bench's output
    con.execute("CREATE TABLE l AS SELECT * FROM left_columns")
    con.execute("CREATE TABLE r AS SELECT * FROM right_columns")
    return con


DUCKDB_SQL = {
    "inner": "SELECT l.key, l.lrow, r.rrow FROM l JOIN r ON l.key = r.key",
    "left": "SELECT l.key, l.lrow, coalesce(r.rrow, -1) AS rrow FROM l LEFT JOIN r ON l.key = r.key",
    "full": "SELECT coalesce(l.key, r.key) AS key, coalesce(l.lrow, -1) AS lrow,"
            " coalesce(r.rrow, -1) AS rrow FROM l FULL JOIN r ON l.key = r.key",
}


def duckdb_inner(con):
    return con.execute(DUCKDB_SQL["inner"]).fetchnumpy()


def duckdb_left(con):
    return con.execute(DUCKDB_SQL["left"]).fetchnumpy()


def duckdb_full(con):
    return con.execute(DUCKDB_SQL["full"]).fetchnumpy()


def duckdb_rows(result):
    return kernel_order(*(np.asarray(result[c]) for c in ("key", "lrow", "rrow")))


def peers(how):
    runs = {"inner": (polars_inner, duckdb_inner), "left": (polars_left, duckdb_left),
            "full": (polars_full, duckdb_full)}[how]
    return (at_one_and_all_cores(Peer("polars join", "polars", runs[0], polars_frames, polars_rows))
            + at_one_and_all_cores(Peer("duckdb join", "duckdb", runs[1], duckdb_tables,
                                        duckdb_rows)))


# ---- each join as a function of the inputs, found by name in a worker process

def inner_join(inputs):
    return join.inner_join(*inputs[:3])


def left_outer_join(inputs):
    return join.left_outer_join(*inputs[:3])


def full_outer_join(inputs):
    return join.full_outer_join(*inputs[:3])


# The same join on the few-groups labels of `_beside_few_groups`, and the
# left join in both orders: timed on one thread for the bars set there.
def inner_join_few_groups(inputs):
    return join.inner_join(*inputs[3:6])


def left_outer_join_few_groups(inputs):
    return join.left_outer_join(*inputs[3:6])


def left_outer_join_unsorted(inputs):
    return join.left_outer_join(*inputs[:3], False)


def left_outer_join_sorted(inputs):
    return join.left_outer_join(*inputs[:3], True)


FEW_GROUPS = {inner_join: inner_join_few_groups, left_outer_join: left_outer_join_few_groups}

KINDS = {  # family -> (kernel on the first three inputs, NumPy baseline or None, peer join)
    "inner_join": (inner_join, lambda x: numpy_join(*x[:3], False), "inner"),
    "left_outer_join": (left_outer_join, lambda x: numpy_join(*x[:3], True), "left"),
    "full_outer_join": (full_outer_join, None, "full"),
}


def cases(quick):
    # The NumPy join at 10**7 labels is timed once, in the rows below that
    # also hold the peers: it takes seconds per call.
    sizes = [10**3, 10**4] if quick else [10**3, 10**5]
    out = []
    for n in sizes:
        groups = max(n // 10, 1)
        setup = _many_to_one(n, groups)
        out.append(Case("inner_join", "many-to-one", n, setup, inner_join,
                        {"numpy argsort+repeat": lambda x: numpy_join(*x, False)},
                        {}, agree(join.inner_join, lambda x: numpy_join(*x, False))))
        out.append(Case("left_outer_join", "many-to-one", n, setup, left_outer_join,
                        {"numpy argsort+repeat": lambda x: numpy_join(*x, True)},
                        {}, agree(join.left_outer_join, lambda x: numpy_join(*x, True))))

    # Single-threaded bars at 10**7 left labels (10**4 in a quick run).
    n = 10**4 if quick else 10**7
    many, most, few = (10**3, 10**4, 10) if quick else (10**6, 10**7, 10**3)
    # (rows on the same labels follow each other: they share the inputs, and
    # the peers' tables made of them)
    on_most = []
    for family, (kernel, numpy_baseline, how) in KINDS.items():
        baselines = {"read+write pass": read_write_pass(kernel)}
        # At most 4x a pass that reads the labels and writes the results (on
        # one thread), holding at most 1.3x the results at peak.
        bars = {}
        alone = {} if quick else {"read+write pass": 0.25}
        check = None
        if numpy_baseline:
            baselines["numpy argsort+repeat"] = numpy_baseline
            check = agree(lambda *x, k=kernel: k(x), numpy_baseline)
            if not quick:
                bars["numpy argsort+repeat"] = 3.0
        # Faster than itself on one thread, and than both peers on all cores.
        contenders, thread_bar = one_thread(kernel, n)
        contenders += peers(how)
        if not quick:
            bars.update(thread_bar, **{p.label: 1.0 for p in contenders if "all cores" in p.label})
        out.append(Case(family, f"m:1 {many:.0e} groups", n, _many_to_one(n, many), kernel,
                        baselines, bars, check, peers=contenders,
                        memory_bar=None if quick else 1.3, one_thread_bars=alone))
        # Per output row at most 2x the cost with few groups: inner and left
        # joins yield as many rows on both inputs.
        # (both on one thread)
        same_rows = f"{few:.0e} groups, same rows"
        contenders, alone = [], {}
        if not quick and how != "full":
            contenders, _ = one_thread(kernel, n)
            contenders.append(Peer(same_rows, "vardex", FEW_GROUPS[kernel], checked=False))
            alone = {contenders[-1].label: 0.5}
        on_most.append(Case(family, f"m:1 {most:.0e} groups", n,
                            _beside_few_groups(n, most, few), kernel,
                            {same_rows: lambda x, k=kernel: k(x[3:]),
                             "read+write pass": read_write_pass(kernel)},
                            {}, peers=contenders, memory_bar=None if quick else 1.3,
                            one_thread_bars=alone))
    # A false sort puts the rows in left-row order at most 1.2x the time of
    # the sorted output.
    # (both on one thread)
    contenders, alone = [], {}
    if not quick:
        contenders, _ = one_thread(left_outer_join_unsorted, n)
        contenders.append(Peer("sort=True", "vardex", left_outer_join_sorted, checked=False))
        alone = {contenders[-1].label: 1 / 1.2}
    out.append(Case("left_outer_join", f"sort=False {many:.0e} groups", n, _many_to_one(n, many),
                    left_outer_join_unsorted, {"sort=True": left_outer_join_sorted}, {},
                    peers=contenders, memory_bar=None if quick else 1.3,
                    one_thread_bars=alone))
    out += on_most
    # Each join against itself on one thread at 10**4 labels.
    if not quick:
        for family, (kernel, _, _) in KINDS.items():
            contenders, bars = one_thread(kernel, 10**4)
            out.append(Case(family, "m:1 1e+03 groups", 10**4, _many_to_one(10**4, 10**3),
                            kernel, {}, bars, peers=contenders))
    return out
