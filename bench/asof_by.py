"""The grouped as-of joins (backward, forward and nearest) on 10**6 left and
right rows with sorted int64 keys and group keys drawn uniformly from 10**3
and 10**5 groups, as int64 and as Python str objects. Beside each: the NumPy
expression a user would write (sort by group and key, then searchsorted; at
10**3 groups), the peers polars (join_asof with `by`) and DuckDB (ASOF LEFT
JOIN on the group and the key) at one thread and at all cores, and the kernel
itself on one thread; and each join on 10**4 rows against itself on one
thread. Two figures set one road of the kernel beside another and are reported
with no bar: for str group keys the same join on int64 group keys, and the
nearest join beside the backward join on the same inputs. The road of slots
for int64 group keys made the backward and forward joins on them 2-4x faster,
and these figures measure that road; a user compares the rows with the peers,
which the bars are on. The road for group tables of another kind than keldra's
(Python classes with the same methods) is timed in a process of its own that
loads the join module beside them, and reported without a bar."""
import functools
import pickle
import subprocess
import sys
import warnings

import numpy as np

from harness import Case, Peer, agree, at_one_and_all_cores, one_thread

DIRECTIONS = ("backward", "forward")


def _join():
    # Imported at first use: the worker that times the road of other tables
    # must load the join module itself, beside those tables.
    import vardex._libs.join as join
    return join


# The str group keys are `groups` strings drawn from SPREAD times as many
# made one after another, so they lie at irregular addresses whatever the
# interpreter's heap held before. Made alone, as many strings as groups
# would lie one stride apart in a fresh process and scattered in a process
# that ran other cases first, and the kernel, which finds a str it has seen
# by its address, placed strides without a collision: the same cell read up
# to 2x faster alone than in a full run.
SPREAD = 8


def str_groups(rng, groups):
    """`groups` distinct str objects, "group <i>", at irregular addresses."""
    names = [f"group {i}" for i in range(groups * SPREAD)]
    chosen = np.sort(rng.choice(len(names), groups, replace=False))
    return np.array([names[i] for i in chosen], dtype=object)


def strings_remade(inputs, threads):
    """The inputs of a str case as the kernel on one thread is timed on them
    in its worker: the group keys remade there from the group numbers kept
    beside them, at irregular addresses as in this process (unpickled, the
    strings would lie one after another)."""
    left, right, lby, rby, lnum, rnum = inputs
    pool = str_groups(np.random.default_rng(0), int(max(lnum.max(), rnum.max())) + 1)
    return left, right, pool[lnum], pool[rnum], lnum, rnum


@functools.cache  # both directions join the same inputs, and the peers the same tables
def _setup(n, groups, strings):
    def setup(rng):
        left = np.sort(rng.integers(0, 10 * n, n))
        # unique right keys: every contender then matches the same row
        right = np.sort(rng.choice(10 * n, n, replace=False))
        lby, rby = rng.integers(0, groups, n), rng.integers(0, groups, n)
        if strings:
            pool = str_groups(rng, groups)
            return left, right, pool[lby], pool[rby], lby, rby
        return left, right, lby, rby
    return setup


# The kernels at module level: the one-thread worker finds them by name.
def asof_join_backward_on_X_by_Y(inputs):
    return _join().asof_join_backward_on_X_by_Y(*inputs[:4])


def asof_join_forward_on_X_by_Y(inputs):
    return _join().asof_join_forward_on_X_by_Y(*inputs[:4])


def asof_join_nearest_on_X_by_Y(inputs):
    return _join().asof_join_nearest_on_X_by_Y(*inputs[:4])


KERNELS = {"backward": asof_join_backward_on_X_by_Y, "forward": asof_join_forward_on_X_by_Y,
           "nearest": asof_join_nearest_on_X_by_Y}

# The least speed-ups of 10**6-row calls on 8 threads over one thread (see
# harness.one_thread), over polars on one thread, and over polars on all
# cores by the kind of group key.
ONE_THREAD_LEAD = {"int64": 3.5, "str": 2.5}
POLARS_ONE_THREAD_LEAD = 3.0
POLARS_ALL_CORES_LEAD = {"int64": 2.5, "str": 1.8}


def _int_groups_kernel(direction):
    """The same join on the int64 group keys kept beside the str ones."""
    def run(inputs):
        function = getattr(_join(), f"asof_join_{direction}_on_X_by_Y")
        return function(inputs[0], inputs[1], inputs[4], inputs[5])
    return run


def numpy_grouped(direction):
    """Sort the right rows by (group, key) and search each left (group, key)."""
    def run(inputs):
        left, right, lby, rby = inputs[:4]
        _, inverse = np.unique(np.concatenate([lby, rby]), return_inverse=True)
        lg, rg = inverse[:left.size], inverse[left.size:]
        low = min(left.min(initial=0), right.min(initial=0))
        span = max(left.max(initial=0), right.max(initial=0)) - low + 1
        lc, rc = lg * span + (left - low), rg * span + (right - low)
        order = np.argsort(rc, kind="stable")
        ordered = rc[order]
        if direction == "backward":
            at = np.searchsorted(ordered, lc, side="right") - 1
            found = at >= 0
        else:
            at = np.searchsorted(ordered, lc, side="left")
            found = at < right.size
        rows = order[np.clip(at, 0, right.size - 1)]
        same = found & (rg[rows] == lg)
        return np.arange(left.size), np.where(same, rows, -1)
    return run


# ---- peers --------------------------------------------------------------------------

def polars_frames(inputs, threads):
    import polars as pl
    left, right, lby, rby = inputs[:4]
    if lby.dtype == object:
        lby, rby = pl.Series(lby.tolist(), dtype=pl.Utf8), pl.Series(rby.tolist(), dtype=pl.Utf8)
    left = pl.DataFrame({"k": left, "b": lby})
    right = pl.DataFrame({"k": right, "b": rby, "row": np.arange(right.size)})
    return left.set_sorted("k"), right.set_sorted("k")


def _polars(frames, strategy):
    left, right = frames
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # sortedness is not checked with `by`
        return left.join_asof(right, on="k", by="b", strategy=strategy)


def polars_backward(frames):
    return _polars(frames, "backward")


def polars_forward(frames):
    return _polars(frames, "forward")


def polars_nearest(frames):
    return _polars(frames, "nearest")


def polars_rows(result):
    return np.arange(result.height), result["row"].fill_null(-1).to_numpy()


def duckdb_tables(inputs, threads):
    import duckdb
    left, right, lby, rby = inputs[:4]
    left_columns = {"k": left, "b": lby, "lrow": np.arange(left.size)}  # noqa: F841 (by name)
    right_columns = {"k": right, "b": rby, "rrow": np.arange(right.size)}  # noqa: F841
    con = duckdb.connect()
    con.execute(f"SET threads = {threads}")
    con.execute("SET enable_progress_bar = false")  # no bar in the bench's output
    con.execute("CREATE TABLE l AS SELECT * FROM left_columns")
    con.execute("CREATE TABLE r AS SELECT * FROM right_columns")
    return con


def _duckdb(con, comparison):
    query = (f"SELECT r.rrow FROM l ASOF LEFT JOIN r ON l.b = r.b AND l.k {comparison} r.k"
             " ORDER BY l.lrow")
    return con.execute(query).fetchnumpy()["rrow"]


def duckdb_backward(con):
    return _duckdb(con, ">=")


def duckdb_forward(con):
    return _duckdb(con, "<=")


def duckdb_rows(rows):
    rows = rows.filled(-1) if hasattr(rows, "filled") else rows
    return np.arange(rows.size), rows.astype(np.int64)


# ---- the road of group tables of another kind --------------------------------------------

# A process that loads the join module beside Python classes with keldra's
# methods, then answers each request with one join over the inputs it was
# given.
OTHER_TABLES = r"""
import ctypes, os, pickle, sys, types
import vardex._libs.keldra as real_keldra

_ops = ctypes.c_int(0)
_capsule = ctypes.pythonapi.PyCapsule_New
_capsule.restype = ctypes.py_object
_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

class DictTable:
    __slots__ = ("entries", "spare")  # keldra's instance size

    def __init__(self, size_hint):
        self.entries = {}

    def set_item(self, key, value):
        self.entries[key] = value

    def __contains__(self, key):
        return key in self.entries

    def get_item(self, key):
        return self.entries[key]

fake = types.ModuleType("vardex._libs.keldra")
for name in dir(real_keldra):
    setattr(fake, name, getattr(real_keldra, name))
for name in ("PyObjectHashTable", "Int64HashTable", "UInt64HashTable"):
    setattr(fake, name, type(name, (DictTable,), {
        "__slots__": (), "__native_ops__": _capsule(ctypes.addressof(_ops), None, None)}))
sys.modules["vardex._libs.keldra"] = fake
import vardex._libs.join as join

inbox, outbox = sys.stdin.buffer, os.fdopen(os.dup(1), "wb")
os.dup2(2, 1)
direction, inputs = pickle.load(inbox)
function = getattr(join, "asof_join_%s_on_X_by_Y" % direction)
while inbox.read(1):
    pickle.dump(function(*inputs[:4]), outbox, protocol=pickle.HIGHEST_PROTOCOL)
    outbox.flush()
"""


class OtherTables:
    """The helper process of one case; calling it runs one join there."""

    def __init__(self, direction, inputs):
        self.proc = subprocess.Popen([sys.executable, "-c", OTHER_TABLES],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        pickle.dump((direction, inputs), self.proc.stdin, protocol=pickle.HIGHEST_PROTOCOL)
        self.proc.stdin.flush()

    def __call__(self):
        self.proc.stdin.write(b"x")
        self.proc.stdin.flush()
        return pickle.load(self.proc.stdout)

    def __del__(self):
        self.proc.stdin.close()  # the helper ends at the end of its input
        self.proc.wait()


def other_tables_backward(inputs, threads):
    return OtherTables("backward", inputs)


def other_tables_forward(inputs, threads):
    return OtherTables("forward", inputs)


def other_tables_run(helper):
    return helper()

# ---- cases --------------------------------------------------------------------------------

PEERS = {
    "backward": at_one_and_all_cores(
        Peer("polars join_asof", "polars", polars_backward, polars_frames, polars_rows))
    + at_one_and_all_cores(
        Peer("duckdb asof join", "duckdb", duckdb_backward, duckdb_tables, duckdb_rows)),
    "forward": at_one_and_all_cores(
        Peer("polars join_asof", "polars", polars_forward, polars_frames, polars_rows))
    + at_one_and_all_cores(
        Peer("duckdb asof join", "duckdb", duckdb_forward, duckdb_tables, duckdb_rows)),
}
OTHER_TABLES_PEER = {
    "backward": Peer("vardex, tables of another kind", "vardex", other_tables_run,
                     other_tables_backward),
    "forward": Peer("vardex, tables of another kind", "vardex", other_tables_run,
                    other_tables_forward),
}


def _nearest_setup(n, groups, strings):
    """Keys where no left key has two right keys of its group at the same
    distance (left keys 1 modulo 4, right keys distinct multiples of 4), so
    the nearest match is the same under any rule for ties."""
    def setup(rng):
        left = np.sort(rng.integers(0, 10 * n, n)) // 4 * 4 + 1
        right = np.sort(rng.choice(10 * n // 4, n, replace=False)) * 4
        lby, rby = rng.integers(0, groups, n), rng.integers(0, groups, n)
        if strings:  # (the group numbers kept for strings_remade)
            pool = str_groups(rng, groups)
            return left, right, pool[lby], pool[rby], lby, rby
        return left, right, lby, rby
    return setup


NEAREST_PEERS = at_one_and_all_cores(
    Peer("polars join_asof nearest", "polars", polars_nearest, polars_frames, polars_rows))


def nearest_cases(quick):
    """The grouped nearest join beside the grouped backward join on the same
    inputs (reported), polars' nearest join with `by` (slower than the
    kernel by the leads of POLARS_ONE_THREAD_LEAD on one thread and of
    POLARS_ALL_CORES_LEAD on all cores) and itself on one thread."""
    out = []
    n = 10**4 if quick else 10**6
    for groups in ([10] if quick else [10**3, 10**5]):
        for strings in (False, True):
            kind = "str" if strings else "int64"
            thread, thread_bar = one_thread(asof_join_nearest_on_X_by_Y, n, ONE_THREAD_LEAD[kind],
                                            strings_remade if strings else None)
            bars = {} if quick else {
                NEAREST_PEERS[0].label: POLARS_ONE_THREAD_LEAD,
                NEAREST_PEERS[1].label: POLARS_ALL_CORES_LEAD[kind], **thread_bar}
            out.append(Case("asof_join_nearest_on_X_by_Y", f"{groups} {kind} apart", n,
                            _nearest_setup(n, groups, strings), asof_join_nearest_on_X_by_Y,
                            {"asof_join_backward_on_X_by_Y": asof_join_backward_on_X_by_Y}, bars,
                            peers=NEAREST_PEERS + thread))
    return out


def small_cases():
    """Each grouped join on 10**4 rows, which stay on the calling thread: at
    most 10% slower than itself on one thread."""
    n, groups = 10**4, 10**3
    out = []
    for direction, kernel in KERNELS.items():
        setup = (_nearest_setup if direction == "nearest" else _setup)(n, groups, False)
        peers, bars = one_thread(kernel, n)
        out.append(Case(f"asof_join_{direction}_on_X_by_Y",
                        f"{groups} int64 " + ("apart" if direction == "nearest" else "groups"), n,
                        setup, kernel, {}, bars, peers=peers))
    return out


def cases(quick):
    out = nearest_cases(quick)
    n = 10**4 if quick else 10**6
    for groups in ([10, 1000] if quick else [10**3, 10**5]):
        for strings in (False, True):
            kind = "str" if strings else "int64"
            for direction in DIRECTIONS:
                family = f"asof_join_{direction}_on_X_by_Y"
                kernel = KERNELS[direction]
                thread, thread_bar = one_thread(kernel, n, ONE_THREAD_LEAD[kind],
                                                strings_remade if strings else None)
                bars = {"polars join_asof [1 thread]": POLARS_ONE_THREAD_LEAD,
                        "polars join_asof [all cores]": POLARS_ALL_CORES_LEAD[kind], **thread_bar}
                if strings:
                    # NumPy sorts str objects one comparison at a time: the
                    # rows are checked against the same join on int64 group
                    # keys, the same draws as the int64 case before, checked
                    # there against NumPy. Its time is reported beside.
                    same = _int_groups_kernel(direction)
                    baselines = {"same join, int64 groups": same}
                    check = agree(lambda *x, k=kernel: k(x), same)
                else:
                    numpy = numpy_grouped(direction)
                    check = agree(lambda *x, k=kernel: k(x), numpy)
                    # (timed at the smaller group count only: it takes most of a second)
                    few = groups == (10 if quick else 10**3)
                    baselines = {"numpy sort+searchsorted": numpy} if few else {}
                peers = list(PEERS[direction]) + thread
                if groups == (10 if quick else 10**3):
                    peers.append(OTHER_TABLES_PEER[direction])
                out.append(Case(family, f"{groups} {kind} groups", n, _setup(n, groups, strings),
                                kernel, baselines, bars, check, peers))
    return out + ([] if quick else small_cases())
