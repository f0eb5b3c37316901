"""Peer contenders: other libraries doing the same job as a kernel, timed in
the same interleaved rounds as the kernel and its NumPy baselines.

A peer runs in a worker process of its own thread count, never in the
process that times the kernel. polars fixes the size of its thread pool when
it is first imported (from POLARS_MAX_THREADS), so one process cannot hold a
one-thread polars beside an all-cores polars; a worker started with
POLARS_MAX_THREADS already in its environment has the count it needs before
anything imports polars. DuckDB sets its count per connection (`SET threads`),
so its peers take the worker's count in `prepare`. Every library therefore
sees the same setting: one worker runs all one-thread peers, another all
all-cores peers, and the timing process stays free of both libraries.

The worker receives the case's inputs (pickled once per case), prepares each
peer's own input objects outside the timed part, runs each peer once and
sends back its rows for the harness to compare with the kernel's, then times
one round per request from the harness, so that rounds interleave with the
kernel's. A peer whose library is not installed is skipped, not failed.

A DuckDB peer of an inner join of two key arrays, for one:

    def duckdb_tables(inputs, threads):
        import duckdb
        con = duckdb.connect()
        con.execute(f"SET threads = {threads}")
        con.execute("SET enable_progress_bar = false")  # no bar in the bench's output
        for name, keys in zip("lr", inputs):
            con.register(name, {"key": keys, "row": np.arange(keys.size)})
        return con

    def duckdb_inner(con):
        return con.execute("SELECT l.row AS lrow, r.row AS rrow FROM l JOIN r"
                           " ON l.key = r.key ORDER BY 1, 2").fetchnumpy()

    def duckdb_rows(result):
        return tuple(result.values())

    peers=at_one_and_all_cores(
        Peer("duckdb join", "duckdb", duckdb_inner, duckdb_tables, duckdb_rows))

(a column with NULLs comes back as a masked array: `.filled(-1)` it.)
"""
import importlib.metadata
import importlib.util
import os
import pickle
import subprocess
import sys
import traceback
from dataclasses import dataclass, replace
from typing import Any, Callable, Optional

ALL_CORES = None  # a peer's `threads` for every core this process may use


def usable_cores():
    return len(os.sched_getaffinity(0))


@dataclass
class Peer:
    """Another library doing the kernel's job on the same inputs.

    `run(prepared)` is the timed call. `prepare(inputs, threads)` builds the
    library's own input objects (data frames, a connection set to `threads`)
    outside the timed part; without it `run` gets the inputs as they are.
    `rows(result)` turns the result into the arrays the kernel returns, in
    the same order, so the harness can check that the peer did the same
    job. Every function must be defined at module level in a bench module,
    since the worker process finds it by name.

    `library` is the name the library is installed and imported under; the
    peer is skipped when it is missing. `threads` is 1 or ALL_CORES. The
    peer's column is named `label`, the key for a bar on it in `Case.bars`.
    `checked` False marks a contender that does another job on the same
    inputs (another kernel timed on one thread, for a bar set on one
    thread): its rows are not compared with the kernel's.
    """

    name: str
    library: str
    run: Callable[[Any], Any]
    prepare: Optional[Callable[[Any, int], Any]] = None
    rows: Optional[Callable[[Any], Any]] = None
    threads: Optional[int] = 1
    checked: bool = True

    @property
    def label(self):
        return f"{self.name} [{_threads_text(self.threads)}]"


def _threads_text(threads):
    return "1 thread" if threads == 1 else "all cores" if threads is ALL_CORES else f"{threads} threads"


def at_one_and_all_cores(peer):
    """The same peer twice: on one thread and on every usable core."""
    return [replace(peer, threads=1), replace(peer, threads=ALL_CORES)]


def library_version(name):
    """The installed version of a library, or None; never imports it."""
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return None


def installed(library):
    return importlib.util.find_spec(library) is not None


class PeerFailed(Exception):
    """A peer raised, or its worker died; the text says which and why."""


class Worker:
    """One worker process at one thread count, started on first use."""

    def __init__(self, threads):
        self.threads = threads
        self.proc = None
        self.inputs_serial = None  # of the inputs the worker holds
        self.spent = {}  # seconds of the last case's start in the worker, by stage

    def _start(self):
        count = usable_cores() if self.threads is ALL_CORES else self.threads
        env = dict(os.environ, POLARS_MAX_THREADS=str(count))
        if count == 1:
            # vardex reads it once, at its first split: the one-thread worker
            # times kernels against themselves with no workers at all.
            env["VARDEX_NUM_THREADS"] = "1"
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), str(count)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def ask(self, message):
        if self.proc is None:
            self._start()
        try:
            pickle.dump(message, self.proc.stdin, protocol=pickle.HIGHEST_PROTOCOL)
            self.proc.stdin.flush()
            status, value = pickle.load(self.proc.stdout)
        except (EOFError, OSError, pickle.UnpicklingError):
            self.close()
            raise PeerFailed(f"the peer worker at {_threads_text(self.threads)} died")
        if status != "ok":
            raise PeerFailed(value)
        return value

    def start_case(self, peers, serial, inputs, budget):
        """Prepares and runs the peers of a case once; returns their rows by
        label. Inputs the worker already holds (the same `serial`) are not
        sent again."""
        again = serial is not None and serial == self.inputs_serial and self.proc is not None
        self.inputs_serial = None
        rows, self.spent = self.ask(("case", peers, serial, None if again else inputs, budget))
        self.inputs_serial = serial
        return rows

    def close(self):
        self.inputs_serial = None
        if self.proc is not None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.wait()
            self.proc = None


class Workers:
    """The workers of one bench run, one per thread count."""

    def __init__(self):
        self.by_threads = {}

    def __getitem__(self, threads):
        if threads not in self.by_threads:
            self.by_threads[threads] = Worker(threads)
        return self.by_threads[threads]

    def close(self):
        for worker in self.by_threads.values():
            worker.close()


def _arrays_of_our_own(value):
    """The inputs with each array copied into memory NumPy allocated, as the
    caller's arrays are: unpickled arrays lie in the pickle's byte buffers,
    which read slower at 10**7 rows (a join on them took up to 1.2x its time
    on the caller's arrays)."""
    import numpy as np
    if isinstance(value, np.ndarray):
        return value.copy()
    if isinstance(value, (tuple, list)):
        return type(value)(_arrays_of_our_own(item) for item in value)
    if isinstance(value, dict):
        return {key: _arrays_of_our_own(item) for key, item in value.items()}
    return value


def _serve(threads, inbox, outbox):
    import time
    from harness import calls_per_round, timed_round  # bench/ is on the path
    prepared = {}  # label -> [peer, prepared inputs, calls per round, seconds of its last call]
    inputs = None
    made = {}  # prepare function -> what it made of the inputs held
    # Between requests the worker holds only the case's inputs and what its
    # peers made of them, never a result or the sent copy: the timing process
    # drops its first results before the rounds too, and large arrays kept
    # alive leave less memory to the calls timed next.
    rows = reply = None
    while True:
        try:
            message = pickle.load(inbox)
        except EOFError:
            return
        try:
            kind = message[0]
            if kind == "case":
                _, peers, serial, sent, budget = message
                message = None
                prepared.clear()
                if sent is not None:  # new inputs: the old ones and what was made of them go
                    made.clear()
                    inputs = None
                    inputs = _arrays_of_our_own(sent)
                del sent
                rows = {}
                clock = time.perf_counter
                spent = dict.fromkeys(("prepare", "first call", "rows", "sizing"), 0.0)
                for peer in peers:
                    begun = clock()
                    if peer.prepare is None:
                        arg = inputs
                    elif peer.prepare in made:  # another peer of these inputs made it
                        arg = made[peer.prepare]
                    else:
                        arg = made[peer.prepare] = peer.prepare(inputs, threads)
                    start = clock()
                    result = peer.run(arg)
                    elapsed = clock() - start
                    rows[peer.label] = peer.rows(result) if peer.rows else result
                    del result
                    sized = clock()
                    # (a call longer than the budget is a round of its own: no second call)
                    number = calls_per_round(peer.run, arg, budget, elapsed)
                    prepared[peer.label] = [peer, arg, number, elapsed, 0]
                    spent["prepare"] += start - begun
                    spent["first call"] += elapsed
                    spent["rows"] += sized - start - elapsed
                    spent["sizing"] += clock() - sized
                reply = ("ok", (rows, spent))
            elif kind == "round":
                held = prepared[message[1]]
                peer, arg, number, per_call, rounds = held
                held[3] = seconds = timed_round(peer.run, arg, number, per_call, rounds == 0)
                held[4] = rounds + 1
                reply = ("ok", seconds)
            else:
                reply = ("error", f"unknown request {kind!r}")
        except Exception:
            reply = ("error", traceback.format_exc())
        pickle.dump(reply, outbox, protocol=pickle.HIGHEST_PROTOCOL)
        outbox.flush()
        rows = reply = None


if __name__ == "__main__":
    # Replies go out on the original stdout; anything a library prints goes
    # to stderr instead of corrupting them.
    outbox = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    _serve(int(sys.argv[1]), sys.stdin.buffer, outbox)
