"""Contexts, stable identifiers, graph digests and UTC text against their oracles."""

from __future__ import annotations

import dataclasses
import enum
import hashlib
import json
import random
import re
import struct
import subprocess
import sys
import textwrap
import threading
import uuid
from collections import OrderedDict
from datetime import datetime, timezone
from decimal import Decimal

import pytest

from zentrovel.persistence import mordaxe, vesperil

from .mordaxe_support import UPPER_WALLET, WALLET, expected_id, graph_oracle, outcome
from .test_halmory_envelope import Distinct, Reversed, canonical

SEED = 20241227

# --- ContributorSourceContext ------------------------------------------------

WALLET_MESSAGE = "contributor capture requires a normalized wallet identity"
INSTANCE_MESSAGE = "contributor capture requires a stable instance identity"


@pytest.mark.parametrize(
    "wallet,instance,message",
    [
        ("0x" + "a" * 39, "i", WALLET_MESSAGE),
        ("0x" + "a" * 41, "i", WALLET_MESSAGE),
        ("1x" + "a" * 40, "i", WALLET_MESSAGE),
        ("0x" + "a" * 39 + "g", "i", WALLET_MESSAGE),
        ("0x" + "a" * 39 + "\u0130", "i", WALLET_MESSAGE),  # lower() makes it longer
        (None, "i", WALLET_MESSAGE),
        (WALLET, "", INSTANCE_MESSAGE),
        ("short", "", WALLET_MESSAGE),  # the wallet is tested first
        (UPPER_WALLET, None, None),  # str(None) is not empty
        (UPPER_WALLET, "i", None),
    ],
)
def test_context_validation_messages(wallet, instance, message):
    if message is None:
        ctx = mordaxe.ContributorSourceContext(wallet, instance, "")
        assert ctx.wallet_address == wallet  # the caller's case is kept
        return
    with pytest.raises(ValueError) as exc:
        mordaxe.ContributorSourceContext(wallet, instance, "v")
    assert str(exc.value) == message


def test_context_is_a_frozen_slotted_record():
    cls = mordaxe.ContributorSourceContext
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == ["wallet_address", "instance_id", "library_version"]
    assert cls.__module__ == "zentrovel.persistence.mordaxe"
    a = cls(WALLET, "i", "")
    b = cls(wallet_address=WALLET, instance_id="i", library_version="")
    assert a == b and hash(a) == hash(b)
    assert a != cls(WALLET.upper().replace("0X", "0x"), "i", "")
    assert repr(a) == f"ContributorSourceContext(wallet_address={WALLET!r}, instance_id='i', library_version='')"
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.instance_id = "j"
    assert not hasattr(a, "__dict__")
    with pytest.raises((AttributeError, TypeError)):
        a.extra = 1
    with pytest.raises(TypeError):
        cls(WALLET, "i")
    # replace() builds a new record, so it validates again.
    assert dataclasses.replace(a, library_version="2").library_version == "2"
    with pytest.raises(ValueError, match=INSTANCE_MESSAGE):
        dataclasses.replace(a, instance_id="")


# --- stable_source_id ----------------------------------------------------------


class Shown:
    def __str__(self):
        return "shown\x1fpart"


class Text(str):
    def __str__(self):
        return "overridden"


class Count(enum.IntEnum):
    ONE = 1


def random_text(rng: random.Random) -> str:
    pools = ["abcxyz019", "\x1f", "\x00\x07\n\t\x7f", "éü中ß", "😀𝄞\U0010ffff"]
    return "".join(rng.choice(rng.choice(pools)) for _ in range(rng.randrange(0, 8)))


def random_float(rng: random.Random) -> float:
    return struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]


BOUNDARY_FLOATS = [
    float("nan"), float("inf"), float("-inf"), -0.0, 0.0, 5e-324, 2.2250738585072014e-308,
    1e16, 9999999999999998.0, 1e-4, 9.999999999999999e-05, 1.5e20, 0.1, -1e-05, 1.0,
]


def random_part(rng: random.Random):
    kind = rng.randrange(10)
    if kind == 0:
        return random_text(rng)
    if kind == 1:
        return rng.choice([None, True, False])
    if kind == 2:
        return rng.choice([0, -1, 2**63, -(2**64) - 1, 10**40, rng.getrandbits(200) - 2**199])
    if kind == 3:
        return random_float(rng)
    if kind == 4:
        return rng.choice(BOUNDARY_FLOATS)
    if kind == 5:
        return uuid.UUID(int=rng.getrandbits(128))
    if kind == 6:
        return rng.choice([Decimal("1.10"), Decimal("-0"), Decimal("NaN"), Decimal("1E+3")])
    if kind == 7:
        return rng.choice([Shown(), Text("base"), Count.ONE])
    if kind == 8:
        return rng.choice([(1, "a"), [None], {"k": 1}])
    return rng.randrange(-1000, 1000)


def test_stable_source_id_matches_uuid5_over_the_text_forms():
    rng = random.Random(SEED)
    for i in range(3000):
        parts = [random_part(rng) for _ in range(rng.randrange(0, 6))]
        assert outcome(mordaxe.stable_source_id, *parts) == outcome(expected_id, *parts), (SEED, i, parts)


@pytest.mark.parametrize(
    "parts,name",
    [
        ((), ""),
        (("abc",), "abc"),
        (("a", "b"), "a\x1fb"),
        (("a\x1fb",), "a\x1fb"),  # the separator is not escaped
        ((None, True, 1, 1.0), "None\x1fTrue\x1f1\x1f1.0"),
        ((1e16, 1e-05, -0.0, float("nan")), "1e+16\x1f1e-05\x1f-0.0\x1fnan"),
    ],
)
def test_stable_source_id_names(parts, name):
    assert mordaxe.stable_source_id(*parts) == str(uuid.uuid5(mordaxe._EVENT_ID_NAMESPACE, name))


def test_stable_source_id_known_value_and_refusals():
    assert mordaxe.stable_source_id("abc") == "416c526e-edac-50dc-95d8-f729d7357a98"
    with pytest.raises(TypeError, match="unexpected keyword argument 'part'"):
        mordaxe.stable_source_id(part="x")
    # A failing str() wins over an earlier part without a UTF-8 form.
    with pytest.raises(ValueError, match="Exceeds the limit"):
        mordaxe.stable_source_id("\ud800", 10**5000)
    got = outcome(mordaxe.stable_source_id, "ok", "\udfff")
    assert got == outcome(expected_id, "ok", "\udfff")
    assert got[1] is UnicodeEncodeError


# --- graph_identity -------------------------------------------------------------


class Key(str):
    pass


class Number(float):
    pass


def random_leaf(rng: random.Random):
    kind = rng.randrange(6)
    if kind == 0:
        return random_text(rng).replace("\ud800", "")
    if kind == 1:
        return rng.choice([None, True, False])
    if kind == 2:
        return rng.choice([0, -7, 2**70, 10**30])
    if kind == 3:
        value = random_float(rng)
        return value if value == value and abs(value) != float("inf") else 0.25
    if kind == 4:
        return rng.choice([1e16, 1e-4, 9.999999999999999e-05, -0.0, 5e-324])
    return rng.choice(["\"quoted\\", "\b\f\n\r\t\x00\x1f", "é😀"])


def random_graph(rng: random.Random, depth: int):
    if depth == 0 or rng.random() < 0.25:
        return random_leaf(rng)
    if rng.random() < 0.5:
        return {random_text(rng): random_graph(rng, depth - 1) for _ in range(rng.randrange(0, 4))}
    items = [random_graph(rng, depth - 1) for _ in range(rng.randrange(0, 4))]
    return items if rng.random() < 0.5 else tuple(items)


FAULTS = {
    "nan": lambda: float("nan"),
    "inf": lambda: float("-inf"),
    "set": lambda: {1, 2},
    "bytes": lambda: b"x",
    "surrogate": lambda: "a\ud800",
    "int_key": lambda: {2: "b", 10: "a"},
    "mixed_keys": lambda: {1: "a", "b": 2},
    "bool_key": lambda: {True: 1, None: 2, 1.5: 3},
    "str_subclass_key": lambda: {Key("b"): 1, "a": 2},
    "ordered_dict": lambda: OrderedDict([("b", 1), ("a", 2)]),
    "float_subclass": lambda: Number(2.5),
    "int_enum": lambda: Count.ONE,
    "nan_subclass": lambda: Number("nan"),
    "huge_int": lambda: 10**5000,
}


def plant(rng: random.Random, graph, fault):
    """The graph with `fault` put at a random place (as a value or in a list)."""
    if isinstance(graph, dict) and graph and rng.random() < 0.6:
        key = rng.choice(list(graph))
        graph[key] = plant(rng, graph[key], fault)
        return graph
    if isinstance(graph, list) and graph and rng.random() < 0.6:
        i = rng.randrange(len(graph))
        graph[i] = plant(rng, graph[i], fault)
        return graph
    return {"fault": fault, "rest": graph}


def test_graph_identity_matches_the_host_serialiser():
    rng = random.Random(SEED)
    names = sorted(FAULTS)
    for i in range(1500):
        graph = random_graph(rng, 6)
        chosen = rng.choice([[], [], [rng.choice(names)], rng.sample(names, 2)])
        for name in chosen:
            graph = plant(rng, graph, FAULTS[name]())
        got, want = outcome(mordaxe.graph_identity, graph), outcome(graph_oracle, graph)
        assert got == want, (SEED, i, chosen, graph)


@pytest.mark.parametrize(
    "graph,error",
    [
        ({"a": float("nan"), "b": "\ud800"}, ValueError),  # the serialiser's refusal wins
        ({"a": "\ud800", "b": {1}}, TypeError),
        ({"a": "\ud800"}, UnicodeEncodeError),
        ({"\ud800": 1}, UnicodeEncodeError),
        ({1: float("inf")}, ValueError),
        ({float("nan"): 1, "b": {(1,): 2}}, ValueError),  # the outer object's keys first
        ({"a": {float("-inf"): 1}, "b": {(1,): 2}}, ValueError),
        ({(1, 2): 3}, TypeError),
    ],
)
def test_graph_identity_error_precedence(graph, error):
    with pytest.raises(error):
        mordaxe.graph_identity(graph)
    assert outcome(mordaxe.graph_identity, graph) == outcome(graph_oracle, graph)


def test_graph_identity_canonical_text():
    graph = {"b": 1, "a": ["é", "\x1f", 1e16], "c": {"z": None, "y": True}}
    text = '{"a":["é","\\u001f",1e+16],"b":1,"c":{"y":true,"z":null}}'
    assert json.dumps(graph, sort_keys=True, separators=(",", ":"), ensure_ascii=False) == text
    assert mordaxe.graph_identity(graph) == hashlib.sha256(text.encode()).hexdigest()
    reordered = {"c": {"y": True, "z": None}, "a": ["é", "\x1f", 1e16], "b": 1}
    assert mordaxe.graph_identity(reordered) == mordaxe.graph_identity(graph)
    # Int keys order as the texts they are written as, as in the envelopes.
    assert mordaxe.graph_identity({10: 1, 9: 2}) == hashlib.sha256(b'{"10":1,"9":2}').hexdigest()


# Graphs whose keys are not all exact str, against canonical JSON written in
# the test: members ordered by the code points of their key texts.
CANONICAL_GRAPHS = {
    "text": {"b": 1, "a": {"é": [1.5, None], "A": "x\n"}, "\U0001f600": 2, "\uffff": 3},
    "text subclass ordering itself backwards": {Reversed("a"): 1, Reversed("b"): 2, Reversed("B"): 3},
    "plain text subclass": {Key("b"): 1, "a": 2},
    "int keys": {0: "a", 2: "b", 10: "c", -1: "d", 2**70: "e"},
    "int enum keys": {Count.ONE: "one", 10: "ten"},
    "float, bool and None keys": {1.5: "a", 1e16: "b", 10.0: "c", True: 1, False: 0, None: 2},
    "mixed keys": {"b": 1, 10: 2, "a": 3, 2.5: 4, False: 5},
    "nested": {"nodes": [{"op": "add", 1: {3: "x", 20: "y"}}, ({Reversed("q"): [{2: 0, 10: 1}]},)], 9: {}},
}


@pytest.mark.parametrize("name", sorted(CANONICAL_GRAPHS))
@pytest.mark.parametrize("path", ["native", "tree"])
def test_graph_identity_is_the_digest_of_canonical_json(name, path):
    graph = CANONICAL_GRAPHS[name]
    if path == "tree":
        # A str subclass value is left to the canonical tree of the whole graph.
        graph = {"graph": graph, "value": Key("v")}
    text = canonical(graph)
    assert mordaxe.graph_identity(graph) == hashlib.sha256(text.encode("utf-8")).hexdigest()
    # The same digest as the envelope's payload writer gives.
    assert vesperil.canonical_json_bytes(graph) == text.encode("utf-8")


def test_equal_graphs_give_equal_digests_whatever_the_key_types():
    by_int = {"columns": {0: {"m": 1}, 2: {"m": 2}, 10: {"m": 3}}}
    by_text = {"columns": {"0": {"m": 1}, "2": {"m": 2}, "10": {"m": 3}}}
    assert mordaxe.graph_identity(by_int) == mordaxe.graph_identity(by_text)
    assert mordaxe.graph_identity({Reversed("b"): 1, Reversed("a"): 2}) == mordaxe.graph_identity({"a": 2, "b": 1})


@pytest.mark.parametrize("graph, text", [
    ({1: "a", "1": "b"}, "'1'"),
    ({True: 1, "true": 2}, "'true'"),
    ({None: 1, "null": 2}, "'null'"),
    ({1e16: 1, "1e+16": 2}, "'1e+16'"),
    ({"outer": [{"x": {Distinct("k"): 1, "k": 2}}]}, "'k'"),
    ({"slow": Key("v"), "x": {Count.ONE: 1, "1": 2}}, "'1'"),
])
def test_keys_giving_one_text_are_refused(graph, text):
    message = "canonical JSON object has two keys that give the text: " + text
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        mordaxe.graph_identity(graph)


# --- a graph changed by other threads while it is captured ---------------------


class SwitchBetweenKeys:
    """A profile hook of the capturing thread: at the first Python call for
    which `when(frame)` holds, each mutating thread changes `target` once,
    in turn, while the capture waits; the switch thus falls between two keys
    of the capture's walk."""

    def __init__(self, target, when, mutations):
        self.target, self.when, self.fired = target, when, False
        self.turns = [(threading.Event(), threading.Event()) for _ in mutations]
        self.threads = [threading.Thread(target=self._mutate, args=(turn, mutation), daemon=True)
                        for turn, mutation in zip(self.turns, mutations)]

    def _mutate(self, turn, mutation):
        go, done = turn
        if go.wait(10):
            mutation(self.target)
            done.set()

    def __call__(self, frame, event, arg):
        if event == "call" and not self.fired and self.when(frame):
            self.fired = True
            for go, done in self.turns:
                go.set()
                assert done.wait(10)

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        sys.setprofile(self)
        return self

    def __exit__(self, *exc):
        sys.setprofile(None)
        for go, _ in self.turns:
            go.set()
        for thread in self.threads:
            thread.join(10)


def reset_a(mapping):
    mapping["a"] = mapping.pop("a")  # same key, now last


def replace_b(mapping):
    mapping.pop("b")
    mapping["d"] = 0  # same size, a new key


def unique_members(pairs):
    keys = [key for key, _ in pairs]
    assert len(keys) == len(set(keys)), keys
    return dict(pairs)


def test_capture_of_a_graph_changed_between_keys_writes_one_view():
    from .test_mordaxe_products import sim_lifecycle

    node = {"a": 0, "b": 0, "c": 0}
    graph = {"op": "add", "node": node}
    before = {"op": "add", "node": dict(node)}

    def at_a_key_of_node(frame):
        return frame.f_code is vesperil._key_text.__code__ and frame.f_back.f_locals.get("value") is node

    with SwitchBetweenKeys(node, at_a_key_of_node, [reset_a, replace_b]) as switch:
        event = sim_lifecycle(graph=graph)
    assert switch.fired and list(node) == ["c", "a", "d"]
    payload = json.loads(event.final_envelope_bytes, object_pairs_hook=unique_members)["payload"]
    assert payload["graph"] == before
    assert payload["graph_id"] == graph_oracle(before) == mordaxe.graph_identity(before)
    # The payload's digest is of the very payload the envelope holds.
    written = event.final_envelope_bytes[event.final_envelope_bytes.index(b',"payload":') + 11:-1]
    assert event.payload_sha256 == hashlib.sha256(written).hexdigest()


class ItemsInPython(dict):
    """A mapping whose items() is Python code: the canonical tree's switch point."""

    def items(self):
        return dict.items(self)


def test_graph_identity_of_a_graph_changed_between_keys_is_one_view():
    graph = {"a": ItemsInPython(x=1), "b": 1, "c": 2}
    text = canonical(graph)
    when = ItemsInPython.items.__code__.__eq__
    with SwitchBetweenKeys(graph, lambda frame: when(frame.f_code), [reset_a, replace_b]) as switch:
        digest = mordaxe.graph_identity(graph)
    assert switch.fired and list(graph) == ["c", "a", "d"]
    assert digest == hashlib.sha256(text.encode("utf-8")).hexdigest()


def test_captures_racing_mutating_threads_never_see_a_key_twice():
    from .test_mordaxe_products import sim_lifecycle

    node = {"a": 0, "b": 0, "c": 0}
    stop = threading.Event()
    views, failures = [], []

    def mutate(change):
        while not stop.is_set():
            change(node)

    def swap_b_and_d(mapping):
        if "b" in mapping:
            replace_b(mapping)
        else:
            mapping.pop("d")
            mapping["b"] = 0

    def capture():
        try:
            for _ in range(150):
                if stop.is_set():
                    return
                event = sim_lifecycle(graph={"op": "add", "node": node})
                views.append(json.loads(event.final_envelope_bytes, object_pairs_hook=unique_members))
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    mutators = [threading.Thread(target=mutate, args=(change,)) for change in (reset_a, swap_b_and_d)]
    capturers = [threading.Thread(target=capture) for _ in range(4)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for thread in mutators + capturers:
            thread.start()
        for thread in capturers:
            thread.join(20)
    finally:
        stop.set()
        for thread in mutators:
            thread.join(10)
        sys.setswitchinterval(interval)
    assert failures == []
    assert len(views) == 600
    for view in views:
        keys = set(view["payload"]["graph"]["node"])
        # A moment of the mapping: "c" is never touched, "b" and "d" never both there.
        assert "c" in keys and not {"b", "d"} <= keys and keys <= {"a", "b", "c", "d"}, keys


def test_graph_identity_cycle():
    graph = {"a": []}
    graph["a"].append(graph)
    with pytest.raises(ValueError, match="Circular reference detected"):
        mordaxe.graph_identity(graph)


def test_graph_identity_deep_nesting_does_not_overflow_the_stack():
    code = textwrap.dedent(
        """
        import sys
        from zentrovel.persistence import mordaxe
        graph = []
        for _ in range(200000):
            graph = [graph]
        try:
            mordaxe.graph_identity({"g": graph})
        except RecursionError:
            print("recursion")
        deep = {"a": 1}
        for _ in range(200):
            deep = {"k": deep}
        print(len(mordaxe.graph_identity(deep)))
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["recursion", "64"]


# --- utc_from_epoch -----------------------------------------------------------------


def utc_oracle(value):
    return datetime.fromtimestamp(float(value), timezone.utc).isoformat().replace("+00:00", "Z")


def test_utc_from_epoch_matches_datetime_across_the_calendar():
    rng = random.Random(SEED)
    low, high = -62135596800, 253402300799
    for i in range(4000):
        kind = rng.randrange(4)
        if kind == 0:
            value = rng.randint(low, high)
        elif kind == 1:
            value = rng.uniform(low, high)
        elif kind == 2:
            # near-ties: the half microsecond goes to the even neighbour
            value = rng.randint(-10**9, 4 * 10**9) + (rng.randrange(10**6) + 0.5) / 1e6
        else:
            value = rng.choice([0, 0.5, 1.25, -0.5, 1e-7, 0.9999995, 0.9999994, 59.9999999, str(rng.random())])
        assert outcome(mordaxe.utc_from_epoch, value) == outcome(utc_oracle, value), (SEED, i, value)


@pytest.mark.parametrize(
    "value,error",
    [
        (float("nan"), ValueError),
        (float("inf"), OverflowError),
        (float("-inf"), OverflowError),
        (1e20, OverflowError),
        (-62135596801, ValueError),  # year 0
        (253402300800, ValueError),  # year 10000
        ("soon", ValueError),
        ([], TypeError),
    ],
)
def test_utc_from_epoch_errors(value, error):
    with pytest.raises(error):
        mordaxe.utc_from_epoch(value)
    assert outcome(mordaxe.utc_from_epoch, value) == outcome(utc_oracle, value)


def test_utc_from_epoch_examples_and_now():
    assert mordaxe.utc_from_epoch(0) == "1970-01-01T00:00:00Z"
    assert mordaxe.utc_from_epoch(value=0.5) == "1970-01-01T00:00:00.500000Z"
    before = datetime.now(timezone.utc)
    now = mordaxe.utc_from_epoch()
    after = datetime.now(timezone.utc)
    parsed = datetime.fromisoformat(now.replace("Z", "+00:00"))
    assert before <= parsed <= after
    assert now.endswith("Z") and "+" not in now
    assert mordaxe.utc_from_epoch(None).endswith("Z")
