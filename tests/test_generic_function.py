"""The generic_function objects of the join module: attributes and their
write rules, the live signature table, indexing by key, binding as a method,
pickling, defaults and keyword defaults, weak references and collection, and
what a call does with a foreign object found in the signature table."""
import collections
import gc
import json
import pickle
import re
import weakref

import numpy as np
import pytest

import vardex._libs.join as join
from conftest import run_python, python_api, same_result


_API = python_api()

FAMILY_NAMES = [
    "left_join_indexer_unique", "left_join_indexer", "inner_join_indexer", "outer_join_indexer",
    "asof_join_backward_on_X_by_Y", "asof_join_forward_on_X_by_Y", "asof_join_nearest_on_X_by_Y",
    "asof_join_backward", "asof_join_forward", "asof_join_nearest",
]
ASOF_NAMES = FAMILY_NAMES[4:]
MERGE_NAMES = FAMILY_NAMES[:4]
MERGE_DOC = "\n    Two-pass algorithm for monotonic indexes. Handles many-to-one merges.\n    "

K = np.array([0, 1, 2], dtype=np.int64)






def every_object():
    """(id, object) for every family and one specialization of each."""
    for name in FAMILY_NAMES:
        family = getattr(join, name)
        yield name, family
        key = next(iter(family.__signatures__))
        yield f"{name}[{key}]", family.__signatures__[key]


EVERY_OBJECT = list(every_object())


class Owner:
    pass


def copy_of(function):
    """A copy made by binding through a class: the same kind of object, whose
    attributes can be changed without touching the module's own."""
    return function.__get__(None, Owner)


@pytest.fixture(params=["left_join_indexer_unique", "asof_join_backward",
                        "left_join_indexer['int64_t']", "asof_join_nearest_on_X_by_Y['float|object']"])
def target(request):
    name, _, key = request.param.partition("[")
    function = getattr(join, name)
    return copy_of(function[key[1:-2]] if key else function)


# ---- attributes as published -------------------------------------------------------------

@pytest.mark.parametrize("obj", [o for _, o in EVERY_OBJECT], ids=[i for i, _ in EVERY_OBJECT])
def test_fixed_attributes(obj):
    family = getattr(join, obj.__qualname__)
    assert obj.__module__ == "vardex._libs.join"
    assert obj.__globals__ is vars(join) and obj.func_globals is vars(join)
    assert obj.__closure__ is None and obj.func_closure is None
    assert obj.__self__ is None
    assert obj.__code__ is family.__code__ and obj.func_code is family.__code__
    assert obj.__doc__ == obj.func_doc == (MERGE_DOC if obj.__qualname__ in
                                           ("left_join_indexer", "inner_join_indexer") else None)
    assert type(obj.__dict__) is dict and obj.__dict__ is obj.func_dict
    assert obj.__annotations__ == {} and obj.__annotations__ is obj.__annotations__
    assert obj.__defaults__ == ((1, None) if obj.__qualname__ in ASOF_NAMES else ())
    r = repr(obj)
    assert r[0] == "<" and r[-1] == ">" and obj.__qualname__ in r
    assert hex(id(obj)) in r.lower()


@pytest.mark.parametrize("name", FAMILY_NAMES)
def test_family_name_and_signatures(name):
    family = getattr(join, name)
    assert family.__name__ == family.func_name == name
    assert family.__signatures__ is family.__signatures__  # the live table, not a copy
    for specialization in family.__signatures__.values():
        assert specialization.__signatures__ is None


def test_defaults_as_loaded():
    """One (1, None) tuple per as-of family, holding the integer 1, shared by
    the family and all its specializations; the empty tuple elsewhere."""
    out = run_python(f"""
        import json
        import vardex._libs.join as join
        report = {{}}
        for name in {FAMILY_NAMES!r}:
            family = getattr(join, name)
            shared = family.__defaults__
            specs = list(family.__signatures__.values())
            report[name] = [repr(shared), type(shared).__name__,
                            [type(v).__name__ for v in shared],
                            all(s.__defaults__ is shared for s in specs),
                            all(s.func_defaults is shared for s in specs)]
        print(json.dumps(report))
    """).stdout
    report = json.loads(out)
    for name in FAMILY_NAMES:
        if name in ASOF_NAMES:
            assert report[name] == ["(1, None)", "tuple", ["int", "NoneType"], True, True], name
        else:
            assert report[name] == ["()", "tuple", [], True, True], name


def test_first_read_of_keyword_defaults_runs_the_getter():
    out = run_python("""
        import json
        import vardex._libs.join as join
        family = join.asof_join_backward
        shared = family.__defaults__
        chosen, other = family["int64_t"], family["float"]
        grouped = join.asof_join_forward_on_X_by_Y["int8_t|object"]
        merge = join.left_join_indexer["object"]
        preset = join.asof_join_nearest["uint16_t"]
        preset.__kwdefaults__ = {"tolerance": 5}
        steps = [
            chosen.__defaults__ is shared,
            repr(chosen.__kwdefaults__),          # runs the getter
            repr(chosen.__defaults__), chosen.__defaults__[0] is True,
            chosen.__defaults__ is not shared,
            repr(chosen.__kwdefaults__), repr(chosen.__defaults__),
            other.__defaults__ is shared, family.__defaults__ is shared,
            repr(family.__kwdefaults__), family.__defaults__ is shared,
            repr(grouped.__kwdefaults__), repr(grouped.__defaults__),
            repr(merge.__kwdefaults__), repr(merge.__defaults__),
            repr(preset.__kwdefaults__), preset.__defaults__ is preset.__defaults__,
            repr(preset.__defaults__), type(preset.__defaults__[0]).__name__,
        ]
        print(json.dumps(steps))
    """).stdout
    assert json.loads(out) == [
        True,
        "None",
        "(True, None)", True,
        True,
        "None", "(True, None)",
        True, True,
        "None", True,
        "None", "(True, None)",
        "None", "()",
        "{'tolerance': 5}", True,
        "(1, None)", "int",
    ]


# ---- attribute writes ----------------------------------------------------------------------

WRITE_REFUSED = [
    ("__name__", 1, "__name__ must be set to a string object"),
    ("func_name", b"name", "__name__ must be set to a string object"),
    ("__qualname__", None, "__qualname__ must be set to a string object"),
    ("__dict__", [], "setting function's dictionary to a non-dict"),
    ("func_dict", None, "setting function's dictionary to a non-dict"),
    ("__defaults__", [1, None], "__defaults__ must be set to a tuple object"),
    ("func_defaults", {}, "__defaults__ must be set to a tuple object"),
    ("__kwdefaults__", (1,), "__kwdefaults__ must be set to a dict object"),
    ("__annotations__", [], "__annotations__ must be set to a dict object"),
]


@pytest.mark.parametrize("attribute, value, message", WRITE_REFUSED,
                         ids=[f"{a}={v!r}" for a, v, _ in WRITE_REFUSED])
def test_write_refused(target, attribute, value, message):
    before = getattr(target, attribute)
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        setattr(target, attribute, value)
    assert getattr(target, attribute) == before


@pytest.mark.parametrize(
    "attribute, message",
    [("__name__", "__name__ must be set to a string object"),
     ("func_name", "__name__ must be set to a string object"),
     ("__qualname__", "__qualname__ must be set to a string object"),
     ("__dict__", "function's dictionary may not be deleted"),
     ("func_dict", "function's dictionary may not be deleted")],
)
def test_delete_refused(target, attribute, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        delattr(target, attribute)


@pytest.mark.parametrize("attribute", ["__globals__", "func_globals", "__closure__",
                                       "func_closure", "__self__", "__code__", "func_code",
                                       "__signatures__"])
def test_read_only(target, attribute):
    before = getattr(target, attribute)
    with pytest.raises(AttributeError):
        setattr(target, attribute, before)
    with pytest.raises(AttributeError):
        delattr(target, attribute)
    assert getattr(target, attribute) is before


class Text(str):
    pass


def test_names_and_docstring_writes(target):
    target.__name__ = Text("renamed")
    assert target.__name__ == "renamed" and target.func_name == "renamed"
    target.func_name = "again"
    assert target.__name__ == "again"
    target.__qualname__ = "qualified"
    assert target.__qualname__ == "qualified" and "qualified" in repr(target)
    target.__doc__ = 42
    assert target.__doc__ == 42 and target.func_doc == 42
    del target.func_doc
    assert target.__doc__ is None
    target.__module__ = ("any", "object")
    assert target.__module__ == ("any", "object")


def test_dict_writes(target):
    target.extra = 1
    assert target.__dict__ == {"extra": 1}
    replacement = {"other": 2}
    target.__dict__ = replacement
    assert target.__dict__ is replacement and target.other == 2
    assert not hasattr(target, "extra")
    target.func_dict = {}
    assert target.__dict__ == {}


def test_defaults_writes(target):
    target.__defaults__ = (3,)
    assert target.__defaults__ == (3,) and target.func_defaults == (3,)
    target.func_defaults = None
    assert target.__defaults__ is None
    target.__kwdefaults__ = {"tolerance": 1}
    assert target.__kwdefaults__ == {"tolerance": 1}
    target.__kwdefaults__ = None
    assert target.__kwdefaults__ is None
    target.__kwdefaults__ = {}
    del target.__kwdefaults__
    assert target.__kwdefaults__ is None


@pytest.mark.parametrize("name", ["left_join_indexer", "asof_join_forward"])
def test_deleting_defaults_of_a_family_stores_none(name):
    family = copy_of(getattr(join, name))
    del family.__defaults__
    assert family.__defaults__ is None


def test_annotations_writes(target):
    first = target.__annotations__
    assert first is target.__annotations__
    target.__annotations__ = {"return": int}
    assert target.__annotations__ == {"return": int}
    target.__annotations__ = None
    fresh = target.__annotations__
    assert fresh == {} and fresh is not first
    fresh["x"] = 1
    del target.__annotations__
    assert target.__annotations__ == {}


def test_writes_on_a_copy_leave_the_original_alone():
    family = join.left_join_indexer_unique
    copy = copy_of(family)
    copy.__name__ = "other"
    copy.__defaults__ = (9,)
    assert family.__name__ == "left_join_indexer_unique" and family.__defaults__ == ()


# ---- the live signature table ---------------------------------------------------------------

@pytest.fixture
def unique_signatures():
    """The signature table of left_join_indexer_unique, restored (contents and
    order) after the test."""
    signatures = join.left_join_indexer_unique.__signatures__
    saved = list(signatures.items())
    yield signatures
    signatures.clear()
    signatures.update(saved)


def test_removed_entry_is_gone_for_calls_and_indexing(unique_signatures):
    del unique_signatures["int64_t"]
    with pytest.raises(TypeError, match="^No matching signature found$"):
        join.left_join_indexer_unique(K, K)
    with pytest.raises(KeyError):
        join.left_join_indexer_unique["int64_t"]


def test_added_entry_takes_part_in_calls_and_indexing(unique_signatures):
    unique_signatures["extra"] = unique_signatures["float64_t"]
    assert join.left_join_indexer_unique["extra"] is unique_signatures["float64_t"]
    # the key the selection picks now holds another family's specialization,
    # which runs with the caller's arguments and names its own family
    unique_signatures["int64_t"] = join.outer_join_indexer["int64_t"]
    with pytest.raises(TypeError, match=re.escape(
            "outer_join_indexer() takes exactly 2 positional arguments (1 given)")):
        join.left_join_indexer_unique(K)
    unique_signatures["int64_t"] = unique_signatures["float64_t"]
    with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'float64_t'")):
        join.left_join_indexer_unique(K, K)


def test_call_runs_the_selected_specialization():
    family = join.left_join_indexer_unique
    assert same_result(family(K, K), family["int64_t"](K, K))
    assert same_result(family(left=K, right=K), family["int64_t"](K, K))


def test_empty_keyword_dict_selects_as_none():
    import ctypes
    call = _API.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    family = join.left_join_indexer_unique
    assert same_result(call(family, (K, K), {}), family(K, K))
    with pytest.raises(TypeError, match="^Expected at least 2 arguments, got 0$"):
        call(family, (), {})


@pytest.mark.parametrize("name, key, args", [
    ("asof_join_backward", "int64_t", (K, K)),
    ("asof_join_nearest_on_X_by_Y", "int64_t|int64_t", (K, K, K, K)),
])
def test_defaults_attribute_does_not_feed_the_argument_entry(name, key, args):
    """Omitted optional arguments come from the object's own record, whatever
    `__defaults__` shows; the family's tuple is not read by the selection."""
    family = getattr(join, name)
    chosen = family[key]
    shared = family.__defaults__
    want = family(*args)
    try:
        for family_defaults, own in [((), ()), (None, None), (("x",), (False, "tolerance"))]:
            family.__defaults__ = family_defaults
            chosen.__defaults__ = own
            assert same_result(family(*args), want)
            assert same_result(chosen(*args), want)
    finally:
        family.__defaults__ = shared
        chosen.__defaults__ = shared
    assert chosen.__defaults__ is shared


def test_copies_share_the_table_and_the_defaults():
    for name in ("left_join_indexer", "asof_join_nearest_on_X_by_Y"):
        family = getattr(join, name)
        copy = copy_of(family)
        assert copy.__signatures__ is family.__signatures__
        assert copy.__defaults__ == family.__defaults__
        assert copy.__qualname__ == family.__qualname__ and copy.__code__ is family.__code__


# ---- indexing --------------------------------------------------------------------------

class StrForm:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class BadStr:
    def __str__(self):
        raise ZeroDivisionError("no text")


Pair = collections.namedtuple("Pair", "key by")
NAMED = type("float64_t", (), {})
NAMED_UINT8 = type("uint8_t", (), {})


@pytest.mark.parametrize(
    "name, key, text",
    [
        ("left_join_indexer_unique", "int64_t", "int64_t"),
        ("left_join_indexer_unique", ("int64_t",), "int64_t"),
        ("left_join_indexer", NAMED, "float64_t"),
        ("inner_join_indexer", (NAMED,), "float64_t"),
        ("outer_join_indexer", StrForm("object"), "object"),
        ("asof_join_backward", "float", "float"),
        ("asof_join_backward_on_X_by_Y", ("uint8_t", "object"), "uint8_t|object"),
        ("asof_join_forward_on_X_by_Y", (NAMED_UINT8, StrForm("int64_t")), "uint8_t|int64_t"),
        ("asof_join_nearest_on_X_by_Y", Pair("float64_t", "uint64_t"), "float64_t|uint64_t"),
        ("asof_join_nearest_on_X_by_Y", "int16_t|object", "int16_t|object"),
    ],
    ids=["str", "one-tuple", "type", "type-in-tuple", "str-form", "asof", "pair",
         "type-and-str-form", "tuple-subclass", "joined-str"],
)
def test_indexing_finds_the_specialization(name, key, text):
    family = getattr(join, name)
    assert family[key] is family.__signatures__[text]


@pytest.mark.parametrize(
    "name, key, text",
    [
        ("left_join_indexer_unique", "int16_t", "int16_t"),
        ("left_join_indexer", np.int64, "int64"),
        ("inner_join_indexer", ("int64_t", "int64_t"), "int64_t|int64_t"),
        ("asof_join_backward_on_X_by_Y", "uint8_t", "uint8_t"),
        ("asof_join_forward", 8, "8"),
        ("asof_join_nearest", (), ""),
    ],
    ids=["absent", "numpy-type", "too-many-parts", "one-part", "int", "empty-tuple"],
)
def test_indexing_with_an_unknown_key(name, key, text):
    with pytest.raises(KeyError) as excinfo:
        getattr(join, name)[key]
    assert excinfo.value.args == (text,)


@pytest.mark.parametrize("key", [BadStr(), ("int64_t", BadStr())], ids=["object", "in-tuple"])
def test_indexing_key_text_errors_pass_through(key):
    with pytest.raises(ZeroDivisionError, match="^no text$"):
        join.left_join_indexer_unique[key]


@pytest.mark.parametrize("name", FAMILY_NAMES)
def test_specialization_is_not_indexable(name):
    specialization = next(iter(getattr(join, name).__signatures__.values()))
    for key in ("int64_t", 0, ("uint8_t", "object")):
        with pytest.raises(TypeError, match="^Function is not fused$"):
            specialization[key]


# ---- binding as a method -------------------------------------------------------------------

class Keys(np.ndarray):
    unique = join.left_join_indexer_unique
    nearest = join.asof_join_nearest
    first_int64 = join.inner_join_indexer["int64_t"]


def keys():
    return K.copy().view(Keys)


def test_called_through_an_instance_receives_it_first():
    k = keys()
    with pytest.raises(TypeError, match=re.escape(
            "left_join_indexer_unique() takes exactly 2 positional arguments (1 given)")):
        k.unique()
    assert same_result(k.unique(K), join.left_join_indexer_unique(k, K))
    with pytest.raises(TypeError, match=re.escape(
            "asof_join_nearest() got multiple values for keyword argument 'left_values'")):
        k.nearest(K, left_values=K)
    with pytest.raises(TypeError, match=re.escape(
            "inner_join_indexer() takes exactly 2 positional arguments (3 given)")):
        k.first_int64(K, K)


def test_called_through_the_class():
    with pytest.raises(TypeError, match="^" + re.escape("Need at least one argument, 0 given.")
                       + "$"):
        Keys.unique()
    with pytest.raises(TypeError, match="^" + re.escape("Need at least one argument, 0 given.")
                       + "$"):
        Keys.first_int64(right=K)
    with pytest.raises(TypeError, match="^" + re.escape(
            "First argument should be of type Keys, got numpy.ndarray.") + "$"):
        Keys.unique(K, K)
    with pytest.raises(TypeError, match="^" + re.escape(
            "First argument should be of type Keys, got int.") + "$"):
        Keys.nearest(1, K)
    assert same_result(Keys.unique(keys(), K), join.left_join_indexer_unique(keys(), K))


class RefusingMeta(type):
    def __instancecheck__(cls, instance):
        raise ZeroDivisionError("instance test failed")


class Refusing(metaclass=RefusingMeta):
    unique = join.left_join_indexer_unique


def test_instance_test_errors_pass_through():
    with pytest.raises(ZeroDivisionError, match="^instance test failed$"):
        Refusing.unique(K, K)


def test_bound_copies():
    k = keys()
    bound = k.unique
    assert type(bound) is type(join.left_join_indexer_unique)
    assert bound is not join.left_join_indexer_unique
    assert bound.__self__ is None
    assert bound.__signatures__ is join.left_join_indexer_unique.__signatures__
    assert bound.__get__(K, Keys) is bound  # already bound: returned unchanged
    assert Keys.__dict__["unique"] is join.left_join_indexer_unique


def test_indexing_a_bound_copy_binds_the_specialization():
    via_class = Keys.unique["int64_t"]
    assert via_class is not join.left_join_indexer_unique["int64_t"]
    assert via_class.__qualname__ == "left_join_indexer_unique"
    with pytest.raises(TypeError, match=re.escape("Need at least one argument, 0 given.")):
        via_class()
    via_instance = keys().unique["int64_t"]
    with pytest.raises(TypeError, match=re.escape(
            "left_join_indexer_unique() takes exactly 2 positional arguments (1 given)")):
        via_instance()
    with pytest.raises(KeyError):
        Keys.unique["int8_t"]


# ---- pickling, weak references, collection ---------------------------------------------------------

@pytest.mark.parametrize("name", FAMILY_NAMES)
def test_pickled_by_reference(name):
    family = getattr(join, name)
    assert family.__reduce__() == name
    assert pickle.loads(pickle.dumps(family)) is family


def test_weak_references_and_collection():
    family = join.asof_join_backward
    assert weakref.ref(family)() is family
    assert gc.is_tracked(family) and gc.is_tracked(family["int64_t"])
    copy = copy_of(family["int64_t"])
    copy.me = copy  # a cycle through the attribute dict
    ref = weakref.ref(copy)
    del copy
    gc.collect()
    assert ref() is None


def test_bound_copy_in_a_cycle_is_collected():
    class Holder:
        unique = join.left_join_indexer_unique

    holder = Holder()
    holder.bound = holder.unique  # holder -> copy -> holder
    ref = weakref.ref(holder.bound)
    del holder
    gc.collect()
    assert ref() is None


# ---- foreign objects in the signature table ---------------------------------------------------

def test_foreign_object_in_the_table_is_called_as_any_callable():
    out = run_python("""
        import json
        import numpy as np
        import vardex._libs.join as join

        a = np.array([0, 1, 2], dtype=np.int64)
        b = np.array([1, 2], dtype=np.int64)
        seen = []

        def name_of(x):
            return "a" if x is a else "b" if x is b else repr(x)

        def recorder(*args, **kwargs):
            seen.append([[name_of(x) for x in args],
                         {k: name_of(v) for k, v in kwargs.items()}])
            return "recorded"

        class Method:
            def run(self, *args, **kwargs):
                return ["method", len(args), sorted(kwargs)]

        family = join.left_join_indexer_unique
        table = family.__signatures__
        results = []
        table["int64_t"] = recorder
        results.append(family(a, right=b))
        results.append(family(left=a, right=b))
        results.append(family["int64_t"] is recorder)
        table["int64_t"] = Method().run
        results.append(family(a, b))
        table["int64_t"] = 42
        try:
            family(a, b)
        except TypeError as exc:
            results.append(str(exc))
        table["int64_t"] = join.asof_join_forward      # a family, not a specialization
        try:
            family(a, b, allow_exact_matches=False)
            results.append("ran")
        except Exception as exc:
            results.append(type(exc).__name__ + ": " + str(exc))
        try:
            family(a)
        except TypeError as exc:
            results.append(str(exc))
        print(json.dumps([seen, results]))
    """).stdout
    seen, results = json.loads(out)
    assert seen == [[["a"], {"right": "b"}], [[], {"left": "a", "right": "b"}]]
    assert results == [
        "recorded", "recorded", True,
        ["method", 2, []],
        "'int' object is not callable",
        "ran",
        "asof_join_forward() takes at least 2 positional arguments (1 given)",
    ]


def test_owner_that_is_no_class_is_ignored():
    class Owner(bytes):
        def __instancecheck__(self, obj):
            return False

    keys = np.arange(3, dtype=np.int64)
    bound = join.left_join_indexer.__get__(None, Owner(b"x"))
    assert [a.tolist() for a in bound(keys, keys)] == [[0, 1, 2]] * 3


def test_function_objects_are_made_only_by_the_module():
    with pytest.raises(TypeError, match="cannot create 'vardex._libs.join.generic_function'"):
        type(join.left_join_indexer)()
