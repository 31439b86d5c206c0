"""Random signal-expression trees, checked against a plain-Python reference."""

from __future__ import annotations

import bisect
import itertools
import math
import random
from fractions import Fraction

import pytest

from zentrovel.search_templates import lushden

# --- the reference: the algorithm written plainly --------------------------

STRICT = {"numerical", "longitudinal", "latitudinal", "collection", "comparison", "event"}


def ref_is_finite(value):
    return value == value and value != math.inf and value != -math.inf


def ref_family(function_family):
    if not isinstance(function_family, str):
        return None
    if function_family in {"", "rotation"}:
        return "__any__"
    if function_family in STRICT:
        return function_family
    return "__any__"


def ref_choice(items, cum_weights, rng=None):
    total = cum_weights[-1]
    source = random if rng is None else rng
    if total <= 0.0 or not ref_is_finite(total):
        return source.choice(items)
    i = bisect.bisect_left(cum_weights, source.random() * total)
    return items[i] if i < len(items) else items[-1]


def ref_generate(fn, specs, fw, leaf_fn, leaf_fw, feats, feat_w, depth, required=None, rng=None):
    if depth <= 1:
        family = ref_family(required)
        names, weights = feats.get(family), feat_w.get(family)
        if not names or not weights:
            raise ValueError(f"No feature is compatible with rotation family {required!r}")
        return {"type": "feature", "node": ref_choice(names, weights, rng)}
    names, weights = (leaf_fn, leaf_fw) if depth == 2 else (fn, fw)
    if not names or not weights:
        raise ValueError("No feature-compatible rotation is available")
    function = ref_choice(names, weights, rng)
    spec = specs[function]
    children = [ref_generate(fn, specs, fw, leaf_fn, leaf_fw, feats, feat_w, depth - 1,
                             spec.get("function_family", ""), rng) for _ in spec["data_params"]]
    children += [dict(config) for config in spec["config_children"]]
    return {"type": "rotation", "node": function, "children": children}


# --- tables ------------------------------------------------------------------

def cumulative(weights):
    return list(itertools.accumulate(weights))


def make_tables(seed):
    maker = random.Random(seed)
    specs, names = {}, []
    for i in range(30):
        spec = {"data_params": ["x"] * maker.choice([0, 1, 2, 3]),
                "config_children": [{"type": "config", "node": i}] * maker.choice([0, 1])}
        family = maker.choice(sorted(STRICT) + ["", "rotation", "odd", None, "absent"])
        if family != "absent":
            spec["function_family"] = family
        names.append(f"f{i}")
        specs[f"f{i}"] = spec
    features = {key: [f"{key}_{k}" for k in range(maker.randint(1, 12))] for key in sorted(STRICT) + ["__any__", None]}
    weights = {key: cumulative(maker.choice([0.0, 0.5, 1.0, 2.5]) for _ in members)
               for key, members in features.items()}
    weights["event"] = [0.0] * len(features["event"])  # uniform fallback
    weights["comparison"] = cumulative([1, 2, 3] * 4)[: len(features["comparison"])]  # int weights
    return (names, specs, cumulative(maker.uniform(0, 3) for _ in names), names[::3],
            cumulative(maker.uniform(0, 3) for _ in names[::3]), features, weights)


class Recording:
    """A seeded source that logs every draw."""

    def __init__(self, seed):
        self.inner = random.Random(seed)
        self.log = []

    def random(self):
        value = self.inner.random()
        self.log.append(("random", value))
        return value

    def choice(self, items):
        picked = self.inner.choice(items)
        self.log.append(("choice", picked))
        return picked


def both(tables, depth, required, make_rng):
    """Runs the module and the reference on equal sources; returns the two
    outcomes (tree or error) and the two sources."""
    outcomes, sources = [], []
    for generate in (lushden.generate_random_signal_expression, ref_generate):
        rng = make_rng()
        try:
            outcomes.append(generate(*tables, depth, required, rng))
        except (ValueError, KeyError) as error:
            outcomes.append((type(error), str(error)))
        sources.append(rng)
    return outcomes, sources


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("depth", [1, 2, 3, 5])
def test_same_trees_and_draws_as_the_reference(seed, depth):
    tables = make_tables(seed)
    for required in ("numerical", None, "rotation", "event"):
        (mine, theirs), (a, b) = both(tables, depth, required, lambda: Recording(seed * 7 + depth))
        assert mine == theirs
        assert a.log == b.log


@pytest.mark.parametrize("seed", range(5))
def test_seeded_random_instance(seed):
    tables = make_tables(100 + seed)
    (mine, theirs), (a, b) = both(tables, 6, "comparison", lambda: random.Random(seed))
    assert mine == theirs and a.getstate() == b.getstate()


def test_shared_generator_is_looked_up_at_each_draw(monkeypatch):
    tables = make_tables(3)
    random.seed(77)
    mine = lushden.generate_random_signal_expression(*tables, 5, "numerical")
    after = random.getstate()
    random.seed(77)
    assert mine == ref_generate(*tables, 5, "numerical")
    assert random.getstate() == after

    recording = Recording(5)
    monkeypatch.setattr(random, "random", recording.random)
    monkeypatch.setattr(random, "choice", recording.choice)
    mine = lushden.generate_random_signal_expression(*tables, 4, "numerical")
    mine_log, recording.log = recording.log, []
    recording.inner.seed(5)
    assert mine == ref_generate(*tables, 4, "numerical") and mine_log == recording.log and mine_log


def test_leaf_families():
    feats = {"numerical": ["n"], "__any__": ["a"]}
    weights = {"numerical": [1.0], "__any__": [1.0]}
    leaf = lambda family: lushden.generate_random_signal_expression(  # noqa: E731
        [], {}, [], [], [], feats, weights, 1, family, random.Random(0))
    assert leaf("numerical") == {"type": "feature", "node": "n"}
    for family in ("rotation", "", "anything else"):
        assert leaf(family) == {"type": "feature", "node": "a"}
    with pytest.raises(ValueError, match=r"^No feature is compatible with rotation family None$"):
        leaf(None)
    with pytest.raises(ValueError, match=r"^No feature is compatible with rotation family 'event'$"):
        leaf("event")
    with pytest.raises(ValueError, match=r"^No feature is compatible with rotation family 7$"):
        leaf(7)
    # depth 0 and below are leaves too, and the default family is None
    assert lushden.generate_random_signal_expression([], {}, [], [], [], {None: ["z"]}, {None: [2.0]}, -3) == {
        "type": "feature", "node": "z"}


def tables_for_depths():
    specs = {
        "main": {"data_params": ["a", "b"], "config_children": [{"type": "config", "node": "w=5"}]},
        "leafy": {"data_params": ["a"], "config_children": [], "function_family": "numerical"},
    }
    return (["main"], specs, [1.0], ["leafy"], [1.0], {"numerical": ["close"], "__any__": ["volume"]},
            {"numerical": [1.0], "__any__": [1.0]})


def test_depths_and_config_copies():
    tables = tables_for_depths()
    config = tables[1]["main"]["config_children"][0]
    leafy = {"type": "rotation", "node": "leafy", "children": [{"type": "feature", "node": "close"}]}
    tree = lushden.generate_random_signal_expression(*tables, 3)
    assert tree == {"type": "rotation", "node": "main", "children": [leafy, leafy, config]}
    assert list(tree) == ["type", "node", "children"]
    assert tree["children"][2] is not config
    tree["children"][2]["node"] = "changed"
    assert config["node"] == "w=5"
    assert lushden.generate_random_signal_expression(*tables, 2.0) == leafy
    # 2.5 and 1.5 are above 1 and not 2: the main table; 0.5 is a leaf
    inner = {"type": "rotation", "node": "main", "children": [{"type": "feature", "node": "volume"}] * 2 + [config]}
    assert lushden.generate_random_signal_expression(*tables, 1.5) == inner
    assert lushden.generate_random_signal_expression(*tables, 2.5) == {
        "type": "rotation", "node": "main", "children": [inner, inner, config]}


def test_function_family_of_the_spec():
    names = {None: ["none-key"], "__any__": ["any"]}
    weights = {None: [1.0], "__any__": [1.0]}
    absent = {"f": {"data_params": [1], "config_children": []}}
    none = {"f": {"data_params": [1], "config_children": [], "function_family": None}}
    for specs, expected in ((absent, "any"), (none, "none-key")):
        tree = lushden.generate_random_signal_expression([], specs, [], ["f"], [1.0], names, weights, 2)
        assert tree["children"] == [{"type": "feature", "node": expected}]


@pytest.mark.parametrize("tables, error, message", [
    ((["f"], {"f": {"data_params": [], "config_children": []}}, [1.0], [], [1.0]), ValueError,
     "No feature-compatible rotation is available"),
    ((["f"], {"f": {"data_params": [], "config_children": []}}, [1.0], None, None), ValueError,
     "No feature-compatible rotation is available"),
    ((["f"], {}, [1.0], ["f"], [1.0]), KeyError, "'f'"),
    ((["f"], {"f": {"config_children": []}}, [1.0], ["f"], [1.0]), KeyError, "'data_params'"),
    ((["f"], {"f": {"data_params": []}}, [1.0], ["f"], [1.0]), KeyError, "'config_children'"),
    ((["f"], {"f": {"data_params": [], "config_children": [5]}}, [1.0], ["f"], [1.0]), TypeError, None),
])
def test_failures(tables, error, message):
    with pytest.raises(error) as caught:
        lushden.generate_random_signal_expression(*tables, {}, {}, 2)
    if message is not None:
        assert str(caught.value) == message


class ReenteringFeatures(dict):
    """Feature tables whose every lookup first builds another shallow tree
    from the same tables, which nests it inside the tree that looks up."""

    def get(self, key, default=None):
        grow(self, 64)
        return ["x"]


def grow(features, depth):
    specs = {"f": {"data_params": [1], "config_children": []}}
    return lushden.generate_random_signal_expression(["f"], specs, [1.0], ["f"], [1.0], features, {}, depth)


@pytest.mark.parametrize("features, depth", [({}, 10**6), (ReenteringFeatures(), 64)],
                         ids=["deep", "shallow-trees-nested"])
def test_runaway_depth_is_a_recursion_error(features, depth):
    with pytest.raises(RecursionError):
        grow(features, depth)


class Scripted:
    def __init__(self, *draws):
        self.draws = list(draws)
        self.calls = []

    def random(self):
        self.calls.append("random")
        return self.draws.pop(0)

    def choice(self, items):
        self.calls.append(("choice", items))
        return items[-1]


@pytest.mark.parametrize("cum_weights, draw, expected", [
    ([0.0, 1.0, 2.0], 0.0, "a"),          # a zero draw takes the first item, even of zero weight
    ([1.0, 2.0, 4.0], 0.5, "b"),          # exactly on a boundary: the lower index
    ([1.0, 2.0, 4.0], 0.51, "c"),
    ([1, 2, 4], 0.25, "a"),
    ([Fraction(1), Fraction(3), Fraction(4)], 0.5, "b"),
    ([1.0, 2.0, 3.0, 4.0, 5.0], 0.99, "c"),  # weights beyond the items give the last item
    ((1.0, 2.0, 4.0), 0.75, "c"),
    ([-(2**53) - 1, 2.0**53], -1.0, "b"),  # an int that rounds to the draw as a double is still below it
])
def test_weighted_choice(cum_weights, draw, expected):
    items = ["a", "b", "c"]
    rng = Scripted(draw)
    assert lushden._weighted_choice(items, cum_weights, rng) == expected
    assert ref_choice(items, cum_weights, Scripted(draw)) == expected
    assert rng.calls == ["random"]


class FloatSub(float):
    pass


class Weights:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, values):
        self.values = list(values)

    def __len__(self):
        return len(self.values)

    def __getitem__(self, index):
        return self.values[index]


FLOATS = cumulative([0.5, 1.25, 0.0, 2.0, 0.75, 1.0, 3.5, 0.25, 1.5])


def with_item(position, value):
    weights = list(FLOATS)
    weights[position] = value
    return weights


# Weights the in-place double comparison cannot take: each must give exactly
# the draws of the generic bisection, wherever the odd item sits.
@pytest.mark.parametrize("cum_weights", [
    FLOATS,
    tuple(FLOATS),
    Weights(FLOATS),
    with_item(4, Fraction(6, 1)),                  # probed first
    with_item(7, Fraction(21, 2)),                 # probed late
    with_item(8, 2**80),                           # an int no double holds exactly
    with_item(4, 2**53 + 1),                       # an int just past exact doubles
    with_item(2, FloatSub(1.75)),
    with_item(5, True),
    [1, 3, 3, 7, 8, 12, 20, 21, 30],               # ints throughout
    [Fraction(k, 3) for k in range(1, 10)],
    [3.0, 1.0, 2.0, 9.0, 4.0, 0.5, 7.0, 8.0, 6.0],  # not sorted: the probes decide
], ids=lambda w: type(w).__name__ if not isinstance(w, list) else None)
def test_weighted_choice_matches_bisect_for_any_weights(cum_weights):
    items = list("abcdefghi")
    mine, theirs = random.Random(11), random.Random(11)
    for _ in range(300):
        assert lushden._weighted_choice(items, cum_weights, mine) == ref_choice(items, cum_weights, theirs)
    assert mine.getstate() == theirs.getstate()


class GrowingSpecs(dict):
    """Specs whose lookup of "g" appends one more data parameter to "f"
    while "f"'s children are being generated."""

    def __getitem__(self, key):
        if key == "g" and len(dict.__getitem__(self, "f")["data_params"]) < 3:
            dict.__getitem__(self, "f")["data_params"].append("late")
        return dict.__getitem__(self, key)


@pytest.mark.parametrize("make_params", [
    lambda: ["a", "b"],
    lambda: ("a", "b"),
    lambda: iter(["a", "b"]),
    lambda: {"a": 1, "b": 2}.keys(),
])
def test_data_params_of_any_iterable(make_params):
    specs = {"f": {"data_params": make_params(), "config_children": ({"k": 1},), "function_family": "numerical"},
             "g": {"data_params": make_params(), "config_children": [], "function_family": "event"}}
    tables = (["f"], specs, [1.0], ["g"], [1.0], {"numerical": ["n"], "event": ["e1", "e2"]},
              {"numerical": [1.0], "event": [0.5, 1.0]})
    specs_ref = {"f": dict(specs["f"], data_params=make_params()), "g": dict(specs["g"], data_params=make_params())}
    tables_ref = (tables[0], specs_ref) + tables[2:]
    mine = lushden.generate_random_signal_expression(*tables, 3, None, random.Random(4))
    assert mine == ref_generate(*tables_ref, 3, None, random.Random(4))
    assert len(mine["children"]) == 3


def test_data_params_list_growing_during_generation():
    def tables():
        specs = GrowingSpecs(f={"data_params": ["a"], "config_children": []},
                             g={"data_params": [], "config_children": []})
        return (["f"], specs, [1.0], ["g"], [1.0], {}, {})
    mine = lushden.generate_random_signal_expression(*tables(), 3, None, random.Random(1))
    assert mine == ref_generate(*tables(), 3, None, random.Random(1))
    assert len(mine["children"]) == 3


class Generator(random.Random):
    pass


class OtherGenerator(random.Random):
    def random(self):
        return 0.999


class SpecsWithHook(dict):
    """Specs that run `hook()` at the given lookup, between two draws."""

    def __init__(self, specs, at, hook):
        super().__init__(specs)
        self.at, self.hook, self.lookups = at, hook, 0

    def __getitem__(self, key):
        self.lookups += 1
        if self.lookups == self.at:
            self.hook()
        return dict.__getitem__(self, key)


class FlippingName(str):
    """A name equal to what it is compared with at every second comparison."""

    __hash__ = str.__hash__

    def __init__(self, value):
        self.comparisons = 0

    def __eq__(self, other):
        self.comparisons += 1
        return self.comparisons % 2 == 0 and str.__eq__(self, other)


def set_and_delete(rng, patch):
    rng.random = lambda: 0.0
    del rng.random


# What a generator's `random` means may change between two draws of one
# tree; every draw after the change must use what the lookup then finds.
@pytest.mark.parametrize("hook", [
    lambda rng, patch: setattr(rng, "random", lambda: 0.0),
    set_and_delete,
    lambda rng, patch: setattr(rng, "__dict__", {"gauss_next": None, "random": lambda: 0.25}),
    lambda rng, patch: rng.__dict__.update(random=lambda: 0.9),
    lambda rng, patch: patch.setattr(Generator, "random", lambda self: 0.5, raising=False),
    lambda rng, patch: patch.setattr(random.Random, "random", lambda self: 0.75, raising=False),
    lambda rng, patch: setattr(rng, "__class__", OtherGenerator),
    lambda rng, patch: rng.seed(3),
    lambda rng, patch: rng.__dict__.__setitem__(FlippingName("random"), lambda: 0.5),
], ids=["instance", "set-and-delete", "new-dict", "dict-update", "class", "base", "new-class", "reseed",
        "name-that-runs-code"])
@pytest.mark.parametrize("at", [1, 4])
def test_generator_method_changing_during_a_tree(hook, at, monkeypatch):
    tables = make_tables(21)
    trees, states = [], []
    for generate in (lushden.generate_random_signal_expression, ref_generate):
        rng = Generator(8)
        specs = SpecsWithHook(tables[1], at, lambda: hook(rng, monkeypatch))
        trees.append(generate(tables[0], specs, *tables[2:], 5, "numerical", rng))
        states.append(rng.getstate())
        monkeypatch.undo()
    assert trees[0] == trees[1]
    assert states[0] == states[1]
    assert "random" not in vars(Generator) and "random" not in vars(random.Random)


def test_missing_spec_key_error_holds_the_key_itself():
    for generate in (lushden.generate_random_signal_expression, ref_generate):
        with pytest.raises(KeyError) as caught:
            generate([(1, 2)], {}, [1.0], [(1, 2)], [1.0], {}, {}, 2)
        assert caught.value.args == ((1, 2),)


@pytest.mark.parametrize("total", [0.0, 0, -1.0, math.nan, math.inf, -math.inf])
def test_weighted_choice_falls_back_to_uniform(total):
    items = ("a", "b")
    rng = Scripted()
    assert lushden._weighted_choice(items, [0.0, total], rng) == "b"
    assert rng.calls == [("choice", items)]


def test_weighted_choice_errors():
    with pytest.raises(IndexError):
        lushden._weighted_choice(["a"], [], random.Random(0))
    with pytest.raises(TypeError):
        lushden._weighted_choice(["a"], [object()], random.Random(0))


@pytest.mark.parametrize("value, expected", [
    (1.5, True), (0, True), (True, True), ("text", True), (math.nan, False), (math.inf, False),
    (-math.inf, False), (Fraction(1, 3), True),
])
def test_is_finite_number(value, expected):
    assert lushden._is_finite_number(value) is expected


@pytest.mark.parametrize("family, expected", [
    (None, None), (3, None), (b"numerical", None), ("", "__any__"), ("rotation", "__any__"),
    ("numerical", "numerical"), ("event", "event"), ("Numerical", "__any__"), ("other", "__any__"),
])
def test_feature_family_for_rotation(family, expected):
    assert lushden._feature_family_for_rotation(family) == expected == ref_family(family)


def test_constants():
    assert lushden._RANDOM_WEIGHTED_ANY_FEATURE_FAMILY == "__any__"
    assert lushden._RANDOM_WEIGHTED_GENERIC_ROTATION_FAMILIES == {"", "rotation"}
    assert type(lushden._RANDOM_WEIGHTED_GENERIC_ROTATION_FAMILIES) is set
    assert lushden._RANDOM_WEIGHTED_STRICT_FEATURE_FAMILIES == STRICT
    assert lushden.random is random and lushden.bisect is bisect
