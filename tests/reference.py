"""Brute-force definitions of the merge-join results for sorted keys without
NaN, written from what each join means (runs of equal keys), not from the
walk the kernels make."""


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
