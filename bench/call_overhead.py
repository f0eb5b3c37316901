"""What a family call costs over its specialization called directly, on
10-element arrays: the family's selection runs on every call, so on small
inputs it is most of the difference. The bar allows the family call at most
1.3x the time of the direct call (a speed-up of at least 1/1.3)."""
import numpy as np

from harness import Case
import vardex._libs.join as join
import vardex._libs.reshape as reshape

N = 10
BAR = 0.77  # 1 / 1.3, rounded up


def _sorted_pair(dtype):
    def setup(rng):
        left = np.sort(rng.integers(0, 2 * N, N)).astype(dtype)
        right = np.unique(rng.integers(0, 2 * N, N)).astype(dtype)
        return left, right
    return setup


def _unstack_inputs(rng):
    width, length = 2, N // 2
    mask = np.ones(length * width, dtype=np.uint8)
    values = rng.random((N, 1))
    return (values, mask, 1, length, width, np.zeros((length, width)),
            np.zeros((length, width), dtype=np.uint8))


def _case(family, key, setup):
    specialization = family.__signatures__[key]
    return Case(f"{family.__name__} call", f"{key}, {N} elements", N, setup,
                lambda x: family(*x), {"specialization called directly": lambda x: specialization(*x)},
                {"specialization called directly": BAR})


def cases(quick):
    return [
        _case(join.inner_join_indexer, "int64_t", _sorted_pair(np.int64)),
        _case(join.asof_join_backward, "float64_t", _sorted_pair(np.float64)),
        _case(reshape.unstack, "float64_t", _unstack_inputs),
    ]
