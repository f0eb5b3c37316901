"""The benchmark harness: seeded inputs made outside the timed part, each
kernel timed beside its baselines in the same run (interleaved, median of
several rounds), and the speed-up over each baseline printed as a ratio."""
import statistics
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np


@dataclass
class Case:
    """One kernel on one input.

    `setup(rng)` builds the inputs; `kernel(inputs)` and every baseline take
    them. `bars` maps a baseline name to the least speed-up (baseline time /
    kernel time) the kernel must reach: 5 means at least 5x faster, 0.2 means
    at most 5x slower.
    """

    family: str
    pattern: str
    size: int
    setup: Callable[[np.random.Generator], Any]
    kernel: Callable[[Any], Any]
    baselines: dict = field(default_factory=dict)
    bars: dict = field(default_factory=dict)
    # Run once on the inputs before timing: asserts that kernel and baselines agree.
    check: Callable[[Any], None] = None


@dataclass
class Row:
    case: Case
    kernel_s: float
    baseline_s: dict


def agree(kernel, baseline):
    """A Case check: the kernel's arrays equal the baseline's, in order."""
    def check(inputs):
        got, want = kernel(*inputs), baseline(inputs)
        if isinstance(got, np.ndarray):
            got, want = (got,), (want,)
        assert all(np.array_equal(g, w) for g, w in zip(got, want))
    return check


def _seconds_per_call(fn, inputs, number):
    start = time.perf_counter()
    for _ in range(number):
        fn(inputs)
    return (time.perf_counter() - start) / number


def _calls_per_round(fn, inputs, budget):
    """Calls per timed round so that a round lasts about `budget` seconds."""
    number = 1
    while True:
        elapsed = _seconds_per_call(fn, inputs, number) * number
        if elapsed >= budget or number >= 1 << 20:
            return number
        number *= 2 if elapsed <= 0 else max(2, min(10, int(budget / elapsed) + 1))


def measure(case, rounds, budget, seed=12345):
    inputs = case.setup(np.random.default_rng(seed))
    if case.check is not None:
        case.check(inputs)
    fns = {"kernel": case.kernel, **case.baselines}
    numbers = {name: _calls_per_round(fn, inputs, budget) for name, fn in fns.items()}
    samples = {name: [] for name in fns}
    for _ in range(rounds):  # interleaved, so drift of the machine hits all alike
        for name, fn in fns.items():
            samples[name].append(_seconds_per_call(fn, inputs, numbers[name]))
    med = {name: statistics.median(s) for name, s in samples.items()}
    return Row(case, med.pop("kernel"), med)


def _fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.1f} ns"


def run(cases, rounds, budget, check_bars, out=print):
    """Measures and prints every case; returns the number of bars missed."""
    header = f"{'family':34} {'pattern':16} {'n':>9} {'kernel':>11}  {'baseline':28} {'time':>11} {'speed-up':>9}  bar"
    out(header)
    out("-" * len(header))
    missed = 0
    for case in cases:
        row = measure(case, rounds, budget)
        first = True
        for name, seconds in (row.baseline_s.items() or [("-", None)]):
            ratio = seconds / row.kernel_s if seconds else None
            bar = case.bars.get(name)
            verdict = ""
            if bar is not None and ratio is not None:
                met = ratio >= bar
                verdict = f">= {bar:g}  " + ("met" if met else "MISSED") if check_bars else f">= {bar:g}"
                missed += check_bars and not met
            lead = (f"{case.family:34} {case.pattern:16} {case.size:>9} {_fmt_time(row.kernel_s):>11}"
                    if first else " " * 74)
            out(f"{lead}  {name:28} {_fmt_time(seconds) if seconds else '':>11} "
                f"{(f'{ratio:8.2f}x' if ratio else ''):>9}  {verdict}")
            first = False
    return missed
