"""How the join module's public functions meet their callers: argument
matching and its messages, scalar and truth conversions in the argument
entries, the NumPy array test of the merge families, the traceback entry that
a failing function adds, and the references and buffers a failing call must
give back."""
import array
import ctypes
import math
import operator
import re
import sys
from conftest import python_api, same_result

import numpy as np
import pytest

import vardex._libs.join as join


_API = python_api()






_object_call = _API.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def call_with_dict(function, args, kwargs):
    """Calls through the C API with exactly this keyword dict (Python syntax
    cannot pass non-string keys, nor an empty dict)."""
    return _object_call(function, tuple(args), kwargs)


def module_entries(exc):
    """(name, file, line, globals is the module namespace) of the traceback
    entries that the join module added, outermost first."""
    out, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "_libs/join" or code.co_name.startswith("vardex."):
            out.append((code.co_name, code.co_filename, tb.tb_lineno,
                        tb.tb_frame.f_globals is vars(join)))
        tb = tb.tb_next
    return out


def count_text(name, word, expected, given):
    plural = "" if expected == 1 else "s"
    return f"{name}() takes {word} {expected} positional argument{plural} ({given} given)"


K = np.array([0, 1, 2], dtype=np.int64)   # sorted keys, also valid group labels
K32 = K.astype(np.int32)
GROUPED = "int64_t|int64_t"


def family(name, key=None):
    function = getattr(join, name)
    return function if key is None else function[key]


# ---- parse_arguments ---------------------------------------------------------------

def unexpected(name, key):
    return f"{name}() got an unexpected keyword argument '{key}'"


def multiple(name, key):
    return f"{name}() got multiple values for keyword argument '{key}'"


IJ, LOJ, FOJ = "inner_join", "left_outer_join", "full_outer_join"
BW, FW, NR = "asof_join_backward", "asof_join_forward", "asof_join_nearest"
GB, GF, GN = ("asof_join_backward_on_X_by_Y", "asof_join_forward_on_X_by_Y",
              "asof_join_nearest_on_X_by_Y")

PARSE_CASES = [
    # plain functions: left, right, max_groups[, sort=True]
    ("inner-one", (IJ,), (K,), {}, count_text(IJ, "exactly", 3, 1)),
    ("inner-none", (IJ,), (), {}, count_text(IJ, "exactly", 3, 0)),
    ("inner-four", (IJ,), (K, K, 2, True), {}, count_text(IJ, "exactly", 3, 4)),
    ("inner-missing-right-by-position", (IJ,), (), {"left": K, "max_groups": 2},
     count_text(IJ, "exactly", 3, 1)),
    ("inner-sort-unexpected", (IJ,), (K, K, 2), {"sort": True}, unexpected(IJ, "sort")),
    ("inner-missing-before-unexpected", (IJ,), (K,), {"bogus": 1},
     count_text(IJ, "exactly", 3, 1)),
    ("inner-missing-before-multiple", (IJ,), (K, K), {"left": K},
     count_text(IJ, "exactly", 3, 2)),
    ("inner-multiple-left", (IJ,), (K,), {"right": K, "max_groups": 2, "left": K},
     multiple(IJ, "left")),
    ("inner-multiple-after-all", (IJ,), (K, K, 2), {"left": K}, multiple(IJ, "left")),
    ("inner-four-with-keyword", (IJ,), (K, K, 2, 3), {"sort": 1},
     count_text(IJ, "exactly", 3, 4)),
    ("left-outer-two", (LOJ,), (K, K), {}, count_text(LOJ, "at least", 3, 2)),
    ("left-outer-none", (LOJ,), (), {}, count_text(LOJ, "at least", 3, 0)),
    ("left-outer-five", (LOJ,), (K, K, 2, True, 5), {}, count_text(LOJ, "at most", 4, 5)),
    ("left-outer-five-with-keyword", (LOJ,), (K, K, 2, True, 5), {"sort": 1},
     count_text(LOJ, "at most", 4, 5)),
    ("left-outer-sort-twice", (LOJ,), (K, K, 2, True), {"sort": False}, multiple(LOJ, "sort")),
    ("left-outer-keywords-without-left", (LOJ,), (), {"right": K, "max_groups": 1},
     count_text(LOJ, "at least", 3, 0)),
    ("left-outer-unexpected", (LOJ,), (K, K, 2), {"sort": True, "bogus": 1},
     unexpected(LOJ, "bogus")),
    ("full-outer-two", (FOJ,), (K, K), {}, count_text(FOJ, "exactly", 3, 2)),
    ("full-outer-case-matters", (FOJ,), (K, K, 2), {"Left": K}, unexpected(FOJ, "Left")),
    # merge families: left, right
    ("unique-one", ("left_join_indexer_unique",), (K,), {},
     count_text("left_join_indexer_unique", "exactly", 2, 1)),
    ("unique-three", ("left_join_indexer_unique",), (K, K, K), {},
     count_text("left_join_indexer_unique", "exactly", 2, 3)),
    ("unique-left-twice-right-missing", ("left_join_indexer_unique",), (K,), {"left": K},
     count_text("left_join_indexer_unique", "exactly", 2, 1)),
    ("unique-left-twice", ("left_join_indexer_unique",), (K,), {"right": K, "left": K},
     multiple("left_join_indexer_unique", "left")),
    ("unique-specialization-none", ("left_join_indexer_unique", "int64_t"), (), {},
     count_text("left_join_indexer_unique", "exactly", 2, 0)),
    ("left-one", ("left_join_indexer",), (K,), {},
     count_text("left_join_indexer", "exactly", 2, 1)),
    ("inner-indexer-keyword-left", ("inner_join_indexer",), (), {"left": K},
     count_text("inner_join_indexer", "exactly", 2, 1)),
    ("outer-misspelt", ("outer_join_indexer",), (K,), {"rigth": K},
     count_text("outer_join_indexer", "exactly", 2, 1)),
    ("outer-unexpected", ("outer_join_indexer",), (K, K), {"how": "x"},
     unexpected("outer_join_indexer", "how")),
    # as-of families: left_values, right_values, allow_exact_matches=, tolerance=
    ("backward-one", (BW,), (K,), {}, count_text(BW, "at least", 2, 1)),
    ("forward-five", (FW,), (K, K, True, None, 5), {}, count_text(FW, "at most", 4, 5)),
    ("nearest-allow-twice", (NR,), (K, K, True), {"allow_exact_matches": 1},
     multiple(NR, "allow_exact_matches")),
    ("backward-keywords-right-missing", (BW,), (), {"left_values": K, "tolerance": 1},
     count_text(BW, "at least", 2, 1)),
    ("forward-wrong-name", (FW,), (K,), {"right": K}, count_text(FW, "at least", 2, 1)),
    ("nearest-misspelt-tolerance", (NR,), (K, K), {"tolerence": 1},
     unexpected(NR, "tolerence")),
    ("backward-left-values-twice", (BW,), (K, K, True, None), {"left_values": K},
     multiple(BW, "left_values")),
    ("backward-specialization-keywords-only", (BW, "int64_t"), (),
     {"right_values": K, "tolerance": None}, count_text(BW, "at least", 2, 0)),
    # grouped as-of families: + left_by_values, right_by_values after right_values
    ("grouped-three", (GB,), (K, K, K), {}, count_text(GB, "at least", 4, 3)),
    ("grouped-seven", (GF,), (K, K, K, K, True, None, 5), {}, count_text(GF, "at most", 6, 7)),
    ("grouped-seven-with-keyword", (GN,), (K, K, K, K, True, None, 5), {"tolerance": 1},
     count_text(GN, "at most", 6, 7)),
    ("grouped-keywords-right-values-missing", (GB,), (),
     {"left_values": K, "left_by_values": K}, count_text(GB, "at least", 4, 1)),
    ("grouped-one-and-by-keywords", (GF,), (K,), {"left_by_values": K, "right_by_values": K},
     count_text(GF, "at least", 4, 1)),
    ("grouped-keywords-right-by-missing", (GN,), (),
     {"left_values": K, "right_values": K, "left_by_values": K},
     count_text(GN, "at least", 4, 3)),
    ("grouped-keywords-left-values-missing", (GB, GROUPED), (),
     {"right_values": K, "left_by_values": K, "right_by_values": K, "bogus": 1},
     count_text(GB, "at least", 4, 0)),
    ("grouped-tolerance-twice", (GB,), (K, K, K, K, True, None), {"tolerance": 1},
     multiple(GB, "tolerance")),
    ("grouped-left-values-twice", (GF,), (K, K, K, K), {"left_values": K},
     multiple(GF, "left_values")),
    ("grouped-allow-twice", (GN,), (K, K, K, K, True), {"allow_exact_matches": 1},
     multiple(GN, "allow_exact_matches")),
    ("grouped-missing-before-unexpected", (GB,), (K, K, K), {"bogus": 1},
     count_text(GB, "at least", 4, 3)),
    ("grouped-unexpected-beside-all", (GF,), (K, K, K, K),
     {"allow_exact_matches": True, "tolerance": None, "bogus": 1}, unexpected(GF, "bogus")),
]


@pytest.mark.parametrize("target, args, kwargs, message", [c[1:] for c in PARSE_CASES],
                         ids=[c[0] for c in PARSE_CASES])
def test_argument_matching_errors(target, args, kwargs, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        family(*target)(*args, **kwargs)


@pytest.mark.parametrize(
    "target, args",
    [((IJ,), (K, K, 2)), ((LOJ,), (K, K, 2)), ((FOJ,), (K, K, 2)),
     (("left_join_indexer",), (K, K)), ((BW,), (K, K)), ((GN,), (K, K, K, K)),
     ((GF, GROUPED), (K, K, K, K))],
    ids=["inner", "left-outer", "full-outer", "merge", "asof", "grouped", "specialization"],
)
def test_keywords_must_be_strings(target, args):
    function = family(*target)
    name = target[0]
    with pytest.raises(TypeError, match="^" + re.escape(f"{name}() keywords must be strings")):
        call_with_dict(function, args, {1: 2})
    # the dict's own order decides which offending key is reported
    with pytest.raises(TypeError, match="^" + re.escape(unexpected(name, "bogus")) + "$"):
        call_with_dict(function, args, {"bogus": 1, 2: 3})
    with pytest.raises(TypeError, match="^" + re.escape(f"{name}() keywords must be strings")):
        call_with_dict(function, args, {2: 3, "bogus": 1})


def test_missing_argument_reported_before_non_string_keyword():
    with pytest.raises(TypeError, match=re.escape(count_text(IJ, "exactly", 3, 1))):
        call_with_dict(join.inner_join, (K,), {1: 2})


class Name(str):
    pass


def test_keyword_names_compare_by_content():
    left, right = np.array([0, 0, -1]), np.array([0, -1])
    want = join.inner_join(left, right, 1)
    got = join.inner_join(left, **{Name("right"): right, "".join(["max_", "groups"]): 1})
    assert same_result(got, want)
    with pytest.raises(TypeError, match=re.escape(multiple(IJ, "left"))):
        join.inner_join(left, right, 1, **{Name("left"): left})


def test_empty_keyword_dict_counts_as_none():
    left, right = np.array([0, 0, -1]), np.array([0, -1])
    assert same_result(call_with_dict(join.left_outer_join, (left, right, 1), {}),
                       join.left_outer_join(left, right, 1))
    with pytest.raises(TypeError, match=re.escape(count_text(LOJ, "at least", 3, 2))):
        call_with_dict(join.left_outer_join, (left, right), {})


# ---- the single-argument function ---------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((K, K), {}), ((), {"indexer": K}), ((K,), {"indexer": K})],
    ids=["none", "two", "keyword", "positional-and-keyword"],
)
def test_ffill_indexer_refusals_are_the_interpreters(args, kwargs):
    reference_args = [1.0] * len(args)
    reference_kwargs = {"x": 1.0 for _ in kwargs}
    with pytest.raises(TypeError) as reference:
        math.sqrt(*reference_args, **reference_kwargs)
    text = str(reference.value).replace("math.sqrt", "vardex._libs.join.ffill_indexer")
    with pytest.raises(TypeError, match="^" + re.escape(text) + "$") as excinfo:
        join.ffill_indexer(*args, **kwargs)
    assert module_entries(excinfo.value) == []


# ---- max_groups -------------------------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def interpreter_error(function, value):
    try:
        function(value)
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError("no error")


_as_ssize = _API.PyLong_AsSsize_t
_as_ssize.argtypes = [ctypes.py_object]
_as_ssize.restype = ctypes.c_ssize_t


@pytest.mark.parametrize(
    "value",
    [True, np.int64(1), np.int32(1), np.uint8(1), Index(1)],
    ids=["True", "int64", "int32", "uint8", "__index__"],
)
@pytest.mark.parametrize("name", [IJ, LOJ, FOJ])
def test_max_groups_converts_through_index(name, value):
    left, right = np.array([0, 0, -1], dtype=np.int64), np.array([0, -1], dtype=np.int64)
    function = getattr(join, name)
    assert same_result(function(left, right, value), function(left, right, 1))


@pytest.mark.parametrize(
    "value, reference",
    [(3.0, operator.index), ("3", operator.index), (None, operator.index),
     (np.float64(1.0), operator.index), (2**70, _as_ssize), (-2**70, _as_ssize),
     (Index(2**64), lambda v: _as_ssize(operator.index(v)))],
    ids=["float", "str", "None", "numpy-float", "huge", "hugely-negative", "__index__-huge"],
)
@pytest.mark.parametrize("name, line", [(IJ, 17), (LOJ, 68), (FOJ, 141)])
def test_max_groups_refused(name, line, value, reference):
    kind, text = interpreter_error(reference, value)
    with pytest.raises(kind, match="^" + re.escape(text) + "$") as excinfo:
        getattr(join, name)(K, K, value)
    assert module_entries(excinfo.value) == [(f"vardex._libs.join.{name}", "_libs/join", line,
                                              True)]


# ---- truth value of allow_exact_matches -----------------------------------------------------

class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@pytest.mark.parametrize(
    "target, args, line",
    [((BW,), (K, K), 838), ((FW,), (K, K), 891), ((NR,), (K, K), 945),
     ((GB,), (K, K, K, K), 653), ((GF,), (K, K, K, K), 722), ((GN,), (K, K, K, K), 791)],
    ids=[BW, FW, NR, GB, GF, GN],
)
def test_allow_exact_matches_truth_test_errors_pass_through(target, args, line):
    with pytest.raises(ValueError) as reference:
        bool(np.array([1, 2]))
    function = family(*target)
    with pytest.raises(ValueError, match="^" + re.escape(str(reference.value)) + "$") as excinfo:
        function(*args, allow_exact_matches=np.array([1, 2]))
    assert module_entries(excinfo.value) == [(f"vardex._libs.join.{target[0]}", "_libs/join",
                                              line, True)]
    failing = Untruthful()
    with pytest.raises(ZeroDivisionError) as excinfo:
        function(*args, failing)
    assert str(excinfo.value) == "no truth here"


@pytest.mark.parametrize("value", [None, 0, 2, "x", "", np.array([1]), np.bool_(False)],
                         ids=["None", "0", "2", "str", "empty-str", "one-element", "np-bool"])
@pytest.mark.parametrize("target, args, tolerance",
                         [((BW,), (K, K), None), ((BW,), (K, K), 3.5), ((GN,), (K, K, K, K), None)],
                         ids=["asof", "asof-float-tolerance", "grouped"])
def test_allow_exact_matches_accepts_any_truth_value(target, args, tolerance, value):
    # the entry hands the tolerance over unconverted; the join converts it later
    family(*target)(*args, allow_exact_matches=value, tolerance=tolerance)


# ---- NumPy array test of the merge families --------------------------------------------------

class Keys(np.ndarray):
    pass


@pytest.mark.parametrize("name", ["left_join_indexer", "inner_join_indexer",
                                  "outer_join_indexer"])
@pytest.mark.parametrize(
    "left, right, parameter, got",
    [(K, [0, 1], "right", "list"), ([0, 1], (0, 1), "left", "list"),
     (memoryview(K), K, "left", "memoryview"), (K, 3, "right", "int")],
    ids=["right-list", "left-first", "memoryview", "int"],
)
def test_merge_arguments_must_be_arrays(name, left, right, parameter, got):
    text = (f"Argument '{parameter}' has incorrect type (expected numpy.ndarray, "
            f"got {got})")
    with pytest.raises(TypeError, match="^" + re.escape(text) + "$") as excinfo:
        getattr(join, name)["int64_t"](left, right)
    assert module_entries(excinfo.value) == []
    if parameter == "right":  # the public object selects by `left` first
        with pytest.raises(TypeError, match="^" + re.escape(text) + "$") as excinfo:
            getattr(join, name)(left, right)
        assert module_entries(excinfo.value) == []


@pytest.mark.parametrize("name", ["left_join_indexer", "inner_join_indexer",
                                  "outer_join_indexer"])
def test_merge_arguments_accept_subclasses_and_none(name):
    function = getattr(join, name)["int64_t"]
    function(K.view(Keys), K)
    # None passes the type test (its length is refused later on)
    try:
        function(K, None)
    except TypeError as exc:
        assert not str(exc).startswith("Argument ")


# ---- traceback entries ---------------------------------------------------------------------------

def traceback_cases():
    cases = [
        ("inner_join-count", lambda: join.inner_join(K), TypeError, IJ, 17),
        ("inner_join-right-view", lambda: join.inner_join(K, K32, 2), ValueError, IJ, 17),
        ("left_outer_join-count", lambda: join.left_outer_join(K), TypeError, LOJ, 68),
        ("left_outer_join-left-view", lambda: join.left_outer_join(K32, K, 2), ValueError,
         LOJ, 68),
        ("full_outer_join-count", lambda: join.full_outer_join(K), TypeError, FOJ, 141),
        ("full_outer_join-2d", lambda: join.full_outer_join(K, K.reshape(1, 3), 2), ValueError,
         FOJ, 141),
        ("ffill_indexer-view", lambda: join.ffill_indexer(K32), ValueError, "ffill_indexer",
         217),
        ("unique-count", lambda: join.left_join_indexer_unique(K), TypeError,
         "left_join_indexer_unique", 256),
        ("unique-right-view", lambda: join.left_join_indexer_unique(K, K32), ValueError,
         "left_join_indexer_unique", 256),
        ("left-count", lambda: join.left_join_indexer(K), TypeError, "left_join_indexer", 301),
        ("inner-count", lambda: join.inner_join_indexer(K, K, K), TypeError,
         "inner_join_indexer", 404),
        ("outer-count", lambda: join.outer_join_indexer(K), TypeError, "outer_join_indexer",
         497),
        ("selection-unique", lambda: join.left_join_indexer_unique(right=K), TypeError,
         "select_specialization", 256),
        ("selection-nearest", lambda: join.asof_join_nearest(), TypeError,
         "select_specialization", 943),
        ("selection-no-match", lambda: join.left_join_indexer(K.astype(np.int8), K), TypeError,
         "select_specialization", 301),
        ("selection-grouped-forward", lambda: join.asof_join_forward_on_X_by_Y(K, K),
         TypeError, "select_specialization", 718),
    ]
    for name, head in ((BW, 836), (FW, 889), (NR, 943)):
        f = getattr(join, name)
        cases += [
            (f"{name}-count", lambda f=f: f(K), TypeError, name, head),
            (f"{name}-left-values", lambda f=f: f["int64_t"](K32, K), ValueError, name, head),
            (f"{name}-right-values", lambda f=f: f(K, K32), ValueError, name, head + 1),
            (f"{name}-right-values-read-only", lambda f=f: f(K, readonly(K)), ValueError, name,
             head + 1),
            (f"{name}-allow", lambda f=f: f(K, K, np.array([1, 2])), ValueError, name,
             head + 2),
        ]
    for name, head in ((GB, 649), (GF, 718), (GN, 787)):
        f = getattr(join, name)
        cases += [
            (f"{name}-count", lambda f=f: f(K, K, K), TypeError, name, head),
            (f"{name}-left-values", lambda f=f: f[GROUPED](K32, K, K, K), ValueError, name,
             head),
            (f"{name}-right-values", lambda f=f: f(K, K32, K, K), ValueError, name, head + 1),
            (f"{name}-left-by", lambda f=f: f[GROUPED](K, K, K32, K), ValueError, name,
             head + 2),
            (f"{name}-right-by", lambda f=f: f(K, K, K, K32), ValueError, name, head + 3),
            (f"{name}-right-by-read-only", lambda f=f: f(K, K, K, readonly(K)), ValueError,
             name, head + 3),
            (f"{name}-allow", lambda f=f: f(K, K, K, K, np.array([1, 2])), ValueError,
             name, head + 4),
        ]
    return cases


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


TRACEBACK_CASES = traceback_cases()


@pytest.mark.parametrize("call, kind, name, line", [c[1:] for c in TRACEBACK_CASES],
                         ids=[c[0] for c in TRACEBACK_CASES])
def test_failing_function_adds_one_entry(call, kind, name, line):
    with pytest.raises(kind) as excinfo:
        call()
    assert module_entries(excinfo.value) == [(f"vardex._libs.join.{name}", "_libs/join", line,
                                              True)]
    tb = excinfo.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name == f"vardex._libs.join.{name}"


# ---- references and buffers after failing calls ----------------------------------------------------

def keys(dtype=np.int64):
    return np.array([0, 1, 2], dtype=dtype)


# Calls that fail at different points, each built from fresh objects:
# (target, positional arguments, keyword arguments).
FAILING_CALLS = {
    "unexpected-keyword": lambda: ((IJ,), [keys(), keys(), Index(3)], {"surprise": keys()}),
    "multiple-values": lambda: ((LOJ,), [keys(), keys(), Index(3), Index(1)],
                                {"sort": keys()}),
    "right-view": lambda: ((IJ,), [keys(), keys(np.int32), Index(3)], {}),
    "max-groups": lambda: ((LOJ,), [keys(), keys(), float("3.5")], {}),
    "allow-truth": lambda: ((GN,), [keys(), keys(), keys(), keys()],
                            {"allow_exact_matches": keys(), "tolerance": keys()}),
    "right-by-view": lambda: ((GB,), [keys(), keys(), keys(), keys(np.int32)], {}),
    "array-type": lambda: (("inner_join_indexer", "int64_t"), [keys(), [0, 1]], {}),
    "selection": lambda: (("left_join_indexer_unique",), [keys(np.int8), keys(np.int8)], {}),
    "count": lambda: ((BW,), [keys(), keys(), keys(), keys(), keys()], {}),
}


@pytest.mark.parametrize("make", list(FAILING_CALLS.values()), ids=list(FAILING_CALLS))
def test_failing_calls_keep_reference_counts(make):
    target, args, kwargs = make()
    function = family(*target)
    watched = args + list(kwargs.values())
    for _ in range(2):  # let any lookup cache settle first
        with pytest.raises(Exception):
            function(*args, **kwargs)
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(5):
        with pytest.raises(Exception):
            function(*args, **kwargs)
    assert [sys.getrefcount(o) for o in watched] == before


@pytest.mark.parametrize(
    "call",
    [
        lambda a: join.asof_join_backward["int64_t"](a, array.array("i", [0])),
        lambda a: join.asof_join_forward(a, a, Untruthful()),
        lambda a: join.asof_join_nearest_on_X_by_Y[GROUPED](a, a, a, array.array("i", [0])),
        lambda a: join.left_join_indexer_unique["int64_t"](a, array.array("d", [0.0])),
        lambda a: join.inner_join(a, a, "3"),
    ],
    ids=["right-values", "allow", "right-by", "unique-right", "max-groups"],
)
def test_failing_entries_release_their_buffers(call):
    keys = array.array("q", [0, 1, 2])
    with pytest.raises(Exception):
        call(keys)
    keys.append(3)  # refused while any view of `keys` is still held
    assert keys.tolist() == [0, 1, 2, 3]
