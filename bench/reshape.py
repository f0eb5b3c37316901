"""unstack and explode against the NumPy expressions a user would write:
boolean-mask assignment into each column block, and np.concatenate over the
lists with the counts from map(len, ...); the numeric unstack also against
itself on one thread."""
import numpy as np

from harness import Case, one_thread
import vardex._libs.reshape as reshape


def _unstack_inputs(cells, width, stride, present):
    def setup(rng):
        length = cells // width
        mask = (rng.random(length * width) < present).astype(np.uint8)
        rows = int(mask.sum())
        values = rng.random((rows, stride))
        new_values = np.zeros((length, stride * width))
        new_mask = np.zeros((length, stride * width), dtype=np.uint8)
        return values, mask, stride, length, width, new_values, new_mask
    return setup


def unstack(inputs):
    """The call, found by name in the one-thread worker; returns the wide
    arrays it filled, so the worker's rows can be checked."""
    reshape.unstack(*inputs)
    return inputs[5], inputs[6]


def numpy_unstack(inputs):
    values, mask, stride, length, width, new_values, new_mask = inputs
    cells = mask.reshape(length, width).astype(bool)
    for i in range(stride):
        new_values[:, i * width:(i + 1) * width][cells] = values[:, i]
        new_mask[:, i * width:(i + 1) * width][cells] = 1


def _check_unstack(inputs):
    values, mask, stride, length, width, new_values, new_mask = inputs
    ours = (np.zeros_like(new_values), np.zeros_like(new_mask))
    theirs = (np.zeros_like(new_values), np.zeros_like(new_mask))
    reshape.unstack(values, mask, stride, length, width, *ours)
    numpy_unstack((values, mask, stride, length, width) + theirs)
    assert all(np.array_equal(a, b) for a, b in zip(ours, theirs))


def _lists(n):
    def setup(rng):
        sizes = rng.integers(0, 6, n)
        values = np.empty(n, dtype=object)
        values[:] = [list(range(k)) for k in sizes]
        return values
    return setup


def numpy_explode(values):
    counts = np.fromiter(map(len, values), dtype=np.int64, count=len(values))
    return np.concatenate(list(values)), counts


def cases(quick):
    out = []
    n = 10**4 if quick else 10**7
    for pattern, present in (("all present", 1.0), ("half present", 0.5)):
        peers, bars = one_thread(unstack, n)
        if not quick and present == 1:
            bars["numpy mask assignment"] = 1.5
        out.append(Case("unstack float64", pattern, n, _unstack_inputs(n, 1000, 1, present),
                        unstack, {"numpy mask assignment": numpy_unstack}, bars,
                        _check_unstack, peers))
    peers, bars = one_thread(unstack, n)
    out.append(Case("unstack float64", "4 columns", n // 4, _unstack_inputs(n // 4, 1000, 4, 0.8),
                    unstack, {"numpy mask assignment": numpy_unstack}, bars,
                    _check_unstack, peers))
    if not quick:  # against itself on one thread at 10**4 cells
        peers, bars = one_thread(unstack, 10**4)
        out.append(Case("unstack float64", "all present", 10**4,
                        _unstack_inputs(10**4, 1000, 1, 1.0), unstack, {}, bars, peers=peers))
    m = 10**3 if quick else 10**6
    out.append(Case("explode", "lists of 0-5", m, _lists(m), reshape.explode,
                    {"np.concatenate + map(len)": numpy_explode},
                    {} if quick else {"np.concatenate + map(len)": 2.0}))
    return out
