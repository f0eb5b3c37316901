"""Brute-force definitions of the merge-join results for sorted keys without
NaN, written from what each join means (runs of equal keys), not from the
walk the kernels make; and NumPy forms of the definitions of every kernel
that splits, for the large inputs of the thread tests (thread_cases.py)."""
import numpy as np


def runs(keys):
    """Runs of equal keys: list of (key, [rows])."""
    out = []
    for row, key in enumerate(keys):
        if out and out[-1][0] == key:
            out[-1][1].append(row)
        else:
            out.append((key, [row]))
    return out


def paired_rows(lrows, rrows):
    """A run of a left rows and b right rows yields a + b - 1 rows: the first
    left row with each right row, then each further left row with the last."""
    pairs = [(lrows[0], r) for r in rrows]
    pairs += [(l, rrows[-1]) for l in lrows[1:]]
    return pairs


def merge(left, right, how):
    """Rows (key, left row, right row) of an inner, left or outer merge."""
    lruns, rruns = runs(left), runs(right)
    rows = []
    a = b = 0
    while a < len(lruns) or b < len(rruns):
        if b == len(rruns) or (a < len(lruns) and lruns[a][0] < rruns[b][0]):
            key, lrows = lruns[a]
            if how in ("left", "outer"):
                rows += [(key, l, -1) for l in lrows]
            a += 1
        elif a == len(lruns) or rruns[b][0] < lruns[a][0]:
            key, rrows = rruns[b]
            if how == "outer":
                rows += [(key, -1, r) for r in rrows]
            b += 1
        else:
            (lkey, lrows), (rkey, rrows) = lruns[a], rruns[b]
            key = rkey if how == "inner" else lkey
            rows += [(key, l, r) for l, r in paired_rows(lrows, rrows)]
            a += 1
            b += 1
    return rows


def unique_indexer(left, right):
    """Row of the first equal key in `right` for each left key, else -1."""
    first = {}
    for row, key in enumerate(right):
        first.setdefault(key, row)
    return [first.get(key, -1) for key in left]


def factorized_join(left, right, max_groups, how):
    """Rows of a join of group labels ("inner", "left" or "outer"): group by
    group in label order, in a group every left row (ascending) with every
    right row (ascending); unmatched rows of a kept side paired with -1; rows
    labelled -1 nowhere."""
    lgroups, rgroups = {}, {}
    for row, g in enumerate(left):
        lgroups.setdefault(g, []).append(row)
    for row, g in enumerate(right):
        rgroups.setdefault(g, []).append(row)
    lrows, rrows = [], []
    for g in sorted((set(lgroups) | set(rgroups)) - {-1}):
        assert 0 <= g < max_groups
        ls, rs = lgroups.get(g, []), rgroups.get(g, [])
        if ls and rs:
            for i in ls:
                lrows += [i] * len(rs)
                rrows += rs
        elif ls and how in ("left", "outer"):
            lrows += ls
            rrows += [-1] * len(ls)
        elif rs and how == "outer":
            lrows += [-1] * len(rs)
            rrows += rs
    return lrows, rrows


# NumPy forms of the definitions, for inputs of millions of rows where the
# loops above would take minutes. Each is compared with its loop on small
# seeded inputs in the test file of its family.

def unique_indexer_of_sorted(left, right):
    """unique_indexer() for sorted right keys without repeats or NaN."""
    at = np.searchsorted(right, left)
    found = right[np.minimum(at, len(right) - 1)] == left if len(right) else False
    return np.where(found, at, -1)


def merge_arrays(left, right, hows=("inner", "left", "outer")):
    """merge() as arrays (keys, left rows, right rows) for sorted keys without
    NaN, one triple per join in `hows`: the runs of each key on both sides
    are found once for them all."""
    keys = np.unique(np.concatenate([left, right]))
    ls, le = np.searchsorted(left, keys), np.searchsorted(left, keys, "right")
    rs, re = np.searchsorted(right, keys), np.searchsorted(right, keys, "right")
    a, b = le - ls, re - rs
    both = (a > 0) & (b > 0)
    out = {}
    for how in hows:
        only = {"inner": 0, "left": a * (b == 0), "outer": (a + b) * ~both}[how]
        per_key = np.where(both, a + b - 1, only)
        key = np.repeat(np.arange(len(keys)), per_key)
        # t: the place of each row among the rows of its key (see paired_rows)
        t = np.arange(per_key.sum()) - np.repeat(np.cumsum(per_key) - per_key, per_key)
        ak, bk, lk, rk = a[key], b[key], ls[key], rs[key]
        lrow = np.where(bk == 0, lk + t,
                        np.where(ak == 0, -1, np.where(t < bk, lk, lk + t - bk + 1)))
        rrow = np.where(ak == 0, rk + t,
                        np.where(bk == 0, -1, np.where(t < bk, rk + t, rk + bk - 1)))
        # the key of the left row, else of the right one; inner merges take the right's
        of_left = lrow >= 0 if how != "inner" else np.zeros(len(lrow), bool)
        result = np.empty(len(lrow), left.dtype)
        result[of_left] = left[lrow[of_left]]
        result[~of_left] = right[rrow[~of_left]]
        out[how] = (result, lrow, rrow)
    return out


def asof_matches(left, right, exact, tolerance):
    """The right row each left key matches {"backward", "forward", "nearest"}
    (-1 for none), for sorted keys without NaN whose distances their own
    type holds exactly: backward the last right key at or below the left key
    (below it when not exact), forward the first at or above it, nearest the
    closer of the two (backward on a tie); a match farther than `tolerance`
    is none."""
    back = np.searchsorted(right, left, "right" if exact else "left") - 1
    fwd = np.searchsorted(right, left, "left" if exact else "right")
    return within_tolerance(left, right, back, fwd, back >= 0, fwd < len(right), tolerance)


def within_tolerance(left, right, back, fwd, back_found, fwd_found, tolerance):
    """asof_matches() from each left row's candidates: the backward and the
    forward right row, where found; a candidate farther than `tolerance`
    is dropped, and the nearest is the closer one left (backward on a tie)."""
    if len(right):
        with np.errstate(all="ignore"):  # (rows without a match measure nothing)
            back_distance = left - right[np.maximum(back, 0)]
            fwd_distance = right[np.minimum(fwd, len(right) - 1)] - left
        if tolerance is not None:
            back_found = back_found & (back_distance <= tolerance)
            fwd_found = fwd_found & (fwd_distance <= tolerance)
        closer_back = back_found & (~fwd_found | (back_distance <= fwd_distance))
    else:
        closer_back = back_found
    back, fwd = np.where(back_found, back, -1), np.where(fwd_found, fwd, -1)
    return {"backward": back, "forward": fwd, "nearest": np.where(closer_back, back, fwd)}


def grouped_asof_matches(left, right, left_groups, right_groups, settings):
    """asof_matches() within groups, for each (exact, tolerance) of
    `settings`: each left row looks only at the right rows of its own group
    (int64 group numbers, equal for rows that share a group), for keys sorted
    without NaN. Backward is the last right row of the group whose key is at
    or below the left key (below when not exact), forward the first at or
    above it. The right rows are sorted by (group, key rank, row) and each
    left (group, key rank) is searched among them: equal keys of a group keep
    their rows in order, so the last (first) of them is the greatest (least)
    row. (The left codes are searched in their own order, for speed.)"""
    left_groups = np.asarray(left_groups, np.int64)
    right_groups = np.asarray(right_groups, np.int64)
    if not len(right):
        return {(exact, tolerance): asof_matches(left, right, exact, tolerance)
                for exact, tolerance in settings}
    keys = np.sort(np.concatenate([left, right]))
    span = len(keys) + 1
    lcode = left_groups * span + np.searchsorted(keys, left)
    rcode = right_groups * span + np.searchsorted(keys, right)
    order = np.argsort(rcode, kind="stable")
    ordered = rcode[order]
    lorder = np.argsort(lcode, kind="stable")
    queries = lcode[lorder]

    def search(side):
        at = np.empty(len(left), np.int64)
        at[lorder] = np.searchsorted(ordered, queries, side)
        return at

    candidates = {}
    for exact in {exact for exact, _ in settings}:
        at = search("right" if exact else "left") - 1
        back = order[np.maximum(at, 0)]
        back_found = (at >= 0) & (right_groups[back] == left_groups)
        at = search("left" if exact else "right")
        fwd = order[np.minimum(at, len(right) - 1)]
        fwd_found = (at < len(right)) & (right_groups[fwd] == left_groups)
        candidates[exact] = back, fwd, back_found, fwd_found
    return {(exact, tolerance): within_tolerance(left, right, *candidates[exact], tolerance)
            for exact, tolerance in settings}


def unstacked(values, mask, stride, length, width, new_values, new_mask):
    """The wide arrays unstack writes into copies of new_values and new_mask:
    the k-th present cell (j, w) of the mask (among its first length * width)
    holds row k of values, value column i going to column i * width + w."""
    want_values, want_mask = new_values.copy(), new_mask.copy()
    j, w = np.divmod(np.flatnonzero(mask[:length * width]), width)
    for i in range(stride):
        want_values[j, i * width + w] = values[:len(j), i]
        want_mask[j, i * width + w] = 1
    return want_values, want_mask


def taken(values, indexer, fill):
    """take_1d: values[i] for each index i, `fill` for -1."""
    return np.where(indexer == -1, fill, values[np.where(indexer == -1, 0, indexer)])


def groupsorted(labels, ngroups):
    """groupsort_indexer's sorter and counts: rows labelled -1 first, then
    each group in turn, rows ascending within a group (a stable sort)."""
    return (np.argsort(labels, kind="stable"),
            np.bincount(labels + 1, minlength=ngroups + 1))


def factorized_join_arrays(left, right, max_groups, how):
    """factorized_join() as two arrays, for labels of many rows: the rows of
    each group by label, in a group row t of its a * b pairs pairing its
    (t // b)-th left row with its (t % b)-th right row."""
    left, right = np.asarray(left, np.int64), np.asarray(right, np.int64)
    assert all(((side >= -1) & (side < max_groups)).all() for side in (left, right))
    rows = []
    for side in (left, right):
        order = np.argsort(side, kind="stable")  # -1 first, then each group, rows ascending
        count = np.bincount(side + 1, minlength=max_groups + 1)
        rows.append((order, count[1:], np.cumsum(count)[:-1]))
    (lorder, a, lstart), (rorder, b, rstart) = rows
    both = (a > 0) & (b > 0)
    alone = a * (how != "inner") * (b == 0) + b * (how == "outer") * (a == 0)
    per_group = np.where(both, a * b, alone)
    group = np.repeat(np.arange(max_groups), per_group)
    t = np.arange(per_group.sum()) - np.repeat(np.cumsum(per_group) - per_group, per_group)
    a, b, both = a[group], b[group], both[group]
    lrows, rrows = np.full(len(t), -1, np.int64), np.full(len(t), -1, np.int64)
    has_left, has_right = a > 0, b > 0
    nth_left = np.where(both, t // np.maximum(b, 1), t)
    nth_right = np.where(both, t % np.maximum(b, 1), t)
    lrows[has_left] = lorder[lstart[group[has_left]] + nth_left[has_left]]
    rrows[has_right] = rorder[rstart[group[has_right]] + nth_right[has_right]]
    return lrows, rrows
