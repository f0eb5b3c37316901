"""explode: the list-like elements of an object array become rows of their
own, with the count of rows per element; item access by the element's type,
reference counts, errors with their traceback entries, the NumPy calls it
makes through the module global `np`, and the two passes disagreeing (in
fresh interpreters, also with stand-ins for the list-likeness test)."""
import ctypes
import json
import math
import re
import sys
import textwrap

import numpy as np
import pytest

import vardex._libs.reshape as reshape
from conftest import run_python, run_racing

explode = reshape.explode
MODULE_FILE = "_libs/reshape"


# ---- helpers ---------------------------------------------------------------------------------

def object_array(items):
    out = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        out[i] = item
    return out


def is_list_like(v):
    """The answer of morun's test with sets excluded: a type with an iterator,
    except text, bytes, sets and 0-dimensional arrays."""
    if getattr(type(v), "__iter__", None) is None:
        return False
    if isinstance(v, (str, bytes, bytearray, set, frozenset)):
        return False
    return not (isinstance(v, np.ndarray) and v.ndim == 0)


def reference_explode(values):
    """(items, counts) from the definition: a non-empty list-like gives its
    items v[0] .. v[len - 1], an empty one np.nan, anything else itself. Each
    item is paired with whether it must be that very object."""
    items, counts = [], []
    for v in values:
        if not is_list_like(v):
            produced = [(v, True)]
        elif len(v) == 0:
            produced = [(np.nan, True)]
        else:
            # ranges and arrays make their items afresh
            fresh = isinstance(v, (range, np.ndarray))
            produced = [(v[j], not fresh) for j in range(len(v))]
        items += produced
        counts.append(len(produced))
    return items, counts


def assert_matches_reference(values):
    items, counts = reference_explode(list(values))
    result, got_counts = explode(values)
    assert type(result) is np.ndarray and result.dtype == object and result.ndim == 1
    assert got_counts.dtype == np.int64 and got_counts.ndim == 1
    assert got_counts.tolist() == counts
    assert int(got_counts.sum()) == len(result) == len(items)
    for got, (want, identical) in zip(result.tolist(), items):
        if identical:
            assert got is want
        else:
            assert type(got) is type(want) and got == want


def module_entries(exc):
    """(name, line) of the entries the reshape module added, outermost first."""
    out, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == MODULE_FILE or code.co_name.startswith("vardex."):
            assert tb.tb_frame.f_globals is vars(reshape)
            out.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return out


class Token:
    def __init__(self, label=""):
        self.label = label

    def __repr__(self):
        return f"Token({self.label!r})"


class Sequence:
    """A list-like of its own: length, items by index, and an iterator that
    yields something else (explode must read items by index)."""

    def __init__(self, items):
        self.items = list(items)
        self.asked = []

    def __len__(self):
        return len(self.items)

    def __getitem__(self, j):
        self.asked.append(j)
        return self.items[j]

    def __iter__(self):
        return iter(["from the iterator"])


class TaggedList(list):
    def __getitem__(self, j):
        return ("list item", j, list.__getitem__(self, j))


class TaggedTuple(tuple):
    def __getitem__(self, j):
        return ("tuple item", j, tuple.__getitem__(self, j))


class Flaky:
    """A list-like of length 2 whose `fail_at`-th length read raises."""

    def __init__(self, fail_at):
        self.fail_at, self.reads = fail_at, 0

    def __len__(self):
        self.reads += 1
        if self.reads == self.fail_at:
            raise LookupError(f"length read {self.reads}")
        return 2

    def __getitem__(self, j):
        return j

    def __iter__(self):
        return iter(())


# ---- results -------------------------------------------------------------------------------

def test_worked_example():
    five = 5
    values = object_array([five, [1, 2], [], (3,), None])
    result, counts = explode(values)
    assert counts.dtype == np.int64 and counts.tolist() == [1, 2, 1, 1, 1]
    assert result.dtype == object and result.shape == (6,)
    assert result.tolist()[:3] == [5, 1, 2] and result[0] is five
    assert result[3] is np.nan
    assert result[4] == 3 and result[5] is None


def test_empty_input():
    result, counts = explode(np.empty(0, dtype=object))
    assert result.dtype == object and result.shape == (0,)
    assert counts.dtype == np.int64 and counts.shape == (0,)


def test_returns_a_new_tuple_of_new_arrays():
    values = object_array([[1], 2])
    pair = explode(values)
    assert type(pair) is tuple and len(pair) == 2
    assert type(pair[0]) is np.ndarray and type(pair[1]) is np.ndarray
    assert not np.shares_memory(pair[0], values)


def random_element(rng, depth=0):
    kind = rng.integers(0, 16)
    size = int(rng.integers(0, 5))
    if kind == 0:
        return int(rng.integers(-10**12, 10**12))
    if kind == 1:
        return float("nan") if rng.random() < 0.3 else float(rng.standard_normal())
    if kind == 2:
        return "".join(rng.choice(list("abc"), size))
    if kind == 3:
        return bytes(size)
    if kind == 4:
        return set(range(size)) if rng.random() < 0.5 else frozenset(range(size))
    if kind == 5:
        return None
    if kind == 6:
        return Token(str(size))
    if kind == 7:
        return np.array(size)                                 # 0-dimensional
    if kind == 8:
        return np.arange(size, dtype=rng.choice([np.int64, np.float32]))
    if kind == 9:
        return range(size)
    if kind == 10:
        return {j: Token(f"d{j}") for j in range(size)}       # int keys 0 .. size - 1
    if kind == 11:
        return Sequence(Token(f"s{j}") for j in range(size))
    if kind in (12, 13) or depth:
        return [random_element(rng, depth + 1) for _ in range(size)]
    return tuple(random_element(rng, depth + 1) for _ in range(size))


def laid_out(values, layout):
    if layout == "contiguous":
        return values
    if layout == "strided":
        big = np.empty(2 * len(values) + 1, dtype=object)
        big[1::2] = values
        return big[1::2]
    if layout == "reversed":
        return values[::-1].copy()[::-1]
    if layout == "readonly":
        values = values.copy()
        values.flags.writeable = False
        return values
    if layout == "subclass":
        return values.view(type("Sub", (np.ndarray,), {}))
    raise ValueError(layout)


@pytest.mark.parametrize("layout", ["contiguous", "strided", "reversed", "readonly", "subclass"])
@pytest.mark.parametrize("n", [1, 2, 17, 200])
def test_matches_reference(rng, n, layout):
    values = laid_out(object_array([random_element(rng) for _ in range(n)]), layout)
    before = list(values)
    assert_matches_reference(values)
    assert all(a is b for a, b in zip(values, before))      # values is never modified


@pytest.mark.parametrize("element", [
    7, 2.5, float("nan"), "text", b"bytes", bytearray(b"ba"), {1, 2}, frozenset(), None,
    np.array(3), np.float64(1.5), Token(), Ellipsis, object(),
], ids=lambda e: type(e).__name__)
def test_non_list_like_is_stored_itself(element):
    result, counts = explode(object_array([element, [element]]))
    assert counts.tolist() == [1, 1]
    assert result[0] is element and result[1] is element


@pytest.mark.parametrize("element, items", [
    ([], [np.nan]),
    ((), [np.nan]),
    (range(0), [np.nan]),
    ({}, [np.nan]),
    (np.arange(0), [np.nan]),
    (Sequence([]), [np.nan]),
    ([[]], [[]]),                              # only one level is exploded
    (range(3, 6), [3, 4, 5]),
    ({0: "a", 1: "b", 2: "c"}, ["a", "b", "c"]),
    ({1: "b", 0: "a"}, ["a", "b"]),            # read by key 0 .. len - 1, not in dict order
    (TaggedList([7, 8]), [("list item", 0, 7), ("list item", 1, 8)]),
    (TaggedTuple([7, 8]), [("tuple item", 0, 7), ("tuple item", 1, 8)]),
    (Sequence(["x", "y", "z"]), ["x", "y", "z"]),
], ids=["empty-list", "empty-tuple", "empty-range", "empty-dict", "empty-array",
        "empty-sequence", "nested", "range", "dict", "dict-other-order", "list-subclass",
        "tuple-subclass", "sequence"])
def test_items_by_element_type(element, items):
    result, counts = explode(object_array([element]))
    assert counts.tolist() == [len(items)]
    got = result.tolist()
    assert len(got) == len(items)
    for a, b in zip(got, items):
        assert a is b if b is np.nan else a == b
    if isinstance(element, Sequence) and element.items:
        # items by index 0 .. len - 1, once each, never through the iterator
        assert element.asked == [0, 1, 2]


def test_array_items_come_through_item_access():
    element = np.array([1.5, 2.5], dtype=np.float32)
    result, counts = explode(object_array([element]))
    assert counts.tolist() == [2]
    assert [type(x) for x in result] == [np.float32, np.float32]
    assert result.tolist() == [1.5, 2.5]


def test_list_and_tuple_items_are_the_stored_objects():
    a, b = Token("a"), Token("b")
    result, _ = explode(object_array([[a, b], (b, a)]))
    assert [x is y for x, y in zip(result, [a, b, b, a])] == [True] * 4


# ---- errors ------------------------------------------------------------------------------------

def _interpreter_text(call):
    """The interpreter's own refusal of a call of a one-argument built-in,
    shown on math.fabs and renamed."""
    import math as reference
    try:
        call(reference.fabs)
    except TypeError as exc:
        return str(exc).replace("math.fabs", "vardex._libs.reshape.explode")
    raise AssertionError("no error")


@pytest.mark.parametrize("call", [
    lambda f: f(),
    lambda f: f(np.empty(0, object), np.empty(0, object)),
    lambda f: f(values=np.empty(0, object)),
    lambda f: f(np.empty(0, object), values=np.empty(0, object)),
], ids=["no-argument", "two-arguments", "keyword", "positional-and-keyword"])
def test_other_calls_refused_by_the_interpreter(call):
    text = _interpreter_text(call)
    with pytest.raises(TypeError, match="^" + re.escape(text) + "$") as excinfo:
        call(explode)
    assert module_entries(excinfo.value) == []


@pytest.mark.parametrize("argument, type_name", [
    ([1, [2]], "list"), ((1,), "tuple"), (memoryview(b"ab"), "memoryview"), (3, "int"),
], ids=["list", "tuple", "memoryview", "int"])
def test_argument_that_is_no_array(argument, type_name):
    text = f"Argument 'values' has incorrect type (expected numpy.ndarray, got {type_name})"
    with pytest.raises(TypeError, match="^" + re.escape(text) + "$") as excinfo:
        explode(argument)
    assert module_entries(excinfo.value) == []


_ENTRY_ERRORS = {
    # id: values, exception, message, line
    "two-dimensional": (np.empty((2, 2), dtype=object), ValueError,
                        "Buffer has wrong number of dimensions (expected 1, got 2)", 88),
    "zero-dimensional": (np.array(None, dtype=object), ValueError,
                         "Buffer has wrong number of dimensions (expected 1, got 0)", 88),
    "int64": (np.zeros(3, np.int64), ValueError,
              "Buffer dtype mismatch, expected 'Python object' but got 'long'", 88),
    "float64": (np.zeros(3), ValueError,
                "Buffer dtype mismatch, expected 'Python object' but got 'double'", 88),
    "bool": (np.zeros(3, np.bool_), ValueError,
             "Does not understand character buffer dtype format string ('?')", 88),
    "none": (None, TypeError, "object of type 'NoneType' has no len()", 108),
}


@pytest.mark.parametrize("case", list(_ENTRY_ERRORS))
def test_values_refused(case):
    values, kind, message, line = _ENTRY_ERRORS[case]
    with pytest.raises(kind, match="^" + re.escape(message) + "$") as excinfo:
        explode(values)
    assert module_entries(excinfo.value) == [("vardex._libs.reshape.explode", line)]


def _generator():
    yield 1


@pytest.mark.parametrize("element, kind, message, line", [
    (Flaky(1), LookupError, "length read 1", 113),
    (Flaky(2), LookupError, "length read 2", 114),
    (Flaky(3), LookupError, "length read 3", 127),
    (Flaky(4), LookupError, "length read 4", 128),
    (_generator(), TypeError, "object of type 'generator' has no len()", 113),
    (iter([1, 2]), TypeError, "object of type 'list_iterator' has no len()", 113),
    ({"x": 1}, KeyError, "0", 129),
    ({0: "a", 2: "c"}, KeyError, "1", 129),
], ids=["first-count-length", "second-count-length", "first-fill-length",
        "second-fill-length", "generator", "iterator", "dict-without-0", "dict-without-1"])
def test_element_errors_propagate(element, kind, message, line):
    a, b = Token("a"), Token("b")
    values = object_array([a, [a, b], element, [b]])
    before = [sys.getrefcount(x) for x in (a, b, element, values)]
    with pytest.raises(kind) as excinfo:
        explode(values)
    assert str(excinfo.value) == message
    assert module_entries(excinfo.value) == [("vardex._libs.reshape.explode", line)]
    del excinfo
    # the partial result and the counts were dropped with everything they held
    assert [sys.getrefcount(x) for x in (a, b, element, values)] == before
    assert values[2] is element


# ---- reference counts --------------------------------------------------------------------------

def test_reference_counts_after_success():
    a, b, c = Token("a"), Token("b"), Token("c")
    inner = [a, b, a]
    values = object_array([a, inner, (b,), [], c, Sequence([c])])
    before = [sys.getrefcount(x) for x in (a, b, c, inner, values)]
    result, counts = explode(values)
    after = [sys.getrefcount(x) for x in (a, b, c, inner, values)]
    # a: itself and twice from the list; b: from the list and the tuple; c: itself
    # and from the sequence; the list itself and `values` are not stored
    assert after == [before[0] + 3, before[1] + 2, before[2] + 2, before[3], before[4]]
    nan_before = sys.getrefcount(np.nan)
    del result
    nan_after = sys.getrefcount(np.nan)     # outside the assertion, which holds its operands
    assert [sys.getrefcount(x) for x in (a, b, c, inner, values)] == before
    assert nan_after == nan_before - 1
    del counts


# ---- NumPy through the module global `np` ----------------------------------------------------

class Recorder:
    """Stands in for NumPy in the module namespace: records the calls and
    passes them on, with overrides."""

    def __init__(self, **overrides):
        self.calls = []
        self.nan_reads = 0
        self.overrides = overrides

    def __getattr__(self, name):
        if name in self.overrides:
            value = self.overrides[name]
            if isinstance(value, Exception):
                raise value
            return value
        return getattr(np, name)

    @property
    def nan(self):
        self.nan_reads += 1
        return self.__getattr__("nan")

    @property
    def zeros(self):
        real = self.__getattr__("zeros")

        def zeros(*args, **kwargs):
            self.calls.append(("zeros", args, kwargs))
            return real(*args, **kwargs)
        return zeros

    @property
    def empty(self):
        real = self.__getattr__("empty")

        def empty(*args, **kwargs):
            self.calls.append(("empty", args, kwargs))
            return real(*args, **kwargs)
        return empty


class Total(int):
    pass


class Counts(np.ndarray):
    def sum(self, *args, **kwargs):
        self.total = Total(np.ndarray.sum(self, *args, **kwargs))
        return self.total


def test_numpy_calls(monkeypatch):
    marker = Token("nan")
    made = []

    def zeros(*args, **kwargs):
        made.append(np.zeros(*args, **kwargs).view(Counts))
        return made[-1]

    recorder = Recorder(zeros=zeros, nan=marker)
    monkeypatch.setattr(reshape, "np", recorder)
    result, counts = explode(object_array([[], [1, 2], (), 4, []]))
    assert counts is made[0] and counts.tolist() == [1, 2, 1, 1, 1]
    (name, args, kwargs), (name2, args2, kwargs2) = recorder.calls
    assert (name, args, kwargs) == ("zeros", (5,), {"dtype": "int64"})
    assert type(args[0]) is int
    # the result of counts.sum() is passed on as it is
    assert name2 == "empty" and len(args2) == 1 and args2[0] is counts.total
    assert kwargs2 == {"dtype": "object"}
    # np.nan read once per empty list-like, and stored as found
    assert recorder.nan_reads == 3
    assert [x is marker for x in result] == [True, False, False, True, False, True]


def test_namespace_rebinding_takes_effect(monkeypatch):
    values = object_array([[1, 2], []])
    explode(values)
    first = Recorder()
    monkeypatch.setattr(reshape, "np", first)
    explode(values)
    second = Recorder()
    monkeypatch.setattr(reshape, "np", second)
    explode(values)
    assert [c[0] for c in first.calls] == ["zeros", "empty"]
    assert [c[0] for c in second.calls] == ["zeros", "empty"]


def _returning(value):
    return lambda *args, **kwargs: value


@pytest.mark.parametrize("overrides, values, kind, message, line", [
    ({"zeros": _returning([0, 0])}, [1, 2], TypeError, "Cannot convert list to numpy.ndarray",
     109),
    ({"zeros": _returning(np.zeros(2, np.int32))}, [1, 2], ValueError,
     "Buffer dtype mismatch, expected 'int64_t' but got 'int'", 109),
    ({"zeros": AttributeError("no zeros here")}, [1, 2], AttributeError, "no zeros here", 109),
    ({"empty": _returning((None, None))}, [1, 2], TypeError,
     "Cannot convert tuple to numpy.ndarray", 121),
    ({"empty": _returning(np.zeros(2))}, [1, 2], ValueError,
     "Buffer dtype mismatch, expected 'Python object' but got 'double'", 121),
    ({"empty": AttributeError("no empty here")}, [1, 2], AttributeError, "no empty here", 121),
    ({"nan": AttributeError("no nan here")}, [1, []], AttributeError, "no nan here", 133),
], ids=["zeros-gives-list", "zeros-gives-int32", "zeros-missing", "empty-gives-tuple",
        "empty-gives-float64", "empty-missing", "nan-missing"])
def test_numpy_failures(monkeypatch, overrides, values, kind, message, line):
    monkeypatch.setattr(reshape, "np", Recorder(**overrides))
    with pytest.raises(kind, match="^" + re.escape(message) + "$") as excinfo:
        explode(object_array(values))
    assert module_entries(excinfo.value) == [("vardex._libs.reshape.explode", line)]


def test_nan_read_only_when_needed(monkeypatch):
    monkeypatch.setattr(reshape, "np", Recorder(nan=AttributeError("no nan here")))
    result, counts = explode(object_array([[1], 2]))
    assert result.tolist() == [1, 2]


def test_np_missing_from_the_namespace(monkeypatch):
    monkeypatch.delattr(reshape, "np")
    with pytest.raises(NameError, match="^" + re.escape("name 'np' is not defined") + "$") \
            as excinfo:
        explode(object_array([1]))
    assert module_entries(excinfo.value) == [("vardex._libs.reshape.explode", 109)]


# ---- the two passes disagree -------------------------------------------------------------------

PASSES_HARNESS = """
import json
import numpy as np
import vardex._libs.reshape as reshape

class Guard:
    pass

GUARD = Guard()
hooks = []
made = {}

class Numpy:
    # np as explode sees it: the result array is followed by guard cells,
    # and the hooks run between the two passes
    def __getattr__(self, name):
        return getattr(np, name)

    def empty(self, size, dtype):
        big = np.empty(int(size) + 8, dtype=dtype)
        big[int(size):] = GUARD
        made["size"], made["big"] = int(size), big
        for hook in hooks:
            hook()
        return big[:int(size)]

reshape.np = Numpy()

def values_of(*items):
    out = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        out[i] = item
    return out

class Lengths:
    # a list-like whose length reads return the given answers in turn
    def __init__(self, *answers):
        self.answers = list(answers)
    def __len__(self):
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
    def __getitem__(self, j):
        return j
    def __iter__(self):
        return iter(())

class Plain:
    pass

class Listy:
    def __len__(self):
        return 3
    def __getitem__(self, j):
        return j
    def __iter__(self):
        return iter(())

def attempt(values):
    try:
        result, counts = reshape.explode(values)
    except Exception as exc:
        tb, names = exc.__traceback__, []
        while tb is not None:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        outcome = ["error", type(exc).__name__, names[-1]]
    else:
        outcome = ["ok", [repr(x) for x in result], counts.tolist()]
    big, size = made["big"], made["size"]
    print(json.dumps([outcome, all(x is GUARD for x in big[size:])]))
"""

# id: setup (defines `values` and the hooks), the expected outcome or None for
# an error
PASS_CASES = {
    "list-grows": ("""
        grown = [1, 2]
        values = values_of(grown, 3)
        hooks.append(lambda: grown.extend(range(20)))
    """, None),
    "list-shrinks": ("""
        shrunk = [1, 2, 3]
        values = values_of(shrunk)
        hooks.append(lambda: shrunk.__delitem__(slice(1, None)))
    """, None),
    "list-emptied": ("""
        emptied = [1, 2]
        values = values_of(emptied)
        hooks.append(emptied.clear)
    """, None),
    "empty-list-filled": ("""
        filled = []
        values = values_of(filled, 5)
        hooks.append(lambda: filled.extend(range(12)))
    """, None),
    "dict-grows": ("""
        grown = {0: "a", 1: "b"}
        values = values_of(grown)
        hooks.append(lambda: grown.update({k: k for k in range(2, 20)}))
    """, None),
    "length-grows": ("""
        values = values_of(Lengths(2, 2, 30, 30), 7)
    """, None),
    "length-shrinks": ("""
        values = values_of(Lengths(3, 3, 1, 1))
    """, None),
    "length-drops-to-zero": ("""
        values = values_of(Lengths(3, 3, 0))
    """, None),
    "second-fill-length-grows": ("""
        values = values_of(Lengths(2, 2, 2, 40))
    """, None),
    # as many rows in all, but not for each element
    "lengths-trade": ("""
        gains, loses = [1], [2, 3]
        values = values_of(gains, loses)
        hooks.append(lambda: (gains.append(4), loses.pop()))
    """, None),
    "becomes-list-like": ("""
        changing = Plain()
        values = values_of(changing, 1)
        hooks.append(lambda: setattr(changing, "__class__", Listy))
    """, None),
    "stops-being-list-like": ("""
        changing = Listy()
        values = values_of(changing)
        hooks.append(lambda: setattr(changing, "__class__", Plain))
    """, None),
    # the second length read of each pass is the one that counts
    "second-reads-agree": ("""
        values = values_of(Lengths(2, 3, 1, 3))
    """, ["ok", ["0", "1", "2"], [3]]),
    "unchanged": ("""
        values = values_of([1, 2], (), 3)
    """, ["ok", ["1", "2", "nan", "3"], [2, 1, 1]]),
}


@pytest.mark.parametrize("case", list(PASS_CASES))
def test_passes_that_disagree_raise_without_writing_outside(case):
    setup, expected = PASS_CASES[case]
    code = PASSES_HARNESS + textwrap.dedent(setup) + "\nattempt(values)\n"
    outcome, guard_intact = json.loads(run_python(code).stdout.strip().splitlines()[-1])
    assert guard_intact, "nothing may be written after the end of the result"
    if expected is None:
        assert outcome[0] == "error", f"expected an error, got {outcome}"
        assert outcome[1] not in ("SystemError", "MemoryError")
        assert outcome[2] == "vardex._libs.reshape.explode"
    else:
        assert outcome == expected



def test_lists_resized_by_another_thread():
    # A thread passes an item from one list to another and back while explode
    # reads their lengths, whose Python code hands the lock over often: each
    # call raises (the list's own IndexError when it shrank between its
    # length and its items) or returns every element's items under its own
    # count.
    outcomes = run_racing("""
        import sys
        sys.setswitchinterval(1e-5)
        class Sized(list):
            def __len__(self):
                return list.__len__(self)
        n = 3000
        lists = [Sized([i]) for i in range(n)]
        gains, loses = lists[n // 4], lists[3 * n // 4]
        loses.append(3 * n // 4)
        values = np.empty(n, dtype=object)
        for i, item in enumerate(lists):
            values[i] = item
        def give():
            gains.append(n // 4)
            loses.pop()
        def give_back():
            loses.append(3 * n // 4)
            gains.pop()
        rewrites = (give, give_back)
        def call():
            try:
                return reshape.explode(values)
            except IndexError as exc:  # (run_racing records RuntimeError)
                raise RuntimeError(f"IndexError: {exc}")
        def check(result):
            items, counts = result
            assert counts.sum() == items.size
            assert (np.repeat(np.arange(n), counts) == items.astype(np.int64)).all()
    """, seconds=1.5)
    assert outcomes <= {
        "returned", "RuntimeError: IndexError: list index out of range",
        "RuntimeError: explode: an element changed its length between counting and filling"}

# ---- other list-likeness tests bound at load -------------------------------------------------

FAKE_MORUN = """
import ctypes, json, sys, types
import numpy as np

_api = ctypes.PyDLL(None)
_capsule_new = _api.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
SIGNATURE = b"int (PyObject *, int)"
_kept = []

def install(pointer):
    module = types.ModuleType("vardex._libs.morun")
    module.__native_api__ = {"c_is_list_like": _capsule_new(pointer, SIGNATURE, None)}
    sys.modules["vardex._libs.morun"] = module

def install_python(function):
    # a native function made from a Python one (kept alive for the process)
    native = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_int)(function)
    _kept.append(native)
    install(ctypes.cast(native, ctypes.c_void_p).value)

def install_c_api(name):
    # a function of the interpreter's C API that takes an object and returns an int
    install(ctypes.cast(getattr(_api, name), ctypes.c_void_p).value)

def values_of(*items):
    out = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        out[i] = item
    return out

def attempt(*items):
    import vardex._libs.reshape as reshape
    values = values_of(*items)
    try:
        result, counts = reshape.explode(values)
    except Exception as exc:
        tb, names = exc.__traceback__, []
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_name.startswith("vardex."):
                names.append([code.co_name, tb.tb_lineno])
            tb = tb.tb_next
        return ["error", type(exc).__name__, str(exc), names]
    return ["ok", [repr(x) if x is not np.nan else "np.nan" for x in result], counts.tolist()]

report = {}
"""


def fake_morun_report(setup, cases):
    code = FAKE_MORUN + textwrap.dedent(setup) + "".join(
        f"\nreport[{label!r}] = attempt({items})" for label, items in cases.items()
    ) + "\nprint(json.dumps(report))\n"
    return json.loads(run_python(code).stdout.strip().splitlines()[-1])


def test_everything_list_like():
    report = fake_morun_report("""
        flags = []
        def answer(obj, flag):
            flags.append(flag)
            return 1
        install_python(answer)
    """, {
        "sequences": "[1, 2], (3,), 'ab', {0: 'x'}, range(2), ''",
        "int": "[1], 5",
        "set": "{1, 2}",
    })
    assert report["sequences"] == ["ok", ["1", "2", "3", "'a'", "'b'", "'x'", "0", "1",
                                          "np.nan"], [2, 1, 2, 1, 2, 1]]
    assert report["int"] == ["error", "TypeError", "object of type 'int' has no len()",
                             [["vardex._libs.reshape.explode", 113]]]
    assert report["set"] == ["error", "TypeError", "'set' object is not subscriptable",
                             [["vardex._libs.reshape.explode", 129]]]


def test_second_argument_is_zero_and_any_nonzero_answer_counts():
    report = fake_morun_report("""
        flags = set()
        def answer(obj, flag):
            flags.add(flag)
            return {list: -1, tuple: 2, range: 1 << 30}.get(type(obj), 0)
        install_python(answer)
    """, {"mixed": "[1, 2], (3,), range(1), 'ab', {0: 1}, None"})
    assert report["mixed"] == ["ok", ["1", "2", "3", "0", "'ab'", "{0: 1}", "None"],
                               [2, 1, 1, 1, 1, 1]]
    out = run_python(FAKE_MORUN + textwrap.dedent("""
        flags = set()
        def answer(obj, flag):
            flags.add(flag)
            return 0
        install_python(answer)
        attempt([1], 2, "x")
        print(json.dumps(sorted(flags)))
    """)).stdout
    assert json.loads(out.strip().splitlines()[-1]) == [0]


def test_truth_as_list_likeness_and_its_error():
    """With the interpreter's truth test in its place, truthy elements are
    list-likes, and a truth test that raises leaves its error pending."""
    report = fake_morun_report("""
        install_c_api("PyObject_IsTrue")
        class NoTruth:
            def __bool__(self):
                raise ValueError("no truth value")
    """, {
        "truthy": "[], [1, 2], 0, (3,), ''",
        "raising": "[1], NoTruth(), [2]",
    })
    assert report["truthy"] == ["ok", ["[]", "1", "2", "0", "3", "''"], [1, 2, 1, 1, 1]]
    kind, message, entries = report["raising"][1:]
    assert (kind, message) == ("ValueError", "no truth value")
    assert [e[0] for e in entries] == ["vardex._libs.reshape.explode"]


def test_error_left_pending_with_answer_zero():
    """A list-likeness test that sets an error and answers 0 (the C API's
    PyErr_BadArgument does exactly that): the error propagates."""
    report = fake_morun_report("""
        install_c_api("PyErr_BadArgument")
        expected = None
        try:
            ctypes.pythonapi.PyErr_BadArgument()
        except TypeError as exc:
            expected = str(exc)
        report["expected"] = expected
    """, {"one": "1", "empty": ""})
    assert report["empty"] == ["ok", [], []]
    kind, message, entries = report["one"][1:]
    assert (kind, message) == ("TypeError", report["expected"])
    assert [e[0] for e in entries] == ["vardex._libs.reshape.explode"]
