"""Shared test tables: the element types of each kernel family, in the order
the families list them, mapped to NumPy dtypes; and a runner for code that
must load modules afresh or may crash the interpreter."""
import ctypes
import os
import subprocess
import sys
import textwrap
import zlib

# NumPy's BLAS starts a thread per CPU as it loads, at half a second of CPU
# time a process, and no test multiplies matrices: the hundreds of fresh
# interpreters the tests start (they inherit this) load it with one thread.
# Not under the sanitizers: ThreadSanitizer starts a thread of its own at a
# process's first pthread_create, and the BLAS threads, started as NumPy
# loads, make that happen before a test counts the threads a call starts.
if not os.environ.get("VARDEX_SANITIZED"):
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402  (after the line above, which it reads)
import pytest

# The NumPy dtype of each element-type name (the keys of the signature tables).
DTYPE_OF = {
    "uint8_t": np.dtype(np.uint8),
    "uint16_t": np.dtype(np.uint16),
    "uint32_t": np.dtype(np.uint32),
    "uint64_t": np.dtype(np.uint64),
    "int8_t": np.dtype(np.int8),
    "int16_t": np.dtype(np.int16),
    "int32_t": np.dtype(np.int32),
    "int64_t": np.dtype(np.int64),
    "float": np.dtype(np.float32),
    "float32_t": np.dtype(np.float32),
    "float64_t": np.dtype(np.float64),
    "object": np.dtype(object),
}


def _in_order(*names):
    return {name: DTYPE_OF[name] for name in names}


# Each family's element types in the order it publishes them (name -> dtype).
# They are written here rather than read from the families' __signatures__:
# the load tests check the published tables against them, and read from the
# module those checks would compare the module with itself.
JOIN_KEY_TYPES = _in_order("float64_t", "float32_t", "object", "int32_t", "int64_t", "uint64_t")
ASOF_KEY_TYPES = _in_order("uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t", "int16_t",
                           "int32_t", "int64_t", "float", "float64_t")
BY_KEY_TYPES = _in_order("object", "int64_t", "uint64_t")
UNSTACK_VALUE_TYPES = _in_order("uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t",
                                "int16_t", "int32_t", "int64_t", "float32_t", "float64_t",
                                "object")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# For scripts run by run_python: a stand-in for the join module's `np` whose
# empty() hands back `victim` at each call whose number is in `calls`.
NUMPY_HANDING_BACK = """
class Np:
    def __init__(self, victim, calls):
        self.victim, self.calls, self.made = victim, calls, 0
    def __getattr__(self, name):
        return getattr(np, name)
    def empty(self, *args, **kwargs):
        self.made += 1
        return self.victim if self.made in self.calls else np.empty(*args, **kwargs)
"""


def run_python(code, check=True, env=None):
    """Runs `code` in a fresh interpreter (same environment, so a sanitizer
    build stays in force, with the variables of `env` added) and returns the
    completed process."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        # A guard against a hang only; under a sanitizer the large
        # thread-count scripts take more than 10 minutes a child.
        timeout=3600 if os.environ.get("VARDEX_SANITIZED") else 600,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
        )
    return proc


def same_result(got, want):
    """Whether two results (an array or a tuple of them) hold the same values
    in the same dtypes."""
    if isinstance(got, tuple):
        return len(got) == len(want) and all(same_result(g, w) for g, w in zip(got, want))
    return np.array_equal(got, want) and got.dtype == want.dtype


def python_api():
    """A private handle on the interpreter's C API: the prototypes a test file
    sets on its functions cannot clash with another file's."""
    return ctypes.PyDLL(None)


@pytest.fixture
def rng(request):
    """A generator seeded from the test's name, so every run sees the same data."""
    return np.random.default_rng(zlib.crc32(request.node.nodeid.encode()))
