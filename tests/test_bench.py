"""The benchmark must keep running: one quick pass over every case; and it
is a report that fails only on a crash or wrong rows, while --check also
fails on a missed bar."""
import os
import subprocess
import sys
import textwrap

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
    assert "FAILED" not in proc.stdout


# A stand-in suite: bars no timing can meet or miss, peers in a worker
# process (on numpy, so always installed, and on a library that is not).
FAKE_SUITE = textwrap.dedent('''
    import os
    import numpy as np
    from harness import Case, Peer, at_one_and_all_cores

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
