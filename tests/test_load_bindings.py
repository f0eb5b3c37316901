"""The rule under every fast road: a road that stands in for calls through the
module namespace is taken only while each name it stands in for holds the
object bound at load and, for a family's public object, its signature table
holds the specializations it held then under the same keys. Any change takes
the specified calls at the next call; undoing it brings the fast road back,
however the table's entries were put back.

Two roads stand on it: the nearest join's one pass (its backward and forward
families, np) and the fused factorized joins (brenta's three functions, np).
Which road ran shows in the memory a call holds; both give the same rows."""
import re

import numpy as np
import pytest

import vardex._libs.join as join
from test_asof import BACKWARD, FORWARD
from test_asof_nearest import takes_the_calls
from test_factorized import labels, peak_over_results

GROUPS = 5000
LEFT_LABELS = labels(np.random.default_rng(5), 200000, GROUPS, 0.1)
RIGHT_LABELS = labels(np.random.default_rng(6), 3000, GROUPS, 0.1)
FUSED_ROWS = join.left_outer_join(LEFT_LABELS, RIGHT_LABELS, GROUPS, False)


def fused_road_taken():
    """Whether an unsorted left join held little beyond its results (the fused
    road) rather than its sorters and counts too (the namespace road)."""
    ratio, got = peak_over_results(join.left_outer_join, LEFT_LABELS, RIGHT_LABELS, GROUPS, False)
    assert all(np.array_equal(g, w) for g, w in zip(got, FUSED_ROWS))
    assert ratio < 1.3 or ratio > 1.5
    return ratio < 1.3


def nearest_one_pass_taken():
    return not takes_the_calls()


ROADS = {"nearest": nearest_one_pass_taken, "fused": fused_road_taken}
NAMES = {"nearest": [BACKWARD, FORWARD, "np"],
         "fused": ["groupsort_indexer", "ensure_platform_int", "take_1d_int64_int64", "np"]}
NAME_CASES = [(road, name) for road, names in NAMES.items() for name in names]


def passing_on(function):
    return lambda *args, **kwargs: function(*args, **kwargs)


def stand_in(name):
    """A stand-in that hands every call or attribute on to the object bound now."""
    if name == "np":
        return type("Numpy", (), {"__getattr__": lambda self, attribute: getattr(np, attribute)})()
    return passing_on(getattr(join, name))


# ---- names ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("road, name", NAME_CASES, ids=[f"{r}-{n}" for r, n in NAME_CASES])
def test_rebound_name_takes_the_calls_until_restored(monkeypatch, road, name):
    taken = ROADS[road]
    assert taken()
    original = getattr(join, name)
    monkeypatch.setattr(join, name, stand_in(name))
    assert not taken()
    assert not taken()  # and at every call while it stays rebound
    setattr(join, name, original)
    assert taken()


@pytest.mark.parametrize("road, name", NAME_CASES, ids=[f"{r}-{n}" for r, n in NAME_CASES])
def test_removed_name_is_looked_up_by_the_calls(monkeypatch, road, name):
    taken = ROADS[road]
    original = getattr(join, name)
    monkeypatch.delattr(join, name)
    with pytest.raises(NameError, match="^" + re.escape(f"name '{name}' is not defined") + "$"):
        taken()
    setattr(join, name, original)
    assert taken()


@pytest.mark.parametrize("road", list(ROADS))
def test_attribute_of_numpy_rebound_and_restored(monkeypatch, road):
    taken = ROADS[road]
    empty = np.empty
    monkeypatch.setattr(np, "empty", passing_on(empty))
    assert not taken()
    np.empty = empty
    assert taken()


# ---- a family's signature table ------------------------------------------------------------------

class KeyText(str):
    """A key equal to a table's own, of a type whose comparisons could run code."""


def other_key_type(table, key):
    table[KeyText(key)] = table.pop(key)


def other_specialization(table, key):
    table[key] = passing_on(table[key])


def same_entry_written_again(table, key):
    table[key] = table[key]


def entry_moved_to_the_end(table, key):
    table[key] = table.pop(key)


def entries_in_another_order(table, key):
    entries = list(table.items())[::-1]
    table.clear()
    table.update(entries)


TABLE_CHANGES = [  # change, whether the one pass holds through it
    (other_key_type, False), (other_specialization, False),
    (same_entry_written_again, True), (entry_moved_to_the_end, True),
    (entries_in_another_order, True),
]


@pytest.mark.parametrize("change, holds", TABLE_CHANGES, ids=[c[0].__name__ for c in TABLE_CHANGES])
@pytest.mark.parametrize("name", [BACKWARD, FORWARD])
def test_table_changes_are_judged_by_their_entries(name, change, holds):
    table = getattr(join, name).__signatures__
    saved = dict(table)
    try:
        change(table, "int64_t")
        assert nearest_one_pass_taken() == holds
        assert nearest_one_pass_taken() == holds
    finally:
        table.clear()
        table.update(saved)
    assert nearest_one_pass_taken()


def test_a_table_changed_while_its_name_is_rebound_holds_once_both_are_undone(monkeypatch):
    family = getattr(join, BACKWARD)
    table = family.__signatures__
    chosen = table["int64_t"]
    monkeypatch.setattr(join, BACKWARD, passing_on(family))
    table["int64_t"] = passing_on(chosen)
    assert not nearest_one_pass_taken()
    setattr(join, BACKWARD, family)
    assert not nearest_one_pass_taken()
    table["int64_t"] = chosen
    assert nearest_one_pass_taken()
