"""Loading vardex._libs.reshape: the published namespace, unstack and explode
as the load makes them, the binding of c_is_list_like from the morun sibling
and every way that binding can fail (fresh interpreters with stand-ins for
morun put in sys.modules before the import)."""
import inspect
import json
import textwrap

import pytest

import vardex._libs.reshape as reshape
from conftest import UNSTACK_VALUE_TYPES, run_python

PUBLISHED = ["np", "unstack", "explode", "__test__"]
INIT_ENTRY = "init vardex._libs.reshape"
SIGNATURE = "int (PyObject *, int)"
UNSTACK_DOC = (
    "\n    Transform long values to wide new_values.\n\n    Parameters\n    ----------\n"
    "    values : typed ndarray\n    mask : boolean ndarray\n    stride : int\n"
    "    length : int\n    width : int\n    new_values : typed ndarray\n        result array\n"
    "    new_mask : boolean ndarray\n        result mask\n    ")
EXPLODE_DOC = (
    "\n    transform array list-likes to long form\n    preserve non-list entries\n\n"
    "    Parameters\n    ----------\n    values : object ndarray\n\n    Returns\n    -------\n"
    "    tuple(values, counts)\n    ")
UNSTACK_LOCALS = ("values", "mask", "stride", "length", "width", "new_values", "new_mask",
                  "i", "j", "w", "nulls", "s", "offset")


# ---- the module as loaded ------------------------------------------------------------------

def test_namespace_in_publication_order():
    # a fresh interpreter: other tests rebind names of the namespace
    out = run_python("""
        import builtins, importlib.util, json
        import numpy
        import vardex._libs.reshape as reshape
        found = importlib.util.find_spec("vardex._libs.reshape")
        print(json.dumps({
            "names": list(vars(reshape)),
            "np": reshape.np is numpy,
            "test": [type(reshape.__test__).__name__, len(reshape.__test__)],
            "builtins": reshape.__builtins__ is builtins,
            "loader": reshape.__loader__ is found.loader,
            "file": reshape.__file__ == found.origin,
            "package": reshape.__package__,
            "doc": reshape.__doc__,
        }))
    """).stdout
    report = json.loads(out)
    assert report.pop("names") == ["__name__", "__doc__", "__package__", "__loader__",
                                   "__spec__", "__file__", "__builtins__", *PUBLISHED]
    assert report == {"np": True, "test": ["dict", 0], "builtins": True, "loader": True,
                      "file": True, "package": "vardex._libs", "doc": None}


def test_import_again_returns_the_held_module():
    out = run_python("""
        import importlib.util, json, sys
        import vardex._libs.reshape as first
        marker = object()
        first.np = marker                       # rebound after the load: kept
        del sys.modules["vardex._libs.reshape"]
        import vardex._libs.reshape as second
        found = importlib.util.spec_from_file_location("elsewhere.reshape", first.__file__)
        third = importlib.util.module_from_spec(found)
        found.loader.exec_module(third)          # the guard: nothing is built again
        print(json.dumps({
            "same": second is first and third is first,
            "kept": first.np is marker,
            "registered": sys.modules["vardex._libs.reshape"] is first,
            "name": third.__name__,
        }))
    """).stdout
    assert json.loads(out) == {"same": True, "kept": True, "registered": True,
                               "name": "vardex._libs.reshape"}


def test_execute_step_refuses_another_module_object():
    out = run_python("""
        import _imp, ctypes, json, types
        import vardex._libs.reshape as reshape
        other = types.ModuleType("other")
        # hand `other` the reshape module's definition (md_def follows the
        # object head and md_dict), so that its execute step runs on `other`
        pointer = ctypes.sizeof(ctypes.c_void_p)
        offset = object.__basicsize__ + pointer
        ctypes.memmove(id(other) + offset, id(reshape) + offset, pointer)
        try:
            _imp.exec_dynamic(other)
        except Exception as exc:
            print(json.dumps([type(exc).__name__, str(exc), exc.__traceback__.tb_next is None,
                              sorted(vars(other))]))
    """).stdout
    kind, message, no_entry, names = json.loads(out)
    assert (kind, message) == ("RuntimeError", "Module 'reshape' has already been imported. "
                                               "Re-initialisation is not supported.")
    assert no_entry
    assert not set(names) & {"np", "unstack", "explode", "__builtins__"}


def test_normal_import_issues_no_warning():
    run_python("""
        import warnings
        import numpy
        import vardex._libs.morun
        warnings.simplefilter("error")
        import vardex._libs.reshape
    """)


def test_unstack_as_published():
    family = reshape.unstack
    code = family.__code__
    assert code.co_name == "unstack"
    assert code.co_filename == "_libs/reshape"
    assert code.co_firstlineno == 27
    assert code.co_argcount == 7
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert code.co_varnames == UNSTACK_LOCALS and code.co_nlocals == 13
    assert code.co_freevars == () and code.co_cellvars == ()
    assert code.co_names == () and code.co_consts == ()
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS

    assert family.__name__ == "unstack" and family.__module__ == "vardex._libs.reshape"
    assert family.__doc__ == UNSTACK_DOC
    assert family.__defaults__ == ()
    signatures = family.__signatures__
    assert type(signatures) is dict
    assert list(signatures) == list(UNSTACK_VALUE_TYPES)
    assert len({id(s) for s in signatures.values()}) == 11
    for key, specialization in signatures.items():
        assert type(specialization) is type(family)
        assert specialization.__signatures__ is None
        assert specialization.__qualname__ == "unstack"
        assert specialization.__module__ == "vardex._libs.reshape"
        assert specialization.__code__ is code
        assert specialization.__doc__ == UNSTACK_DOC
        assert specialization.__defaults__ == ()
        assert family[key] is specialization


def test_explode_as_published():
    explode = reshape.explode
    assert type(explode) is type(len)
    assert explode.__name__ == "explode"
    assert explode.__module__ == "vardex._libs.reshape"
    assert explode.__self__ is None
    assert explode.__doc__ == EXPLODE_DOC
    assert not hasattr(explode, "__code__")


# ---- failed loads --------------------------------------------------------------------------

LOAD_HARNESS = """
import ctypes, gc, importlib.util, json, sys, types, weakref
import numpy
import vardex._libs.morun as real_morun

NAME = "vardex._libs.reshape"
MORUN = "vardex._libs.morun"
SIGNATURE = b"int (PyObject *, int)"

_api = ctypes.PyDLL(None)
_capsule_new = _api.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_capsule_pointer = _api.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_kept = []

def capsule(name=SIGNATURE, pointer=None):
    # a capsule over the real c_is_list_like unless told otherwise
    if pointer is None:
        pointer = _capsule_pointer(real_morun.__native_api__["c_is_list_like"], SIGNATURE)
    _kept.append(name)           # the capsule keeps only a pointer to its name
    return _capsule_new(pointer, name, None)

def fake_morun(api, name=MORUN):
    module = types.ModuleType(name)
    if api is not None:
        module.__native_api__ = api
    sys.modules[MORUN] = module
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

def entries(exc, module):
    out, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith(("init ", "vardex.", "numpy.")):
            out.append([code.co_name, code.co_filename, tb.tb_lineno,
                        tb.tb_frame.f_globals is vars(module)])
        tb = tb.tb_next
    return out

def published(module):
    names = list(vars(module))
    return names[names.index("__builtins__") + 1:] if "__builtins__" in names else []

def restore():
    sys.modules[MORUN] = real_morun

def fail_then_retry(undo=lambda: None):
    # one failing load, described; then the stand-in is removed and a fresh
    # import must load cleanly and leave nothing of the first attempt alive
    module, exc = load()
    report = {"published": published(module)}
    if exc is not None:
        report.update(type=type(exc).__name__, message=str(exc),
                      entries=entries(exc, module))
    released = weakref.ref(module)
    del module, exc
    undo()
    restore()
    sys.modules.pop(NAME, None)
    import vardex._libs.reshape as reshape
    gc.collect()
    values = numpy.array([None, [1, 2]], dtype=object)
    report["retry"] = {"published": published(reshape), "released": released() is None,
                       "works": reshape.explode(values)[1].tolist()}
    return report
"""


def failed_load(setup, undo="lambda: None"):
    """Runs `setup` in a fresh interpreter, loads the module once (it must
    fail), retries with the real morun after `undo`, and returns the report."""
    code = LOAD_HARNESS + textwrap.dedent(setup) + (
        f"\nprint(json.dumps(fail_then_retry({undo})))\n")
    report = json.loads(run_python(code).stdout.strip().splitlines()[-1])
    assert "type" in report, "the load was expected to fail"
    assert report.pop("retry") == {"published": PUBLISHED, "released": True, "works": [1, 2]}, \
        "the retried load must be clean"
    return report


def assert_init_entry(report):
    """The load adds exactly one entry of its own, at line 1 of the module
    source, with the module namespace as globals."""
    assert report["entries"] == [[INIT_ENTRY, "_libs/reshape", 1, True]]


FINDER = """
class Finder:
    # answers for morun only, before every other finder
    def find_spec(self, name, path=None, target=None):
        if name == MORUN:
            return find(name)
finder = Finder()
del sys.modules[MORUN]
sys.meta_path.insert(0, finder)
def undo():
    sys.meta_path.remove(finder)
"""


@pytest.mark.parametrize("setup, expected", [
    (FINDER + """
class Refused(Exception):
    pass
def find(name):
    raise Refused("morun is not here")
""", ["Refused", "morun is not here"]),
    (FINDER + """
class Loader:
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        raise RuntimeError("morun failed to initialise")
def find(name):
    return importlib.util.spec_from_loader(name, Loader())
""", ["RuntimeError", "morun failed to initialise"]),
    ("""
sys.modules[MORUN] = None
def undo():
    pass
""", ["ModuleNotFoundError", "import of vardex._libs.morun halted; None in sys.modules"]),
], ids=["finder-raises", "module-raises", "none-in-modules"])
def test_morun_not_importable(setup, expected):
    report = failed_load(setup, undo="undo")
    assert [report["type"], report["message"]] == expected
    assert_init_entry(report)
    # the binding comes before NumPy and the publication
    assert report["published"] == []


def test_morun_without_native_api():
    report = failed_load("fake_morun(None)")
    assert report["type"] == "AttributeError"
    assert "__native_api__" in report["message"]
    assert_init_entry(report)
    assert report["published"] == []


@pytest.mark.parametrize("api", [
    "{}",
    "{'c_is_list_likes': capsule()}",
    "{b'c_is_list_like': capsule()}",
    "[('c_is_list_like', capsule())]",
    "types.MappingProxyType({'c_is_list_like': capsule()})",
    "None.__class__",
], ids=["empty", "other-name", "bytes-key", "list", "mapping-not-dict", "a-type"])
def test_native_api_without_the_entry(api):
    report = failed_load(f"fake_morun({api})")
    assert [report["type"], report["message"]] == [
        "ImportError", "vardex._libs.morun does not export expected C function c_is_list_like"]
    assert_init_entry(report)
    assert report["published"] == []


def test_message_names_the_module_as_it_reports_itself():
    report = failed_load("fake_morun({}, name='elsewhere.morun')")
    assert report["message"] == ("elsewhere.morun does not export expected C function "
                                 "c_is_list_like")


@pytest.mark.parametrize("name", ["int (PyObject *)", "int (PyObject*, int)",
                                  "int (PyObject *, int) ", "", "void *"],
                         ids=["one-parameter", "spacing", "trailing-blank", "empty", "other"])
def test_capsule_of_another_name(name):
    report = failed_load(f"fake_morun({{'c_is_list_like': capsule({name.encode()!r})}})")
    assert [report["type"], report["message"]] == [
        "TypeError", f"C function vardex._libs.morun.c_is_list_like has wrong signature "
                     f"(expected {SIGNATURE}, got {name})"]
    assert_init_entry(report)
    assert report["published"] == []


@pytest.mark.parametrize("entry", ["12", "'int (PyObject *, int)'", "len"])
def test_entry_that_is_no_capsule(entry):
    report = failed_load(f"fake_morun({{'c_is_list_like': {entry}}})")
    assert "c_is_list_like" in report["message"]
    assert_init_entry(report)
    assert report["published"] == []


def test_binding_keeps_no_reference_to_morun():
    out = run_python(LOAD_HARNESS + textwrap.dedent("""
        api = {"c_is_list_like": capsule()}
        module = fake_morun(api)
        seen = [weakref.ref(module), sys.getrefcount(api)]
        del module
        loaded, exc = load()
        assert exc is None, exc
        restore()
        gc.collect()
        print(json.dumps([seen[0]() is None, sys.getrefcount(api) - seen[1],
                          published(loaded)]))
    """)).stdout
    released, extra_references, names = json.loads(out.strip().splitlines()[-1])
    assert released and extra_references == -1   # only the module's own reference went
    assert names == PUBLISHED
