"""What the children of the thread tests (test_workers.py) run, each in a
fresh interpreter at one thread count: groups of large calls of every kernel
that splits, whose reports (a digest of each result) the test compares across
thread counts, each case checked against its definition (reference.py) in
the one child asked to; and the pool's own cases. `run(function, **arguments)`
prints what one of them gives."""
import fcntl
import json
import multiprocessing
import os
import resource
import sys
import threading
import tracemalloc
import types
import zlib
from functools import partial

import numpy as np
from numpy.lib.stride_tricks import as_strided

import vardex._libs.join as join
from conftest import ASOF_KEY_TYPES, UNSTACK_VALUE_TYPES
from reference import (asof_matches, grouped_asof_matches, groupsorted, merge_arrays, taken,
                       unique_indexer_of_sorted, unstacked)
from test_factorized import namespace_road
from test_unstack import laid_out, make_mask, random_array
from vardex._libs import brenta, reshape

NUMERIC = {name: dtype for name, dtype in UNSTACK_VALUE_TYPES.items() if name != "object"}


# Worker threads are counted as the threads this process gained since it
# loaded (NumPy may start threads of its own as it loads).
def threads():
    return len(os.listdir("/proc/self/task"))


threads_at_start = threads()


# The weights of the digest's block sums: odd, so that a change of one word
# of a block always changes its sum; drawn from a fixed seed, the same in
# every child.
DIGEST_BLOCK = 1024
DIGEST_WEIGHTS = np.random.default_rng(0x5EED).integers(
    0, 2**63, DIGEST_BLOCK, dtype=np.uint64) * np.uint64(2) + np.uint64(1)


def digest(*arrays):
    """A CRC-32 of the arrays' bytes in C order, one after another, where
    each whole block of 1024 8-byte words stands as its sum weighted by
    DIGEST_WEIGHTS (modulo 2**64): the sums read memory several times
    faster than a CRC-32 of every byte over the gigabytes of a group. A
    result that differs at another thread count changes a block's sum but
    by a chance of about one in 2**63, and then the CRC-32 but by one in
    2**32."""
    crc = 0
    for a in arrays:
        raw = np.ascontiguousarray(a).reshape(-1).view(np.uint8)
        whole = len(raw) - len(raw) % (8 * DIGEST_BLOCK)
        sums = raw[:whole].view(np.uint64).reshape(-1, DIGEST_BLOCK) @ DIGEST_WEIGHTS
        crc = zlib.crc32(raw[whole:], zlib.crc32(sums, crc))
    return f"{crc:08x}"


def same_bits(got, want):
    """Whether each pair of arrays holds the same bytes (NaN equal to itself)."""
    return all(g.shape == w.shape and g.dtype == w.dtype and g.tobytes() == w.tobytes()
               for g, w in zip(got, want))


def outcome(function, *args):
    try:
        function(*args)
        return None
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"


class Cases:
    """What a group's cases found: an entry per case, the same at every
    thread count, holding all that a check reads (so a check made in one
    child holds in all); and the cases whose results failed a check.
    `check` says whether the case at hand is checked against its definition
    in this child."""

    def __init__(self):
        self.check, self.report, self.mismatches = False, {}, []

    def expect(self, case, holds):
        if not holds:
            self.mismatches.append(case)


def take_inputs(n, rng):
    values = rng.integers(-2**62, 2**62, n)
    indexer = rng.integers(-1, n, n + 12345)
    return values, indexer


# ---- unstack, take_1d_int64_int64 and the merge lookups ---------------------------------------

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


def unstack_case(cases, rng, name, case):
    """A numeric unstack in one layout; the memory around the wide arrays is
    reported whole."""
    dtype = NUMERIC[name]
    stride, length, width, kind, values_layout, wide_layout = UNSTACK_CASES[case]
    cells = length * width
    mask = runs_mask(cells, rng) if kind == "runs" else make_mask(kind, cells, rng)
    present = int(np.count_nonzero(mask[:cells]))
    values = laid_out(random_array(dtype, (present + 2, stride + 1), rng), values_layout)
    new_values = laid_out(random_array(dtype, (length + 1, stride * width + 2), rng),
                          wide_layout)
    new_mask = laid_out(rng.choice(np.array([0, 5, 9], np.uint8),
                                   (length + 1, stride * width + 2)), wide_layout)
    args = (values, mask, stride, length, width)
    want = unstacked(*args, new_values, new_mask) if cases.check else None
    memory = [a if a.base is None else a.base for a in (new_values, new_mask)]
    got = outcome(reshape.unstack, *args, new_values, new_mask)
    cases.report[f"unstack {name} {case}"] = [got, digest(*memory)]
    if cases.check:
        cases.expect(f"unstack {name} {case}: {got}",
                     got is None and same_bits((new_values, new_mask), want))


def unstack_over_its_mask(cases, rng):
    # new_mask over the mask: the writes make more cells present as the loop
    # goes, until the mask asks for more rows than there are
    length, width = 600, 1000
    buf = np.zeros(2 * length * width, np.uint8)
    mask = buf[:length * width]
    mask[::7] = 1
    values = rng.integers(0, 100, (length * width // 7 + 1, 2))
    new_values = np.zeros((length, 2 * width), np.int64)
    got = outcome(reshape.unstack, values, mask, 2, length, width, new_values,
                  buf.reshape(length, -1))
    cases.report["unstack new_mask over the mask"] = [got, digest(buf, new_values)]


TAKE_ROWS = 1 << 20
TAKE_CASES = {
    # id: (values, indexer, rng) -> values, indexer, memory around out, out
    "contiguous": lambda v, ix, rng: (v, ix, *[np.full(len(ix) + 7, 3)] * 2),
    "strided": lambda v, ix, rng: (
        laid_apart(v, 2), laid_apart(ix, 3),
        *(lambda m: (m, m[1::2]))(np.zeros(2 * len(ix) + 1, np.int64))),
    "reversed": lambda v, ix, rng: (v[::-1], ix[::-1],
                                    *(lambda m: (m, m[::-1]))(np.zeros(len(ix), np.int64))),
    "into its indexer": lambda v, ix, rng: (v, ix.copy(), None, None),
    "many parts": lambda v, ix, rng: (*take_inputs(3 << 20, rng),
                                      *[np.zeros((3 << 20) + 12345, np.int64)] * 2),
}


def laid_apart(a, step):
    """The values of `a` every `step` items of a larger array."""
    big = np.zeros(step * len(a), a.dtype)
    big[::step] = a
    return big[::step]


def take_case(cases, rng, case):
    values, indexer = take_inputs(TAKE_ROWS, rng)
    v, ix, memory, out = TAKE_CASES[case](values, indexer, rng)
    if out is None:  # out is the indexer itself
        memory = out = ix
    want = taken(v, ix.copy(), -5) if cases.check else None
    got = outcome(brenta.take_1d_int64_int64, v, ix, out, -5)
    cases.report[f"take {case}"] = [got, digest(memory)]
    if cases.check:
        cases.expect(f"take {case}: {got}", got is None and np.array_equal(out[:len(want)], want))


def take_into_shared_bytes(cases, rng, case):
    # entries of out that share bytes: written in order, the last write wins
    values, indexer = take_inputs(TAKE_ROWS, rng)
    step = {"out of one entry": 0, "out of half-overlapping entries": 4}[case]
    memory = np.zeros(len(indexer) // 2 + 2, np.int64)
    out = as_strided(memory, shape=(len(indexer),), strides=(step,))
    got = outcome(brenta.take_1d_int64_int64, values, indexer, out, -5)
    cases.report[f"take {case}"] = [got, digest(memory)]
    if cases.check and case == "out of one entry":
        cases.expect(f"take {case}: {got}",
                     not got and memory[0] == taken(values, indexer[-1:], -5)[0])


def take_bad_indices(cases, rng, case):
    # bad indices in several parts: the first is reported, nothing is written
    values, indexer = take_inputs(TAKE_ROWS, rng)
    rows = {"bad indices": [len(indexer) * 3 // 10, len(indexer) * 7 // 10],
            "last index bad": [len(indexer) - 1]}[case]
    bad = indexer.copy()
    for k, row in enumerate(rows):
        bad[row] = TAKE_ROWS + k
    out = np.full(len(indexer), 3, np.int64)
    got = outcome(brenta.take_1d_int64_int64, values, bad, out, -5)
    cases.report[f"take {case}"] = [got, digest(out)]
    if cases.check:
        cases.expect(f"take {case}: {got}", got == (
            f"IndexError: take_1d_int64_int64(): index {TAKE_ROWS} is out of bounds for size "
            f"{TAKE_ROWS}") and (out == 3).all())


def lookup_keys(rng, pattern, dtype):
    n = 3 << 19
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
    elif pattern == "keys from further on":
        # keys out of order inside the parts: a part stops past its end, and
        # the parts after it run again
        for k in range(1, 64):
            left[k * n // 64 + n // 128] = left[min(k * n // 64 + n // 128 + n // 16, n - 1)]
    elif pattern == "shuffled":  # guesses that go back: the parts stay on the calling thread
        rng.shuffle(left)
    elif pattern == "descending":
        left = left[::-1].copy()
    elif pattern == "one key above all":
        # the first part ends past every start: the parts after it are called off
        left[n // 7] = 5 * n
    elif pattern == "in 64 runs":
        left = np.concatenate([np.sort(p) for p in np.array_split(rng.permutation(left), 64)])
    left, right = left.astype(dtype), right.astype(dtype)
    if pattern == "NaN":
        left[n // 3] = np.nan
    return left, right


def lookups(cases, rng, name, pattern):
    """The merge joins of numeric keys; the lookups of many-to-one keys split."""
    left, right = lookup_keys(rng, pattern, NUMERIC[name])
    layouts = {"packed": (left, right)}
    if name in ("int64_t", "float64_t"):
        layouts["strided"] = (np.repeat(left, 2)[::2], np.repeat(right, 2)[::2])
    want = (unique_indexer_of_sorted(left, right)
            if cases.check and pattern == "many-to-one" else None)
    for layout, (l, r) in layouts.items():
        for family in ("left_join_indexer_unique", "left_join_indexer", "inner_join_indexer",
                       "outer_join_indexer"):
            if family == "left_join_indexer_unique" and pattern == "many-to-many":
                continue
            result = getattr(join, family)(l, r)
            result = result if isinstance(result, tuple) else (result,)
            case = f"{family} {name} {pattern} {layout}"
            cases.report[case] = digest(*result)
            if want is not None and family == "left_join_indexer_unique":
                cases.expect(case, np.array_equal(result[0], want))


def unstack_take_and_lookups():
    """Every numeric unstack in each layout, take_1d_int64_int64 with out in
    any stride, overlapping itself or its indexer, and the merge joins of
    numeric keys whose many-to-one lookups split."""
    for name in NUMERIC:
        for case in UNSTACK_CASES:
            yield f"unstack {name} {case}", partial(unstack_case, name=name, case=case)
    yield "unstack over its mask", unstack_over_its_mask
    for case in TAKE_CASES:
        yield f"take {case}", partial(take_case, case=case)
    for case in ("out of one entry", "out of half-overlapping entries"):
        yield f"take {case}", partial(take_into_shared_bytes, case=case)
    for case in ("bad indices", "last index bad"):
        yield f"take {case}", partial(take_bad_indices, case=case)
    for name in ("int64_t", "float64_t", "int32_t", "uint64_t", "float32_t"):
        for pattern in ("many-to-one", "out of order", "many-to-many", "all equal",
                        "keys from further on", "shuffled", "descending", "one key above all",
                        "in 64 runs") + (
                ("NaN",) if name.startswith("float") else ()):
            yield f"lookups {name} {pattern}", partial(lookups, name=name, pattern=pattern)


# ---- the two-pass merges ------------------------------------------------------------------

STRETCH_ROWS = 5 << 17
ORDERED = ("many to many", "long runs", "one run in the middle", "right first", "left first",
           "apart", "blocks", "many to one")
HOWS = {"inner": join.inner_join_indexer, "left": join.left_join_indexer,
        "outer": join.outer_join_indexer}


def stretch_keys(rng, pattern, dtype):
    n = STRETCH_ROWS
    # sorted many-to-many keys of about two rows a key on each side
    left, right = np.sort(rng.integers(0, n // 2, n)), np.sort(rng.integers(0, n // 2, n))
    if pattern == "long runs":
        # runs of thousands of rows, on both sides, across every planned cut
        left, right = np.sort(rng.integers(0, 300, n)), np.sort(rng.integers(0, 300, n))
    elif pattern == "one run in the middle":
        left[n // 4: 3 * n // 4] = n // 4
        right[n // 3: 2 * n // 3] = n // 4
        left.sort()
        right.sort()
    elif pattern == "right first":  # the right keys end first: a long left tail
        right = right // 4
    elif pattern == "left first":  # and the other way round
        left = left // 4
    elif pattern == "apart":  # no key in common, the left keys below all right keys
        right = right + n
    elif pattern == "blocks":  # long stretches of each side alone
        left = left + (left // 5000) % 2 * 7 * n
        right = right + (right // 5000 + 1) % 2 * 7 * n
        left.sort()
        right.sort()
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
    elif pattern == "left shuffled":  # and the stretches that fail stop the others
        rng.shuffle(left)
    elif pattern.startswith("runs of "):  # the cuts all fall in the last run
        runs = int(pattern.split()[2])
        left, right = (np.concatenate([np.sort(p) for p in np.array_split(rng.permutation(k),
                                                                          runs)])
                       for k in (left, right))
    elif pattern == "left in runs":  # the first stretch holds nearly every row
        left = np.concatenate([np.sort(p) for p in np.array_split(rng.permutation(left), 64)])
    elif pattern == "one key below all":  # the walk still passes through every cut
        left[n // 3] = -1
    elif pattern == "one key above all":  # the right rows go by at once
        left[n // 3] = n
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


def stretches(cases, rng, name, pattern):
    left, right = stretch_keys(rng, pattern, NUMERIC[name])
    layouts = {"packed": (left, right)}
    if name in ("int64_t", "float64_t"):
        layouts["strided"] = (np.repeat(left, 2)[::2], np.repeat(right, 2)[::2])
    wants = (merge_arrays(left, right)
             if cases.check and (pattern in ORDERED or pattern == "signed zeros") else None)
    for layout, (l, r) in layouts.items():
        for how, family in HOWS.items():
            got = family(l, r)
            cases.report[f"{how} {name} {pattern} {layout}"] = [len(got[0]), digest(*got)]
            if wants is not None:  # (the bytes hold the keys' signs too)
                cases.expect(f"{how} {name} {pattern} {layout}", same_bits(got, wants[how]))


# keys changed between the passes (reading `dtype` runs code there): the rows
# of the changed keys when they are as many as counted, else the error
class ChangingKeys(np.ndarray):
    change = None

    @property
    def dtype(self):
        d = super().dtype
        if ChangingKeys.change:
            change, ChangingKeys.change = ChangingKeys.change, None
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
    "one key up": lambda left, right: left.__setitem__(STRETCH_ROWS // 2,
                                                       left[STRETCH_ROWS // 2] + 1),
}


def keys_changed(cases, rng, change, how, keys="many to many"):
    label = f"{how} changed {change}" if keys == "many to many" else (
        f"{how} in {keys} changed {change}")
    left, right = stretch_keys(rng, keys, np.int64)
    ChangingKeys.change = lambda: CHANGES[change](left, right)
    try:
        got = getattr(join, f"{how}_join_indexer")["int64_t"](left.view(ChangingKeys), right)
    except RuntimeError as exc:
        cases.report[label] = str(exc)
        return
    cases.report[label] = digest(*got)
    if cases.check and change == "shifted" and keys == "many to many":
        cases.expect(label,
                     same_bits(got, merge_arrays(left, right, [how])[how]))


class StridedResults:
    """np rebound to hand back results apart from the keys with any strides."""

    def __getattr__(self, name):
        return getattr(np, name)

    def empty(self, size, dtype=None):
        return np.empty(3 * size, dtype=dtype)[::-3]


def strided_results(cases, rng):
    left, right = stretch_keys(rng, "many to many", np.float64)
    wants = merge_arrays(left, right) if cases.check else None
    join.np = StridedResults()
    try:
        for how, family in HOWS.items():
            got = family(left, right)
            cases.report[f"{how} strided results"] = [[g.strides for g in got], digest(*got)]
            if cases.check:
                cases.expect(f"{how} strided results", all(
                    g.strides == (-3 * g.itemsize,) for g in got) and same_bits(got, wants[how]))
    finally:
        join.np = np


def merge_stretches():
    """The two-pass merges of keys that are not many to one (and every outer
    merge), which split their walk at keys between runs: sorted keys in runs
    of every length, keys out of order, NaN, signed zeros, keys changed
    between the passes, and results of any stride from a rebound np."""
    for name in ("int64_t", "float64_t", "int32_t", "uint64_t", "float32_t"):
        for pattern in ORDERED + ("out of order", "descending", "shuffled", "left shuffled",
                                   "runs of 64", "runs of 4096", "left in runs",
                                   "one key below all", "one key above all") + (
                ("NaN", "NaN last", "signed zeros") if name.startswith("float") else ()):
            yield f"stretches {name} {pattern}", partial(stretches, name=name, pattern=pattern)
    for change in CHANGES:
        for how in HOWS:
            yield f"{how} changed {change}", partial(keys_changed, change=change, how=how)
    # keys in runs, whose rows the workers write from marks of the count
    for change in ("shifted", "more rows", "one key up"):
        for how in HOWS:
            yield f"{how} in runs of 64 changed {change}", partial(
                keys_changed, change=change, how=how, keys="runs of 64")
    yield "strided results", strided_results


# ---- the factorized joins and groupsort_indexer ---------------------------------------------

LABEL_ROWS = 3 << 19


def labelled(rng, count, groups, minus):
    out = rng.integers(0, groups, count)
    out[rng.random(count) < minus] = -1
    return out.astype(np.int64)


GROUPSORT_CASES = {
    # id: (rng) -> labels, ngroups
    "few groups": lambda rng: (labelled(rng, LABEL_ROWS, 7, 0.1), 7),
    "all equal": lambda rng: (np.full(LABEL_ROWS, 3, np.int64), 5),
    "2**16 keys": lambda rng: (labelled(rng, LABEL_ROWS, 2**16 - 1, 0.05), 2**16 - 1),
    "many keys": lambda rng: (labelled(rng, LABEL_ROWS, 3 * 10**5, 0.05), 3 * 10**5),
    "a key per row": lambda rng: (labelled(rng, LABEL_ROWS, LABEL_ROWS, 0.0), LABEL_ROWS),
    "strided": lambda rng: (np.repeat(labelled(rng, LABEL_ROWS, 10**5, 0.1), 2)[::2], 10**5),
    # many groups are staged in blocks of 2**16 rows: a short last block, and
    # every row in the first bucket of many
    "a short last block": lambda rng: (labelled(rng, LABEL_ROWS - 12345, 10**6, 0.05), 10**6),
    "one bucket of many": lambda rng: (labelled(rng, LABEL_ROWS, 2**14 - 1, 0.05), 10**6),
    # buckets of fewer keys when the rows are many a key: the fewest keys
    # sorted by bucket, and every row in the first bucket
    "2**16 + 1 keys": lambda rng: (labelled(rng, LABEL_ROWS, 2**16, 0.05), 2**16),
    "one small bucket of many": lambda rng: (labelled(rng, LABEL_ROWS, 2**6 - 1, 0.05), 10**6),
}


def groupsort(cases, rng, case):
    lab, groups = GROUPSORT_CASES[case](rng)
    got = brenta.groupsort_indexer(lab, groups)
    cases.report[f"groupsort {case}"] = digest(*got)
    if cases.check:
        cases.expect(f"groupsort {case}", all(
            np.array_equal(g, w) for g, w in zip(got, groupsorted(lab, groups))))


def groupsort_bad_label(cases, rng, case):
    n = LABEL_ROWS
    groups = {"direct": 1000, "partitioned": 3 * 10**5}[case]
    lab = labelled(rng, n, groups, 0.0)
    lab[n * 9 // 10] = groups
    lab[n - 1] = -2
    cases.report[f"groupsort bad label {case}"] = outcome(brenta.groupsort_indexer, lab, groups)


def doubled_at_ends(label, rows):
    return np.r_[label, rows[rows != label], label]


def evens_apart(rng):
    evens = labelled(rng, LABEL_ROWS, 5 * 10**5, 0.05)
    return np.where(evens >= 0, 2 * evens, -1), 2 * rng.permutation(5 * 10**5) + 1, 10**6


def one_left_row(groups):
    one_left = np.full(LABEL_ROWS, -1, np.int64)
    one_left[LABEL_ROWS // 2] = 7
    return one_left, np.array([3, 7, 11]), groups


def a_few_rows(rng):
    few_out = labelled(rng, LABEL_ROWS, 10**6, 0.0)
    return np.where(few_out < 5, few_out, -1), np.arange(3), 10**6


N = LABEL_ROWS  # (short, for the table below)
JOIN_CASES = {
    # id: (rng) -> left, right, max_groups
    "few groups": lambda rng: (labelled(rng, N, 10, 0.1), labelled(rng, 40, 10, 0.1), 10),
    "all equal": lambda rng: (np.full(N, 2, np.int64), np.array([2, 0, 2]), 3),
    "few groups, one right row each": lambda rng: (
        labelled(rng, N, 1000, 0.1), rng.permutation(1000)[:600], 1000),
    "many groups": lambda rng: (
        labelled(rng, N, 10**6, 0.05), rng.permutation(10**6)[:700000], 10**6),
    "every group": lambda rng: (
        labelled(rng, N, 3 * 10**5, 0.0), rng.permutation(3 * 10**5), 3 * 10**5),
    "a group per row": lambda rng: (
        labelled(rng, N, 4 * N, 0.1), rng.permutation(4 * N)[:N], 4 * N),
    "repeated right": lambda rng: (
        labelled(rng, N, 10**5, 0.1), labelled(rng, 3 * 10**5, 10**5, 0.1), 10**5),
    "strided": lambda rng: (
        np.repeat(labelled(rng, N, 10**6, 0.1), 2)[::2], rng.permutation(10**6), 10**6),
    # right rows split as the left rows do: a label on the first and the last
    # right row, and groups with right rows only at every part's edge
    "a right label doubled far apart": lambda rng: (
        labelled(rng, N, 10**6, 0.05), doubled_at_ends(17, rng.permutation(10**6)[:899999]),
        10**6),
    "right rows alone": lambda rng: (
        labelled(rng, N, 2 * 10**6, 0.3), rng.permutation(2 * 10**6), 2 * 10**6),
    # far more groups than left rows: one set of marks for all the parts
    "17 groups a row": lambda rng: (
        labelled(rng, N, 17 * N, 0.1),
        rng.permutation(np.unique(rng.integers(0, 17 * N, 3 * 10**5))), 17 * N),
    # results of no row, one row and fewer rows than threads (the threads
    # first touch whole 2 MiB blocks of them, and some get none)
    "no row out of an inner join": evens_apart,
    "one row out": lambda rng: one_left_row(10**6),
    "one row out, few groups": lambda rng: one_left_row(100),
    "a few rows out": a_few_rows,
}
FACTORIZED_JOINS = ("inner_join", "left_outer_join", "full_outer_join")


def peak_of(function, *args):
    tracemalloc.start()
    try:
        return function(*args), tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def factorized_join(cases, rng, case):
    """Each join on its fused road and through the namespace: the same rows,
    and the fused road holds at most about 0.6 of the namespace road's peak
    here (one that declines holds that peak itself)."""
    left, right, groups = JOIN_CASES[case](rng)
    for how in FACTORIZED_JOINS:
        function = getattr(join, how)
        for sort in ((True, False) if how == "left_outer_join" else (True,)):
            args = (left, right, groups) + ((sort,) if how == "left_outer_join" else ())
            (fused, fused_peak), (called, called_peak) = peak_of(function, *args), peak_of(
                namespace_road, function, *args)
            cases.expect(f"{how} {case} {sort}",
                         all(np.array_equal(a, b) for a, b in zip(fused, called)))
            cases.expect(f"{how} {case} {sort} declined", fused_peak < 0.8 * called_peak)
            cases.report[f"{how} {case} {sort}"] = digest(*fused)


def factorized_bad_label(cases, rng):
    left = labelled(rng, N, 1000, 0.1)
    left[N * 8 // 10] = 1000
    for how in FACTORIZED_JOINS:
        cases.report[f"{how} bad label"] = [
            outcome(getattr(join, how), left, np.arange(1000), 1000),
            outcome(getattr(join, how), np.arange(1000), left, 1000)]


def factorized_bad_label_late(cases, rng):
    many = labelled(rng, N, 10**6, 0.05)
    many[N * 9 // 10] = 10**6
    late = rng.permutation(10**6)
    late[-3] = -2
    for how in FACTORIZED_JOINS:
        cases.report[f"{how} bad label late"] = [
            outcome(getattr(join, how), many, rng.permutation(10**6), 10**6),
            outcome(getattr(join, how), labelled(rng, N, 10**6, 0.05), late, 10**6)]


def factorized():
    """The factorized joins on their fused road and through the namespace,
    and groupsort_indexer, on labels many enough to split: parts cut inside
    groups (few groups, all-equal labels), many buckets, -1 labels, repeated
    right labels, strided labels, and labels outside the range in a late
    part. Both roads run at every count, for the fused road's memory check."""
    for case in GROUPSORT_CASES:
        yield f"groupsort {case}", partial(groupsort, case=case)
    for case in ("direct", "partitioned"):
        yield f"groupsort bad label {case}", partial(groupsort_bad_label, case=case)
    for case in JOIN_CASES:
        yield f"joins {case}", partial(factorized_join, case=case)
    yield "joins bad label", factorized_bad_label
    yield "joins bad label late", factorized_bad_label_late


# ---- the ungrouped as-of joins --------------------------------------------------------------

ASOF_ROWS = 3 << 18


def asof_keys(rng, pattern, dtype):
    n = ASOF_ROWS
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
    elif pattern == "shuffled":
        rng.shuffle(left)
    elif pattern == "64 ascending runs":
        rng.shuffle(left)
        left = np.concatenate([np.sort(run) for run in np.array_split(left, 64)])
    elif pattern == "both shuffled":
        rng.shuffle(left)
        rng.shuffle(right)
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


def asof_joins(cases, rng, name, pattern):
    dtype = ASOF_KEY_TYPES[name]
    left, right = asof_keys(rng, pattern, dtype)
    layouts = {"packed": (left, right)}
    if name in ("int64_t", "float64_t"):
        layouts["strided"] = (np.repeat(left, 2)[::2], np.repeat(right, 2)[::2])
    # the matches by definition, the same for both layouts
    wants = {}
    if cases.check and pattern in ("sorted", "runs", "one run"):
        wants = {(exact, tolerance): asof_matches(left, right, exact, tolerance)
                 for exact in (True, False) for tolerance in (None, dtype.type(3))}
    for layout, (l, r) in layouts.items():
        for family in ("backward", "forward", "nearest"):
            function = getattr(join, "asof_join_" + family)
            for exact in (True, False):
                for tolerance in (None, dtype.type(3)):
                    case = f"asof {family} {name} {pattern} {layout} {exact} {tolerance}"
                    result = function(l, r, exact, tolerance)
                    cases.report[case] = digest(*result)
                    if wants:
                        cases.expect(case, np.array_equal(result[1],
                                                          wants[exact, tolerance][family]))
                    if family == "nearest" and layout == "packed" and name in ("int64_t",
                                                                               "float64_t"):
                        # the nearest join through its calls
                        join.np = types.SimpleNamespace(empty=np.empty, int64=np.int64)
                        try:
                            called = function(l, r, exact, tolerance)
                        finally:
                            join.np = np
                        cases.expect(case + " through the calls",
                                     digest(*called) == cases.report[case])


class ShortResults:
    """np rebound to hand back results 1000 rows short: the joins write the
    rows that fit and raise."""
    int64 = np.int64

    def __init__(self):
        self.memory = []

    def empty(self, size, dtype=None):
        memory = np.full(size + 3, -9, np.int64)
        self.memory.append(memory)
        return memory[:size - 1000]


def asof_short_results(cases, rng):
    left, right = asof_keys(rng, "sorted", np.int64)
    for family in ("backward", "forward", "nearest"):
        short = ShortResults()
        join.np = short
        try:
            got = outcome(getattr(join, "asof_join_" + family), left, right)
        finally:
            join.np = np
        cases.report[f"asof {family} short results"] = [got, digest(*short.memory)]


def asof():
    """The ungrouped as-of joins: sorted keys with runs of equal keys across
    the cuts (on both sides), keys out of order near the cuts, at an edge of
    the blocks of left keys, or only among right keys past every left key,
    left keys descending, shuffled or in 64 ascending runs (also over
    shuffled right keys), NaN (also past every left key), infinite float
    keys at the ends, strided keys, the nearest join through its calls, and
    a rebound np whose short results make the joins raise partway."""
    for name in ("int64_t", "float64_t", "uint64_t", "float"):
        for pattern in ("sorted", "runs", "one run", "out of order", "descending", "shuffled",
                        "64 ascending runs", "both shuffled", "block edge fault", "half fault",
                        "right tail fault") + (
                ("NaN", "NaN in right tail", "infinite left ends", "infinite ends")
                if name in ("float", "float64_t") else ()):
            yield f"asof {name} {pattern}", partial(asof_joins, name=name, pattern=pattern)
    yield "asof short results", asof_short_results


# ---- the grouped as-of joins ----------------------------------------------------------------

# Left and right rows of most grouped cases, cut into up to 5 parts (both
# sides counted together); the broad cases take twice as many, cut into up to
# 8 parts at 2 threads and 11 at more.
GROUPED_LEFT, GROUPED_RIGHT = 3 << 17, 5 << 16
GROUPED_FAMILIES = ("backward", "forward", "nearest")


def sorted_draws(rng, high, left_size, right_size):
    return np.sort(rng.integers(0, high, left_size)), np.sort(rng.integers(0, high, right_size))


def uniform_groups(groups, left_size=GROUPED_LEFT, right_size=GROUPED_RIGHT):
    """Keys over about four times as many values as left rows; groups drawn
    uniformly, every group on both sides: each part meets every group."""
    def build(rng):
        left, right = sorted_draws(rng, 4 * left_size, left_size, right_size)
        return (left, right, rng.integers(0, groups, left_size),
                rng.integers(0, groups, right_size), 2 * groups)
    return build


def groups_far_apart(rng):
    """Groups in 64 blocks of rows, the right rows' blocks in the other
    order: a group's right rows lie parts away from its left rows, so a part
    starts from rows recorded many parts before it (backward) or after it
    (forward)."""
    left, right = sorted_draws(rng, 4 * GROUPED_LEFT, GROUPED_LEFT, GROUPED_RIGHT)
    blocks = 64
    return (left, right, np.arange(GROUPED_LEFT) * blocks // GROUPED_LEFT,
            blocks - 1 - np.arange(GROUPED_RIGHT) * blocks // GROUPED_RIGHT, GROUPED_LEFT)


def groups_on_one_side(rng):
    """Half the left rows in groups with no right row, a tenth of the right
    rows in groups with no left row."""
    left, right = sorted_draws(rng, 4 * GROUPED_LEFT, GROUPED_LEFT, GROUPED_RIGHT)
    lgroups, rgroups = rng.integers(0, 2000, GROUPED_LEFT), rng.integers(0, 1000, GROUPED_RIGHT)
    alone = rng.random(GROUPED_RIGHT) < 0.1
    rgroups[alone] = rng.integers(3000, 4000, int(alone.sum()))
    return left, right, lgroups, rgroups, 2000


def crowded_group(rng):
    """10**5 groups, two fifths of each side's rows in one of them, and half
    the other left rows in groups with no right row: the nearest join deals
    the rows out by ranges of groups at 3 threads, and at 8 cuts them into
    parts, as that group's range would hold more than twice a thread's
    share of the rows."""
    left, right = sorted_draws(rng, 4 * GROUPED_LEFT, GROUPED_LEFT, GROUPED_RIGHT)
    groups = 10**5
    lgroups, rgroups = rng.integers(0, 2 * groups, GROUPED_LEFT), rng.integers(0, groups, GROUPED_RIGHT)
    lgroups[rng.random(GROUPED_LEFT) < 0.4] = 5
    rgroups[rng.random(GROUPED_RIGHT) < 0.4] = 5
    return left, right, lgroups, rgroups, groups


def runs_of_equal_keys(rng):
    """Runs of about 2000 equal left keys and 1700 right ones: every cut falls
    inside a run."""
    left, right = sorted_draws(rng, GROUPED_LEFT // 2000, GROUPED_LEFT, GROUPED_RIGHT)
    return (left, right, rng.integers(0, 1000, GROUPED_LEFT),
            rng.integers(0, 1000, GROUPED_RIGHT), 1)


def one_run(rng):
    """Every left key equal, and half the right keys equal to it."""
    right = np.sort(np.concatenate([rng.integers(0, 20, GROUPED_RIGHT // 2),
                                    np.full(GROUPED_RIGHT - GROUPED_RIGHT // 2, 7)]))
    return (np.full(GROUPED_LEFT, 7), right, rng.integers(0, 1000, GROUPED_LEFT),
            rng.integers(0, 1000, GROUPED_RIGHT), 3)


def float_keys(rng):
    """Float keys: the nearest join merges them by its chains at every setting."""
    left, right, lgroups, rgroups, tolerance = uniform_groups(1000)(rng)
    return left + 0.5, right.astype(np.float64), lgroups, rgroups, tolerance


def nan_keys(rng):
    """NaN among the keys: the joins take the checked scan."""
    left, right, lgroups, rgroups, tolerance = float_keys(rng)
    left[GROUPED_LEFT // 3] = np.nan
    right[GROUPED_RIGHT // 5] = np.nan
    return left, right, lgroups, rgroups, tolerance


def keys_out_of_order(rng):
    """Left keys out of order just before many cuts: the checked scan."""
    left, right, lgroups, rgroups, tolerance = uniform_groups(1000)(rng)
    for k in range(1, 64):
        left[k * GROUPED_LEFT // 64 - 1 - k % 3] = 5 * GROUPED_LEFT
    return left, right, lgroups, rgroups, tolerance


def keys_out_of_order_at_seams(side):
    """10**5 groups, the keys of one side out of order only across the seams
    where the nearest join, dealing the rows out by ranges of groups (3 and 8
    threads), cuts them into chunks of some 8192 rows (both sides), as
    ranged_midpoints counts them: each chunk tests its keys and the one
    before them as it deals them."""
    def build(rng):
        left, right, lgroups, rgroups, tolerance = uniform_groups(10**5)(rng)
        keys = left if side == "left" else right
        chunks = min(max((len(left) + len(right)) // 8192, 1), 256)
        for c in range(1, chunks):
            seam = len(keys) // chunks * c + min(c, len(keys) % chunks)
            keys[seam - 1] = 5 * GROUPED_LEFT + c  # above every key
        return left, right, lgroups, rgroups, tolerance
    return build


GROUPED_CASES = {
    # id: (rng) -> left keys, right keys, left groups, right groups (as group
    # numbers), tolerance
    "10**5 groups": uniform_groups(10**5, 2 * GROUPED_LEFT, 2 * GROUPED_RIGHT),
    # more right groups than the numbering's partition maps first take
    "3*10**5 groups": uniform_groups(3 * 10**5, 2 * GROUPED_LEFT, 2 * GROUPED_RIGHT),
    "10**3 groups": uniform_groups(1000, 2 * GROUPED_LEFT, 2 * GROUPED_RIGHT),
    "3 groups": uniform_groups(3),
    "1 group": uniform_groups(1),
    "groups far apart": groups_far_apart,
    "groups on one side": groups_on_one_side,
    "one crowded group": crowded_group,
    # more right rows than left ones: the nearest join's ranges of groups keep
    # what they make of the right rows in their own memory
    "10**5 groups, more right rows": uniform_groups(10**5, GROUPED_RIGHT, GROUPED_LEFT),
    # sizes whose parts are few or many beside the groups, and cut elsewhere
    "few left rows": uniform_groups(1000, 1 << 16, 1 << 19),
    "few right rows": uniform_groups(100, 1 << 19, 1 << 12),
    "just split": uniform_groups(17, (1 << 17) + 7, (1 << 17) - 5),
    "odd sizes": uniform_groups(5000, (3 << 18) + 1, (5 << 17) + 3),
    "runs of equal keys": runs_of_equal_keys,
    "one run": one_run,
    "float keys": float_keys,
    "NaN keys": nan_keys,
    "keys out of order": keys_out_of_order,
    "left keys out of order at seams": keys_out_of_order_at_seams("left"),
    "right keys out of order at seams": keys_out_of_order_at_seams("right"),
}
# Each case on group keys of two kinds (made from the group numbers): int64
# over a short range (the nearest join slots them by value), and str objects
# of which equal contents sit in distinct objects; the broad cases also on
# uint64 over a short range, both integer types over a wide one and str
# objects of which the right side holds one per content, and at
# both exact-match settings with and without a tolerance (the others at two
# of those, one for each road of the nearest join).
GROUP_KEY_KINDS = ("int64_t", "str")
BROAD_KINDS = ("uint64_t", "int64_t wide", "uint64_t wide", "str apart")
BROAD_CASES = ("10**5 groups", "10**3 groups", "groups on one side")


def str_contents(count):
    return [f"g{k}" + "\u20ac" * (k % 3 == 0) for k in range(count)]


def group_keys_of(kind, lgroups, rgroups, rng):
    """The group keys of each side from its group numbers: rows share a key
    exactly when they share a number."""
    top = int(max(lgroups.max(), rgroups.max())) + 1
    if kind.startswith("str"):
        # two objects of each content, the rows taking either; "str apart":
        # one object of each content on the right (no two right objects
        # equal, so told apart by their hashes), the left rows taking either
        pools = [np.array(str_contents(top), dtype=object),
                 np.array([(text + ".")[:-1] for text in str_contents(top)], dtype=object)]
        keys = [np.where(rng.random(len(g)) < 0.5, pools[0][g], pools[1][g])
                for g in (lgroups, rgroups)]
        if kind == "str apart":
            keys[1] = pools[0][rgroups]
        if kind == "str and None":  # not all exact str: the keys kept in a map as they come
            keys[1][len(rgroups) // 2] = None
        return keys
    if kind == "int64_t":
        return [g.astype(np.int64) - 7 for g in (lgroups, rgroups)]
    if kind == "int64_t wide":
        return [(g.astype(np.int64) - top // 2) * 2**40 for g in (lgroups, rgroups)]
    if kind == "uint64_t":  # above 2**63
        return [g.astype(np.uint64) + np.uint64(2**63) for g in (lgroups, rgroups)]
    assert kind == "uint64_t wide"  # from the top of the range down
    return [np.uint64(2**64 - 1) - g.astype(np.uint64) * np.uint64(2**44)
            for g in (lgroups, rgroups)]


def grouped_asof(cases, rng, case, kind, strided=False):
    """The three grouped joins at the settings of the case, checked against
    their definition on sorted keys; `strided`: on group keys laid apart in
    larger arrays."""
    left, right, lgroups, rgroups, tolerance = GROUPED_CASES[case](rng)
    lby, rby = group_keys_of(kind, lgroups, rgroups, rng)
    if kind == "str and None":
        rgroups = rgroups.copy()
        rgroups[len(rgroups) // 2] = -1  # a group of its own
    if strided:
        lby, rby = laid_apart(lby, 2), laid_apart(rby, 3)
    tolerance = left.dtype.type(tolerance)
    settings = ([(exact, t) for exact in (True, False) for t in (None, tolerance)]
                if case in BROAD_CASES else [(True, None), (False, tolerance)])
    ordered = all((keys[1:] >= keys[:-1]).all() for keys in (left, right))  # (NaN is not)
    wants = (grouped_asof_matches(left, right, lgroups, rgroups, settings)
             if cases.check and ordered else {})
    for family in GROUPED_FAMILIES:
        function = getattr(join, f"asof_join_{family}_on_X_by_Y")
        for exact, t in settings:
            name = f"grouped {family} {case} {kind}{' strided' * strided} {exact} {t}"
            result = function(left, right, lby, rby, exact, t)
            cases.report[name] = digest(*result)
            if wants:
                cases.expect(name, np.array_equal(result[0], np.arange(len(left))) and
                             np.array_equal(result[1], wants[exact, t][family]))


def grouped_asof_joins():
    """The grouped as-of joins on keys large enough to split: groups many and
    few, on one side only, far apart along the rows, parts cut inside runs of
    equal keys and inside groups, sizes that cut few parts or many, float
    keys, NaN keys and keys out of order (the checked scan), strided group
    keys, on integer group keys over a short and a wide range and on str
    group keys (equal contents in distinct objects; one of them None)."""
    for case in GROUPED_CASES:
        for kind in GROUP_KEY_KINDS + (BROAD_KINDS if case in BROAD_CASES else ()):
            yield f"grouped {case} {kind}", partial(grouped_asof, case=case, kind=kind)
    for kind in ("int64_t", "str"):
        yield f"grouped strided {kind}", partial(grouped_asof, case="odd sizes", kind=kind,
                                                 strided=True)
    yield "grouped str and None", partial(grouped_asof, case="odd sizes", kind="str and None")


# The groups of cases, each a generator of (name, function(cases, rng)).
GROUPS = {"unstack, take and lookups": unstack_take_and_lookups,
          "merge stretches": merge_stretches, "factorized": factorized, "asof": asof,
          "grouped asof": grouped_asof_joins}


def taken_from(queue, count):
    """The places below `count` that this process takes from `queue`, a
    file that the processes sharing the places read and count up in turn:
    each place goes to the first of them to ask for it."""
    with open(queue, "r+") as file:
        while True:
            fcntl.flock(file, fcntl.LOCK_EX)
            try:
                file.seek(0)
                place = int(file.read() or 0)
                file.seek(0)
                file.write(str(place + 1))
                file.truncate()
                file.flush()
            finally:
                fcntl.flock(file, fcntl.LOCK_UN)
            if place >= count:
                return
            yield place


def group(name, queue=None, checks=None):
    """Runs the cases of a group, each on inputs drawn from a seed of its
    own name: all of them, or with `queue` (a file shared with the other
    processes that run the group, see taken_from) those that this process
    takes, one at a time, until none is left. Checks the cases whose place
    in the group is checks[0] modulo checks[1] against their definition.
    Gives their report, the cases that failed a check, the places of the
    cases run out of how many, and the worker threads this process
    started."""
    cases = Cases()
    every = list(GROUPS[name]())
    places = range(len(every)) if queue is None else taken_from(queue, len(every))
    ran = []
    for k in places:
        case, function = every[k]
        cases.check = checks is not None and k % checks[1] == checks[0]
        function(cases, np.random.default_rng(zlib.crc32(case.encode())))
        ran.append(k)
    return {"report": cases.report, "mismatches": cases.mismatches, "ran": ran,
            "of": len(every), "workers": threads() - threads_at_start}


# ---- calls large enough to split, and their check against the definition --------------------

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
    want = unstacked(vals, mask, stride, length, width, *[np.zeros_like(a) for a in wide])
    return (np.array_equal(out, taken(values, indexer, fill)) and
            all(np.array_equal(a, b) for a, b in zip(wide, want)))


def large_calls(seed):
    inputs = large_inputs(seed)
    run_calls(inputs)
    return right(inputs)


def in_forked_child(seed):
    before = threads()  # the threads of the parent did not follow it
    return large_calls(seed), threads() - before


def forked_children():
    """Split calls in children made by fork, from a parent whose pool runs,
    and while another thread of the parent is in the middle of split calls."""
    assert large_calls(1)
    parent_workers = threads() - threads_at_start
    with multiprocessing.get_context("fork").Pool(2) as pool:
        children = pool.map(in_forked_child, [2, 3])

    stop = False

    def busy():
        while not stop:
            large_calls(4)

    thread = threading.Thread(target=busy)
    thread.start()
    child = multiprocessing.get_context("fork").Process(
        target=lambda: sys.exit(0 if large_calls(5) else 1))
    child.start()
    child.join(300)  # guards against a hang only
    stop = True
    thread.join()
    return {"parent": parent_workers, "children": children, "exit": child.exitcode,
            "parent again": large_calls(6)}


def callers_on_threads():
    """Whether each of six Python threads got four right large calls."""
    results = []

    def caller(seed):
        results.append(all(large_calls(seed * 10 + k) for k in range(4)))

    callers = [threading.Thread(target=caller, args=(seed,)) for seed in range(6)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    return results


def short_of_stacks(stacks, stack_size):
    """Split calls under an address-space limit that leaves room for `stacks`
    thread stacks of `stack_size` bytes beyond what the process maps: whether
    they were right, and the worker threads that started."""
    inputs = [large_inputs(7), large_inputs(8)]
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) * 1024 for line in status
                      if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + int(stacks * stack_size),
                                            resource.RLIM_INFINITY))
    for each in inputs:
        run_calls(each)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    return [all(map(right, inputs)), threads() - threads_at_start]


def block_near_the_end(tail):
    """The merge lookups into results placed so that one of their 2 MiB blocks
    starts `tail` rows before the end, where a last part that short would
    start its lanes before its own rows."""
    n = 1 << 20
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
    try:
        want = np.where(left % 3 == 0, left // 3, -1)
        got = join.left_join_indexer_unique(left, right)
        keys, lidx, ridx = join.left_join_indexer(left, right)
    finally:
        join.np = np
    return {"unique": bool(np.array_equal(got, want)),
            "left": bool(np.array_equal(keys, left) and np.array_equal(lidx, np.arange(n)) and
                         np.array_equal(ridx, want)),
            "placed": len(placed)}


def scratch_kept_between_calls(rounds):
    """The three grouped joins on large calls that keep scratch between
    them, in turn over many groups (blocks kept), few, str group keys and
    many again, `rounds` times: each result checked against its definition
    (a block taken from the shelf holds the last call's contents), and the
    traced memory held after each turn beyond what was held before the
    first, in MiB."""
    rng = np.random.default_rng(29)
    n = 400000
    left, right = sorted_draws(rng, 4 * n, n, n)
    names = np.array([f"group {k}" for k in range(100000)], object)
    calls = []
    for groups, as_str in ((100000, False), (1000, False), (100000, True), (3, False)):
        lgroups, rgroups = rng.integers(0, groups, n), rng.integers(0, groups, n)
        lby, rby = (names[lgroups], names[rgroups]) if as_str else (lgroups, rgroups)
        calls.append((lby, rby, lgroups, rgroups))
    settings = [(True, None), (False, 40)]
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        mismatches, held = [], []
        for _ in range(rounds):
            for k, (lby, rby, lgroups, rgroups) in enumerate(calls):
                wants = grouped_asof_matches(left, right, lgroups, rgroups, settings)
                for (exact, tolerance), want in wants.items():
                    for family in GROUPED_FAMILIES:
                        function = getattr(join, f"asof_join_{family}_on_X_by_Y")
                        got = function(left, right, lby, rby, exact, tolerance)[1]
                        if not np.array_equal(got, want[family]):
                            mismatches.append([k, family, exact, tolerance])
                del wants, want, got
                held.append((tracemalloc.get_traced_memory()[0] - base) / 2**20)
    finally:
        tracemalloc.stop()
    return {"mismatches": mismatches, "held": held}


def run(function, **arguments):
    """Prints what the function of this module so named gives, as JSON on
    the last line of the output."""
    print(json.dumps(globals()[function](**arguments)))
