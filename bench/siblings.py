"""The stand-in sibling modules: groupsort_indexer against the NumPy
expression a user would write (stable argsort, then bincount)."""
import numpy as np

from harness import Case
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


def cases(quick):
    sizes = [10**3, 10**4] if quick else [10**3, 10**5, 10**7]
    out = []
    for n in sizes:
        for pattern, ngroups, minus in (("random", 10**4, 0.0), ("few groups", 10, 0.0),
                                        ("20% unlabelled", 10**4, 0.2)):
            bars = {"argsort+bincount": 5.0} if (n == 10**7 and pattern == "random") else {}
            out.append(Case("groupsort_indexer", pattern, n, _labels(n, ngroups, minus),
                            _groupsort, {"argsort+bincount": _numpy_groupsort}, bars))
    return out
