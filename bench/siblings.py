"""The stand-in sibling modules: groupsort_indexer and take_1d_int64_int64
against the NumPy expressions a user would write (stable argsort, then
bincount; a take whose -1 entries are filled by np.where), and each against
itself on one thread."""
import numpy as np

from harness import Case, one_thread
from vardex._libs import brenta


def _labels(n, ngroups, minus_share):
    def setup(rng):
        labels = rng.integers(0, ngroups, n).astype(np.int64)
        labels[rng.random(n) < minus_share] = -1
        return labels, ngroups
    return setup


def _numpy_groupsort(inputs):
    labels, ngroups = inputs
    return np.argsort(labels, kind="stable"), np.bincount(labels + 1, minlength=ngroups + 1)


def _groupsort(inputs):
    return brenta.groupsort_indexer(*inputs)


def _take_inputs(n):
    def setup(rng):
        values = rng.integers(-(2**62), 2**62, n)
        return values, rng.integers(-1, n, n), np.empty(n, np.int64)
    return setup


def _take(inputs):
    values, indexer, out = inputs
    brenta.take_1d_int64_int64(values, indexer, out, -7)
    return out


def _numpy_take(inputs):
    values, indexer, _ = inputs
    return np.where(indexer == -1, -7, values.take(indexer))


def _check_take(inputs):
    assert np.array_equal(_take(inputs), _numpy_take(inputs))


def cases(quick):
    sizes = [10**3, 10**4] if quick else [10**3, 10**5, 10**7]
    out = []
    for n in sizes:
        for pattern, ngroups, minus in (("random", 10**4, 0.0), ("few groups", 10, 0.0),
                                        ("20% unlabelled", 10**4, 0.2)):
            # (the lead over NumPy is judged on one thread)
            bars, alone, peers = {}, {}, []
            if n == 10**7 and pattern == "random":
                peers, bars = one_thread(_groupsort, n)
                alone = {"argsort+bincount": 5.0}
            out.append(Case("groupsort_indexer", pattern, n, _labels(n, ngroups, minus),
                            _groupsort, {"argsort+bincount": _numpy_groupsort}, bars,
                            peers=peers, one_thread_bars=alone))
    # 10**7 labels over few to many groups: the lead over argsort+bincount
    # that the one-scatter sort had (medians of interleaved runs) is kept.
    n = 10**4 if quick else 10**7
    for ngroups, lead in ((10**3, 12.0), (10**6, 6.5), (10**7, 3.0)):
        ngroups = min(ngroups, n)
        peers, bars = one_thread(_groupsort, n)
        out.append(Case("groupsort_indexer", f"{ngroups:.0e} groups", n, _labels(n, ngroups, 0.0),
                        _groupsort, {"argsort+bincount": _numpy_groupsort}, bars, peers=peers,
                        one_thread_bars={} if quick else {"argsort+bincount": lead}))
    if not quick:  # against itself on one thread at 10**4 labels
        peers, bars = one_thread(_groupsort, 10**4)
        out.append(Case("groupsort_indexer", "random", 10**4, _labels(10**4, 10**4, 0.0),
                        _groupsort, {}, bars, peers=peers))
    for n in [10**4] if quick else [10**4, 10**7]:
        peers, bars = one_thread(_take, n)
        out.append(Case("take_1d_int64_int64", "random", n, _take_inputs(n), _take,
                        {"np.take + np.where": _numpy_take}, bars, _check_take, peers))
    return out
