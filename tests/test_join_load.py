"""Loading vardex._libs.join: the published namespace, the families as the
load builds them, the create and execute steps' guards, the version warning,
and every way the load can fail (run in fresh interpreters with stand-ins for
the sibling modules and NumPy)."""
import inspect
import json
import textwrap

import numpy as np
import pytest

import vardex._libs.join as join
from conftest import ASOF_KEY_TYPES, BY_KEY_TYPES, JOIN_KEY_TYPES, run_python

PUBLISHED = [
    "np", "groupsort_indexer", "ensure_platform_int", "take_1d_int64_int64",
    "inner_join", "left_outer_join", "full_outer_join", "ffill_indexer",
    "left_join_indexer_unique", "left_join_indexer", "inner_join_indexer",
    "outer_join_indexer", "asof_join_backward_on_X_by_Y", "asof_join_forward_on_X_by_Y",
    "asof_join_nearest_on_X_by_Y", "asof_join_backward", "asof_join_forward",
    "asof_join_nearest", "__test__",
]
MERGE_DOC = "\n    Two-pass algorithm for monotonic indexes. Handles many-to-one merges.\n    "

MERGE_KEYS = list(JOIN_KEY_TYPES)
ASOF_KEYS = list(ASOF_KEY_TYPES)
GROUPED_KEYS = [f"{k}|{b}" for k in ASOF_KEY_TYPES for b in BY_KEY_TYPES]

MERGE_PARAMS = ["left", "right"]
ASOF_PARAMS = ["left_values", "right_values", "allow_exact_matches", "tolerance"]
GROUPED_PARAMS = ["left_values", "right_values", "left_by_values", "right_by_values",
                  "allow_exact_matches", "tolerance"]
TWO_PASS_LOCALS = ["i", "j", "k", "nright", "nleft", "count", "lval", "rval", "lindexer",
                   "rindexer", "result"]
SCAN_LOCALS = ["left_pos", "right_pos", "left_size", "right_size", "left_indexer",
               "right_indexer", "has_tolerance", "tolerance_", "diff"]
NEAREST_LOCALS = ["left_size", "right_size", "i", "left_indexer", "right_indexer", "bli", "bri",
                  "fli", "fri", "bdiff", "fdiff"]
GROUPED_SCAN_LOCALS = ["left_pos", "right_pos", "left_size", "right_size", "found_right_pos",
                       "left_indexer", "right_indexer", "has_tolerance", "tolerance_", "diff",
                       "hash_table", "by_value"]

# family: first line, parameters, further locals, signature keys, docstring
FAMILIES = {
    "left_join_indexer_unique": (256, MERGE_PARAMS,
                                 ["i", "j", "nleft", "nright", "indexer", "lval", "rval"],
                                 MERGE_KEYS, None),
    "left_join_indexer": (301, MERGE_PARAMS, TWO_PASS_LOCALS, MERGE_KEYS, MERGE_DOC),
    "inner_join_indexer": (404, MERGE_PARAMS, TWO_PASS_LOCALS, MERGE_KEYS, MERGE_DOC),
    "outer_join_indexer": (497, MERGE_PARAMS,
                           ["i", "j", "nright", "nleft", "count", "lval", "rval", "lindexer",
                            "rindexer", "result"],
                           MERGE_KEYS, None),
    "asof_join_backward_on_X_by_Y": (649, GROUPED_PARAMS, GROUPED_SCAN_LOCALS, GROUPED_KEYS,
                                     None),
    "asof_join_forward_on_X_by_Y": (718, GROUPED_PARAMS, GROUPED_SCAN_LOCALS, GROUPED_KEYS, None),
    "asof_join_nearest_on_X_by_Y": (787, GROUPED_PARAMS, NEAREST_LOCALS, GROUPED_KEYS, None),
    "asof_join_backward": (836, ASOF_PARAMS, SCAN_LOCALS, ASOF_KEYS, None),
    "asof_join_forward": (889, ASOF_PARAMS, SCAN_LOCALS, ASOF_KEYS, None),
    "asof_join_nearest": (943, ASOF_PARAMS, NEAREST_LOCALS, ASOF_KEYS, None),
}

INIT_ENTRY = "init vardex._libs.join"
INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.")


# ---- the module as loaded ------------------------------------------------------

def test_namespace_in_publication_order():
    # in a fresh interpreter: other tests may rebind names of the namespace
    out = run_python("""
        import json
        import vardex._libs.join as join
        print(json.dumps(list(vars(join))))
    """).stdout
    names = json.loads(out)
    assert names[names.index("__builtins__"):] == ["__builtins__", *PUBLISHED]
    assert join.__test__ == {} and type(join.__test__) is dict
    assert join.__doc__ is None
    assert join.np is np
    from vardex._libs import brenta
    for name in ("groupsort_indexer", "ensure_platform_int", "take_1d_int64_int64"):
        assert getattr(join, name) is getattr(brenta, name)


def test_create_step_copies_the_import_details():
    import builtins
    found = join.__spec__
    assert join.__builtins__ is builtins
    assert join.__loader__ is found.loader
    assert join.__file__ == found.origin
    assert join.__package__ == "vardex._libs"
    assert "__path__" not in vars(join)


@pytest.mark.parametrize("name", ["inner_join", "left_outer_join", "full_outer_join",
                                  "ffill_indexer"])
def test_plain_functions_are_builtin_functions(name):
    function = getattr(join, name)
    assert type(function) is type(len)
    assert function.__name__ == name
    assert function.__module__ == "vardex._libs.join"
    assert function.__doc__ is None
    assert function.__self__ is None


@pytest.mark.parametrize("name", list(FAMILIES))
def test_family_as_published(name):
    line, params, further, keys, doc = FAMILIES[name]
    family = getattr(join, name)
    code = family.__code__
    assert code.co_name == name
    assert code.co_filename == "_libs/join"
    assert code.co_firstlineno == line
    assert code.co_argcount == len(params)
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert code.co_varnames == tuple(params + further)
    assert code.co_nlocals == len(params) + len(further)
    assert code.co_freevars == () and code.co_cellvars == ()
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS

    signatures = family.__signatures__
    assert type(signatures) is dict
    assert list(signatures) == keys
    assert len({id(s) for s in signatures.values()}) == len(keys)
    assert family.__doc__ == doc
    for specialization in signatures.values():
        assert type(specialization) is type(family)
        assert specialization.__signatures__ is None
        assert specialization.__qualname__ == name
        assert specialization.__code__ is code
        assert specialization.__doc__ == doc


# ---- the create and execute steps ------------------------------------------------

def test_create_step_copies_what_the_import_offers():
    """The create step alone (no execute step), on specs of several shapes."""
    out = run_python("""
        import _imp, importlib.util, json, types
        origin = importlib.util.find_spec("vardex._libs.join").origin
        path = ["/nowhere"]

        class Refusing:
            name, origin = "vardex._libs.join", origin
            @property
            def parent(self):
                raise ValueError("no parent here")

        report = {}
        for label, offered in [
            ("full", types.SimpleNamespace(name="elsewhere.join", origin=origin, loader="L",
                                           parent="P", submodule_search_locations=path)),
            ("none", types.SimpleNamespace(name="vardex._libs.join", origin=origin,
                                           loader=None, parent=None,
                                           submodule_search_locations=None)),
            ("bare", types.SimpleNamespace(name="vardex._libs.join", origin=origin)),
            ("refusing", Refusing()),
        ]:
            try:
                module = _imp.create_dynamic(offered)
            except Exception as exc:
                report[label] = [type(exc).__name__, str(exc)]
                continue
            ns = vars(module)
            report[label] = [list(ns), module.__name__, ns.get("__loader__"),
                             ns.get("__file__") == origin, ns.get("__package__"),
                             ns.get("__path__") is path]
        print(json.dumps(report))
    """).stdout
    report = json.loads(out)
    first = ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]
    assert report["full"] == [first + ["__file__", "__path__"], "elsewhere.join", "L", True, "P",
                              True]
    assert report["none"] == [first + ["__file__"], "vardex._libs.join", None, True, None, False]
    assert report["bare"] == [first + ["__file__"], "vardex._libs.join", None, True, None, False]
    assert report["refusing"] == ["ValueError", "no parent here"]


@pytest.mark.parametrize("placeholder", [False, True], ids=["absent", "present"])
def test_execute_step_registers_the_module(placeholder):
    out = run_python(f"""
        import importlib.util, json, sys
        name = "vardex._libs.join"
        found = importlib.util.find_spec(name)
        module = importlib.util.module_from_spec(found)
        existing = object()
        if {placeholder}:
            sys.modules[name] = existing
        found.loader.exec_module(module)
        print(json.dumps([sys.modules[name] is module, sys.modules[name] is existing]))
    """).stdout
    assert json.loads(out) == ([False, True] if placeholder else [True, False])


def test_import_again_returns_the_held_module():
    out = run_python("""
        import importlib.util, json, sys
        import vardex._libs.join as first
        marker = object()
        first.np = marker                     # a name rebound after the load
        del sys.modules["vardex._libs.join"]
        import vardex._libs.join as second
        found = importlib.util.spec_from_file_location("elsewhere.join", first.__file__)
        third = importlib.util.module_from_spec(found)
        found.loader.exec_module(third)        # the guard: nothing is built again
        print(json.dumps({
            "same": second is first and third is first,
            "kept": first.np is marker,
            "registered": sys.modules["vardex._libs.join"] is first,
            "name": third.__name__,
        }))
    """).stdout
    assert json.loads(out) == {"same": True, "kept": True, "registered": True,
                               "name": "vardex._libs.join"}


def test_execute_step_refuses_another_module_object():
    out = run_python("""
        import _imp, ctypes, json, types
        import vardex._libs.join as join
        other = types.ModuleType("other")
        # give `other` the join module's definition (PyModuleObject.md_def, after
        # the object head and md_dict), so that the interpreter runs join's
        # execute step on it
        pointer = ctypes.sizeof(ctypes.c_void_p)
        offset = object.__basicsize__ + pointer
        ctypes.memmove(id(other) + offset, id(join) + offset, pointer)
        try:
            _imp.exec_dynamic(other)
        except Exception as exc:
            print(json.dumps([type(exc).__name__, str(exc), exc.__traceback__.tb_next is None,
                              sorted(vars(other))]))
    """).stdout
    kind, message, no_entry, names = json.loads(out)
    assert kind == "RuntimeError"
    assert message == ("Module 'join' has already been imported. Re-initialisation is not "
                       "supported.")
    assert no_entry
    assert "np" not in names and "__builtins__" not in names


def test_second_interpreter_is_refused():
    out = run_python("""
        import json
        import _xxsubinterpreters as interpreters
        import vardex._libs.join as join
        channel = interpreters.channel_create()
        interp = interpreters.create()
        interpreters.run_string(interp, '''if 1:
            import _xxsubinterpreters as interpreters
            try:
                import vardex._libs.join
                interpreters.channel_send(channel, b"loaded")
            except BaseException as exc:
                interpreters.channel_send(
                    channel, (type(exc).__name__ + "|" + str(exc)).encode())
        ''', shared={"channel": channel})
        result = interpreters.channel_recv(channel).decode()
        interpreters.destroy(interp)
        print(json.dumps([result, len(join.asof_join_backward.__signatures__)]))
    """).stdout
    result, still_there = json.loads(out)
    assert result == "ImportError|" + INTERPRETER_CHANGE
    assert still_there == 10


# ---- the version warning ------------------------------------------------------------

FAKE_VERSION = """
import ctypes, mmap, os, sys

def fake_runtime_version(text):
    # Py_GetVersion formats its text afresh at every call from the version
    # literal in the interpreter's library; rewrite that literal in place.
    real = sys.version.split()[0].encode()
    new = text.encode()
    assert len(new) <= len(real)
    get_version = ctypes.pythonapi.Py_GetVersion
    get_version.restype = ctypes.c_char_p
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    with open("/proc/self/maps") as maps:
        rows = [line.split() for line in maps]
    images = ({r[5] for r in rows if len(r) > 5 and "libpython" in r[5]}
              or {os.path.realpath(sys.executable)})
    for row in rows:
        if len(row) < 6 or row[5] not in images or row[1][0] != "r" or row[1][1] == "w":
            continue
        start, end = (int(x, 16) for x in row[0].split("-"))
        data = ctypes.string_at(start, end - start)
        pos = data.find(real + b"\\0")
        while pos >= 0:
            address = start + pos
            page = address - address % mmap.PAGESIZE
            protection = 7 if row[1][2] == "x" else 3
            if libc.mprotect(page, address + len(real) + 1 - page, protection) != 0:
                raise OSError(ctypes.get_errno(), "mprotect")
            ctypes.memmove(address, new + b"\\0", len(new) + 1)
            if get_version().startswith(new + b" "):
                return
            ctypes.memmove(address, real + b"\\0", len(real) + 1)
            pos = data.find(real + b"\\0", pos + 1)
    raise RuntimeError("version literal not found")
"""


@pytest.mark.parametrize(
    "running, shown",
    [("3.11.7", None), ("3.11", None), ("3.1", None), ("3.12.1", None), ("3.10.2", None),
     ("3.9.18", "3.9"), ("3.8", "3.8"), ("4.11.0", "4.1"), ("2.1.1", "2.1")],
)
def test_version_warning(running, shown):
    """Only the first and third characters of the running version are compared
    with the built-for 3.11, and only three characters are shown."""
    out = run_python(FAKE_VERSION + textwrap.dedent(f"""
        import json, warnings
        import numpy
        fake_runtime_version({running!r})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import vardex._libs.join as join
        print(json.dumps([[w.category.__name__, str(w.message)] for w in caught]
                         + [list(vars(join))[-1]]))
    """)).stdout
    *warned, last = json.loads(out)
    assert last == "__test__"
    if shown is None:
        assert warned == []
    else:
        assert warned == [["RuntimeWarning",
                           f"compiletime version 3.11 of module 'vardex._libs.join' does not "
                           f"match runtime version {shown}"]]


def test_version_warning_as_error_fails_the_load_without_entry():
    out = run_python(FAKE_VERSION + textwrap.dedent("""
        import json, sys, warnings
        import numpy
        fake_runtime_version("3.9.1")
        warnings.simplefilter("error")
        try:
            import vardex._libs.join
        except RuntimeWarning as exc:
            tb, names = exc.__traceback__, []
            while tb is not None:
                names.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            first = [str(exc), names, "vardex._libs.join" in sys.modules]
        warnings.resetwarnings()
        warnings.simplefilter("ignore")
        import vardex._libs.join as join
        print(json.dumps(first + [list(vars(join))[-1]]))
    """)).stdout
    message, names, registered, last = json.loads(out)
    assert message == ("compiletime version 3.11 of module 'vardex._libs.join' does not match "
                       "runtime version 3.9")
    assert not any(n.startswith(("init ", "vardex.", "numpy.")) for n in names)
    assert not registered
    assert last == "__test__"


def test_normal_import_issues_no_warning():
    run_python("""
        import warnings
        import numpy
        import vardex._libs.brenta, vardex._libs.keldra
        warnings.simplefilter("error")
        import vardex._libs.join
    """)


# ---- failed loads ----------------------------------------------------------------------

LOAD_HARNESS = """
import ctypes, gc, importlib.util, json, sys, types, warnings, weakref
import numpy
import vardex._libs.brenta as real_brenta
import vardex._libs.keldra as real_keldra

NAME = "vardex._libs.join"
MODULE_NAMES = ("init ", "numpy.import_array", "vardex._libs.")

_ops = ctypes.c_int(0)
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

def capsule(name=None):
    return _capsule_new(ctypes.addressof(_ops), name, None)

def capsule_error(value):
    # what the interpreter reports for `value` taken as a capsule without name
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    get.restype = ctypes.c_void_p
    try:
        get(value, None)
    except Exception as exc:
        return [type(exc).__name__, str(exc)]
    return None

KELDRA = [("HashTable", 16, False), ("UInt64HashTable", 32, True),
          ("Int64HashTable", 32, True), ("Float64HashTable", 32, True),
          ("PyObjectHashTable", 32, True), ("StringHashTable", 32, True),
          ("Int64Vector", 48, True)]

def table_type(name, size, ops=True, bases=()):
    # a class without dict or weakref slot: 16 bytes plus 8 per slot
    body = {"__slots__": tuple("s%d" % i for i in range((size - 16) // 8))}
    if ops is True:
        body["__native_ops__"] = capsule()
    elif ops is not False:
        body["__native_ops__"] = ops
    return type(name, bases, body)

def fake_keldra(**replaced):
    module = types.ModuleType("vardex._libs.keldra")
    for name, size, ops in KELDRA:
        value = replaced.get(name, size)
        if isinstance(value, int):
            value = table_type(name, value, ops)
        if value is not None:
            setattr(module, name, value)
    return module

def fake_brenta(*names):
    module = types.ModuleType("vardex._libs.brenta")
    for name in names:
        setattr(module, name, getattr(real_brenta, name))
    return module

def load():
    # as the import system loads a module, keeping the module object when
    # its execute step fails
    found = importlib.util.find_spec(NAME)
    module = importlib.util.module_from_spec(found)
    sys.modules[NAME] = module
    try:
        found.loader.exec_module(module)
    except BaseException as exc:
        del sys.modules[NAME]
        return module, exc
    return module, None

def entries(exc):
    out, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith(MODULE_NAMES):
            out.append([code.co_name, code.co_filename, tb.tb_lineno,
                        tb.tb_frame.f_globals is vars(module_seen[0])])
        tb = tb.tb_next
    return out

def published(module):
    names = list(vars(module))
    return names[names.index("__builtins__") + 1:] if "__builtins__" in names else None

module_seen = [None]

def describe(module, exc):
    report = {"published": published(module)}
    if exc is not None:
        context = exc.__context__
        report.update(type=type(exc).__name__, message=str(exc), args=list(map(str, exc.args)),
                      entries=entries(exc),
                      context=None if context is None else [
                          type(context).__name__, str(context),
                          [e[0] for e in entries(context)]])
    return report

class Probe:
    pass

def fail_then_retry(restore):
    # One failing load, described; then the stand-ins are removed and a
    # fresh import must load cleanly and leave nothing of the first attempt.
    module, exc = load()
    module_seen[0] = module
    report = describe(module, exc)
    probe = Probe()
    vars(module)["_probe"] = probe
    released = [weakref.ref(module), weakref.ref(probe)]
    del module, exc, probe
    module_seen[0] = None
    restore()
    sys.modules.pop(NAME, None)
    import vardex._libs.join as join
    gc.collect()
    report["retry"] = {
        "published": published(join),
        "signatures": len(join.asof_join_nearest_on_X_by_Y.__signatures__),
        "released": [r() is None for r in released],
    }
    return report

def restore_siblings():
    sys.modules["vardex._libs.brenta"] = real_brenta
    sys.modules["vardex._libs.keldra"] = real_keldra
"""


def failed_load(setup, restore="restore_siblings"):
    """Runs `setup` in a fresh interpreter, loads the module once (it must
    fail), retries after `restore`, and returns the report."""
    code = LOAD_HARNESS + textwrap.dedent(setup) + (
        f"\nprint(json.dumps(fail_then_retry({restore})))\n")
    report = json.loads(run_python(code).stdout.strip().splitlines()[-1])
    retry = report.pop("retry")
    assert retry == {"published": PUBLISHED, "signatures": 30, "released": [True, True]}, \
        "the retried load must be clean"
    return report


def init_entry(report, line=None):
    """The load's own entry comes first of the module's entries (it is added
    last), with the module namespace as its globals."""
    name, filename, lineno, globals_ok = report["entries"][0]
    assert name == INIT_ENTRY and globals_ok
    if line is not None:
        assert (filename, lineno) == ("_libs/join", line)


def test_brenta_without_a_name():
    report = failed_load("""
        sys.modules["vardex._libs.brenta"] = fake_brenta("groupsort_indexer",
                                                         "ensure_platform_int")
    """)
    assert report["type"] == "ImportError"
    assert report["message"] == "cannot import name take_1d_int64_int64"
    assert report["published"] == ["np", "groupsort_indexer", "ensure_platform_int"]
    assert [e[0] for e in report["entries"]] == [INIT_ENTRY]
    init_entry(report, 11)


def test_brenta_missing_the_first_name():
    report = failed_load("""
        sys.modules["vardex._libs.brenta"] = fake_brenta("ensure_platform_int",
                                                         "take_1d_int64_int64")
    """)
    assert report["message"] == "cannot import name groupsort_indexer"
    assert report["published"] == ["np"]
    init_entry(report, 11)


@pytest.mark.parametrize("name, size", [("HashTable", 24), ("Int64HashTable", 40),
                                        ("Int64Vector", 56)])
def test_keldra_type_grown_warns(name, size):
    expected = (f"vardex._libs.keldra.{name} size changed, may indicate binary "
                f"incompatibility. Expected {size - 8} from C header, got {size} from PyObject")
    out = run_python(LOAD_HARNESS + textwrap.dedent(f"""
        sys.modules["vardex._libs.keldra"] = fake_keldra({name}={size})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            module, exc = load()
        print(json.dumps([[w.category.__name__, str(w.message)] for w in caught]))
        print(json.dumps([exc is None, published(module)]))
    """)).stdout.strip().splitlines()
    assert json.loads(out[-2]) == [["RuntimeWarning", expected]]
    assert json.loads(out[-1]) == [True, PUBLISHED]

    report = failed_load(f"""
        sys.modules["vardex._libs.keldra"] = fake_keldra({name}={size})
        warnings.simplefilter("error", RuntimeWarning)
    """, restore="lambda: (restore_siblings(), warnings.resetwarnings())")
    assert (report["type"], report["message"]) == ("RuntimeWarning", expected)
    assert report["published"] == []
    init_entry(report)


@pytest.mark.parametrize("name, size, expected", [("UInt64HashTable", 16, 32),
                                                  ("PyObjectHashTable", 24, 32),
                                                  ("Int64Vector", 40, 48)])
def test_keldra_type_shrunk_fails(name, size, expected):
    report = failed_load(f"""
        sys.modules["vardex._libs.keldra"] = fake_keldra({name}={size})
    """)
    assert report["type"] == "ValueError"
    assert report["message"] == (
        f"vardex._libs.keldra.{name} size changed, may indicate binary incompatibility. "
        f"Expected {expected} from C header, got {size} from PyObject")
    assert report["published"] == []
    init_entry(report)


@pytest.mark.parametrize(
    "replacement",
    [
        'table_type("StringHashTable", 32, ops=False)',
        # inherited from a base class: only the type's own dict counts
        'table_type("StringHashTable", 32, ops=False,'
        ' bases=(type("Base", (), {"__slots__": (), "__native_ops__": capsule()}),))',
        'table_type("Int64Vector", 48, ops=False)',
    ],
    ids=["absent", "inherited-only", "vector"],
)
def test_keldra_table_without_native_ops(replacement):
    name = replacement.split('"')[1]
    report = failed_load(f"""
        sys.modules["vardex._libs.keldra"] = fake_keldra({name}={replacement})
    """)
    assert report["type"] == "KeyError"
    assert report["args"] == ["__native_ops__"]
    assert report["published"] == []
    init_entry(report)


@pytest.mark.parametrize("ops", ["capsule(b'other.ops')", "12"], ids=["named", "not-capsule"])
def test_keldra_native_ops_not_a_plain_capsule(ops):
    out = run_python(LOAD_HARNESS + f"print(json.dumps(capsule_error({ops})))").stdout
    expected = json.loads(out.strip().splitlines()[-1])
    report = failed_load(f"""
        sys.modules["vardex._libs.keldra"] = fake_keldra(
            UInt64HashTable=table_type("UInt64HashTable", 32, ops={ops}))
    """)
    assert [report["type"], report["message"]] == expected
    init_entry(report)


def test_keldra_name_not_a_type():
    report = failed_load("""
        sys.modules["vardex._libs.keldra"] = fake_keldra(Float64HashTable=len)
    """)
    assert report["type"] == "TypeError"
    assert report["message"] == "vardex._libs.keldra.Float64HashTable is not a type object"
    init_entry(report)


def test_keldra_type_absent():
    report = failed_load("""
        sys.modules["vardex._libs.keldra"] = fake_keldra(Int64Vector=None)
    """)
    assert report["type"] == "AttributeError"
    assert "Int64Vector" in report["message"]
    init_entry(report)


def test_numpy_array_interface_failure_is_replaced():
    report = failed_load("""
        real_umath = sys.modules["numpy.core._multiarray_umath"]
        sys.modules["numpy.core._multiarray_umath"] = types.ModuleType(
            "numpy.core._multiarray_umath")
    """, restore='lambda: sys.modules.__setitem__("numpy.core._multiarray_umath", real_umath)')
    assert report["type"] == "ImportError"
    assert report["message"] == "numpy.core.multiarray failed to import"
    assert [e[0] for e in report["entries"]] == [INIT_ENTRY, "numpy.import_array"]
    init_entry(report, 9)
    kind, message, context_entries = report["context"]
    assert kind == "AttributeError" and "_ARRAY_API" in message
    assert context_entries[-1:] == ["numpy.import_array"]
    assert report["published"] == ["np"]


def test_numpy_array_interface_other_exceptions_pass_unchanged():
    report = failed_load("""
        class Halt(BaseException):
            pass
        real_umath = sys.modules["numpy.core._multiarray_umath"]
        broken = types.ModuleType("numpy.core._multiarray_umath")
        def refuse(name):
            raise Halt(name)
        broken.__getattr__ = refuse
        sys.modules["numpy.core._multiarray_umath"] = broken
    """, restore='lambda: sys.modules.__setitem__("numpy.core._multiarray_umath", real_umath)')
    assert (report["type"], report["message"]) == ("Halt", "_ARRAY_API")
    assert report["context"] is None
    assert [e[0] for e in report["entries"]] == [INIT_ENTRY, "numpy.import_array"]
    init_entry(report, 9)


def test_builtin_removed():
    report = failed_load("""
        import builtins
        saved_enumerate = builtins.enumerate
        del builtins.enumerate
    """, restore="lambda: (setattr(builtins, 'enumerate', saved_enumerate), restore_siblings())")
    assert report["type"] == "NameError"
    assert report["message"] == "name 'enumerate' is not defined"
    assert report["published"] == []
    init_entry(report)
