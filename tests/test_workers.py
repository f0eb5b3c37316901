"""The worker pool behind large calls: every kernel that splits (unstack,
take_1d_int64_int64, groupsort_indexer, the factorized joins, the merge joins
of numeric keys and the as-of joins, ungrouped and grouped) gives the same
bits at every thread count (each count in its own interpreter, inputs large
enough to split: the cases are thread_cases.py, whose digest of a result
sees any change), small grouped as-of joins start no thread, a child made
by fork starts its own pool, callers on several Python threads share the
pool, and a pool whose workers cannot start runs every part on the calling
thread."""
import concurrent.futures
import json
import os
import resource
import tempfile
import textwrap

import numpy as np
import pytest

import thread_cases
from conftest import ROOT, run_python

CPUS = len(os.sched_getaffinity(0))
TESTS = os.path.join(ROOT, "tests")

# The thread counts the cases run at. A count above the CPUs this process may
# run on starts as many threads as there are CPUs, so it is that count again
# and not run twice.
COUNTS = sorted({min(count, CPUS) for count in (1, 2, 3, 8)})


def run_cases(function, count, **arguments):
    """What thread_cases.<function>(**arguments) gives in a child that runs
    at most `count` threads."""
    out = run_python(f"""
        import sys
        sys.path.insert(0, {TESTS!r})
        import thread_cases
        thread_cases.run({function!r}, **{arguments!r})
    """, env={"VARDEX_NUM_THREADS": str(count)}).stdout
    return json.loads(out.strip().splitlines()[-1])


# A test whose children, side by side, keep every CPU busy for seconds needs
# the machine to itself (`make test` runs such tests alone, after the others).
# The other tests here start one child whose threads run for a second at most.
whole_machine = pytest.mark.whole_machine

# The seconds a child takes for its share of each group of thread_cases.py,
# at one thread and at more (whose children also check a share of the cases
# against their definitions), as measured on 8 cores busy with the other
# children: they set only the order the children start in (longest first,
# so that the last to end are short ones).
GROUP_SECONDS = {"asof": (10, 11), "grouped asof": (7, 10), "factorized": (7, 7),
                 "merge stretches": (4, 5.5), "unstack, take and lookups": (5, 4.5)}


def group_test(group):
    """Marks the test that compares the reports of `group` (see GroupRuns)."""
    def mark(test):
        return whole_machine(pytest.mark.thread_group(group)(test))
    return mark


class GroupRuns:
    """The children of the thread tests' groups, started together, longest
    first, through one pool of as many children as CPUs: the CPUs stay busy
    until the last child ends, where groups run one after another would each
    wait for their slowest child. Each group runs at each count in as many
    children as make one group's children about as many as CPUs; they take
    its cases one at a time from a queue of their own (thread_cases.group),
    so that they end together however long each case takes. Each case is
    checked against its definition at one count: the counts above one,
    whose calls end first, take turns (the reports, equal at every count,
    hold all that a check reads)."""

    def __init__(self):
        # (under a sanitizer a child holds several times the memory: one
        # child a group and count, and no more side by side than a group has)
        sanitized = bool(os.environ.get("VARDEX_SANITIZED"))
        self.children = 1 if sanitized else max(1, CPUS // len(COUNTS))
        self.pool = concurrent.futures.ThreadPoolExecutor(len(COUNTS) if sanitized else CPUS)
        self.queues = tempfile.TemporaryDirectory()
        self.runs = {}

    def start(self, groups):
        """Queues the children of each group not yet started."""
        checkers = COUNTS[1:] or COUNTS
        jobs = [(group, count, child) for group in dict.fromkeys(groups) if group not in self.runs
                for count in COUNTS for child in range(self.children)]
        jobs.sort(key=lambda job: -GROUP_SECONDS[job[0]][job[1] > 1])
        queue = {(group, count): os.path.join(self.queues.name, f"{group} at {count}")
                 for group, count, _ in jobs}
        for path in queue.values():
            open(path, "w").close()
        for group, count, child in jobs:
            checks = [checkers.index(count), len(checkers)] if count in checkers else None
            self.runs.setdefault(group, {})[count, child] = self.pool.submit(
                run_cases, "group", count, name=group, queue=queue[group, count], checks=checks)

    def report(self, group):
        """The group's report, once each child has found no mismatch and
        started its pool, each case ran once at every count, and the report
        is the same at every count."""
        self.start([group])
        reports = {count: {} for count in COUNTS}
        ran = {count: [] for count in COUNTS}
        for (count, child), run in self.runs[group].items():
            run = run.result()
            assert run["mismatches"] == [], (count, run["ran"])
            if run["ran"]:  # (a child that came after the others took every case starts none)
                assert run["workers"] == count - 1, (count, run["ran"])  # the pool, this large
            reports[count].update(run["report"])
            ran[count] += run["ran"]
            cases = run["of"]
        for count, report in reports.items():
            assert sorted(ran[count]) == list(range(cases)), count
            assert report == reports[1], count
        return reports[1]

    def close(self):
        self.pool.shutdown(cancel_futures=True)
        self.queues.cleanup()


@pytest.fixture(scope="session")
def group_runs(request):
    """The children of the groups of all the thread tests selected, started
    at the first of them; in a worker of pytest-xdist, which runs only some
    of the tests selected, each group's children start at its own test."""
    runs = GroupRuns()
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        runs.start(item.get_closest_marker("thread_group").args[0]
                   for item in request.session.items if item.get_closest_marker("thread_group"))
    yield runs
    runs.close()


@group_test("unstack, take and lookups")
def test_large_calls_give_the_same_bits_at_every_thread_count(group_runs):
    first = group_runs.report("unstack, take and lookups")
    assert first["unstack new_mask over the mask"][0] == (
        "RuntimeError: unstack: the mask changed while the values were spread")


def swapped(values, first, second, size=1):
    out = values.copy()
    out[first:first + size], out[second:second + size] = values[second:second + size], values[
        first:first + size]
    return out


def bit_flipped(values, word, bit):
    out = values.copy()
    out[word] ^= np.uint64(1) << np.uint64(bit)
    return out


BLOCK = thread_cases.DIGEST_BLOCK
DIGEST_CHANGES = {
    # id: values (three whole blocks of words and five words past them) -> changed values
    "low bit of the first word": lambda v: bit_flipped(v, 0, 0),
    "high bit of a block's last word": lambda v: bit_flipped(v, BLOCK - 1, 63),
    "a bit of the next block": lambda v: bit_flipped(v, BLOCK, 17),
    "a word past the whole blocks": lambda v: bit_flipped(v, 3 * BLOCK + 4, 40),
    "two words of a block swapped": lambda v: swapped(v, 5, 6),
    "two blocks swapped": lambda v: swapped(v, 0, BLOCK, BLOCK),
    "the last byte": lambda v: np.append(v.view(np.uint8)[:-1], v.view(np.uint8)[-1] ^ 1),
    "a byte short": lambda v: v.view(np.uint8)[:-1],
}


@pytest.mark.parametrize("change", DIGEST_CHANGES)
def test_the_digest_of_the_thread_cases_sees_any_change(change):
    # The thread tests compare every result across counts by its digest.
    values = np.random.default_rng(3).integers(0, 2**64, 3 * BLOCK + 5, dtype=np.uint64)
    assert thread_cases.digest(DIGEST_CHANGES[change](values)) != thread_cases.digest(values)


def test_the_digest_of_the_thread_cases_reads_values_in_c_order():
    values = np.random.default_rng(4).integers(0, 2**64, (BLOCK + 3, 7), dtype=np.uint64)
    want = thread_cases.digest(values.copy())
    assert thread_cases.digest(np.asfortranarray(values)) == want
    assert thread_cases.digest(values.view(np.uint8)) == want
    assert thread_cases.digest(values[:, :3], values[:, 3:]) != want  # (another order)
    assert thread_cases.digest(values[::-1]) == thread_cases.digest(values[::-1].copy())


def test_a_forked_child_starts_its_own_pool():
    got = run_cases("forked_children", 4)
    workers = min(4, CPUS) - 1
    assert got == {"parent": workers, "children": [[True, workers]] * 2, "exit": 0,
                   "parent again": True}


# The lookup cuts its parts where the fresh result's 2 MiB blocks start:
# results placed so that a block starts a few rows before the end.
@pytest.mark.parametrize("tail", [1, 2, 4, 5, 6])
@pytest.mark.parametrize("count", [2, 8])
def test_a_block_starting_near_the_end_of_the_result(tail, count):
    run = run_cases("block_near_the_end", count, tail=tail)
    assert run == {"unique": True, "left": True, "placed": run["placed"]}
    assert run["placed"] >= 1


def test_callers_on_several_python_threads():
    assert run_cases("callers_on_threads", 4) == [True] * 6


def thread_stack_size():
    soft = resource.getrlimit(resource.RLIMIT_STACK)[0]
    return soft if soft != resource.RLIM_INFINITY and 4 << 20 <= soft <= 1 << 30 else None


@pytest.mark.skipif(bool(os.environ.get("VARDEX_SANITIZED")),
                    reason="the sanitizer reserves address space of its own")
@pytest.mark.skipif(thread_stack_size() is None, reason="thread stacks of unknown size")
@pytest.mark.parametrize("stacks, most_workers", [(0.5, 0), (2.5, 2)],
                         ids=["no worker starts", "some workers start"])
def test_workers_that_cannot_start_leave_the_work_to_the_caller(stacks, most_workers):
    # An address-space limit just above what the process maps leaves room for
    # fewer thread stacks than the pool asks for: the threads that could not
    # start are not waited for, and the calls are still right.
    ok, workers = run_cases("short_of_stacks", 8, stacks=stacks, stack_size=thread_stack_size())
    assert ok and workers <= most_workers


@group_test("merge stretches")
def test_many_to_many_and_outer_merges_give_the_same_bits_at_every_thread_count(group_runs):
    first = group_runs.report("merge stretches")
    changed = "the keys compared differently while the result was written"
    for how in ("inner", "left", "outer"):
        assert first[f"{how} changed shifted"] != changed  # the same rows, written
        assert first[f"{how} changed more rows"] == changed


@group_test("factorized")
def test_factorized_joins_and_groupsort_give_the_same_bits_at_every_thread_count(group_runs):
    first = group_runs.report("factorized")
    assert first["groupsort bad label direct"] == (
        f"ValueError: groupsort_indexer(): label 1000 at row {(3 << 19) * 9 // 10} is outside -1..999")
    assert first["inner_join bad label"] == [
        f"ValueError: groupsort_indexer(): label 1000 at row {(3 << 19) * 8 // 10} is outside -1..999"] * 2
    assert first["full_outer_join bad label late"] == [
        f"ValueError: groupsort_indexer(): label 1000000 at row {(3 << 19) * 9 // 10} is outside -1..999999",
        "ValueError: groupsort_indexer(): label -2 at row 999997 is outside -1..999999"]


@group_test("asof")
def test_asof_joins_give_the_same_bits_at_every_thread_count(group_runs):
    first = group_runs.report("asof")
    assert first["asof backward short results"][0] == (
        "IndexError: Out of bounds on buffer access (axis 0)")


@group_test("grouped asof")
def test_grouped_asof_joins_give_the_same_bits_at_every_thread_count(group_runs):
    group_runs.report("grouped asof")


def test_grouped_asof_joins_keep_scratch_between_calls_within_bounds():
    # Large blocks of scratch go on a shelf for the next call: results stay
    # those of their definition whatever the blocks held before, and what
    # stays held between calls neither grows from round to round nor passes
    # the shelf's 64 MiB (and a little of the module's own).
    got = run_cases("scratch_kept_between_calls", 4, rounds=2)
    assert got["mismatches"] == []
    held = got["held"]
    assert max(held) < 65
    assert max(held) - held[0] < 0.5


GROUPED_JOINS = """
    for family in ("backward", "forward", "nearest"):
        function = getattr(join, f"asof_join_{family}_on_X_by_Y")
        for exact, tolerance in ((True, None), (False, 50)):
            function(left, right, lby, rby, exact, tolerance)
"""
INT_GROUPS = """
    lby, rby = rng.integers(0, 100, n), rng.integers(0, 100, n)
"""
SMALL_CALLS = {
    "grouped asof int64": INT_GROUPS + GROUPED_JOINS,
    "grouped asof str": INT_GROUPS + """
    lby, rby = (np.array([f"g{g}" for g in side], dtype=object) for side in (lby, rby))
""" + GROUPED_JOINS,
    # 2**14 keys a side: the merges' lanes, and many-to-one keys' lookup
    "merges": """
    left, right = np.sort(rng.integers(0, 4 * 2**14, 2**14)), np.arange(2**14) * 3
    for family in ("left_join_indexer", "inner_join_indexer", "outer_join_indexer"):
        getattr(join, family)(left, right)
        getattr(join, family)(left, np.sort(rng.integers(0, 4 * 2**14, 2**14)))
    join.left_join_indexer_unique(left, right)
""",
}


@pytest.mark.parametrize("calls", SMALL_CALLS)
def test_small_calls_start_no_worker(calls):
    # Calls of 10**4 to 2**14 rows stay on the calling thread: no pool
    # starts for them; a large take in the same child then starts it.
    out = run_python("""
        import os
        import numpy as np
        from vardex._libs import brenta, join

        def threads():
            return len(os.listdir("/proc/self/task"))

        threads_at_start = threads()
        rng = np.random.default_rng(5)
        n = 10**4
        left, right = np.sort(rng.integers(0, 4 * n, n)), np.sort(rng.integers(0, 4 * n, n))
    """ + textwrap.indent(SMALL_CALLS[calls], " " * 4) + """
        small = threads() - threads_at_start
        values = np.arange(2**19, dtype=np.int64)
        brenta.take_1d_int64_int64(values, values.copy(), np.empty_like(values), -1)
        print(small, threads() - threads_at_start)
    """, env={"VARDEX_NUM_THREADS": "8"}).stdout
    assert [int(x) for x in out.split()[-2:]] == [0, min(8, CPUS) - 1]


# The pool's size as VARDEX_NUM_THREADS reads when the first large call
# starts it: None for no cap (every CPU).
@pytest.mark.parametrize("value, cap", [
    (None, None), ("", None), ("  ", None), ("2", 2), (" 3\t", 3), ("+3", 3),
    ("100000000000000000000", None), (str(2**64 + 2), None), ("0", 1), ("000", 1), ("-2", 1),
    ("two", 1), ("3x", 1), ("+", 1), ("+-3", 1), ("3 3", 1),
], ids=repr)
def test_the_thread_cap_reads_as_documented(value, cap):
    out = run_python(f"""
        import os
        import numpy as np
        from vardex._libs import brenta

        def threads():
            return len(os.listdir("/proc/self/task"))

        threads_at_start = threads()
        if {value!r} is None:
            os.environ.pop("VARDEX_NUM_THREADS", None)
        else:
            os.environ["VARDEX_NUM_THREADS"] = {value!r}
        values = np.arange(2**19, dtype=np.int64)
        out = np.empty_like(values)
        brenta.take_1d_int64_int64(values, values[::-1].copy(), out, -1)
        assert (out == values[::-1]).all()
        print(threads() - threads_at_start)
    """).stdout
    assert int(out.split()[-1]) == min(cap or CPUS, CPUS) - 1
