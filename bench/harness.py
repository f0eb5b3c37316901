"""The benchmark harness: seeded inputs made outside the timed part, each
kernel timed beside its baselines and peers in the same run (interleaved,
median of several rounds), and the speed-up over each printed as a ratio.

The table is a report: a case fails only when a contender raises, a worker
dies, or the rows differ from the kernel's. Bars are judged strictly only
with `strict`; otherwise a figure within 10% of its bar reads "near", since
on a shared machine such a figure flips from run to run.
"""
import contextlib
import datetime
import itertools
import os
import statistics
import sys
import time
import tracemalloc
import traceback
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

# Peer and its helpers are reached through the harness by the bench modules.
from peers import (ALL_CORES, Peer, PeerFailed, Workers, at_one_and_all_cores,  # noqa: F401
                   installed, library_version, usable_cores)

NEAR = 0.9  # a figure at this share of its bar or above reads "near" in the report
PEER_LIBRARIES = ("polars", "duckdb")

# A contender this slow per call (seconds) stops after the first round when
# that round puts it further than a factor VERY_FAR from any bar on it (its
# speed-up against the kernel's time in the same round), or after the first
# FEW_ROUNDS rounds when their medians put it further than FAR. A few rounds
# place a slow baseline or peer well enough when it is far from any bar, and
# such contenders took most of a full run.
SLOW = 0.25
FEW_ROUNDS = 3
FAR = 1.5
VERY_FAR = FAR * FAR
# The share of the round budget given to a case with no bar.
REPORT_ONLY_BUDGET = 0.4
# Every round is preceded by untimed calls of the same contender: two for a
# fast one, one for a slow one. Fresh pages cost several times more to fault
# when the memory they lie in was freed a while ago or by another process:
# this machine hands memory that stays free for about 2 s back to its host
# in 2 MB blocks, and zeroing a page of such a block waits for the host as
# well. A call that follows the same call reuses the pages that call just
# freed, as in a loop of calls, whatever ran before the round. Without it a
# round of a few fast calls (a kernel on all cores) carried its first call's
# faults while a round of one slow call (the same kernel on one thread) did
# not. One call did not settle it: after the peers' rounds (other processes
# that allocate and free gigabytes), a 10**7-row as-of join on all cores
# took 54-92 ms (200-385 ms of system time, page clearing) in its first
# call, 33-40 ms in its second and 14-16 ms from its third on, so the first
# contender after the peers read up to 2.5x slow while the next one did not.
# A slow contender's first round goes without them: that round may be its
# only one when it places the contender far from every bar, and what fresh
# pages add is small beside such a call.


# The kernel itself on one thread: a peer that runs the kernel's own
# function in the one-thread worker, which starts with VARDEX_NUM_THREADS=1
# (the pool reads it once per process, so this process cannot hold both).
ONE_THREAD = "kernel [1 thread]"


def kernel_threads():
    """The threads the pool of this process runs on: the usable cores, capped
    by VARDEX_NUM_THREADS as the pool reads it."""
    text = os.environ.get("VARDEX_NUM_THREADS", "")
    if not text:
        return usable_cores()
    try:
        cap = int(text)
    except ValueError:
        return 1
    return min(usable_cores(), cap) if cap > 0 else 1


# Cases of fewer items than this are small: no kernel splits them among
# threads (each part holds at least 2**17 items, both sides of a merge
# counted together), and the kernel here is held to at most 10% slower than
# itself on one thread. A small case may pin this process to one CPU (see
# one_cpu), where a pool started would keep that one CPU for good: one_cpu
# fails a case that starts a thread.
SMALL = 2**17
# A small case timed on one CPU (see one_cpu) takes this many times the
# rounds, each as much shorter: rounds closer in time meet the CPU's changes
# alike.
FINER = 3


def one_thread(run, size, lead=3.5, prepare=None):
    """The peer that times the kernel function `run` (module level, so the
    worker finds it by name) on one thread, on the inputs as they are or as
    `prepare` remakes them there, and the bar on it at `size` items: large
    inputs at least `lead` times faster on 8 threads (0.45x the thread count
    on fewer, when that is less), small ones at most 10% slower than on one
    thread."""
    peer = Peer("kernel", "vardex", run, prepare)
    assert peer.label == ONE_THREAD
    threads = kernel_threads()
    if size < SMALL:
        bar = 1 / 1.1
    elif threads > 1:
        bar = min(lead, 0.45 * threads)
    else:
        return [peer], {}
    return [peer], {ONE_THREAD: bar}


@dataclass
class Case:
    """One kernel on one input.

    `setup(rng)` builds the inputs; `kernel(inputs)` and every baseline take
    them. `bars` maps a baseline name or a peer's label to the least speed-up
    (its time / kernel time) the kernel must reach: 5 means at least 5x
    faster, 0.2 means at most 5x slower.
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
    # Other libraries doing the same job (see peers.Peer), timed in the same
    # rounds; their rows are checked against the kernel's.
    peers: list = field(default_factory=list)
    # The most memory one kernel call may hold at its peak (tracemalloc), as
    # a multiple of the bytes of the arrays it returns; None: not measured.
    memory_bar: float = None
    # Bars set for one thread: a contender's time over the kernel's own time
    # on one thread (the ONE_THREAD peer), by the contender's column name.
    # Kernels split large inputs among the cores, so a ratio against the
    # kernel of this process would judge them on all cores. A bar of None
    # reports the ratio and judges nothing.
    one_thread_bars: dict = field(default_factory=dict)


@dataclass
class Row:
    case: Case
    kernel_s: float
    baseline_s: dict  # baselines, then peers, by column name
    memory: float = None  # peak traced memory of one call / bytes of its results
    few_rounds: dict = field(default_factory=dict)  # rounds of the contenders timed in fewer
    # Wall seconds of the case by stage (see STAGES), and of each contender's rounds.
    spent: dict = field(default_factory=dict)
    rounds_s: dict = field(default_factory=dict)


@dataclass
class Agree:
    """A Case check: the arrays of `kernel(*inputs)` equal those of
    `baseline(inputs)`, in order. When the baseline is one of the case's
    contenders, `measure` compares the results of the first calls of the
    case's kernel and that baseline instead, so that a slow baseline does
    not run once more for the check."""

    kernel: Callable
    baseline: Callable

    def __call__(self, inputs):
        self.compare(self.kernel(*inputs), self.baseline(inputs))

    @staticmethod
    def compare(got, want):
        got, want = _as_arrays(got), _as_arrays(want)
        assert len(got) == len(want) and all(np.array_equal(g, w) for g, w in zip(got, want))


def agree(kernel, baseline):
    return Agree(kernel, baseline)


def warms_up(fn):
    """Marks a baseline whose first call does work that later calls skip
    (it learns the size of the kernel's results): it is called once before
    its rounds, like a baseline a check needs."""
    fn.warms_up = True
    return fn


def seconds_per_call(fn, inputs, number):
    start = time.perf_counter()
    for _ in range(number):
        fn(inputs)
    return (time.perf_counter() - start) / number


def timed_round(fn, inputs, number, per_call, first=False):
    """Seconds per call of a round of `number` calls, preceded by two untimed
    calls when the contender's calls are fast (`per_call` seconds each, as
    last timed), else by one, unless it is the `first` round of a slow
    contender: that round may be its only one (see VERY_FAR)."""
    if per_call < SLOW:
        fn(inputs)
        fn(inputs)
    elif not first:
        fn(inputs)
    return seconds_per_call(fn, inputs, number)


def calls_per_round(fn, inputs, budget, elapsed=None):
    """Calls per timed round so that a round lasts about `budget` seconds;
    `elapsed`: the seconds of one call just made, which stands for the first
    try of one call."""
    number = 1
    while True:
        if elapsed is None:
            elapsed = seconds_per_call(fn, inputs, number) * number
        if elapsed >= budget or number >= 1 << 20:
            return number
        number *= 2 if elapsed <= 0 else max(2, min(10, int(budget / elapsed) + 1))
        elapsed = None


def stops_early(per_call, kernel_per_call, bar, far=FAR):
    """Whether a contender timed at `per_call` seconds in the first rounds
    (the kernel at `kernel_per_call`) skips the rest: it is slow and
    further than a factor `far` from any bar on it."""
    if per_call < SLOW:
        return False
    return bar is None or not bar / far < per_call / max(kernel_per_call, 1e-12) < bar * far


def far_from_bars(case, samples, far):
    """The contenders (by column) that stop after the rounds in `samples`:
    slow, and further than `far` from every bar on them. The kernel and,
    when a bar is set on one thread, the kernel on one thread are timed in
    every round: every ratio of such a bar is taken to their times. The
    kernel on one thread, cheap beside the others, is never judged on one
    round alone: its bars sit near its ratio on a quiet machine."""
    kept = {"kernel"} | ({ONE_THREAD} if case.one_thread_bars or len(
        samples.get(ONE_THREAD, ())) < FEW_ROUNDS else set())
    kernel = statistics.median(samples["kernel"])
    one = samples.get(ONE_THREAD)
    out = set()
    for name, times in samples.items():
        if name in kept:
            continue
        per_call = statistics.median(times)
        if not stops_early(per_call, kernel, case.bars.get(name), far):
            continue
        if name in case.one_thread_bars and not (
                one and stops_early(per_call, statistics.median(one),
                                    case.one_thread_bars[name], far)):
            continue
        out.add(name)
    return out


def first_round(fn, inputs, budget):
    """The calls per round of a contender not called before, and its time
    per call in a first round of that many calls. That round never times
    the first call, which may fault in the pages of lazily loaded code and
    first-touched memory: a call this slow is a round of its own, timed
    once more."""
    start = time.perf_counter()
    fn(inputs)
    elapsed = time.perf_counter() - start
    if elapsed >= max(SLOW, budget):
        return 1, seconds_per_call(fn, inputs, 1)
    number = calls_per_round(fn, inputs, budget, elapsed)
    return number, seconds_per_call(fn, inputs, number)


_input_serials = itertools.count(1)


class SharedInputs:
    """The inputs of the last setup run: consecutive cases built by the same
    setup function (the same object) on the same seed share one copy, since
    building large inputs takes seconds. Contenders must not write into
    inputs whose setup another case shares."""

    def __init__(self):
        self.key = self.inputs = None
        # new whenever the inputs are, so that a worker keeps the copy it has
        self.serial = None

    def get(self, setup, seed):
        if self.key != (setup, seed):
            self.key = self.inputs = None  # the old inputs go before the new ones are built
            self.inputs = setup(np.random.default_rng(seed))
            self.key, self.serial = (setup, seed), next(_input_serials)
        return self.inputs


def _current_cpu():
    """The CPU the calling thread runs on (the 39th field of its stat)."""
    with open("/proc/thread-self/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[36])


def _on_one_cpu(case, peers):
    return case.size < SMALL and peers and all(p.threads == 1 for p in peers)


@contextlib.contextmanager
def one_cpu(case, peers, workers):
    """Inside it, a small case whose contenders all run on one thread has
    this thread and the one-thread worker on the CPU this thread is on. This
    machine's CPUs run the same call up to 2x slower at times, one more than
    another, and a process mostly stays on one CPU: timed in two processes,
    one small kernel on the same code read 0.67x-1.40x itself. Timed in turn
    on one CPU, both sides meet the same CPU at the same times."""
    if not _on_one_cpu(case, peers):
        yield
        return
    pid = workers[1].proc.pid
    here = {_current_cpu()}
    ours, theirs = os.sched_getaffinity(0), os.sched_getaffinity(pid)
    threads = _threads_of_this_process()
    os.sched_setaffinity(0, here)
    try:
        os.sched_setaffinity(pid, here)
        yield
    finally:
        os.sched_setaffinity(0, ours)
        try:
            os.sched_setaffinity(pid, theirs)
        except ProcessLookupError:  # the worker died in the rounds
            pass
    # A thread started in there took the one CPU as its own for good: the
    # kernel's pool would then run every later case on that CPU.
    if _threads_of_this_process() > threads:
        raise RuntimeError(f"{case.family} {case.pattern} {case.size}: a thread was started"
                           " while this process ran on one CPU")


def _threads_of_this_process():
    return len(os.listdir("/proc/self/task"))


def _as_arrays(result):
    return (result,) if isinstance(result, np.ndarray) else tuple(result)


def measure(case, rounds, budget, workers, shared=None, seed=12345):
    labels = {p.label for p in case.peers}
    unknown = sorted((set(case.bars) | set(case.one_thread_bars)) - set(case.baselines) - labels)
    if unknown:
        raise ValueError(f"bars on no contender: {', '.join(unknown)}")
    if case.one_thread_bars and ONE_THREAD not in labels:
        raise ValueError(f"bars on one thread with no {ONE_THREAD!r} contender")
    peers = [p for p in case.peers if installed(p.library)]
    if rounds > 1 and _on_one_cpu(case, peers):
        rounds, budget = rounds * FINER, budget / FINER
    shared = shared or SharedInputs()
    spent, clock = {}, time.perf_counter
    begun = clock()
    inputs = shared.get(case.setup, seed)
    spent["setup"] = clock() - begun
    if not case.bars and all(bar is None for bar in case.one_thread_bars.values()):
        budget *= REPORT_ONLY_BUDGET  # nothing is judged on it: shorter rounds will do
    fns = {"kernel": case.kernel, **case.baselines}
    agreeing = case.check.baseline if isinstance(case.check, Agree) else None
    first, numbers = {}, {}  # first: results kept for the check
    per_call = {}  # seconds of each contender's last call, for timed_round
    begun = clock()
    for name, fn in fns.items():
        if name != "kernel" and fn is not agreeing and not getattr(fn, "warms_up", False):
            # No check needs its result: it is sized in its first round.
            numbers[name] = None
            continue
        start = time.perf_counter()
        result = fn(inputs)
        elapsed = time.perf_counter() - start
        if name == "kernel" or fn is agreeing:
            first[name] = result
        del result
        # (a call longer than the budget is a round of its own: no more calls)
        numbers[name] = calls_per_round(fn, inputs, budget, elapsed)
        per_call[name] = elapsed
    spent["first calls"] = clock() - begun
    begun = clock()
    if len(first) == 2:
        Agree.compare(*first.values())
    elif case.check is not None:
        case.check(inputs)
    spent["check"] = clock() - begun
    if peers:
        want = _as_arrays(first["kernel"])
        for threads in dict.fromkeys(p.threads for p in peers):
            group = [p for p in peers if p.threads == threads]
            begun = clock()
            rows = workers[threads].start_case(group, shared.serial, inputs, budget)
            total = clock() - begun
            for stage, seconds in workers[threads].spent.items():
                spent[f"peer {stage}"] = spent.get(f"peer {stage}", 0.0) + seconds
                total -= seconds
            # starting the worker, sending the inputs and the rows back
            spent["peer transfer"] = spent.get("peer transfer", 0.0) + total
            for peer in group:
                if not peer.checked:
                    continue
                got = _as_arrays(rows[peer.label])
                if len(got) != len(want) or not all(np.array_equal(g, w) for g, w in zip(got, want)):
                    raise AssertionError(f"{peer.label} gives other rows than the kernel")
    del first
    samples = {name: [] for name in [*fns, *(p.label for p in peers)]}
    rounds_s = dict.fromkeys(samples, 0.0)
    stopped = set()
    with one_cpu(case, peers, workers):
        for i in range(rounds):  # interleaved, so drift of the machine hits all alike
            if i in (1, FEW_ROUNDS):
                stopped |= far_from_bars(case, samples, VERY_FAR if i == 1 else FAR)
            for name, fn in fns.items():
                if name not in stopped:
                    begun = clock()
                    if numbers[name] is None:
                        numbers[name], seconds = first_round(fn, inputs, budget)
                    else:
                        seconds = timed_round(fn, inputs, numbers[name], per_call[name], i == 0)
                    samples[name].append(seconds)
                    per_call[name] = seconds
                    rounds_s[name] += clock() - begun
            for peer in peers:
                if peer.label not in stopped:
                    begun = clock()
                    samples[peer.label].append(workers[peer.threads].ask(("round", peer.label)))
                    rounds_s[peer.label] += clock() - begun
    spent["rounds"] = sum(rounds_s.values())
    med = {name: statistics.median(s) for name, s in samples.items()}
    few = {name: len(s) for name, s in samples.items() if len(s) < rounds}
    begun = clock()
    memory = peak_memory(case, inputs)
    spent["memory"] = clock() - begun
    return Row(case, med.pop("kernel"), med, memory, few, spent, rounds_s)


def peak_memory(case, inputs):
    """The peak traced memory of one kernel call over the bytes of its results."""
    if case.memory_bar is None:
        return None
    tracemalloc.start()
    try:
        result = _as_arrays(case.kernel(inputs))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return peak / sum(a.nbytes for a in result)


def _fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.1f} ns"


def setting(rounds):
    """The lines that open the table: what a reader needs to compare figures."""
    now = datetime.datetime.now(datetime.timezone.utc)
    versions = [f"numpy {np.__version__}"]
    missing = []
    for library in PEER_LIBRARIES:
        version = library_version(library)
        versions.append(f"{library} {version or 'not installed'}")
        if version is None:
            missing.append(library)
    lines = [f"vardex bench, {now:%Y-%m-%d %H:%M} UTC",
             f"cores: {os.cpu_count()} on the machine, {usable_cores()} usable by this process",
             ", ".join(versions)]
    threads = os.environ.get("VARDEX_NUM_THREADS")
    if threads is not None:
        lines.append(f"VARDEX_NUM_THREADS={threads}")
    if missing:
        lines.append(f"peer columns of {' and '.join(missing)} are skipped")
    lines.append(f"each time is the median of {rounds} interleaved round{'s' * (rounds != 1)};"
                 " speed-up = contender time / kernel time")
    if rounds > FEW_ROUNDS:
        lines.append(f"*: a contender slower than {SLOW:g} s per call and, after {FEW_ROUNDS} rounds,"
                     f" further than {FAR:g}x from any bar on it, timed in those {FEW_ROUNDS} only")
    if rounds > 1:
        lines.append(f"**: the same after 1 round, further than {VERY_FAR:g}x from any bar,"
                     " timed in that round only")
        lines.append(f"under 2**{SMALL.bit_length() - 1} items, a kernel timed beside"
                     f" {ONE_THREAD} alone: both on one CPU, in {rounds * FINER} rounds"
                     f" {FINER}x shorter")
    return lines


def few_rounds_mark(count):
    """The mark after a time taken in fewer rounds than the others."""
    if count is None:
        return ""
    return "*" if count == FEW_ROUNDS else "**"


@dataclass
class Tally:
    failed: int = 0
    met: int = 0
    near: int = 0
    missed: int = 0
    unjudged: int = 0  # bars on peers that are not installed


def _verdict(ratio, bar, strict):
    if ratio >= bar:
        return "met"
    return "near" if not strict and ratio >= NEAR * bar else "missed"


def run(cases, rounds, budget, strict, out=print, times=False):
    """Measures and prints every case; returns the Tally of the run. With
    `times`, a table of where the wall time of each case went follows."""
    for line in setting(rounds):
        out(line)
    out("")
    header = (f"{'family':34} {'pattern':16} {'n':>9} {'kernel':>11}  {'contender':30}"
              f" {'time':>11} {'speed-up':>9}  bar")
    out(header)
    out("-" * len(header))
    tally = Tally()
    workers, shared = Workers(), SharedInputs()
    walls = []
    try:
        for case in cases:
            begun = time.perf_counter()
            row = _run_case(case, rounds, budget, strict, workers, shared, tally, out)
            walls.append((case, row, time.perf_counter() - begun))
    finally:
        workers.close()
    if times:
        out("")
        for line in time_report(walls):
            out(line)
    return tally


# The stages of a case, as Row.spent names them: building the inputs, the
# first calls (with the calls that size the rounds), the check, the peers'
# start in their workers, the timed rounds and the peak-memory call.
STAGES = ("setup", "first calls", "check", "peers", "rounds", "memory")
PEER_STAGES = ("prepare", "first call", "rows", "sizing", "transfer")


def time_report(walls):
    """Lines that say where the wall time of each case went, by stage, then
    the totals of the run by stage, by peer stage and by contender."""
    head = f"{'where the time went (s)':34} {'pattern':16} {'n':>9} {'total':>7}"
    head += "".join(f" {stage.split()[0]:>7}" for stage in (*STAGES, "other"))
    lines = [head, "-" * len(head)]
    totals = dict.fromkeys((*STAGES, "other", "total"), 0.0)
    peer_totals = dict.fromkeys(PEER_STAGES, 0.0)
    by_contender = {}
    for case, row, wall in walls:
        spent = dict(row.spent) if row is not None else {}
        stages = {stage: spent.get(stage, 0.0) for stage in STAGES}
        for stage in PEER_STAGES:
            seconds = spent.get(f"peer {stage}", 0.0)
            peer_totals[stage] += seconds
            stages["peers"] += seconds
        stages["other"] = wall - sum(stages.values())  # printing, a failure, the rest
        stages["total"] = wall
        for stage, seconds in stages.items():
            totals[stage] += seconds
        for name, seconds in (row.rounds_s.items() if row is not None else ()):
            by_contender[name] = by_contender.get(name, 0.0) + seconds
        lines.append(f"{case.family:34} {case.pattern:16} {case.size:>9} {wall:7.1f}"
                     + "".join(f" {stages[stage]:7.1f}" for stage in (*STAGES, "other")))
    lines.append(f"{'all cases':34} {'':16} {'':>9} {totals['total']:7.1f}"
                 + "".join(f" {totals[stage]:7.1f}" for stage in (*STAGES, "other")))
    lines.append("peers' start: " + ", ".join(f"{stage} {seconds:.1f}"
                                              for stage, seconds in peer_totals.items()))
    ranked = sorted(by_contender.items(), key=lambda item: -item[1])[:12]  # the costliest
    lines.append("rounds by contender, costliest first: " + ", ".join(f"{name} {seconds:.1f}"
                                                     for name, seconds in ranked))
    return lines


def _run_case(case, rounds, budget, strict, workers, shared, tally, out):
    lead = f"{case.family:34} {case.pattern:16} {case.size:>9}"
    try:
        row = measure(case, rounds, budget, workers, shared)
    except Exception as error:
        tally.failed += 1
        # A worker's failure carries the worker's own traceback as its text.
        text = str(error) if isinstance(error, PeerFailed) else "".join(
            traceback.format_exception_only(error))
        out(f"{lead} {'FAILED':>11}  {text.strip().splitlines()[-1]}")
        print(f"{case.family} {case.pattern} {case.size}:", file=sys.stderr)
        traceback.print_exc(file=sys.stderr)
        return None
    names = list(row.baseline_s.items()) or [("-", None)]
    for name in case.bars:
        if name not in row.baseline_s:
            tally.unjudged += 1
    blank = " " * (len(lead) + 12)
    first = True
    for name, seconds in names:
        ratio = seconds / row.kernel_s if seconds else None
        bar = case.bars.get(name)
        verdict = ""
        if bar is not None and ratio is not None:
            verdict = _judge(tally, _verdict(ratio, bar, strict), ">=", bar)
        start = f"{lead} {_fmt_time(row.kernel_s):>11}" if first else blank
        time_text = (_fmt_time(seconds) + few_rounds_mark(row.few_rounds.get(name))
                     if seconds else "")
        out(f"{start}  {name:30} {time_text:>11} "
            f"{(f'{ratio:8.2f}x' if ratio else ''):>9}  {verdict}")
        first = False
    one = row.baseline_s.get(ONE_THREAD)
    for name, bar in case.one_thread_bars.items():
        seconds = row.baseline_s.get(name)
        if seconds is None or one is None:
            tally.unjudged += bar is not None
            continue
        ratio = seconds / one
        verdict = "" if bar is None else _judge(tally, _verdict(ratio, bar, strict), ">=", bar)
        out(f"{blank}  {name + ' / ' + ONE_THREAD:30} {'':>11} {ratio:8.2f}x  {verdict}")
    if row.memory is not None:
        judged = "met" if row.memory <= case.memory_bar else "missed"
        verdict = _judge(tally, judged, "<=", case.memory_bar)
        out(f"{blank}  {'peak memory / its results':30} {'':>11} {row.memory:8.2f}x  {verdict}")
    return row


def _judge(tally, judged, relation, bar):
    """Counts a verdict ("met", "near" or "missed") of a bar in the tally and
    returns the text of the bar's column."""
    setattr(tally, judged, getattr(tally, judged) + 1)
    return f"{relation} {bar:g}  " + ("MISSED" if judged == "missed" else judged)
