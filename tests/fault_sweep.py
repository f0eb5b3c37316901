"""Fault injection into every Python-level callee of the public functions.

Each public function runs in a scenario: fixed inputs and the callees it
reaches through the module namespace (`np` and its attributes, the brenta
functions, the joins the nearest joins call), through the arrays it makes
(`take`, `put`, `sum`), through its array arguments (`dtype`, `ndim`,
`len()`) and, for the grouped as-of joins, through group tables of another
kind than keldra's own. A first clean run counts the calls each callee receives; then every
fault of the callee's kind is injected at its 1st to 4th call (and at its
last), each case in a process forked from the runner, so that a crash is
seen as a signal. Each namespace binding is also deleted, or bound to None
or to a str, before the call. The clean run must return: a scenario whose
clean call raises fails the sweep, since each of its cases would then pass
by raising. A case passes when the call raises an exception other than
SystemError, or returns the clean result; after a callee that rewrote the
inputs, also the clean result over the rewritten inputs or a result whose
row numbers stay within them.

A new public function is covered by one more row in SCENARIOS.
"""
import ctypes
import importlib
import json
import os
import signal
import sys
import types

import numpy as np


def module_named(name):
    """The module `name` of vardex._libs, loaded at first use (after
    install_python_tables when a scenario asks for it)."""
    return importlib.import_module("vardex._libs." + name)

# ---- the arrays whose members are watched -------------------------------------

active = None  # the injector of the running case, or None outside the call


def hook(target, call, args=(), kwargs=None):
    if active is None:
        return call(*args, **(kwargs or {}))
    return active.enter(target, call, args, kwargs or {})


class Made(np.ndarray):
    """Arrays handed to the function by np: their methods are callees."""

    def take(self, *args, **kwargs):
        return hook("array.take", super().take, args, kwargs)

    def put(self, *args, **kwargs):
        return hook("array.put", super().put, args, kwargs)

    def sum(self, *args, **kwargs):
        return hook("array.sum", super().sum, args, kwargs)


class Given(np.ndarray):
    """Array arguments: what the function reads of them is a callee."""

    @property
    def dtype(self):
        return hook("input.dtype", lambda: np.ndarray.dtype.__get__(self))

    @property
    def ndim(self):
        return hook("input.ndim", lambda: np.ndarray.ndim.__get__(self))

    def __len__(self):
        return hook("input.__len__", super().__len__)


def lying(array, bias):
    """`array` (a view of it) whose len() is off by `bias`."""
    base = type(array) if isinstance(array, np.ndarray) and type(array) is not np.ndarray else Made
    cls = type("Lying", (base,), {"__len__": lambda self: np.ndarray.__len__(self) + bias})
    return array.view(cls)


def made(array):
    return array.view(Made) if isinstance(array, np.ndarray) and type(array) is np.ndarray else array


class Numpy:
    """The stand-in `np` of a module: every attribute the function reads is a
    callee (functions at their call, other values at their read)."""

    def __getattr__(self, name):
        value = getattr(np, name)
        target = "np." + name
        if callable(value) and not isinstance(value, type):
            return lambda *a, **k: hook(target, lambda *a, **k: made(value(*a, **k)), a, k)
        return hook(target, lambda: value)


class PythonTable:
    """A group table of another kind than keldra's own: the grouped as-of
    joins then reach it only through its Python-level operations."""

    __slots__ = ("entries", "spare")  # the instance size keldra's tables have

    def __init__(self, size_hint):
        self.entries = {}
        hook("table", lambda: None)

    def set_item(self, key, value):
        return hook("table.set_item", self.entries.__setitem__, (key, value))

    def __contains__(self, key):
        return hook("table.__contains__", lambda: key in self.entries)

    def get_item(self, key):
        return hook("table.get_item", self.entries.__getitem__, (key,))


def install_python_tables():
    """Makes the join module, loaded next, bind PythonTable kinds in place of
    keldra's group tables."""
    keldra = module_named("keldra")
    ops = ctypes.c_int(0)
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    stand_in = types.ModuleType(keldra.__name__)
    for name in dir(keldra):
        setattr(stand_in, name, getattr(keldra, name))
    for name in ("PyObjectHashTable", "Int64HashTable", "UInt64HashTable"):
        setattr(stand_in, name, type(name, (PythonTable,), {
            "__slots__": (), "__native_ops__": new_capsule(ctypes.addressof(ops), None, None)}))
    stand_in.kept = ops
    sys.modules[keldra.__name__] = stand_in


# ---- faults -------------------------------------------------------------------


def each_array(result, change):
    if isinstance(result, tuple):
        return tuple(each_array(r, change) for r in result)
    return change(result) if isinstance(result, np.ndarray) else result


def read_only(array):
    array = array.view(type(array))
    array.flags.writeable = False
    return array


class Injected(Exception):
    pass


def raises(case, real, args, kwargs):
    raise Injected("injected")


def no_memory(case, real, args, kwargs):
    raise MemoryError


def skips(case, real, args, kwargs):
    # returns at once, doing nothing: what it should have written into an
    # argument stays as it was made, and must never come back as rows
    return None


def gives_none(case, real, args, kwargs):
    real(*args, **kwargs)
    return None


def wrong_type(case, real, args, kwargs):
    result = real(*args, **kwargs)
    if isinstance(result, tuple):
        return tuple(r.tolist() if isinstance(r, np.ndarray) else "x" for r in result)
    return result.tolist() if isinstance(result, np.ndarray) else "x"


def wrong_value(case, real, args, kwargs):
    # a value of the right kind that is not the one asked for
    result = real(*args, **kwargs)
    if isinstance(result, np.dtype) or isinstance(result, type):
        return np.dtype(np.float32) if result != np.float32 else np.dtype(np.int64)
    if isinstance(result, (int, np.integer)):
        return result + 1
    if isinstance(result, float):
        return 0.5
    with np.errstate(invalid="ignore"):
        return each_array(result,
                          lambda a: a.astype(np.int32 if a.dtype != np.int32 else np.int64))


def short(case, real, args, kwargs):
    return each_array(real(*args, **kwargs), lambda a: a[: len(a) // 2])


def gives_read_only(case, real, args, kwargs):
    return each_array(real(*args, **kwargs), read_only)


def len_over(case, real, args, kwargs):
    result = real(*args, **kwargs)
    if isinstance(result, (int, np.integer)):
        return result + 3
    return each_array(result, lambda a: lying(a, 3))


def len_under(case, real, args, kwargs):
    result = real(*args, **kwargs)
    if isinstance(result, (int, np.integer)):
        return max(result - 1, 0)
    return each_array(result, lambda a: lying(a, -1 if len(a) else 0))


def far_rows(case, real, args, kwargs):
    # integer arrays whose entries lie far outside every input, both ways
    def far(a):
        if a.dtype.kind not in "iu":
            return a
        with np.errstate(over="ignore"):
            return a + (10**6 * (-1) ** np.arange(len(a))).astype(a.dtype)
    return each_array(real(*args, **kwargs), far)


def rewrites(case, real, args, kwargs):
    case.scenario.rewrite(case.inputs)
    case.rewritten = True
    return real(*args, **kwargs)


FAULTS = {f.__name__.replace("_", "-"): f for f in
          (raises, no_memory, skips, gives_none, wrong_type, wrong_value, short, gives_read_only,
           len_over, len_under, far_rows, rewrites)}

# The faults that make sense for each kind of callee.
KINDS = {
    # functions returning an array or a pair of arrays
    "array": list(FAULTS),
    # functions whose result is ignored (they write into an argument)
    "effect": ["raises", "no-memory", "skips", "gives-none", "wrong-type", "rewrites"],
    # values read (np.int64, np.nan, a dtype, ndim)
    "value": ["raises", "no-memory", "gives-none", "wrong-type", "wrong-value", "rewrites"],
    # len()
    "length": ["raises", "no-memory", "gives-none", "wrong-type", "len-over", "len-under",
               "rewrites"],
}

# Every namespace global a function can reach, with the kind of each callee.
CALLEE_KINDS = {
    "np.empty": "array", "np.zeros": "array", "np.arange": "array",
    "np.int64": "value", "np.intp": "value", "np.nan": "value",
    "groupsort_indexer": "array", "ensure_platform_int": "array",
    "take_1d_int64_int64": "effect",
    "asof_join_backward": "array", "asof_join_forward": "array",
    "asof_join_backward_on_X_by_Y": "array", "asof_join_forward_on_X_by_Y": "array",
    "array.take": "array", "array.put": "effect", "array.sum": "value",
    "input.dtype": "value", "input.ndim": "value", "input.__len__": "length",
    "table": "effect", "table.set_item": "effect", "table.__contains__": "value",
    "table.get_item": "value",
}

NAMESPACE_CALLEES = [t for t in CALLEE_KINDS if "." not in t]

# ---- scenarios ----------------------------------------------------------------


def given(values, dtype=np.int64):
    return np.array(values, dtype=dtype).view(Given)


def reverse_all(inputs):
    for a in inputs:
        if isinstance(a, np.ndarray):
            a.view(np.ndarray)[...] = a.view(np.ndarray)[::-1].copy()


def listify_all(inputs):
    values = inputs[0].view(np.ndarray)
    for i in range(len(values)):
        values[i] = list(range(i + 3))


def mask_all(inputs):
    inputs[1].view(np.ndarray)[...] = 1


class Scenario:
    def __init__(self, module, function, make, callees, rewrite=reverse_all, outputs=None,
                 indexers=(0, 1), python_tables=False):
        self.module, self.function, self.make = module, function, make
        self.python_tables = python_tables  # load join beside PythonTable kinds
        self.callees = callees  # what the function calls, checked by the census
        self.rewrite = rewrite
        self.outputs = outputs  # indices of arguments that are results (unstack)
        self.indexers = indexers  # items of the result that are row numbers (None: itself)

    def call(self, function, args, kwargs):
        result = function(*args, **kwargs)
        if self.outputs:
            return (result,) + tuple(args[i].view(np.ndarray).copy() for i in self.outputs)
        return result

    def sound(self, result, args):
        """A result over inputs that changed during the call: its row numbers
        stay within the inputs and its indexers are of one length."""
        if self.indexers is None:
            return True
        rows = max(len(a.view(np.ndarray)) for a in args if isinstance(a, np.ndarray))
        arrays = [result if i is None else result[i] for i in self.indexers]
        return (all(isinstance(a, np.ndarray) and a.dtype == np.int64 and a.ndim == 1
                    for a in arrays)
                and len({len(a.view(np.ndarray)) for a in arrays}) == 1
                and all(((a.view(np.ndarray) >= -1) & (a.view(np.ndarray) < rows)).all()
                        for a in arrays))


FACTORIZED = ["np.empty", "np.int64", "groupsort_indexer", "take_1d_int64_int64"]
REORDER = FACTORIZED + ["ensure_platform_int", "array.take"]
MERGE = ["np.empty", "np.int64", "input.dtype", "input.ndim"]
TWO_PASS = MERGE + ["input.__len__"]
ASOF = ["np.empty", "np.int64", "input.dtype", "input.ndim"]
GROUP_TABLE = ["table", "table.set_item", "table.__contains__", "table.get_item"]


def factorized(function, *extra, left=(0, 1, 1, -1, 2), right=(1, 2, 0, 1), groups=3):
    return lambda: ([given(left), given(right), groups, *extra], {})


def pair(left, right, dtype=np.int64, *extra):
    return lambda: ([given(left, dtype), given(right, dtype), *extra], {})


def grouped(*extra):
    return lambda: ([given([1.0, 2.0, 3.0], np.float64), given([1.0, 2.5], np.float64),
                     given([0, 1, 0]), given([0, 1]), *extra], {})


def unstack_inputs():
    values = given([[1, 2], [3, 4], [5, 6]])
    mask = np.array([1, 0, 1, 1], np.uint8)
    return ([values, mask, 2, 2, 2, np.zeros((2, 4), np.int64), np.zeros((2, 4), np.uint8)], {})


def explode_inputs():
    values = np.empty(4, object)
    values[:] = [[1, 2], "a", [], (3, 4, 5)]
    return ([values.view(Given)], {})


SORTED_LEFT, SORTED_RIGHT = (1, 2, 2, 5, 7), (1, 2, 3, 5, 6)

SCENARIOS = {
    "inner_join": Scenario("join", "inner_join", factorized("inner_join"), FACTORIZED),
    "full_outer_join": Scenario("join", "full_outer_join", factorized("full_outer_join"),
                                FACTORIZED),
    "left_outer_join": Scenario("join", "left_outer_join", factorized("left_outer_join"),
                                FACTORIZED),
    # the reordering through groupsort_indexer (several rows per left row)
    "left_outer_join-unsorted": Scenario(
        "join", "left_outer_join", factorized("left_outer_join", False), REORDER),
    # the reordering by the inverse of the sorter (one row per left row)
    "left_outer_join-unsorted-unique": Scenario(
        "join", "left_outer_join",
        factorized("left_outer_join", False, left=(1, 0, 2), right=(2, 1, 0)),
        REORDER + ["np.intp", "np.arange", "array.put"]),
    "ffill_indexer": Scenario("join", "ffill_indexer", lambda: ([given([-1, 3, -1, 5])], {}),
                              ["np.empty", "np.int64"], indexers=None),
    "left_join_indexer_unique": Scenario(
        "join", "left_join_indexer_unique", pair(SORTED_LEFT, SORTED_RIGHT), MERGE,
        indexers=(None,)),
    "left_join_indexer": Scenario("join", "left_join_indexer",
                                  pair(SORTED_LEFT, SORTED_RIGHT), TWO_PASS, indexers=(1, 2)),
    "inner_join_indexer": Scenario("join", "inner_join_indexer",
                                   pair(SORTED_LEFT, SORTED_RIGHT), TWO_PASS),
    "outer_join_indexer": Scenario("join", "outer_join_indexer",
                                   pair(SORTED_LEFT, SORTED_RIGHT, np.float64), TWO_PASS,
                                   indexers=(1, 2)),
    # object keys: the walks compare through the interpreter
    "left_join_indexer_unique-object": Scenario(
        "join", "left_join_indexer_unique", pair(SORTED_LEFT, SORTED_RIGHT, object),
        ["np.empty", "np.int64", "input.dtype"], indexers=(None,)),
    "outer_join_indexer-object": Scenario(
        "join", "outer_join_indexer", pair(SORTED_LEFT, SORTED_RIGHT, object),
        ["np.empty", "np.int64", "input.dtype", "input.__len__"], indexers=(1, 2)),
    "asof_join_backward": Scenario("join", "asof_join_backward",
                                   pair(SORTED_LEFT, SORTED_RIGHT, np.int64, True, 2), ASOF),
    "asof_join_forward": Scenario("join", "asof_join_forward",
                                  pair(SORTED_LEFT, SORTED_RIGHT, np.float64), ASOF),
    "asof_join_nearest": Scenario(
        "join", "asof_join_nearest", pair(SORTED_LEFT, SORTED_RIGHT, np.int64, False),
        ASOF + ["asof_join_backward", "asof_join_forward"]),
    "asof_join_backward_on_X_by_Y": Scenario("join", "asof_join_backward_on_X_by_Y", grouped(),
                                             ASOF),
    "asof_join_forward_on_X_by_Y": Scenario("join", "asof_join_forward_on_X_by_Y",
                                            grouped(False, 1.0), ASOF),
    # The grouped joins beside group tables of another kind.
    "asof_join_backward_on_X_by_Y-python-tables": Scenario(
        "join", "asof_join_backward_on_X_by_Y", grouped(), ASOF + GROUP_TABLE,
        python_tables=True),
    "asof_join_forward_on_X_by_Y-python-tables": Scenario(
        "join", "asof_join_forward_on_X_by_Y", grouped(False, 1.0), ASOF + GROUP_TABLE,
        python_tables=True),
    "asof_join_nearest_on_X_by_Y": Scenario(
        "join", "asof_join_nearest_on_X_by_Y", grouped(),
        ASOF + ["asof_join_backward_on_X_by_Y", "asof_join_forward_on_X_by_Y"]),
    "unstack": Scenario("reshape", "unstack", unstack_inputs, ["input.dtype", "input.ndim"],
                        rewrite=mask_all, outputs=(5, 6), indexers=None),
    "explode": Scenario("reshape", "explode", explode_inputs,
                        ["np.zeros", "np.empty", "np.nan", "array.sum", "input.__len__"],
                        rewrite=listify_all, indexers=None),
}

# ---- running ------------------------------------------------------------------


# Faults of a namespace binding itself, before the call (`nth` 0): the name
# deleted, or bound to None or to an object of another type.
BINDING_FAULTS = {"deleted": None, "bound-to-none": None, "bound-to-str": "x"}


class Case:
    """One run of a scenario: counts the calls of each callee and injects
    `fault` at call `nth` of `target` (no fault when target is None), or into
    the binding of `target` when `nth` is 0."""

    def __init__(self, scenario, target=None, fault=None, nth=0):
        self.scenario, self.target, self.fault, self.nth = scenario, target, fault, nth
        self.calls = {}
        self.rewritten = False
        self.inputs = None

    def enter(self, target, call, args, kwargs):
        global active
        n = self.calls[target] = self.calls.get(target, 0) + 1
        if target != self.target or n != self.nth:
            return call(*args, **kwargs)
        active = None  # the fault itself runs unwatched
        try:
            return FAULTS[self.fault](self, call, args, kwargs)
        finally:
            active = self

    def run(self):
        """The function's result, with the namespace rebound for the call."""
        global active
        module = module_named(self.scenario.module)
        self.function = getattr(module, self.scenario.function)
        saved = {name: getattr(module, name) for name in ["np"] + NAMESPACE_CALLEES
                 if hasattr(module, name)}
        module.np = Numpy()
        for name, real in saved.items():
            if name != "np":
                setattr(module, name, (lambda name, real: lambda *a, **k: hook(name, real, a, k))(
                    name, real))
        if self.target is not None and self.nth == 0:
            if self.fault == "deleted":
                delattr(module, self.target)
            else:
                setattr(module, self.target, BINDING_FAULTS[self.fault])
        args, kwargs = self.scenario.make()
        self.inputs = args
        active = self
        try:
            return self.scenario.call(self.function, args, kwargs)
        finally:
            active = None
            for name, real in saved.items():
                setattr(module, name, real)


def same(got, want):
    if isinstance(want, tuple):
        return isinstance(got, tuple) and len(got) == len(want) and all(
            same(g, w) for g, w in zip(got, want))
    if isinstance(want, np.ndarray):
        if not isinstance(got, np.ndarray):
            return False
        got, want = got.view(np.ndarray), want.view(np.ndarray)
        return got.dtype == want.dtype and got.shape == want.shape and all(
            g is w or g == w or (g != g and w != w) for g, w in zip(got.ravel().tolist(),
                                                                   want.ravel().tolist()))
    return got is want or got == want


def outcome(case, clean):
    """What one case gives: "raised", "same" (the clean result), "rewritten"
    (a sound result after the inputs were rewritten), or what went wrong."""
    try:
        got = case.run()
    except SystemError as exc:
        return "SystemError: %s" % exc
    except Exception:
        return "raised"
    if same(got, clean):
        return "same"
    if case.rewritten:
        try:
            again = same(got, case.scenario.call(case.function, case.inputs, {}))
        except Exception:
            again = False  # the rewritten inputs are refused: only a sound result stands
        if again or case.scenario.sound(got, case.inputs):
            return "rewritten"
    return "differs: %r" % (got,)


def forked(case, clean):
    """outcome() in a child process: a signal there is reported, not suffered."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        code = 0
        try:
            signal.alarm(60)  # a hang is reported as the alarm's signal
            text = outcome(case, clean)
            os.write(write, text.encode("utf-8", "replace")[:4000])
        except BaseException:
            code = 3
        os._exit(code)
    os.close(write)
    chunks = []
    while True:
        chunk = os.read(read, 4096)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return "signal %d" % os.WTERMSIG(status)
    if os.WEXITSTATUS(status) != 0:
        return "exit %d" % os.WEXITSTATUS(status)
    return b"".join(chunks).decode()


def nth_calls(count):
    """The calls a fault is put at: the first four, and the last."""
    return sorted({n for n in (1, 2, 3, 4, count) if n <= count})


def sweep(name):
    scenario = SCENARIOS[name]
    if scenario.python_tables:
        install_python_tables()
    census = Case(scenario)
    try:
        clean = census.run()
    except Exception as exc:
        raise AssertionError(
            f"{name}: the clean call raised {type(exc).__name__}: {exc}") from exc
    cases = []
    bound = {t.split(".")[0] for t in census.calls} & set(["np"] + NAMESPACE_CALLEES)
    for target in sorted(bound):
        for fault in BINDING_FAULTS:
            cases.append((target, fault, 0, forked(Case(scenario, target, fault, 0), clean)))
    for target, count in sorted(census.calls.items()):
        for fault in KINDS[CALLEE_KINDS[target]]:
            for nth in nth_calls(count):
                cases.append((target, fault, nth,
                              forked(Case(scenario, target, fault, nth), clean)))
    return {"census": census.calls, "cases": cases}


if __name__ == "__main__":
    print(json.dumps(sweep(sys.argv[1])))
