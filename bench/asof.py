"""As-of joins on sorted keys against the NumPy expressions a user would
write (searchsorted with the matching side, then the tolerance mask), against
a pass that only reads the inputs and writes fresh outputs, against polars'
join_asof and DuckDB's ASOF JOIN as peers, and against themselves on one
thread."""
import functools

import numpy as np

from harness import ALL_CORES, Case, Peer, agree, at_one_and_all_cores, one_thread
import vardex._libs.join as join


@functools.cache  # the three directions share one copy of the inputs
def _keys(n, dtype):
    def setup(rng):
        left = np.sort(rng.integers(0, 10 * n, n)).astype(dtype)
        right = np.sort(rng.integers(0, 10 * n, n)).astype(dtype)
        return left, right, True, dtype(20)
    return setup


def numpy_backward(inputs):
    left, right, _, tolerance = inputs
    idx = np.searchsorted(right, left, side="right") - 1
    found = idx >= 0
    near = left - right[np.maximum(idx, 0)] <= tolerance
    return np.arange(left.size), np.where(found & near, idx, -1)


def numpy_forward(inputs):
    left, right, _, tolerance = inputs
    idx = np.searchsorted(right, left, side="left")
    found = idx < right.size
    near = right[np.minimum(idx, right.size - 1)] - left <= tolerance
    return np.arange(left.size), np.where(found & near, idx, -1)


def numpy_nearest(inputs):
    left, right, _, tolerance = inputs
    _, back = numpy_backward(inputs)
    _, fwd = numpy_forward(inputs)
    bdiff = np.where(back >= 0, left - right[np.maximum(back, 0)], np.inf)
    fdiff = np.where(fwd >= 0, right[np.maximum(fwd, 0)] - left, np.inf)
    return np.arange(left.size), np.where(bdiff <= fdiff, back, fwd)


def read_write_pass(inputs):
    left, right = inputs[0], inputs[1]
    seen = left.max() + right.max()
    outs = [np.empty(left.size, np.int64), np.empty(left.size, np.int64)]
    for out in outs:
        out.fill(int(seen) & 1)
    return outs


def polars_frames(inputs, threads):
    import polars as pl
    left, right, _, tolerance = inputs
    # Both sides are sorted, as the kernel assumes: say so, so polars
    # neither checks nor sorts them.
    left = pl.DataFrame({"key": left}).set_sorted("key")
    right = pl.DataFrame({"key": right, "row": np.arange(right.size)}).set_sorted("key")
    return left, right, tolerance.item()


def polars_backward(frames):
    left, right, tolerance = frames
    return left.join_asof(right, on="key", strategy="backward", tolerance=tolerance)


def polars_rows(result):
    return np.arange(result.height), result["row"].fill_null(-1).to_numpy()


def polars_forward(frames):
    left, right, tolerance = frames
    return left.join_asof(right, on="key", strategy="forward", tolerance=tolerance)


POLARS_BACKWARD = at_one_and_all_cores(
    Peer("polars join_asof", "polars", polars_backward, polars_frames, polars_rows))


def _duckdb_tables(inputs, threads, keep):
    """A connection holding the left rows and the right rows `keep` selects
    (a mask of the right keys), set to `threads`."""
    import duckdb
    left, right = inputs[0], inputs[1]
    kept = keep(right)
    left_columns = {"k": left, "lrow": np.arange(left.size)}  # noqa: F841 (scanned by name)
    right_columns = {"k": right[kept], "rrow": np.arange(right.size)[kept]}  # noqa: F841
    con = duckdb.connect()
    con.execute(f"SET threads = {threads}")
    con.execute("SET enable_progress_bar = false")  # no bar in the bench's output
    con.execute("CREATE TABLE l AS SELECT * FROM left_columns")
    con.execute("CREATE TABLE r AS SELECT * FROM right_columns")
    tolerance = inputs[3]
    return con, None if tolerance is None else tolerance.item()


# DuckDB matches any one of equal right keys; the kernels match the last of
# them looking backward and the first looking forward. Its table holds only
# that row of each key (which can only make its join cheaper).

def duckdb_last_of_equal_keys(inputs, threads):
    return _duckdb_tables(inputs, threads, lambda right: np.r_[right[1:] != right[:-1], True])


def duckdb_first_of_equal_keys(inputs, threads):
    return _duckdb_tables(inputs, threads, lambda right: np.r_[True, right[1:] != right[:-1]])


def _within(distance, row, tolerance):
    """The SQL of a matched right row, -1 when there is none or it is too far."""
    if tolerance is None:
        return f"coalesce({row}, -1)"
    return f"CASE WHEN {distance} <= {tolerance!r} THEN {row} ELSE -1 END"


def duckdb_backward(prepared):
    con, tolerance = prepared
    return con.execute(f"SELECT l.lrow, {_within('l.k - r.k', 'r.rrow', tolerance)} AS rrow"
                       " FROM l ASOF LEFT JOIN r ON l.k >= r.k").fetchnumpy()


def duckdb_forward(prepared):
    con, tolerance = prepared
    return con.execute(f"SELECT l.lrow, {_within('r.k - l.k', 'r.rrow', tolerance)} AS rrow"
                       " FROM l ASOF LEFT JOIN r ON l.k <= r.k").fetchnumpy()


def duckdb_nearest(prepared):
    """The nearer of a backward and a forward as-of join; DuckDB has no
    nearest one."""
    con, tolerance = prepared
    nearer = ("CASE WHEN f.k IS NULL OR (b.k IS NOT NULL AND l.k - b.k <= f.k - l.k)"
              f" THEN {_within('l.k - b.k', 'b.rrow', tolerance)}"
              f" ELSE {_within('f.k - l.k', 'f.rrow', tolerance)} END")
    return con.execute(f"SELECT l.lrow, {nearer} AS rrow FROM l ASOF LEFT JOIN r AS b"
                       " ON l.k >= b.k ASOF LEFT JOIN r AS f ON l.k <= f.k").fetchnumpy()


def duckdb_rows(result):
    """Each left row's match, in left-row order."""
    lrow = np.asarray(result["lrow"])
    rrow = np.ma.filled(result["rrow"], -1).astype(np.int64)
    out = np.full(lrow.size, -2, np.int64)
    out[lrow] = rrow
    return np.arange(lrow.size), out


PEERS = {  # direction -> its peers on all cores
    "backward": [Peer("polars join_asof", "polars", polars_backward, polars_frames, polars_rows,
                      ALL_CORES),
                 Peer("duckdb asof join", "duckdb", duckdb_backward, duckdb_last_of_equal_keys,
                      duckdb_rows, ALL_CORES)],
    "forward": [Peer("polars join_asof", "polars", polars_forward, polars_frames, polars_rows,
                     ALL_CORES),
                Peer("duckdb asof join", "duckdb", duckdb_forward, duckdb_first_of_equal_keys,
                     duckdb_rows, ALL_CORES)],
}


# ---- each direction as a function of the inputs, found by name in a worker process

def asof_join_backward(inputs):
    return join.asof_join_backward(*inputs)


def asof_join_forward(inputs):
    return join.asof_join_forward(*inputs)


def asof_join_nearest(inputs):
    return join.asof_join_nearest(*inputs)


CALLS = {"asof_join_backward": asof_join_backward, "asof_join_forward": asof_join_forward,
         "asof_join_nearest": asof_join_nearest}


@functools.cache
def _nearest_keys(n, dtype, tolerance):
    """Sorted keys where no left key has two right keys at the same distance
    and no right key repeats (left keys are 1 modulo 4, right keys strictly
    increasing multiples of 4), so the nearest match is the same under any
    rule for ties."""
    def setup(rng):
        left = (np.sort(rng.integers(0, 10 * n, n)) // 4 * 4 + 1).astype(dtype)
        right = (np.cumsum(rng.integers(1, 5, n)) * 4).astype(dtype)
        return left, right, True, None if tolerance is None else dtype(tolerance)
    return setup


def polars_nearest(frames):
    left, right, tolerance = frames
    return left.join_asof(right, on="key", strategy="nearest", tolerance=tolerance)


def polars_nearest_frames(inputs, threads):
    left, right, _, tolerance = inputs
    left = pl_sorted({"key": left})
    right = pl_sorted({"key": right, "row": np.arange(right.size)})
    return left, right, None if tolerance is None else tolerance.item()


def pl_sorted(columns):
    import polars as pl
    return pl.DataFrame(columns).set_sorted("key")


POLARS_NEAREST = at_one_and_all_cores(
    Peer("polars join_asof nearest", "polars", polars_nearest, polars_nearest_frames, polars_rows))
# (no right key repeats in the nearest join's inputs)
DUCKDB_NEAREST = Peer("duckdb asof joins, nearer", "duckdb", duckdb_nearest,
                      duckdb_first_of_equal_keys, duckdb_rows, ALL_CORES)


def backward_on_the_same_inputs(inputs):
    return join.asof_join_backward(*inputs)


# The backward join on one thread, beside the nearest join on one thread.
BACKWARD_ALONE = Peer("asof_join_backward", "vardex", backward_on_the_same_inputs, checked=False)


def nearest_cases(quick):
    """The nearest join beside the backward join on the same inputs (both on
    one thread at 10**7 keys, reported with no bar: it compares one road of
    the kernel with another, and a user compares the nearest join with the
    peers), polars' nearest join on one and all cores and DuckDB's nearer of
    two as-of joins on all cores (slower than the kernel; DuckDB with no
    tolerance), itself on one thread, and the memory it holds (at most 1.1x
    its two results)."""
    out = []
    for n in ([10**4] if quick else [10**5, 10**7]):
        big = n == 10**7
        for dtype in (np.int64, np.float64):
            for tolerance in (None, 20):
                peers = list(POLARS_NEAREST)
                bars = {}
                if big:
                    thread, thread_bar = one_thread(asof_join_nearest, n)
                    # (DuckDB's two joins take seconds: timed without a tolerance only)
                    peers += [DUCKDB_NEAREST] * (tolerance is None) + thread + [BACKWARD_ALONE]
                    bars = {**thread_bar,
                            **{peer.label: 1.0 for peer in peers if peer.library != "vardex"}}
                short = "i64" if dtype is np.int64 else "f64"
                out.append(Case("asof_join_nearest",
                                f"{short} apart" + ("" if tolerance is None else f" t{tolerance}"),
                                n, _nearest_keys(n, dtype, tolerance), asof_join_nearest,
                                {"asof_join_backward": backward_on_the_same_inputs}, bars,
                                peers=peers, memory_bar=1.1 if big else None,
                                one_thread_bars={BACKWARD_ALONE.label: None} if big else {}))
    return out


@functools.cache  # the two joins share one copy of the inputs
def _keys_out_of_order(n, order):
    """Sorted right keys, and left keys shuffled, descending or in 64
    ascending runs: legal input, which the joins scan row by row, and where
    no part of a split scan can guess the state it starts from."""
    def setup(rng):
        left = np.sort(rng.integers(0, 10 * n, n))
        right = np.sort(rng.integers(0, 10 * n, n))
        if order == "descending":
            left = left[::-1].copy()
        else:
            rng.shuffle(left)
            if order == "64 ascending runs":
                left = np.concatenate([np.sort(run) for run in np.array_split(left, 64)])
        return left, right, True, None
    return setup


def out_of_order_cases(quick):
    """The backward and nearest joins on left keys out of order, on all cores
    no slower than on one thread (0.45x the thread count below 3 threads)."""
    out = []
    n = 10**4 if quick else 10**7
    for order in ("shuffled", "descending", "64 ascending runs"):
        for family in ("asof_join_backward", "asof_join_nearest"):
            peers, bars = one_thread(CALLS[family], n, lead=1.0)
            out.append(Case(family, f"int64 left {order}", n, _keys_out_of_order(n, order),
                            CALLS[family], {}, bars, peers=peers))
    return out


FAMILIES = {"asof_join_backward": (join.asof_join_backward, numpy_backward, 3.0),
            "asof_join_forward": (join.asof_join_forward, numpy_forward, 3.0),
            "asof_join_nearest": (join.asof_join_nearest, numpy_nearest, 2.0)}


def cases(quick):
    out = []
    sizes = [10**3, 10**4] if quick else [10**3, 10**5, 10**7]
    for n in sizes:
        for dtype in (np.int64, np.float64):
            for family, (kernel, baseline, bar) in FAMILIES.items():
                big = n == 10**7
                bars = {"numpy searchsorted": bar} if big else {}
                if big and family != "asof_join_nearest":
                    bars["read+write pass"] = 0.2
                direction = family.rsplit("_", 1)[1]
                peers = list(POLARS_BACKWARD) if direction == "backward" else []
                if big:
                    # faster than both peers on all cores, and than itself on
                    # one thread (the nearest join's peers are in nearest_cases)
                    have = {p.label for p in peers}
                    peers += [p for p in PEERS.get(direction, []) if p.label not in have]
                    thread, thread_bar = one_thread(CALLS[family], n)
                    peers += thread
                    bars.update(thread_bar,
                                **{p.label: 1.0 for p in PEERS.get(direction, [])})
                out.append(Case(family, f"{np.dtype(dtype).name} tol 20", n, _keys(n, dtype),
                                CALLS[family],
                                {"numpy searchsorted": baseline, "read+write pass": read_write_pass},
                                bars, agree(kernel, baseline), peers))
    # Each direction against itself on one thread at 10**4 keys.
    if not quick:
        for family, call in CALLS.items():
            peers, bars = one_thread(call, 10**4)
            out.append(Case(family, "int64 tol 20", 10**4, _keys(10**4, np.int64), call, {},
                            bars, peers=peers))
    return out + nearest_cases(quick) + out_of_order_cases(quick)
