"""Every Python-level callee of every public function, replaced by one that
raises, does nothing, returns None, a wrong type or value, a short, read-only or lying
array, or rewrites the inputs, at each of its calls: the function raises or
returns its result, and never crashes. The sweep itself is fault_sweep.py;
each scenario runs in a child process that forks one process per case."""
import json
import os

import pytest

import vardex._libs.join as join
import vardex._libs.reshape as reshape
from conftest import run_python
from fault_sweep import SCENARIOS

TESTS = os.path.dirname(os.path.abspath(__file__))

# Results that differ from the clean call where the value a callee handed back
# is, by the function's own rules, what the result is made of.
PASSED_ON = {
    # The merge walks and explode take len() as their row count: a smaller
    # answer joins or explodes that many rows.
    ("left_join_indexer", "input.__len__", "len-under"),
    ("inner_join_indexer", "input.__len__", "len-under"),
    ("outer_join_indexer", "input.__len__", "len-under"),
    ("explode", "input.__len__", "len-under"),
    # The reordered indexers are what their take method hands back.
    ("left_outer_join", "array.take", "far-rows"),
    # The counts start from what np.zeros hands back.
    ("explode", "np.zeros", "far-rows"),
    # A group table of another kind answers for the groups: what it says is
    # in a group, and the position it gives, are the match.
    ("asof_join_backward_on_X_by_Y", "table.__contains__", "gives-none"),
    ("asof_join_backward_on_X_by_Y", "table.get_item", "wrong-value"),
    ("asof_join_forward_on_X_by_Y", "table.__contains__", "gives-none"),
    ("asof_join_forward_on_X_by_Y", "table.get_item", "wrong-value"),
    # ... and what set_item did not store is in no group.
    ("asof_join_backward_on_X_by_Y", "table.set_item", "skips"),
    ("asof_join_forward_on_X_by_Y", "table.set_item", "skips"),
    # An empty list-like becomes whatever np.nan is.
    ("explode", "np.nan", "gives-none"),
    ("explode", "np.nan", "wrong-type"),
    ("explode", "np.nan", "wrong-value"),
}


def sweep(name):
    script = f"""
        import json, sys
        sys.path.insert(0, {TESTS!r})
        import fault_sweep
        print(json.dumps(fault_sweep.sweep({name!r})))
    """
    return json.loads(run_python(script).stdout)


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_no_fault_of_a_callee_crashes(name):
    found = sweep(name)
    # The scenario names every callee the function reaches, and nothing else.
    assert sorted(found["census"]) == sorted(SCENARIOS[name].callees)
    wrong = []
    for target, fault, nth, outcome in found["cases"]:
        if outcome in ("raised", "same", "rewritten"):
            continue
        if outcome.startswith("differs") and (SCENARIOS[name].function, target, fault) in PASSED_ON:
            continue
        wrong.append((target, fault, nth, outcome))
    assert wrong == []


def test_every_public_function_has_a_scenario():
    bound_from_brenta = {"groupsort_indexer", "ensure_platform_int", "take_1d_int64_int64"}
    public = {name for module in (join, reshape) for name, value in vars(module).items()
              if callable(value) and not name.startswith("_") and name not in bound_from_brenta}
    assert public == {s.function for s in SCENARIOS.values()}
