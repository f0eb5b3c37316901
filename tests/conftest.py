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


# The tests that take longest (a second or more each on 8 cores, most of them
# waiting on children of their own), slowest first. pytest-xdist hands out the
# tests in collection order: run first, these end while the short tests still
# fill the other workers, rather than one of them running alone in the last
# seconds. Only the order of the run changes; a name that no longer matches a
# test moves nothing.
SLOW_TESTS = (
    "tests/test_bench.py::test_bench_exit_codes",
    "tests/test_fault_injection.py::test_no_fault_of_a_callee_crashes",
    "tests/test_workers.py::test_grouped_asof_joins_keep_scratch_between_calls_within_bounds",
    "tests/test_asof_by.py::test_other_tables_match_reference_and_keldra_tables",
    "tests/test_factorized.py::test_labels_rewritten_by_another_thread",
    "tests/test_asof_by.py::test_inputs_rewritten_during_a_call",
    "tests/test_asof_nearest_by.py::test_inputs_rewritten_during_a_call",
    "tests/test_factorized.py::test_labels_flipped_mid_call_by_a_copy",
    "tests/test_siblings.py::test_inputs_flipped_mid_call_by_a_copy",
    "tests/test_unstack.py::test_mask_flipped_mid_call_by_a_copy",
    "tests/test_explode.py::test_lists_resized_by_another_thread",
    "tests/test_asof_by.py::test_slotted_inputs_rewritten_by_another_thread",
    "tests/test_asof_nearest_by.py::test_slotted_inputs_rewritten_by_another_thread",
    "tests/test_merge.py::test_keys_rewritten_during_a_call",
    "tests/test_asof.py::test_keys_rewritten_during_a_call_give_rows_within_both_sides",
    "tests/test_asof_nearest_by.py::test_one_pass_agrees_on_gaps_at_32_bits",
    "tests/test_bench.py::test_bench_quick_runs",
    "tests/test_asof_by.py::test_large_inputs_agree_on_both_roads",
    "tests/test_asof_nearest_by.py::test_many_groups_match_a_search_in_each_group",
    "tests/test_asof_by.py::test_many_groups_match_a_search_in_each_group",
    "tests/test_asof_by.py::test_failing_tables_of_another_kind",
    "tests/test_asof_nearest_by.py::test_one_pass_agrees_past_many_groups",
    "tests/test_join_load.py::test_keldra_native_ops_not_a_plain_capsule",
    "tests/test_workers.py::test_a_block_starting_near_the_end_of_the_result",
    "tests/test_asof.py::test_large_sorted_keys_match_reference",
    "tests/test_workers.py::test_callers_on_several_python_threads",
    "tests/test_workers.py::test_workers_that_cannot_start_leave_the_work_to_the_caller",
    "tests/test_factorized.py::test_fused_road_with_one_group_holding_most_rows",
    "tests/test_factorized.py::test_fused_road_with_every_group_on_the_right_and_as_many_left_rows",
    "tests/test_asof_by.py::test_unsorted_keys_on_tables_of_another_kind",
    "tests/test_asof_by.py::test_many_groups_in_unsorted_keys_agree_on_both_roads",
    "tests/test_merge.py::test_keys_changed_between_the_passes",
    "tests/test_workers.py::test_the_thread_cap_reads_as_documented",
    "tests/test_workers.py::test_a_forked_child_starts_its_own_pool",
)


def pytest_configure(config):
    # pytest-xdist starts each worker on a quarter of its share of the tests in
    # one piece: all the slow ones, first, would go to one worker. Two at a
    # time (unless asked otherwise), each goes to the next worker free.
    if getattr(config.option, "maxschedchunk", 0) is None:
        config.option.maxschedchunk = 2


def pytest_collection_modifyitems(config, items):
    """Puts SLOW_TESTS first, in their order; the rest keep theirs."""
    rank = {name: k for k, name in enumerate(SLOW_TESTS)}
    items.sort(key=lambda item: rank.get(item.nodeid.partition("[")[0], len(rank)))


# For run_racing: the child that calls a kernel while another thread
# rewrites its inputs. np.copyto copies without the interpreter lock, so a
# call that holds the lock can still read the array mid-copy. The rewriter
# counts up once as each rewrite starts and once as it ends, so the count is
# odd while one is under way. A call overlapped a rewrite when one was under
# way as it started or the count moved while it ran (a rewrite starts with
# the lock, so a call that holds the lock throughout overlaps only one
# already under way). A call that reads the second contents may always
# raise (a label past the last group, say), and rewrites back to back then
# leave no call a stretch of the first to return on: until a call has
# overlapped a rewrite and returned, the rewriter rests after a round at
# whose end the latest call had raised, for a random time up to twice the
# longest call, so that some call meets only the start of the next round.
# (It never rests while calls return: rests would keep them from meeting a
# rewrite.) From then on it rewrites back to back.
_RACING = """
import random, threading, time
import numpy as np
from vardex._libs import join, reshape, brenta
{setup}
if "rewrites" not in globals():
    rewrites = (lambda: np.copyto(target, second), lambda: np.copyto(target, first))
stop = threading.Event()
outcomes, failures, tallies = set(), [], []
edits, longest, shown, raised = 0, 0.0, False, False
def rewriter():
    global edits
    try:
        while not stop.is_set():
            for rewrite in rewrites:
                edits += 1
                rewrite()
                edits += 1
            if raised and not shown:
                stop.wait(random.uniform(0, 2 * longest))
    except BaseException as exc:
        failures.append(repr(exc))
        stop.set()
def caller():
    global longest, shown, raised
    tally = dict.fromkeys(("calls", "returned", "overlapped", "overlapped and returned"), 0)
    try:
        while not stop.is_set():
            started, start = edits, time.perf_counter()
            try:
                result = call()
                returned = True
            except (RuntimeError, ValueError) as exc:
                outcomes.add(f"{{type(exc).__name__}}: {{exc}}")
                returned = False
            overlapped = started % 2 == 1 or edits != started
            longest, raised = max(longest, time.perf_counter() - start), not returned
            tally["calls"] += 1
            tally["overlapped"] += overlapped
            if returned:
                check(result)
                outcomes.add("returned")
                tally["returned"] += 1
                tally["overlapped and returned"] += overlapped
                shown = shown or overlapped
    except BaseException as exc:
        failures.append(repr(exc))
        stop.set()
    tallies.append(tally)
threads = [threading.Thread(target=rewriter)]
threads += [threading.Thread(target=caller) for _ in range({callers})]
for t in threads:
    t.start()
time.sleep({seconds})
stop.set()
for t in threads:
    t.join()
assert not failures, failures
check(call())
print(repr((sorted(outcomes), {{key: sum(t[key] for t in tallies) for key in tallies[0]}})))
"""


def run_racing(setup, seconds=2.0, callers=1, threads=None):
    """Calls a kernel from `callers` Python threads for `seconds` while
    another thread rewrites its inputs, in a child process (a call that
    wrote outside its memory may crash it).

    `setup` is Python code that defines `call()` (one call of the kernel),
    `check(result)` (asserts what any result must hold: rows within both
    sides, say), and either `target` (the array rewritten), `first` and
    `second` (its two contents), which the rewriter copies in turn into
    `target`, or `rewrites`: the steps of one round of a rewriter of its
    own, each counted as one rewrite. At least one call must have overlapped
    a rewrite and returned a result that passes `check`: a race in which
    every call raised, or none met a rewrite under way, shows nothing. After
    the race, with the inputs as the last round left them (`target` holding
    `first`), a call must return and pass `check`. `threads` sets the pool's
    cap. Returns the set of outcomes: "returned" or the type and message of
    each RuntimeError or ValueError raised."""
    code = _RACING.format(setup=textwrap.dedent(setup), seconds=seconds, callers=callers)
    env = {"VARDEX_NUM_THREADS": str(threads)} if threads is not None else None
    outcomes, tally = eval(run_python(code, env=env).stdout.strip().splitlines()[-1])
    assert tally["overlapped and returned"] > 0, (
        f"no call both overlapped a rewrite and returned: {tally}, outcomes {outcomes}")
    return set(outcomes)
