"""Joins of factorized labels against the NumPy expression a user would write:
stable argsort of both label arrays, then repeat and arange to pair the rows
of each group."""
import numpy as np

from harness import Case, agree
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


def _many_to_one(n_left, n_groups):
    def setup(rng):
        right = rng.permutation(n_groups).astype(np.int64)
        left = rng.integers(0, n_groups, n_left).astype(np.int64)
        return left, right, n_groups
    return setup


def cases(quick):
    sizes = [10**3, 10**4] if quick else [10**3, 10**5, 10**7]
    out = []
    for n in sizes:
        groups = max(n // 10, 1)
        setup = _many_to_one(n, groups)
        big = n == 10**7
        inner = lambda x: join.inner_join(*x)
        left_outer = lambda x: join.left_outer_join(*x)
        out.append(Case("inner_join", "many-to-one", n, setup, inner,
                        {"numpy argsort+repeat": lambda x: numpy_join(*x, False)},
                        {"numpy argsort+repeat": 3.0} if big else {}, agree(join.inner_join, lambda x: numpy_join(*x, False))))
        out.append(Case("left_outer_join", "many-to-one", n, setup, left_outer,
                        {"numpy argsort+repeat": lambda x: numpy_join(*x, True)},
                        {"numpy argsort+repeat": 3.0} if big else {}, agree(join.left_outer_join, lambda x: numpy_join(*x, True))))
    return out
