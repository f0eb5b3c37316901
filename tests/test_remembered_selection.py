"""A family's call remembers the specialization it chose from the dtypes of
plain NumPy arrays, for as long as its signature table stays unchanged. No
call may tell: a repeated call selects what a fresh selection selects, for
every kind of deciding argument, and a change to the table (a key rebound,
added or removed) takes effect at the next call.

A repeated call follows calls with plain arrays of other dtypes, so a
choice wrongly carried over from them would show."""
import numpy as np
import pytest

import vardex._libs.join as join
import vardex._libs.reshape as reshape
from test_selection import (AMBIGUOUS, DISGUISES, NO_MATCH, RAISES, SINGLE_CASES, Refused,
                            _NamesItsKey, disguised, keys)

FAMILIES = ["inner_join_indexer", "asof_join_backward"]
PLAIN = [np.zeros(3, np.int64), np.zeros(3, np.float64), np.zeros(3, np.uint64),
         np.zeros(3, np.float32)]


def family_named(name):
    return getattr(join, name)


@pytest.fixture
def named_keys():
    """Stands a callable that names its key in for every specialization of the
    family given, and puts the table back afterwards."""
    saved = {}

    def install(family):
        table = family.__signatures__
        saved[id(table)] = (table, dict(table))
        for key in list(table):
            table[key] = _NamesItsKey(key)
        return family

    yield install
    for table, entries in saved.values():
        table.clear()
        table.update(entries)


def outcome(family, *args):
    """The key selected, or the text of the selection error."""
    try:
        return family(*args)
    except TypeError as error:
        return str(error)
    except Refused:
        return RAISES


def fresh(family, *args):
    """The outcome of a selection that reads every argument afresh: a key added
    and removed leaves the entries and their order as they were, but the table
    is written to, so nothing chosen before is used."""
    table = family.__signatures__
    table["written to"] = None
    del table["written to"]
    return outcome(family, *args)


def repeated(family, *args):
    for plain in PLAIN:
        outcome(family, plain, *args[1:])
        outcome(family, plain, *args[1:])
    return [outcome(family, *args) for _ in range(2)]


@pytest.mark.parametrize("name", FAMILIES)
@pytest.mark.parametrize("make", [c[1] for c in SINGLE_CASES], ids=[c[0] for c in SINGLE_CASES])
def test_repeated_call_selects_as_a_fresh_one(named_keys, name, make):
    family = named_keys(family_named(name))
    want = fresh(family, make(), None)
    assert repeated(family, make(), None) == [want, want]


@pytest.mark.parametrize("name", FAMILIES)
@pytest.mark.parametrize("arr, dtype, ndim", [c[1:4] for c in DISGUISES],
                         ids=[c[0] for c in DISGUISES])
def test_array_subclass_with_other_attributes_is_read_afresh(named_keys, name, arr, dtype, ndim):
    family = named_keys(family_named(name))
    want = fresh(family, disguised(arr, dtype, ndim), None)
    assert repeated(family, disguised(arr, dtype, ndim), None) == [want, want]


def test_grouped_pair_selects_as_a_fresh_one(named_keys):
    family = named_keys(join.asof_join_backward_on_X_by_Y)
    args = [keys(np.float64), keys(np.float64), keys(np.uint64), keys(np.uint64)]
    assert fresh(family, *args) == "float64_t|uint64_t"
    assert [outcome(family, *args) for _ in range(2)] == ["float64_t|uint64_t"] * 2
    # the same first place with another second place is another choice
    args[2] = args[3] = keys(np.int64)
    assert [outcome(family, *args) for _ in range(2)] == ["float64_t|int64_t"] * 2


def test_view_whose_base_is_an_array_selects_as_a_fresh_one(named_keys):
    family = named_keys(join.inner_join_indexer)
    original = join.groupsort_indexer
    seen = []

    def stand_in(view, max_groups):
        seen.append((fresh(family, view, None), repeated(family, view, None)))
        return original(view, max_groups)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(join, "groupsort_indexer", stand_in)
        join.inner_join(keys(np.int64), keys(np.int64), 3)
    assert seen == [("int64_t", ["int64_t", "int64_t"])] * 2


CALLS = [
    # family, arguments with the deciding one first, the key they select
    (join.inner_join_indexer, (keys(np.int64), keys(np.int64)), "int64_t"),
    (join.asof_join_backward, (keys(np.float64), keys(np.float64)), "float64_t"),
    (join.asof_join_backward_on_X_by_Y,
     (keys(np.int64), keys(np.int64), keys(np.int64), keys(np.int64)), "int64_t|int64_t"),
    (reshape.unstack, (np.zeros((2, 1)), np.ones(2, np.uint8), 1, 1, 2, np.zeros((1, 2)),
                       np.zeros((1, 2), np.uint8)), "float64_t"),
]
CALL_IDS = ["merge", "asof", "grouped", "unstack"]


@pytest.mark.parametrize("family, args, key", CALLS, ids=CALL_IDS)
def test_rebound_key_is_called_at_once(named_keys, family, args, key):
    named_keys(family)
    assert [family(*args) for _ in range(2)] == [key, key]
    family.__signatures__[key] = _NamesItsKey("rebound")
    assert family(*args) == "rebound"


@pytest.mark.parametrize("family, args, key", CALLS, ids=CALL_IDS)
def test_added_and_removed_keys_take_effect_at_once(named_keys, family, args, key):
    named_keys(family)
    table = family.__signatures__
    assert [family(*args) for _ in range(2)] == [key, key]
    table[f"({key})"] = _NamesItsKey("another")  # the same parts as the key
    assert outcome(family, *args) == AMBIGUOUS
    del table[f"({key})"]
    assert family(*args) == key
    chosen = table.pop(key)
    assert outcome(family, *args) == NO_MATCH
    table[key] = chosen
    assert [family(*args) for _ in range(2)] == [key, key]
