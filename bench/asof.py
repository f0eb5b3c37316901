"""As-of joins on sorted keys against the NumPy expressions a user would
write (searchsorted with the matching side, then the tolerance mask), against
a pass that only reads the inputs and writes fresh outputs, and the backward
join against polars' join_asof as a peer."""
import numpy as np

from harness import Case, Peer, agree, at_one_and_all_cores
import vardex._libs.join as join


def _keys(n, dtype):
    def setup(rng):
        left = np.sort(rng.integers(0, 10 * n, n)).astype(dtype)
        right = np.sort(rng.integers(0, 10 * n, n)).astype(dtype)
        return left, right, True, dtype(20)
    return setup


def numpy_backward(inputs):
    left, right, _, tolerance = inputs
    idx = np.searchsorted(right, left, side="right") - 1
    found = idx >= 0
    near = left - right[np.maximum(idx, 0)] <= tolerance
    return np.arange(left.size), np.where(found & near, idx, -1)


def numpy_forward(inputs):
    left, right, _, tolerance = inputs
    idx = np.searchsorted(right, left, side="left")
    found = idx < right.size
    near = right[np.minimum(idx, right.size - 1)] - left <= tolerance
    return np.arange(left.size), np.where(found & near, idx, -1)


def numpy_nearest(inputs):
    left, right, _, tolerance = inputs
    _, back = numpy_backward(inputs)
    _, fwd = numpy_forward(inputs)
    bdiff = np.where(back >= 0, left - right[np.maximum(back, 0)], np.inf)
    fdiff = np.where(fwd >= 0, right[np.maximum(fwd, 0)] - left, np.inf)
    return np.arange(left.size), np.where(bdiff <= fdiff, back, fwd)


def read_write_pass(inputs):
    left, right = inputs[0], inputs[1]
    seen = left.max() + right.max()
    outs = [np.empty(left.size, np.int64), np.empty(left.size, np.int64)]
    for out in outs:
        out.fill(int(seen) & 1)
    return outs


def polars_frames(inputs, threads):
    import polars as pl
    left, right, _, tolerance = inputs
    # Both sides are sorted, as the kernel assumes: say so, so polars
    # neither checks nor sorts them.
    left = pl.DataFrame({"key": left}).set_sorted("key")
    right = pl.DataFrame({"key": right, "row": np.arange(right.size)}).set_sorted("key")
    return left, right, tolerance.item()


def polars_backward(frames):
    left, right, tolerance = frames
    return left.join_asof(right, on="key", strategy="backward", tolerance=tolerance)


def polars_rows(result):
    return np.arange(result.height), result["row"].fill_null(-1).to_numpy()


POLARS_BACKWARD = at_one_and_all_cores(
    Peer("polars join_asof", "polars", polars_backward, polars_frames, polars_rows))


def _nearest_keys(n, dtype, tolerance):
    """Sorted keys where no left key has two right keys at the same distance
    and no right key repeats (left keys are 1 modulo 4, right keys strictly
    increasing multiples of 4), so the nearest match is the same under any
    rule for ties."""
    def setup(rng):
        left = (np.sort(rng.integers(0, 10 * n, n)) // 4 * 4 + 1).astype(dtype)
        right = (np.cumsum(rng.integers(1, 5, n)) * 4).astype(dtype)
        return left, right, True, None if tolerance is None else dtype(tolerance)
    return setup


def polars_nearest(frames):
    left, right, tolerance = frames
    return left.join_asof(right, on="key", strategy="nearest", tolerance=tolerance)


def polars_nearest_frames(inputs, threads):
    left, right, _, tolerance = inputs
    left = pl_sorted({"key": left})
    right = pl_sorted({"key": right, "row": np.arange(right.size)})
    return left, right, None if tolerance is None else tolerance.item()


def pl_sorted(columns):
    import polars as pl
    return pl.DataFrame(columns).set_sorted("key")


POLARS_NEAREST = at_one_and_all_cores(
    Peer("polars join_asof nearest", "polars", polars_nearest, polars_nearest_frames, polars_rows))


def backward_on_the_same_inputs(inputs):
    return join.asof_join_backward(*inputs)


def nearest_cases(quick):
    """The nearest join beside the backward join on the same inputs (at most
    1.3x its time), polars' nearest join on one and all cores (slower than
    the kernel), and the memory it holds (at most 1.1x its two results)."""
    out = []
    for n in ([10**4] if quick else [10**5, 10**7]):
        big = n == 10**7
        for dtype in (np.int64, np.float64):
            for tolerance in (None, 20):
                bars = {}
                if big:
                    bars = {"asof_join_backward": 1 / 1.3,
                            **{peer.label: 1.0 for peer in POLARS_NEAREST}}
                short = "i64" if dtype is np.int64 else "f64"
                out.append(Case("asof_join_nearest",
                                f"{short} apart" + ("" if tolerance is None else f" t{tolerance}"),
                                n, _nearest_keys(n, dtype, tolerance),
                                lambda x: join.asof_join_nearest(*x),
                                {"asof_join_backward": backward_on_the_same_inputs}, bars,
                                peers=POLARS_NEAREST, memory_bar=1.1 if big else None))
    return out

FAMILIES = {"asof_join_backward": (join.asof_join_backward, numpy_backward, 3.0),
            "asof_join_forward": (join.asof_join_forward, numpy_forward, 3.0),
            "asof_join_nearest": (join.asof_join_nearest, numpy_nearest, 2.0)}


def cases(quick):
    out = []
    sizes = [10**3, 10**4] if quick else [10**3, 10**5, 10**7]
    for n in sizes:
        for dtype in (np.int64, np.float64):
            for family, (kernel, baseline, bar) in FAMILIES.items():
                big = n == 10**7
                bars = {"numpy searchsorted": bar} if big else {}
                if big and family != "asof_join_nearest":
                    bars["read+write pass"] = 0.2
                out.append(Case(family, f"{np.dtype(dtype).name} tol 20", n, _keys(n, dtype),
                                lambda x, k=kernel: k(*x),
                                {"numpy searchsorted": baseline, "read+write pass": read_write_pass},
                                bars, agree(kernel, baseline),
                                POLARS_BACKWARD if family == "asof_join_backward" else []))
    return out + nearest_cases(quick)
