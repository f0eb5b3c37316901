"""The benchmark must keep running: one quick pass over every case; and it
is a report that fails only on a crash or wrong rows, while --check also
fails on a missed bar."""
import contextlib
import dataclasses
import io
import os
import pickle
import re
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc

import numpy as np
import pytest

from conftest import ROOT

BENCH = os.path.join(ROOT, "bench")


def _bench(args, path=(), timeout=600):
    # Keeps the caller's path: the sanitize build is found only through it.
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*path, BENCH, *inherited]))
    return subprocess.run([sys.executable, *args], capture_output=True, text=True,
                          timeout=timeout, env=env)


def test_bench_quick_runs():
    proc = _bench([os.path.join(BENCH, "run.py"), "--quick"])
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("vardex bench, ") and lines[0].endswith(" UTC")
    assert lines[1].startswith(f"cores: {os.cpu_count()} on the machine, ")
    assert lines[2].startswith("numpy ") and "polars " in lines[2] and "duckdb " in lines[2]
    table = lines.index(next(line for line in lines if line.startswith("family")))
    assert lines[table].split()[:3] == ["family", "pattern", "n"]
    assert any(line.startswith("groupsort_indexer") for line in lines[table:])
    assert any("kernel [1 thread]" in line for line in lines[table:])
    assert lines[-1].startswith("run time: ") and lines[-1].endswith(" s")
    assert "FAILED" not in proc.stdout


# A stand-in suite: bars no timing can meet or miss, peers in a worker
# process (on numpy, so always installed, and on a library that is not).
FAKE_SUITE = textwrap.dedent('''
    import os
    import numpy as np
    from harness import Case, Peer, agree, at_one_and_all_cores

    def setup(rng):
        return (rng.integers(0, 100, 1000),)

    def double(inputs):
        return inputs[0] * 2

    def other_rows(inputs):
        return inputs[0] * 3

    def fails(inputs):
        raise ValueError("bad input")

    def dies(inputs):
        os._exit(3)

    def cases(quick):
        kind = os.environ["FAKE_SUITE"]
        peers = at_one_and_all_cores(Peer("numpy peer", "numpy", double))
        peers.append(Peer("ghost", "no_such_library_here", double))
        bars = {"copy": 1e-12, "numpy peer [all cores]": 1e-12, "numpy peer [1 thread]": 1e12,
                "ghost [1 thread]": 1}
        out = [Case("doubled", "fake", 1000, setup, double, {"copy": lambda x: x[0].copy()},
                    bars, peers=peers)]
        if kind == "wrong peer":
            out.append(Case("doubled", "wrong peer", 1000, setup, double,
                            peers=[Peer("numpy other", "numpy", other_rows)]))
        if kind == "peer dies":
            out.append(Case("doubled", "peer dies", 1000, setup, double,
                            peers=[Peer("numpy dies", "numpy", dies)]))
        if kind == "baseline disagrees":  # checked on the first results of both
            out.append(Case("doubled", "bad baseline", 1000, setup, double,
                            {"tripled": other_rows}, check=agree(lambda x: x * 2, other_rows)))
        if kind == "kernel raises":
            out.append(Case("doubled", "kernel raises", 1000, setup, fails))
        if kind == "bar on no contender":
            out.append(Case("doubled", "misnamed bar", 1000, setup, double, bars={"cpy": 1}))
        # a case after a failure still runs, with a fresh worker
        out.append(Case("doubled", "last", 1000, setup, double, peers=peers[:1]))
        return out
''')

DRIVER = "import sys, run, fake_suite; run.SUITES = [fake_suite]; sys.exit(run.main(sys.argv[1:]))"


@pytest.mark.parametrize("kind, report_code, check_code, failed_line", [
    ("missed bar", 0, 1, None),
    ("wrong peer", 1, 1, "AssertionError: numpy other [1 thread] gives other rows than the kernel"),
    ("peer dies", 1, 1, "the peer worker at 1 thread died"),
    ("baseline disagrees", 1, 1, "AssertionError"),
    ("kernel raises", 1, 1, "ValueError: bad input"),
    ("bar on no contender", 1, 1, "ValueError: bars on no contender: cpy"),
])
def test_bench_exit_codes(tmp_path, monkeypatch, kind, report_code, check_code, failed_line):
    (tmp_path / "fake_suite.py").write_text(FAKE_SUITE)
    monkeypatch.setenv("FAKE_SUITE", kind)
    for args, code in (([], report_code), (["--check"], check_code)):
        proc = _bench(["-c", DRIVER, "--quick", *args], path=[str(tmp_path)], timeout=120)
        assert proc.returncode == code, proc.stdout + proc.stderr
        rows = proc.stdout.splitlines()
        assert any("numpy peer [1 thread]" in r and r.endswith(">= 1e+12  MISSED") for r in rows)
        assert any("numpy peer [all cores]" in r and r.endswith(">= 1e-12  met") for r in rows)
        assert not any("ghost" in r for r in rows)
        assert any(r.startswith("doubled") and " last " in r for r in rows)
        bars = "bars: 2 met, 1 missed" if args else "bars: 2 met, 0 near, 1 missed"
        assert any(r.startswith(bars) and r.endswith("; 1 on peers not installed") for r in rows)
        failed = [r for r in rows if "FAILED" in r]
        if failed_line is None:
            assert failed == []
        else:
            assert failed[0].endswith("FAILED  " + failed_line)
            assert failed[1].startswith("FAILED: 1 case raised or gave other rows")


@pytest.fixture
def harness(monkeypatch):
    monkeypatch.syspath_prepend(BENCH)
    import harness
    return harness


@pytest.mark.parametrize("ratio, bar, report, check", [
    (4.0, 4.0, "met", "met"),
    (3.6, 4.0, "near", "missed"),
    (3.59, 4.0, "missed", "missed"),
    (0.19, 0.2, "near", "missed"),
])
def test_near_only_in_the_report(harness, ratio, bar, report, check):
    assert harness._verdict(ratio, bar, strict=False) == report
    assert harness._verdict(ratio, bar, strict=True) == check


@pytest.mark.parametrize("per_call, kernel, bar, stops", [
    (0.01, 0.001, None, False),  # fast: every round
    (1.0, 0.1, None, True),  # slow, no bar: the first rounds only
    (1.0, 0.1, 3.0, True),  # slow, 10x against a bar of 3: far from it
    (1.0, 0.1, 20.0, True),  # slow, 10x against a bar of 20: far below it
    (1.0, 0.1, 8.0, False),  # slow, 10x against a bar of 8: may be close
    (0.3, 0.25, 1.0, False),  # slow, 1.2x against a bar of 1: may be close
])
def test_slow_contenders_far_from_their_bars_stop_early(harness, per_call, kernel, bar, stops):
    assert harness.stops_early(per_call, kernel, bar) is stops


def test_cases_of_one_setup_share_its_inputs(harness):
    built = []

    def setup(rng):
        built.append(setup)
        return (rng.integers(0, 10, 5),)

    def other(rng):
        built.append(other)
        return (np.zeros(5),)

    shared = harness.SharedInputs()
    first = shared.get(setup, 1)
    serial = shared.serial
    assert shared.get(setup, 1) is first and shared.serial == serial
    assert shared.get(setup, 2) is not first and shared.serial != serial
    shared.get(other, 2)
    shared.get(setup, 2)  # only the last inputs are kept
    assert built == [setup, setup, other, setup]


# The threads a large take adds to the process it runs in: none when the
# pool keeps every part on the calling thread.
THREADS_SUITE = textwrap.dedent('''
    import os
    import numpy as np
    from vardex._libs import brenta

    def threads():
        return len(os.listdir("/proc/self/task"))

    AT_START = threads()

    def threads_gained(inputs):
        values, indexer, out = inputs
        brenta.take_1d_int64_int64(values, indexer, out, -7)
        return np.array([threads() - AT_START])
''')


def _suite_for_workers(tmp_path, monkeypatch, name, text):
    """Module `name` written from `text` where this process and the peer
    workers it starts (which find peers' functions by module) both import it."""
    import importlib
    (tmp_path / f"{name}.py").write_text(text)
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path), BENCH, *inherited]))
    monkeypatch.syspath_prepend(str(tmp_path))
    return importlib.import_module(name)


def test_the_one_thread_contender_runs_the_kernel_on_one_thread(harness, tmp_path, monkeypatch):
    monkeypatch.delenv("VARDEX_NUM_THREADS", raising=False)
    threads_suite = _suite_for_workers(tmp_path, monkeypatch, "threads_suite", THREADS_SUITE)

    [peer], bars = harness.one_thread(threads_suite.threads_gained, 10**7)
    assert peer.label == harness.ONE_THREAD == "kernel [1 thread]"
    if harness.usable_cores() >= 8:
        assert bars == {harness.ONE_THREAD: 3.5}
        assert harness.one_thread(threads_suite.threads_gained, 10**7, 2.5)[1] == {
            harness.ONE_THREAD: 2.5}
    assert harness.one_thread(threads_suite.threads_gained, 10**4)[1] == {
        harness.ONE_THREAD: 1 / 1.1}
    n = 1 << 20  # large enough to split
    rng = np.random.default_rng(0)
    inputs = rng.integers(0, 100, n), rng.integers(-1, n, n), np.empty(n, np.int64)
    workers = harness.Workers()
    gained = {}
    try:
        for threads in (1, harness.ALL_CORES):
            ask = dataclasses.replace(peer, threads=threads)
            rows = workers[threads].start_case([ask], 1, inputs, 0.0)
            gained[threads] = int(rows[ask.label][0])
    finally:
        workers.close()
    assert gained[1] == 0
    if harness.usable_cores() > 1:  # the same call elsewhere does start workers
        assert gained[harness.ALL_CORES] > 0


# What a peer's worker holds of the inputs it was sent: for each array, its
# values and whether it owns NumPy-allocated memory.
INPUTS_SUITE = textwrap.dedent('''
    import numpy as np

    def held(inputs):
        arrays, options = inputs
        return np.array([[a.flags.owndata, a.flags.writeable, a.ctypes.data % 16 == 0]
                         for a in arrays + [options["mask"]]])

    def values(inputs):
        arrays, options = inputs
        return np.concatenate([a.astype(np.float64) for a in arrays]
                              + [options["mask"], [options["tolerance"]]])
''')


def test_the_worker_times_arrays_of_its_own(harness, tmp_path, monkeypatch):
    """Unpickled arrays lie in the pickle's buffers and read slower than the
    caller's; the worker times on NumPy-allocated copies of equal values."""
    inputs_suite = _suite_for_workers(tmp_path, monkeypatch, "inputs_suite", INPUTS_SUITE)

    rng = np.random.default_rng(0)
    inputs = ([rng.integers(0, 9, 1000), rng.random(999)[1:]],
              {"mask": np.arange(7) % 2 == 0, "tolerance": np.float64(0.5)})
    workers = harness.Workers()
    try:
        peers = [harness.Peer(name, "vardex", getattr(inputs_suite, name)) for name in
                 ("held", "values")]
        rows = workers[1].start_case(peers, 1, inputs, 0.0)
    finally:
        workers.close()
    assert rows[peers[0].label].all()
    np.testing.assert_array_equal(rows[peers[1].label], inputs_suite.values(inputs))


@pytest.fixture
def bench_module(harness):
    import importlib
    return importlib.import_module


def _sorted_keys(rng, n, high, unique, dtype):
    keys = rng.choice(high, n, replace=False) if unique else rng.integers(0, high, n)
    return np.sort(keys).astype(dtype)


@pytest.mark.parametrize("family, right_unique", [
    ("left_join_indexer_unique", True),
    ("inner_join_indexer", True), ("inner_join_indexer", False),
    ("left_join_indexer", True), ("left_join_indexer", False),
    ("outer_join_indexer", True), ("outer_join_indexer", False),
])
@pytest.mark.parametrize("dtype", [np.int64, np.float64])
def test_peer_merge_rows_in_any_order_come_back_in_the_kernels_order(bench_module, family,
                                                                      right_unique, dtype):
    merge = bench_module("merge")
    rng = np.random.default_rng(7)
    left = _sorted_keys(rng, 400, 300, False, dtype)
    right = _sorted_keys(rng, 200, 300, right_unique, dtype)
    want = getattr(merge, family)((left, right))
    if family == "left_join_indexer_unique":
        key, lrow, rrow = left, np.arange(left.size), want
    else:
        key, lrow, rrow = want
    shuffled = rng.permutation(key.size)
    got = merge.merge_rows(family, key[shuffled], lrow[shuffled], rrow[shuffled])
    for g, w in zip(harness_arrays(got), harness_arrays(want)):
        assert np.array_equal(g, w)


@pytest.mark.parametrize("family", ["inner_join", "left_outer_join", "full_outer_join"])
@pytest.mark.parametrize("right_unique", [True, False])
def test_peer_factorized_rows_in_any_order_come_back_in_the_kernels_order(bench_module, family,
                                                                          right_unique):
    factorized = bench_module("factorized")
    rng = np.random.default_rng(8)
    groups = 60
    left = rng.integers(0, groups, 300)
    right = rng.permutation(groups)[:40] if right_unique else rng.integers(0, groups, 80)
    lrow, rrow = getattr(factorized, family)((left, right, groups))
    key = np.where(lrow >= 0, left[lrow], right[rrow])
    shuffled = rng.permutation(key.size)
    got = factorized.kernel_order(key[shuffled], lrow[shuffled], rrow[shuffled])
    assert np.array_equal(got[0], lrow) and np.array_equal(got[1], rrow)


def harness_arrays(result):
    return (result,) if isinstance(result, np.ndarray) else tuple(result)


@pytest.mark.parametrize("bar, verdict, met, missed", [
    (1 / 1.3, ">= 0.769231  met", 1, 0),
    (2.0, ">= 2  MISSED", 0, 1),
    (None, "", 0, 0),  # reported, not judged
], ids=["met", "missed", "no bar"])
def test_bars_set_on_one_thread_judge_against_the_kernel_on_one_thread(harness, monkeypatch,
                                                                       bar, verdict, met, missed):
    # On all cores the kernel takes 1 s, on one thread 4 s; the contender 4.4 s:
    # 1.1x on one thread, where the ratio to the all-cores kernel reads 4.4x.
    case = harness.Case("fam", "pat", 10, None, None, {"other": None}, {},
                        one_thread_bars={"other": bar})
    row = harness.Row(case, 1.0, {"other": 4.4, harness.ONE_THREAD: 4.0})
    monkeypatch.setattr(harness, "measure", lambda *args: row)
    lines, tally = [], harness.Tally()
    harness._run_case(case, 1, 0.0, True, None, None, tally, lines.append)
    [line] = [line for line in lines if "other / kernel [1 thread]" in line]
    assert line.rstrip().endswith(("1.10x  " + verdict).rstrip())
    assert (tally.met, tally.near, tally.missed, tally.unjudged) == (met, 0, missed, 0)
    # Without the kernel on one thread (a run on one core) a bar goes unjudged;
    # a figure reported alone is just left out.
    row.baseline_s.pop(harness.ONE_THREAD)
    lines, tally = [], harness.Tally()
    harness._run_case(case, 1, 0.0, True, None, None, tally, lines.append)
    assert not any("other / kernel [1 thread]" in line for line in lines)
    assert (tally.met, tally.missed, tally.unjudged) == (0, 0, int(bar is not None))


def test_a_bar_on_one_thread_needs_the_one_thread_kernel(harness):
    case = harness.Case("fam", "pat", 10, lambda rng: (np.zeros(3),), lambda x: x[0],
                        {"other": lambda x: x[0]}, {}, one_thread_bars={"other": 1.0})
    with pytest.raises(ValueError, match="bars on one thread with no 'kernel \\[1 thread\\]'"):
        harness.measure(case, 1, 0.0, None)


def test_the_time_report_puts_each_seconds_of_a_case_in_one_stage(harness):
    case = harness.Case("fam", "pat", 10, None, None)
    spent = {"setup": 1.0, "first calls": 2.0, "check": 0.5, "rounds": 4.0, "memory": 0.5,
             "peer prepare": 0.75, "peer first call": 1.0, "peer rows": 0.5, "peer sizing": 0.0,
             "peer transfer": 0.25}
    row = harness.Row(case, 1.0, {}, spent=spent, rounds_s={"kernel": 1.5, "slow": 2.5})
    failed = harness.Case("fam", "failed", 10, None, None)
    lines = harness.time_report([(case, row, 11.0), (failed, None, 0.5), (case, row, 11.5)])
    columns = lines[0].split()[-8:]
    assert columns == ["total", "setup", "first", "check", "peers", "rounds", "memory", "other"]
    figures = [[float(x) for x in line.split()[-8:]] for line in lines[2:5]]
    assert figures == [[11.0, 1.0, 2.0, 0.5, 2.5, 4.0, 0.5, 0.5],
                       [0.5, 0, 0, 0, 0, 0, 0, 0.5],
                       [11.5, 1.0, 2.0, 0.5, 2.5, 4.0, 0.5, 1.0]]
    assert [float(x) for x in lines[5].split()[-8:]] == [23.0, 2.0, 4.0, 1.0, 5.0, 8.0, 1.0, 2.0]
    assert lines[6] == "peers' start: prepare 1.5, first call 2.0, rows 1.0, sizing 0.0, transfer 0.5"
    assert lines[7] == "rounds by contender, costliest first: slow 5.0, kernel 3.0"


@pytest.mark.parametrize("times, bars, one_thread_bars, far, stopped", [
    # kernel 0.1 s, kernel on one thread 0.4 s; "slow" 1 s, "quick" 0.01 s
    ({}, {}, {}, 1.5, {"slow", "kernel [1 thread]"}),  # no bar: every slow one
    ({}, {"slow": 8.0}, {}, 1.5, {"kernel [1 thread]"}),  # 10x against 8: may be close
    ({}, {"slow": 8.0}, {}, 1.2, {"slow", "kernel [1 thread]"}),  # not within 1.2x of 8
    ({}, {"slow": 5.0}, {}, 2.25, {"kernel [1 thread]"}),  # within 2.25x of 5
    ({}, {"slow": 4.0}, {}, 2.25, {"slow", "kernel [1 thread]"}),  # 2.5x above 4
    # A bar on one thread: judged on the kernel's one-thread time (2.5x there),
    # and the kernel on one thread keeps every round.
    ({}, {}, {"slow": 2.0}, 1.5, set()),
    ({}, {}, {"slow": 10.0}, 1.5, {"slow"}),
    ({}, {"slow": 10.0}, {"slow": 10.0}, 1.5, set()),  # close to one of its bars
    ({}, {}, {"slow": None}, 1.5, {"slow"}),  # a figure on one thread reported alone
    ({"kernel [1 thread]": [0.4, 2.0, 2.0]}, {}, {"slow": 2.0}, 1.5, {"slow"}),  # median 2 s
    # After one round the kernel on one thread goes on: it is never judged on one alone.
    ({"kernel": [0.1], "slow": [1.0], "kernel [1 thread]": [0.4]}, {}, {}, 2.25, {"slow"}),
])
def test_slow_contenders_stop_when_far_from_every_bar_on_them(harness, times, bars,
                                                             one_thread_bars, far, stopped):
    samples = {"kernel": [0.1] * 3, "slow": [1.0] * 3, "quick": [0.01] * 3,
               harness.ONE_THREAD: [0.4] * 3, **times}
    case = harness.Case("fam", "pat", 10, None, None, bars=bars, one_thread_bars=one_thread_bars)
    assert harness.far_from_bars(case, samples, far) == stopped


def test_times_of_fewer_rounds_are_marked(harness):
    assert [harness.few_rounds_mark(n) for n in (None, harness.FEW_ROUNDS, 1)] == ["", "*", "**"]
    lines = harness.setting(5)
    assert any(line.startswith("**: ") for line in lines)
    assert not any(line.startswith("*") for line in harness.setting(1))


def test_a_call_just_made_sizes_the_rounds(harness):
    calls = []

    def fn(inputs):
        calls.append(inputs)

    assert harness.calls_per_round(fn, 0, 0.5, elapsed=1.0) == 1 and calls == []
    assert harness.calls_per_round(fn, 0, 0.0, elapsed=0.0) == 1 and calls == []
    assert harness.calls_per_round(fn, 0, 0.0) == 1 and len(calls) == 1


def test_a_baseline_no_check_needs_is_first_called_in_its_rounds(harness, monkeypatch):
    calls = {"kernel": 0, "checked": 0, "free": 0}

    def counted(name):
        def run(inputs):
            calls[name] += 1
            return inputs[0] * 2
        return run

    monkeypatch.setattr(harness, "SLOW", 0.0)  # every call is a round of its own
    monkeypatch.setattr(harness, "far_from_bars", lambda *args: set())
    calls["warmed"] = 0
    kernel, checked = counted("kernel"), counted("checked")
    case = harness.Case("fam", "pat", 10, lambda rng: (np.arange(3),), kernel,
                        {"checked": checked, "free": counted("free"),
                         "warmed": harness.warms_up(counted("warmed"))},
                        check=harness.agree(lambda x: x * 2, checked))
    row = harness.measure(case, 4, 0.0, None)
    # the kernel, the checked baseline and the one marked once before the
    # rounds; the other in its first round, which times a second call; each
    # later round of these slow calls follows an untimed call
    assert calls == {"kernel": 8, "checked": 8, "free": 8, "warmed": 8}
    assert set(row.baseline_s) == {"checked", "free", "warmed"} and row.few_rounds == {}


@pytest.mark.parametrize("number, per_call, first, calls", [
    (1, 0.1, False, 3),  # a round of fast calls follows two untimed calls
    (2, 0.1, False, 4),
    (1, 0.1, True, 3),
    (3, 0.1, False, 5),  # a longer one too: its first calls would fault alone
    (20, 0.001, True, 22),
    (1, 0.3, False, 2),  # slow calls one, after their first round
    (1, 0.3, True, 1),  # which may be their only one
])
def test_rounds_follow_a_call_of_their_own(harness, number, per_call, first, calls):
    made = []
    assert harness.SLOW == 0.25
    harness.timed_round(made.append, 0, number, per_call, first)
    assert len(made) == calls


def test_a_round_of_one_slow_call_is_never_its_first_call(harness, monkeypatch):
    """The first call of a contender may fault in code and memory that later
    calls find in place: a round of its own times the call after it."""
    monkeypatch.setattr(harness, "SLOW", 0.05)
    calls = []

    def fn(inputs):
        calls.append(inputs)
        time.sleep(0.3 if len(calls) == 1 else 0.06)

    number, seconds = harness.first_round(fn, 0, 0.01)
    assert number == 1 and len(calls) == 2 and seconds < 0.25


# A peer whose results are large beside its inputs, to see what the worker
# holds between requests.
RELEASE_SUITE = textwrap.dedent('''
    import numpy as np

    def grow(inputs):
        return np.ones(16 * inputs[0].size), np.ones(16 * inputs[0].size)
''')


class _Requests:
    """The requests a worker reads, one after another; at their end, the
    memory the worker still holds (traced)."""

    def __init__(self, messages):
        self.data = io.BytesIO(b"".join(pickle.dumps(m, protocol=pickle.HIGHEST_PROTOCOL)
                                        for m in messages))
        self.held = None

    def _at_end(self, data):
        if not data and self.held is None:
            self.held = tracemalloc.get_traced_memory()[0]
        return data

    def read(self, size=-1):
        return self._at_end(self.data.read(size))

    def readline(self):
        return self._at_end(self.data.readline())


class _Replies:
    """Where the worker writes its replies: nowhere, so that they hold no memory."""

    def write(self, data):
        return memoryview(data).nbytes

    def flush(self):
        pass


def test_the_worker_holds_no_result_or_sent_copy_between_requests(harness, tmp_path,
                                                                    monkeypatch):
    """Between requests the worker holds its copy of the inputs alone: not the
    rows of the first calls, nor the inputs as they were sent."""
    suite = _suite_for_workers(tmp_path, monkeypatch, "release_suite", RELEASE_SUITE)
    import peers
    inputs = (np.arange(1 << 16, dtype=np.int64),)  # 512 KiB; each result 8 MiB
    peer = harness.Peer("grow", "numpy", suite.grow)
    requests = _Requests([("case", [peer], 1, inputs, 0.0), ("round", peer.label)])
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        peers._serve(1, requests, _Replies())
    finally:
        tracemalloc.stop()
    assert requests.held is not None
    assert requests.held - before < 2 * inputs[0].nbytes


ONE_CPU_SUITE = textwrap.dedent('''
    import os

    def cpus(inputs):
        return sorted(os.sched_getaffinity(0))
''')


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one usable CPU")
def test_a_small_case_on_one_thread_has_both_sides_on_one_cpu(harness, tmp_path, monkeypatch):
    """Its rounds run this thread and the one-thread worker on one CPU, and
    give both their CPUs back after; a case with an all-cores peer, or a
    large one, keeps them as they are."""
    suite = _suite_for_workers(tmp_path, monkeypatch, "one_cpu_suite", ONE_CPU_SUITE)
    peer = harness.Peer("cpus", "vardex", suite.cpus)
    small = harness.Case("fam", "pat", 10**4, None, None, peers=[peer])
    ours = os.sched_getaffinity(0)
    workers = harness.Workers()
    try:
        workers[1].start_case([peer], 1, (), 0.0)
        pid = workers[1].proc.pid
        theirs = os.sched_getaffinity(pid)
        with harness.one_cpu(small, [peer], workers):
            here = os.sched_getaffinity(0)
            assert len(here) == 1 and os.sched_getaffinity(pid) == here
        assert os.sched_getaffinity(0) == ours and os.sched_getaffinity(pid) == theirs
        for case, peers in ((small, [peer, dataclasses.replace(peer, threads=harness.ALL_CORES)]),
                            (dataclasses.replace(small, size=harness.SMALL), [peer])):
            with harness.one_cpu(case, peers, workers):
                assert os.sched_getaffinity(0) == ours and os.sched_getaffinity(pid) == theirs
    finally:
        workers.close()
        os.sched_setaffinity(0, ours)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one usable CPU")
def test_a_thread_started_on_one_cpu_fails_the_case(harness, tmp_path, monkeypatch):
    """A thread started while a small case pins this process to one CPU keeps
    that CPU for good (a kernel's pool would run every later case there):
    the case fails instead of going on."""
    suite = _suite_for_workers(tmp_path, monkeypatch, "one_cpu_suite", ONE_CPU_SUITE)
    peer = harness.Peer("cpus", "vardex", suite.cpus)
    small = harness.Case("fam", "pat", 10**4, None, None, peers=[peer])
    ours = os.sched_getaffinity(0)
    workers = harness.Workers()
    release = threading.Event()
    started = threading.Thread(target=release.wait)
    try:
        workers[1].start_case([peer], 1, (), 0.0)
        with pytest.raises(RuntimeError, match=re.escape(
                "fam pat 10000: a thread was started while this process ran on one CPU")):
            with harness.one_cpu(small, [peer], workers):
                started.start()
        assert os.sched_getaffinity(0) == ours
    finally:
        release.set()
        if started.is_alive():
            started.join()
        workers.close()
        os.sched_setaffinity(0, ours)


def test_a_small_case_on_one_cpu_takes_finer_rounds(harness, monkeypatch):
    rounds = []
    monkeypatch.setattr(harness, "timed_round", lambda *args: rounds.append(args[2]) or 1e-6)
    monkeypatch.setattr(harness, "one_cpu", lambda *args: contextlib.nullcontext())
    monkeypatch.setattr(harness, "installed", lambda library: True)

    class Worker:
        spent = {}

        def start_case(self, peers, serial, inputs, budget):
            return {}

        def ask(self, message):
            return 1e-6

    peer = harness.Peer("kernel", "vardex", None, checked=False)
    for size, count in ((10**4, 4 * harness.FINER), (harness.SMALL, 4)):
        rounds.clear()
        case = harness.Case("fam", "pat", size, lambda rng: (np.arange(3),), lambda x: x[0],
                            peers=[peer])
        harness.measure(case, 4, 0.001, {1: Worker()})
        assert len(rounds) == count


# Run in a fresh interpreter, whose heap would place strings made one after
# another one stride apart.
STR_GROUPS = r"""
import pickle, sys
import numpy as np
import asof_by
out = []
for make in (asof_by._setup(20000, 1000, True), asof_by._nearest_setup(20000, 1000, True)):
    inputs = make(np.random.default_rng(7))
    out.append(([sorted({id(s) for s in keys}) for keys in inputs[2:4]],
                [keys.tolist() for keys in inputs[2:4]]))
with open(sys.argv[1], "wb") as f:
    pickle.dump((out, asof_by._setup(20000, 1000, False)(np.random.default_rng(7))), f)
"""


def test_str_group_keys_lie_at_irregular_addresses(tmp_path):
    """The grouped joins' str group keys are not strings made one after
    another: a table keyed by address places such a run without one
    collision, and the figure then depended on what ran before in the
    process. Each group is one string of its own, and the str cases join
    the same rows as the int64 case of the same draws."""
    path = tmp_path / "built.pickle"
    proc = _bench(["-c", STR_GROUPS, str(path)], timeout=120)
    assert proc.returncode == 0, proc.stderr
    built, int_inputs = pickle.loads(path.read_bytes())
    for addresses, keys in built:
        for ids in addresses:
            gaps = np.diff(ids)
            assert np.count_nonzero(gaps == gaps.min()) < 0.5 * gaps.size
        assert all(type(k) is str for side in keys for k in side)
    # the first setup's str keys stand for its int64 keys, one string a group
    _, keys = built[0]
    for side, numbers in zip(keys, int_inputs[2:4]):
        pairs = set(zip(side, numbers.tolist()))
        assert len(pairs) == len({k for k, _ in pairs}) == len({n for _, n in pairs})
