"""The benchmark must keep running: one quick pass over every case."""
import os
import subprocess
import sys

from conftest import ROOT


def test_bench_quick_runs():
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "run.py"), "--quick"],
                          capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].split()[:3] == ["family", "pattern", "n"]
    assert any(line.startswith("groupsort_indexer") for line in lines)
