"""The worker pool behind large calls: unstack, take_1d_int64_int64, the
merge joins of numeric keys and the ungrouped as-of joins give the same bits at every thread count (each count in its own interpreter, inputs
large enough to split), a child made by fork starts its own pool, callers on
several Python threads share the pool, and a pool whose workers cannot start
runs every part on the calling thread."""
import concurrent.futures
import json
import os
import resource

import pytest

from conftest import ASOF_KEY_TYPES, ROOT, UNSTACK_VALUE_TYPES, run_python

CPUS = len(os.sched_getaffinity(0))
NUMERIC = [name for name in UNSTACK_VALUE_TYPES if name != "object"]

# Helpers of the scripts below. Worker threads are counted as the threads
# this process gained since `threads_at_start` (NumPy may start its own).
PRELUDE = f"""
import hashlib, json, os, sys
sys.path.insert(0, {os.path.join(ROOT, "tests")!r})
import numpy as np
from numpy.lib.stride_tricks import as_strided
from vardex._libs import brenta, reshape
from test_unstack import laid_out, make_mask, random_array

def threads():
    return len(os.listdir("/proc/self/task"))

threads_at_start = threads()

def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(a.tobytes())
    return h.hexdigest()

def outcome(function, *args):
    try:
        function(*args)
        return None
    except Exception as exc:
        return f"{{type(exc).__name__}}: {{exc}}"

def reference_unstack(values, mask, stride, length, width, new_values, new_mask):
    # the k-th present cell (j, w) of the mask holds row k of values, value
    # column i going to column i * width + w
    want_values, want_mask = new_values.copy(), new_mask.copy()
    j, w = np.divmod(np.flatnonzero(mask[:length * width]), width)
    for i in range(stride):
        want_values[j, i * width + w] = values[:len(j), i]
        want_mask[j, i * width + w] = 1
    return want_values, want_mask

def reference_take(values, indexer, fill):
    return np.where(indexer == -1, fill, values[np.where(indexer == -1, 0, indexer)])

def take_inputs(n, rng):
    values = rng.integers(-2**62, 2**62, n)
    indexer = rng.integers(-1, n, n + 12345)
    return values, indexer
"""

# Every case runs at each thread count; its result, and every byte of the
# memory around the arrays it writes, must be the same at all of them.
DIFFERENTIAL = PRELUDE + """
types = TYPES
rng = np.random.default_rng(17)
report = {}
mismatches = []

def runs_mask(cells, rng):
    # long runs of present and absent cells, so splits fall inside runs
    lengths = rng.integers(1, 3000, cells // 500 + 2)
    return (np.repeat(np.arange(len(lengths)) % 2, lengths)[:cells]).astype(np.uint8)

UNSTACK_CASES = {
    # id: stride, length, width, mask kind, values layout, wide layout
    "binary": (2, 701, 500, "binary", "C", "C"),
    "all-present": (1, 600, 1000, "ones", "C", "C"),
    "runs": (1, 613, 997, "runs", "C", "C"),
    "strided": (3, 301, 400, "strided", "strided", "strided"),
    "reversed": (2, 450, 333, "any-byte", "reversed", "reversed"),
    "fortran": (2, 400, 350, "binary", "F", "F"),
    "transposed": (1, 500, 600, "binary", "transposed", "transposed"),
    "one-wide-column": (1, 300007, 1, "binary", "C", "C"),
    "few-rows": (1, 3, 200003, "binary", "C", "C"),
    "many parts": (2, 1000, 1000, "binary", "C", "C"),  # a different split at each count
}
for name in types:
    dtype = np.dtype(types[name])
    for case, (stride, length, width, kind, values_layout, wide_layout) in UNSTACK_CASES.items():
        cells = length * width
        mask = runs_mask(cells, rng) if kind == "runs" else make_mask(kind, cells, rng)
        present = int(np.count_nonzero(mask[:cells]))
        values = laid_out(random_array(dtype, (present + 2, stride + 1), rng), values_layout)
        new_values = laid_out(random_array(dtype, (length + 1, stride * width + 2), rng),
                              wide_layout)
        new_mask = laid_out(rng.choice(np.array([0, 5, 9], np.uint8),
                                       (length + 1, stride * width + 2)), wide_layout)
        want = reference_unstack(values, mask, stride, length, width, new_values, new_mask)
        memory = [a if a.base is None else a.base for a in (new_values, new_mask)]
        got = outcome(reshape.unstack, values, mask, stride, length, width, new_values, new_mask)
        if got is not None or digest(new_values, new_mask) != digest(*want):
            mismatches.append(f"unstack {name} {case}: {got}")
        report[f"unstack {name} {case}"] = digest(*memory)

# new_mask over the mask: the writes make more cells present as the loop goes,
# until the mask asks for more rows than there are
length, width = 600, 1000
buf = np.zeros(2 * length * width, np.uint8)
mask = buf[:length * width]
mask[::7] = 1
values = rng.integers(0, 100, (length * width // 7 + 1, 2))
new_values = np.zeros((length, 2 * width), np.int64)
got = outcome(reshape.unstack, values, mask, 2, length, width, new_values, buf.reshape(length, -1))
report["unstack new_mask over the mask"] = [got, digest(buf, new_values)]

n = 1 << 20
values, indexer = take_inputs(n, rng)
big_values = np.zeros(2 * n, np.int64); big_values[::2] = values
big_indexer = np.zeros(3 * len(indexer), np.int64); big_indexer[::3] = indexer
TAKE_CASES = {
    # id: values, indexer, memory around out, out
    "contiguous": lambda: (values, indexer, *[np.full(len(indexer) + 7, 3)] * 2),
    "strided": lambda: (big_values[::2], big_indexer[::3],
                        *(lambda m: (m, m[1::2]))(np.zeros(2 * len(indexer) + 1, np.int64))),
    "reversed": lambda: (values[::-1], indexer[::-1],
                         *(lambda m: (m, m[::-1]))(np.zeros(len(indexer), np.int64))),
    "into its indexer": lambda: (values, indexer.copy(), None, None),
    "many parts": lambda: (*take_inputs(3 << 20, rng), *[np.zeros((3 << 20) + 12345, np.int64)] * 2),
}
for case, make in TAKE_CASES.items():
    v, ix, memory, out = make()
    if out is None:  # out is the indexer itself
        memory = out = ix
    want = reference_take(v, ix.copy(), -5)
    got = outcome(brenta.take_1d_int64_int64, v, ix, out, -5)
    if got is not None or not np.array_equal(out[:len(want)], want):
        mismatches.append(f"take {case}: {got}")
    report[f"take {case}"] = digest(memory)

# entries of out that share bytes: written in order, the last write wins
for case, step in (("out of one entry", 0), ("out of half-overlapping entries", 4)):
    memory = np.zeros(len(indexer) // 2 + 2, np.int64)
    out = as_strided(memory, shape=(len(indexer),), strides=(step,))
    got = outcome(brenta.take_1d_int64_int64, values, indexer, out, -5)
    report[f"take {case}"] = [got, digest(memory)]
    if case == "out of one entry" and (got or memory[0] != reference_take(values, indexer[-1:], -5)[0]):
        mismatches.append(f"take {case}: {got}")

# bad indices in several parts: the first is reported, nothing is written
for case, rows in (("bad indices", [len(indexer) * 3 // 10, len(indexer) * 7 // 10]),
                   ("last index bad", [len(indexer) - 1])):
    bad = indexer.copy()
    for k, row in enumerate(rows):
        bad[row] = n + k
    out = np.full(len(indexer), 3, np.int64)
    got = outcome(brenta.take_1d_int64_int64, values, bad, out, -5)
    report[f"take {case}"] = [got, digest(out)]
    if got != f"IndexError: take_1d_int64_int64(): index {n} is out of bounds for size {n}" or (out != 3).any():
        mismatches.append(f"take {case}: {got}")

# merge joins of numeric keys; the lookups of many-to-one keys split
import vardex._libs.join as join
n = 3 << 19
def merge_keys(pattern, dtype):
    right = np.unique(rng.integers(0, 4 * n, int(n * 1.3)))[:n]
    left = np.sort(np.concatenate([rng.choice(right, n // 2), rng.integers(0, 4 * n, n - n // 2)]))
    if pattern == "out of order":
        # keys out of order just before many cuts: parts start elsewhere than planned
        for k in range(1, 64):
            left[k * n // 64 - 1 - k % 3] = 5 * n
        right[n // 2] = 0
    elif pattern == "many-to-many":
        right = np.sort(rng.integers(0, n // 4, n))
    elif pattern == "all equal":
        left = np.full(n, 7)
    left, right = left.astype(dtype), right.astype(dtype)
    if pattern == "NaN":
        left[n // 3] = np.nan
    return left, right

def numpy_unique(left, right):
    idx = np.searchsorted(right, left)
    found = right[np.minimum(idx, len(right) - 1)] == left
    return np.where(found, idx, -1)

for name in ("int64_t", "float64_t", "int32_t", "uint64_t", "float32_t"):
    dtype = types[name]
    for pattern in ("many-to-one", "out of order", "many-to-many", "all equal") + (
            ("NaN",) if name.startswith("float") else ()):
        left, right = merge_keys(pattern, dtype)
        layouts = {"packed": (left, right)}
        if name in ("int64_t", "float64_t"):
            layouts["strided"] = (np.repeat(left, 2)[::2], np.repeat(right, 2)[::2])
        for layout, (l, r) in layouts.items():
            for family in ("left_join_indexer_unique", "left_join_indexer", "inner_join_indexer",
                           "outer_join_indexer"):
                if family == "left_join_indexer_unique" and pattern == "many-to-many":
                    continue
                result = getattr(join, family)(l, r)
                result = result if isinstance(result, tuple) else (result,)
                report[f"{family} {name} {pattern} {layout}"] = digest(*result)
                if pattern == "many-to-one" and family == "left_join_indexer_unique":
                    if not np.array_equal(result[0], numpy_unique(l, r)):
                        mismatches.append(f"{family} {name} {pattern} {layout}")

print(json.dumps({"report": report, "mismatches": mismatches,
                  "workers": threads() - threads_at_start}))
"""


def run_with_threads(script, count, **env):
    out = run_python(script, env={"VARDEX_NUM_THREADS": str(count), **env}).stdout
    return json.loads(out.strip().splitlines()[-1])


def runs_at_every_thread_count(script):
    """The script's reports at 1, 2, 3 and 8 threads (a child each, run side
    by side), once each child has found no mismatch and started its pool."""
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        counts = (1, 2, 3, 8)
        runs = dict(zip(counts, pool.map(lambda count: run_with_threads(script, count), counts)))
    for count, run in runs.items():
        assert run["mismatches"] == [], count
        assert run["workers"] == min(count, CPUS) - 1, count  # the pool started, this large
    return runs


def test_large_calls_give_the_same_bits_at_every_thread_count():
    script = DIFFERENTIAL.replace(
        "TYPES", repr({name: str(UNSTACK_VALUE_TYPES[name]) for name in NUMERIC}))
    runs = runs_at_every_thread_count(script)
    first = runs[1]["report"]
    assert first["unstack new_mask over the mask"][0] == (
        "RuntimeError: unstack: the mask changed while the values were spread")
    for count, run in runs.items():
        assert run["report"] == first, count


# Calls large enough to split, and their check against the definition.
LARGE_CALLS = """
def large_inputs(seed):
    rng = np.random.default_rng(seed)
    values, indexer = take_inputs(1 << 19, rng)
    length, width = 400, 1000
    mask = (rng.random(length * width) < 0.7).astype(np.uint8)
    wide = np.zeros((length, 2 * width)), np.zeros((length, 2 * width), np.uint8)
    return ((values, indexer, np.zeros(len(indexer), np.int64), 9),
            (rng.random((int(mask.sum()), 2)), mask, 2, length, width, *wide))

def run_calls(inputs):
    brenta.take_1d_int64_int64(*inputs[0])
    reshape.unstack(*inputs[1])

def right(inputs):
    values, indexer, out, fill = inputs[0]
    vals, mask, stride, length, width, *wide = inputs[1]
    want = reference_unstack(vals, mask, stride, length, width, *[np.zeros_like(a) for a in wide])
    return (np.array_equal(out, reference_take(values, indexer, fill)) and
            all(np.array_equal(a, b) for a, b in zip(wide, want)))

def large_calls(seed):
    inputs = large_inputs(seed)
    run_calls(inputs)
    return right(inputs)
"""


def test_a_forked_child_starts_its_own_pool():
    out = run_python(PRELUDE + LARGE_CALLS + """
import multiprocessing, threading

def in_child(seed):
    before = threads()  # the threads of the parent did not follow it
    return large_calls(seed), threads() - before

assert large_calls(1)
parent_workers = threads() - threads_at_start
with multiprocessing.get_context("fork").Pool(2) as pool:
    children = pool.map(in_child, [2, 3])

# a fork while another thread is in the middle of split calls
stop = False
def busy():
    while not stop:
        large_calls(4)
thread = threading.Thread(target=busy)
thread.start()
child = multiprocessing.get_context("fork").Process(target=lambda: sys.exit(0 if large_calls(5) else 1))
child.start()
child.join(300)  # guards against a hang only
stop = True
thread.join()
print(json.dumps({"parent": parent_workers, "children": children, "exit": child.exitcode,
                  "parent again": large_calls(6)}))
""", env={"VARDEX_NUM_THREADS": "4"}).stdout
    got = json.loads(out.strip().splitlines()[-1])
    workers = min(4, CPUS) - 1
    assert got == {"parent": workers, "children": [[True, workers]] * 2, "exit": 0,
                   "parent again": True}


# The lookup cuts its parts where the fresh result's 2 MiB blocks start:
# results placed so that a block starts a few rows before the end, where a
# last part that short would start its lanes before its own rows.
BLOCK_NEAR_THE_END = """
import json, types
import numpy as np
from vardex._libs import join

n, tail = 1 << 20, TAIL
left = np.arange(n, dtype=np.int64) * 2
right = np.arange(n, dtype=np.int64) * 3
placed = []

def empty(shape, dtype=float, *args, **kwargs):
    if shape != n or np.dtype(dtype) != np.int64:
        return np.empty(shape, dtype, *args, **kwargs)
    large = 1 << 21
    room = np.empty(n + large // 8 + 16, np.int64)
    skip = (-(room.ctypes.data + 8 * (n - tail)) % large) // 8
    placed.append(skip)
    return room[skip:skip + n]

join.np = types.SimpleNamespace(empty=empty, int64=np.int64)
want = np.where(left % 3 == 0, left // 3, -1)
got = join.left_join_indexer_unique(left, right)
keys, lidx, ridx = join.left_join_indexer(left, right)
print(json.dumps({"unique": bool(np.array_equal(got, want)),
                  "left": bool(np.array_equal(keys, left) and
                               np.array_equal(lidx, np.arange(n)) and
                               np.array_equal(ridx, want)),
                  "placed": len(placed)}))
"""


@pytest.mark.parametrize("tail", [1, 2, 4, 5, 6])
@pytest.mark.parametrize("count", [2, 8])
def test_a_block_starting_near_the_end_of_the_result(tail, count):
    run = run_with_threads(BLOCK_NEAR_THE_END.replace("TAIL", str(tail)), count)
    assert run == {"unique": True, "left": True, "placed": run["placed"]}
    assert run["placed"] >= 1


def test_callers_on_several_python_threads():
    out = run_python(PRELUDE + LARGE_CALLS + """
import threading
results = []
def caller(seed):
    results.append(all(large_calls(seed * 10 + k) for k in range(4)))
callers = [threading.Thread(target=caller, args=(seed,)) for seed in range(6)]
for t in callers:
    t.start()
for t in callers:
    t.join()
print(results)
""", env={"VARDEX_NUM_THREADS": "4"}).stdout
    assert out.strip() == str([True] * 6)


def thread_stack_size():
    soft = resource.getrlimit(resource.RLIMIT_STACK)[0]
    return soft if soft != resource.RLIM_INFINITY and 4 << 20 <= soft <= 1 << 30 else None


@pytest.mark.skipif(bool(os.environ.get("VARDEX_SANITIZED")),
                    reason="the sanitizer reserves address space of its own")
@pytest.mark.skipif(thread_stack_size() is None, reason="thread stacks of unknown size")
@pytest.mark.parametrize("stacks, most_workers", [(0.5, 0), (2.5, 2)],
                         ids=["no worker starts", "some workers start"])
def test_workers_that_cannot_start_leave_the_work_to_the_caller(stacks, most_workers):
    # An address-space limit just above what the process maps leaves room for
    # fewer thread stacks than the pool asks for: the threads that could not
    # start are not waited for, and the calls are still right.
    out = run_python(PRELUDE + LARGE_CALLS + f"""
import resource
inputs = [large_inputs(7), large_inputs(8)]
def mapped():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS,
                   (mapped() + int({stacks} * {thread_stack_size()}), resource.RLIM_INFINITY))
for each in inputs:
    run_calls(each)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps([all(map(right, inputs)), threads() - threads_at_start]))
""", env={"VARDEX_NUM_THREADS": "8"}).stdout
    ok, workers = json.loads(out.strip().splitlines()[-1])
    assert ok and workers <= most_workers


# The two-pass merges of keys that are not many to one (and every outer
# merge) split their walk at keys between runs. Each script runs at one thread
# count; its report must be the same at all of them, and the rows of sorted
# keys must be those of the definition.
MERGE_STRETCHES = PRELUDE + r"""
import vardex._libs.join as join
types = TYPES
report, mismatches = {}, []

def merge_rows(left, right, how):
    # Runs of equal keys in sorted keys without NaN: a key on both sides with
    # a left and b right rows gives a + b - 1 rows, the first left row with
    # each right row, then each further left row with the last right row; a
    # key on one side gives its rows alone (left only: left and outer merges;
    # right only: outer merges). The key is the left row's, else the right's;
    # inner merges take the right row's.
    keys = np.unique(np.concatenate([left, right]))
    ls, le = np.searchsorted(left, keys), np.searchsorted(left, keys, "right")
    rs, re = np.searchsorted(right, keys), np.searchsorted(right, keys, "right")
    a, b = le - ls, re - rs
    both = (a > 0) & (b > 0)
    only = {"inner": 0, "left": a * (b == 0), "outer": (a + b) * ~both}[how]
    per_key = np.where(both, a + b - 1, only)
    key = np.repeat(np.arange(len(keys)), per_key)
    t = np.arange(per_key.sum()) - np.repeat(np.cumsum(per_key) - per_key, per_key)
    a, b, ls, rs = a[key], b[key], ls[key], rs[key]
    lrow = np.where(b == 0, ls + t, np.where(a == 0, -1, np.where(t < b, ls, ls + t - b + 1)))
    rrow = np.where(a == 0, rs + t, np.where(b == 0, -1, np.where(t < b, rs + t, rs + b - 1)))
    if how == "inner":
        result = right[rrow]
    else:
        result = np.where(lrow >= 0, left[np.maximum(lrow, 0)], right[np.maximum(rrow, 0)])
    return result.astype(left.dtype), lrow, rrow

rng = np.random.default_rng(23)
n = 5 << 17
def stretch_keys(pattern, dtype):
    # sorted many-to-many keys of about two rows a key on each side
    left, right = np.sort(rng.integers(0, n // 2, n)), np.sort(rng.integers(0, n // 2, n))
    if pattern == "long runs":
        # runs of thousands of rows, on both sides, across every planned cut
        left, right = np.sort(rng.integers(0, 300, n)), np.sort(rng.integers(0, 300, n))
    elif pattern == "one run in the middle":
        left[n // 4: 3 * n // 4] = n // 4
        right[n // 3: 2 * n // 3] = n // 4
        left.sort(); right.sort()
    elif pattern == "right first":  # the right keys end first: a long left tail
        right = right // 4
    elif pattern == "left first":  # and the other way round
        left = left // 4
    elif pattern == "apart":  # no key in common, the left keys below all right keys
        right = right + n
    elif pattern == "blocks":  # long stretches of each side alone
        left = left + (left // 5000) % 2 * 7 * n
        right = right + (right // 5000 + 1) % 2 * 7 * n
        left.sort(); right.sort()
    elif pattern == "many to one":
        right = np.unique(right)
    elif pattern == "out of order":  # keys out of order just before many cuts
        for k in range(1, 64):
            left[k * n // 64 - 1 - k % 3] = n
        right[n // 2] = 0
    elif pattern == "descending":
        left = left[::-1].copy()
    elif pattern == "shuffled":  # the cuts fall anywhere, and the stretches cannot join up
        rng.shuffle(right)
    left, right = left.astype(dtype), right.astype(dtype)
    if pattern == "NaN":
        right[2 * n // 3] = np.nan
    elif pattern == "NaN last":  # where a sort puts NaN
        left[-n // 5:] = np.nan
        right[-n // 7:] = np.nan
    elif pattern == "signed zeros":
        left, right = left - left[n // 2], right - left[n // 2]
        left[(left == 0) & (np.arange(n) % 2 == 0)] = -0.0
    return left, right

SORTED = ("many to many", "long runs", "one run in the middle", "right first", "left first",
          "apart", "blocks", "many to one")
HOWS = {"inner": join.inner_join_indexer, "left": join.left_join_indexer,
        "outer": join.outer_join_indexer}
for name in ("int64_t", "float64_t", "int32_t", "uint64_t", "float32_t"):
    dtype = types[name]
    floating = name.startswith("float")
    for pattern in SORTED + ("out of order", "descending", "shuffled") + (
            ("NaN", "NaN last", "signed zeros") if floating else ()):
        left, right = stretch_keys(pattern, dtype)
        layouts = {"packed": (left, right)}
        if name in ("int64_t", "float64_t"):
            layouts["strided"] = (np.repeat(left, 2)[::2], np.repeat(right, 2)[::2])
        for layout, (l, r) in layouts.items():
            for how, family in HOWS.items():
                got = family(l, r)
                report[f"{how} {name} {pattern} {layout}"] = [len(got[0]), digest(*got)]
                if pattern in SORTED or pattern == "signed zeros":
                    want = merge_rows(left, right, how)
                    same = all(np.array_equal(g, w) for g, w in zip(got, want))
                    if not same or not np.array_equal(np.signbit(got[0]), np.signbit(want[0])):
                        mismatches.append(f"{how} {name} {pattern} {layout}")

# keys changed between the passes (reading `dtype` runs code there): the rows
# of the changed keys when they are as many as counted, else the error
class Keys(np.ndarray):
    change = None
    @property
    def dtype(self):
        d = super().dtype
        if Keys.change:
            change, Keys.change = Keys.change, None
            change()
        return d

def shift(left, right):  # the same rows, other keys
    left += 3
    right += 3
CHANGES = {
    "shifted": shift,
    "fewer rows": lambda left, right: right.__setitem__(slice(None), right // 2),
    "more rows": lambda left, right: left.__setitem__(slice(None), left // 2),
    "out of order": lambda left, right: left.__setitem__(slice(None, None, 4099), 5),
    "one key up": lambda left, right: left.__setitem__(n // 2, left[n // 2] + 1),
}
for change, make in CHANGES.items():
    for how in HOWS:
        left, right = stretch_keys("many to many", np.int64)
        Keys.change = lambda: make(left, right)
        try:
            got = getattr(join, f"{how}_join_indexer")["int64_t"](left.view(Keys), right)
        except RuntimeError as exc:
            report[f"{how} changed {change}"] = str(exc)
            continue
        report[f"{how} changed {change}"] = digest(*got)
        if change == "shifted" and not all(
                np.array_equal(g, w) for g, w in zip(got, merge_rows(left, right, how))):
            mismatches.append(f"{how} changed {change}")

# results apart from the keys with any strides (from a rebound np)
class Np:
    def __getattr__(self, name):
        return getattr(np, name)
    def empty(self, size, dtype=None):
        return np.empty(3 * size, dtype=dtype)[::-3]
left, right = stretch_keys("many to many", np.float64)
join.np = Np()
try:
    for how, family in HOWS.items():
        got = family(left, right)
        want = merge_rows(left, right, how)
        if not all(g.strides == (-3 * g.itemsize,) and np.array_equal(g, w) for g, w in zip(got, want)):
            mismatches.append(f"{how} strided results")
finally:
    join.np = np

print(json.dumps({"report": report, "mismatches": mismatches,
                  "workers": threads() - threads_at_start}))
"""


def test_many_to_many_and_outer_merges_give_the_same_bits_at_every_thread_count():
    script = MERGE_STRETCHES.replace(
        "TYPES", repr({name: str(UNSTACK_VALUE_TYPES[name]) for name in NUMERIC}))
    runs = runs_at_every_thread_count(script)
    first = runs[1]["report"]
    changed = "the keys compared differently while the result was written"
    for how in ("inner", "left", "outer"):
        assert first[f"{how} changed shifted"] != changed  # the same rows, written
        assert first[f"{how} changed more rows"] == changed
    for count, run in runs.items():
        assert run["report"] == first, count


# The factorized joins on their fused road and through the namespace, and
# groupsort_indexer, on labels many enough to split: parts cut inside groups
# (few groups, all-equal labels), many buckets, -1 labels, repeated right
# labels, strided labels, and labels outside the range in a late part.
FACTORIZED = PRELUDE + """
import tracemalloc
import vardex._libs.join as join
rng = np.random.default_rng(23)
report = {}
mismatches = []
n = 3 << 19

def labelled(count, groups, minus):
    out = rng.integers(0, groups, count)
    out[rng.random(count) < minus] = -1
    return out.astype(np.int64)

def peak_of(function, *args):
    tracemalloc.start()
    try:
        return function(*args), tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()

def doubled_at_ends(label, rows):
    return np.r_[label, rows[rows != label], label]

def namespace_road(function, *args):
    real = join.groupsort_indexer
    join.groupsort_indexer = lambda *a: real(*a)
    try:
        return function(*args)
    finally:
        join.groupsort_indexer = real

GROUPSORT_CASES = {
    # id: labels, ngroups
    "few groups": (labelled(n, 7, 0.1), 7),
    "all equal": (np.full(n, 3, np.int64), 5),
    "2**16 keys": (labelled(n, 2**16 - 1, 0.05), 2**16 - 1),
    "many keys": (labelled(n, 3 * 10**5, 0.05), 3 * 10**5),
    "a key per row": (labelled(n, n, 0.0), n),
    "strided": (np.repeat(labelled(n, 10**5, 0.1), 2)[::2], 10**5),
    # many groups are staged in blocks of 2**16 rows: a short last block, and
    # every row in the first bucket of many
    "a short last block": (labelled(n - 12345, 10**6, 0.05), 10**6),
    "one bucket of many": (labelled(n, 2**14 - 1, 0.05), 10**6),
    # buckets of fewer keys when the rows are many a key: the fewest keys
    # sorted by bucket, and every row in the first bucket
    "2**16 + 1 keys": (labelled(n, 2**16, 0.05), 2**16),
    "one small bucket of many": (labelled(n, 2**6 - 1, 0.05), 10**6),
}
for case, (lab, groups) in GROUPSORT_CASES.items():
    sorter, counts = brenta.groupsort_indexer(lab, groups)
    if not (np.array_equal(sorter, np.argsort(lab, kind="stable")) and
            np.array_equal(counts, np.bincount(lab + 1, minlength=groups + 1))):
        mismatches.append(f"groupsort {case}")
    report[f"groupsort {case}"] = digest(sorter, counts)
for case, groups in (("direct", 1000), ("partitioned", 3 * 10**5)):
    lab = labelled(n, groups, 0.0)
    lab[n * 9 // 10] = groups
    lab[n - 1] = -2
    report[f"groupsort bad label {case}"] = outcome(brenta.groupsort_indexer, lab, groups)

evens = labelled(n, 5 * 10**5, 0.05)
one_left = np.full(n, -1, np.int64)
one_left[n // 2] = 7
few_out = labelled(n, 10**6, 0.0)
JOIN_CASES = {
    # id: left, right, max_groups
    "few groups": (labelled(n, 10, 0.1), labelled(40, 10, 0.1), 10),
    "all equal": (np.full(n, 2, np.int64), np.array([2, 0, 2]), 3),
    "few groups, one right row each": (labelled(n, 1000, 0.1), rng.permutation(1000)[:600], 1000),
    "many groups": (labelled(n, 10**6, 0.05), rng.permutation(10**6)[:700000], 10**6),
    "every group": (labelled(n, 3 * 10**5, 0.0), rng.permutation(3 * 10**5), 3 * 10**5),
    "a group per row": (labelled(n, 4 * n, 0.1), rng.permutation(4 * n)[:n], 4 * n),
    "repeated right": (labelled(n, 10**5, 0.1), labelled(3 * 10**5, 10**5, 0.1), 10**5),
    "strided": (np.repeat(labelled(n, 10**6, 0.1), 2)[::2], rng.permutation(10**6), 10**6),
    # right rows split as the left rows do: a label on the first and the last
    # right row, and groups with right rows only at every part's edge
    "a right label doubled far apart": (
        labelled(n, 10**6, 0.05), doubled_at_ends(17, rng.permutation(10**6)[:899999]), 10**6),
    "right rows alone": (labelled(n, 2 * 10**6, 0.3), rng.permutation(2 * 10**6), 2 * 10**6),
    # far more groups than left rows: one set of marks for all the parts
    "17 groups a row": (labelled(n, 17 * n, 0.1),
                        rng.permutation(np.unique(rng.integers(0, 17 * n, 3 * 10**5))), 17 * n),
    # results of no row, one row and fewer rows than threads (the threads
    # first touch whole 2 MiB blocks of them, and some get none)
    "no row out of an inner join": (
        np.where(evens >= 0, 2 * evens, -1), 2 * rng.permutation(5 * 10**5) + 1, 10**6),
    "one row out": (one_left, np.array([3, 7, 11]), 10**6),
    "one row out, few groups": (one_left, np.array([3, 7, 11]), 100),
    "a few rows out": (np.where(few_out < 5, few_out, -1), np.arange(3), 10**6),
}
for case, (left, right, groups) in JOIN_CASES.items():
    for how in ("inner_join", "left_outer_join", "full_outer_join"):
        function = getattr(join, how)
        for sort in ((True, False) if how == "left_outer_join" else (True,)):
            args = (left, right, groups) + ((sort,) if how == "left_outer_join" else ())
            (fused, fused_peak), (called, called_peak) = peak_of(function, *args), peak_of(
                namespace_road, function, *args)
            if not all(np.array_equal(a, b) for a, b in zip(fused, called)):
                mismatches.append(f"{how} {case} {sort}")
            # The fused road holds at most about 0.6 of the namespace road's
            # peak here; one that declines holds that peak itself.
            if not fused_peak < 0.8 * called_peak:
                mismatches.append(f"{how} {case} {sort} declined")
            report[f"{how} {case} {sort}"] = digest(*fused)
left = labelled(n, 1000, 0.1)
left[n * 8 // 10] = 1000
for how in ("inner_join", "left_outer_join", "full_outer_join"):
    report[f"{how} bad label"] = [outcome(getattr(join, how), left, np.arange(1000), 1000),
                                    outcome(getattr(join, how), np.arange(1000), left, 1000)]
many = labelled(n, 10**6, 0.05)
many[n * 9 // 10] = 10**6
late = rng.permutation(10**6)
late[-3] = -2
for how in ("inner_join", "left_outer_join", "full_outer_join"):
    report[f"{how} bad label late"] = [
        outcome(getattr(join, how), many, rng.permutation(10**6), 10**6),
        outcome(getattr(join, how), labelled(n, 10**6, 0.05), late, 10**6)]

print(json.dumps({"report": report, "mismatches": mismatches,
                  "workers": threads() - threads_at_start}))
"""


def test_factorized_joins_and_groupsort_give_the_same_bits_at_every_thread_count():
    runs = runs_at_every_thread_count(FACTORIZED)
    first = runs[1]["report"]
    assert first["groupsort bad label direct"] == (
        f"ValueError: groupsort_indexer(): label 1000 at row {(3 << 19) * 9 // 10} is outside -1..999")
    assert first["inner_join bad label"] == [
        f"ValueError: groupsort_indexer(): label 1000 at row {(3 << 19) * 8 // 10} is outside -1..999"] * 2
    assert first["full_outer_join bad label late"] == [
        f"ValueError: groupsort_indexer(): label 1000000 at row {(3 << 19) * 9 // 10} is outside -1..999999",
        "ValueError: groupsort_indexer(): label -2 at row 999997 is outside -1..999999"]
    for count, run in runs.items():
        assert run["report"] == first, count


# The ungrouped as-of joins at every thread count: sorted keys with runs of
# equal keys across the cuts (on both sides), keys out of order near the
# cuts, at an edge of the blocks of left keys, or only among right keys past
# every left key, descending keys, NaN (also past every left key), infinite
# float keys at the ends, strided keys, the nearest join through its calls,
# and a rebound np whose short results make the joins raise partway.
ASOF_DIFFERENTIAL = PRELUDE + """
import types as pytypes
import vardex._libs.join as join
types = TYPES
rng = np.random.default_rng(23)
report = {}
mismatches = []
n = 3 << 18

def asof_keys(pattern, dtype):
    left = np.sort(rng.integers(0, 4 * n, n))
    right = np.sort(rng.integers(0, 4 * n, n))
    if pattern == "runs":  # runs of about 2000 equal keys, 700 on the right
        left = np.sort(rng.integers(0, n // 2000, n))
        right = np.sort(rng.integers(0, n // 2000, n // 3))
    elif pattern == "one run":  # every left key, and half the right keys, equal
        left = np.full(n, 7)
        right = np.sort(np.concatenate([rng.integers(0, 20, n // 2), np.full(n // 2, 7)]))
    elif pattern == "out of order":
        for k in range(1, 64):
            left[k * n // 64 - 1 - k % 3] = 5 * n
        right[n // 2] = 0
    elif pattern == "descending":
        left = left[::-1].copy()
    elif pattern in ("block edge fault", "half fault"):  # 1 << 18 is also n // 3
        row = 1 << 18 if pattern == "block edge fault" else n // 2
        left[row] = left[row - 1] - 1
    elif pattern == "right tail fault":  # past the stop of the last row's scan
        right = np.concatenate([right, [4 * n + 5, 4 * n + 20, 0, 4 * n + 30]])
    left, right = left.astype(dtype), right.astype(dtype)
    if pattern == "NaN":
        left[n // 3] = np.nan
        right[n // 5] = np.nan
    elif pattern == "NaN in right tail":
        right = np.concatenate([right, np.array([4 * n + 5, np.nan, 4 * n + 30], dtype)])
    elif pattern in ("infinite left ends", "infinite ends"):
        # The parts whose rows open or close on an infinite key take the
        # blocks, the others the lanes: which ones depends on the cuts.
        left[:2], left[-2:] = -np.inf, np.inf
        if pattern == "infinite ends":
            right[0], right[-1] = -np.inf, np.inf
    return left, right

def reference(family, left, right, exact, tolerance):
    # sorted keys without NaN: where each match is by definition
    back = np.searchsorted(right, left, "right" if exact else "left") - 1
    fwd = np.searchsorted(right, left, "left" if exact else "right")
    fwd = np.where(fwd < len(right), fwd, -1)
    l = left.astype(np.float64)
    bd = np.where(back >= 0, l - right[np.maximum(back, 0)].astype(np.float64), np.inf)
    fd = np.where(fwd >= 0, right[np.maximum(fwd, 0)].astype(np.float64) - l, np.inf)
    if tolerance is not None:
        back, fwd = np.where(bd <= tolerance, back, -1), np.where(fd <= tolerance, fwd, -1)
        bd, fd = np.where(back >= 0, bd, np.inf), np.where(fwd >= 0, fd, np.inf)
    if family == "backward":
        return back
    if family == "forward":
        return fwd
    return np.where((back >= 0) & (bd <= fd), back, fwd)

def through_the_calls():
    join.np = pytypes.SimpleNamespace(empty=np.empty, int64=np.int64)

for name in ("int64_t", "float64_t", "uint64_t", "float"):
    dtype = types[name]
    for pattern in ("sorted", "runs", "one run", "out of order", "descending", "block edge fault",
                    "half fault", "right tail fault") + (
            ("NaN", "NaN in right tail", "infinite left ends", "infinite ends")
            if name in ("float", "float64_t") else ()):
        left, right = asof_keys(pattern, dtype)
        layouts = {"packed": (left, right)}
        if name in ("int64_t", "float64_t"):
            layouts["strided"] = (np.repeat(left, 2)[::2], np.repeat(right, 2)[::2])
        for layout, (l, r) in layouts.items():
            for family in ("backward", "forward", "nearest"):
                for exact in (True, False):
                    for tolerance in (None, dtype.type(3)):
                        case = f"asof {family} {name} {pattern} {layout} {exact} {tolerance}"
                        function = getattr(join, "asof_join_" + family)
                        result = function(l, r, exact, tolerance)
                        report[case] = digest(*result)
                        if pattern in ("sorted", "runs", "one run") and not np.array_equal(
                                result[1], reference(family, l, r, exact, tolerance)):
                            mismatches.append(case)
                        if family == "nearest" and layout == "packed" and name in ("int64_t", "float64_t"):
                            numpy = join.np
                            through_the_calls()
                            try:
                                called = function(l, r, exact, tolerance)
                            finally:
                                join.np = numpy
                            if digest(*called) != report[case]:
                                mismatches.append(case + " through the calls")

# np rebound to hand back results 1000 rows short: the joins write the rows
# that fit and raise
class ShortResults:
    int64 = np.int64
    def __init__(self):
        self.memory = []
    def empty(self, size, dtype=None):
        memory = np.full(size + 3, -9, np.int64)
        self.memory.append(memory)
        return memory[:size - 1000]

left, right = asof_keys("sorted", np.int64)
for family in ("backward", "forward", "nearest"):
    numpy, short = join.np, ShortResults()
    join.np = short
    try:
        got = outcome(getattr(join, "asof_join_" + family), left, right)
    finally:
        join.np = numpy
    report[f"asof {family} short results"] = [got, digest(*short.memory)]

print(json.dumps({"report": report, "mismatches": mismatches,
                  "workers": threads() - threads_at_start}))
"""


def test_asof_joins_give_the_same_bits_at_every_thread_count():
    script = ASOF_DIFFERENTIAL.replace(
        "TYPES", "{" + ", ".join(f"{name!r}: np.dtype({str(dtype)!r})"
                                 for name, dtype in ASOF_KEY_TYPES.items()) + "}")
    runs = runs_at_every_thread_count(script)
    first = runs[1]["report"]
    assert first["asof backward short results"][0] == (
        "IndexError: Out of bounds on buffer access (axis 0)")
    for count, run in runs.items():
        assert run["report"] == first, count


# The pool's size as VARDEX_NUM_THREADS reads when the first large call
# starts it: None for no cap (every CPU).
@pytest.mark.parametrize("value, cap", [
    (None, None), ("", None), ("  ", None), ("2", 2), (" 3\t", 3), ("+3", 3),
    ("100000000000000000000", None), (str(2**64 + 2), None), ("0", 1), ("000", 1), ("-2", 1),
    ("two", 1), ("3x", 1), ("+", 1), ("+-3", 1), ("3 3", 1),
], ids=repr)
def test_the_thread_cap_reads_as_documented(value, cap):
    out = run_python(PRELUDE + f"""
if {value!r} is None:
    os.environ.pop("VARDEX_NUM_THREADS", None)
else:
    os.environ["VARDEX_NUM_THREADS"] = {value!r}
values = np.arange(2**19, dtype=np.int64)
out = np.empty_like(values)
brenta.take_1d_int64_int64(values, values[::-1].copy(), out, -1)
assert (out == values[::-1]).all()
print(threads() - threads_at_start)
""").stdout
    assert int(out.split()[-1]) == min(cap or CPUS, CPUS) - 1
