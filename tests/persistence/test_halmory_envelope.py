"""halmory's envelopes against canonical JSON written here from its rules:
members ordered by the code points of their key texts whatever the keys'
types, "," and ":" without white space, non-ASCII text written directly."""

from __future__ import annotations

import hashlib
import math
import re

import pytest

from zentrovel.persistence import halmory

from .mordaxe_support import METADATA_KEYS
from .test_mordaxe_products import sim_terminal

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\b": "\\b", "\f": "\\f"}


def _text(value: str) -> str:
    return '"' + "".join(_ESCAPES.get(c, f"\\u{ord(c):04x}" if ord(c) < 0x20 else c) for c in value) + '"'


def _key(key) -> str:
    if isinstance(key, str):
        return "".join(key)  # the characters themselves
    if key is True or key is False or key is None:
        return {True: "true", False: "false", None: "null"}[key]
    if isinstance(key, float):
        return float.__repr__(key)
    return int.__repr__(key)


def canonical(value) -> str:
    """The oracle: canonical JSON of a value, written without the json module."""
    if isinstance(value, dict):
        members = {}
        for key, item in value.items():
            text = _key(key)
            assert text not in members, "the oracle is not for colliding keys"
            members[text] = item
        # Code point order: compare the lists of code points.
        ordered = sorted(members, key=lambda text: [ord(c) for c in text])
        return "{" + ",".join(_text(t) + ":" + canonical(members[t]) for t in ordered) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(canonical(item) for item in value) + "]"
    if value is True or value is False or value is None:
        return {True: "true", False: "false", None: "null"}[value]
    if isinstance(value, str):
        return _text(value)
    if isinstance(value, float):
        return float.__repr__(value)
    return int.__repr__(value)


class Reversed(str):
    """A key type that orders itself backwards and renders itself otherwise."""

    def __lt__(self, other):
        return str.__gt__(self, other)

    def __gt__(self, other):
        return str.__lt__(self, other)

    def __str__(self):
        return "other"


class Distinct(str):
    """Text that is never equal to another object, so a dict keeps it beside equal text."""

    __eq__ = object.__eq__
    __hash__ = object.__hash__


METADATA = {key: f"m-{n}" for n, key in enumerate(METADATA_KEYS)}

PAYLOADS = {
    "text keys": {"b": 1, "a": [1.5, -0.0, True, None], "é": "\u2028\n\"", "A": {"z": 1, "y": 2}},
    "int keys": {0: "a", 2: "b", 10: "c", -1: "d"},
    "float keys": {1.5: "a", -0.0: "b", 1e16: "c", 0.1: "d", 10.0: "e"},
    "bool and None keys": {True: 1, False: 0, None: 2},
    "str subclass keys": {Reversed("a"): 1, Reversed("b"): 2, Reversed("B"): 3},
    "mixed keys": {"b": 1, 10: 2, "a": 3, 2.5: 4, False: 5},
    "code points past the basic plane": {"\U0001f600": 1, "\uffff": 2, "\u00e9": 3},
    "nested": {"per_column": {3: {"m": 1, 1: [{2: "b", 1: "a"}]}, 1: {}}, "graph": [{"op": "add", 0: "x"}]},
}


@pytest.mark.parametrize("name", sorted(PAYLOADS))
def test_envelope_is_canonical_json(name):
    payload = PAYLOADS[name]
    event = halmory.prepare_contributor_event(metadata=METADATA, payload=payload)
    expected_payload = canonical(payload).encode("utf-8")
    expected = ('{"metadata":' + canonical(METADATA) + ',"payload":' + canonical(payload) + "}").encode("utf-8")
    assert event.final_envelope_bytes == expected
    assert event.final_envelope_sha256 == hashlib.sha256(expected).hexdigest()
    assert event.payload_sha256 == hashlib.sha256(expected_payload).hexdigest()


@pytest.mark.parametrize(
    "payload,text",
    [
        ({1: "a", "1": "b"}, "'1'"),
        ({True: 1, "true": 2}, "'true'"),
        ({None: 1, "null": 2}, "'null'"),
        ({1e16: 1, "1e+16": 2}, "'1e+16'"),
        ({"outer": [{"x": {Distinct("k"): 1, "k": 2}}]}, "'k'"),
    ],
)
def test_two_keys_with_one_text_are_refused(payload, text):
    message = "canonical JSON object has two keys that give the text: " + text
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        halmory.prepare_contributor_event(metadata=METADATA, payload=payload)


@pytest.mark.parametrize("payload", [{"x": math.nan}, {"x": [math.inf]}, {math.inf: 1}, {"x": {-math.inf: 1}}])
def test_non_finite_numbers_stay_refused(payload):
    with pytest.raises(ValueError):
        halmory.prepare_contributor_event(metadata=METADATA, payload=payload)


def test_per_column_statistics_keyed_by_int_and_by_text_give_one_event():
    def terminal(columns):
        return sim_terminal(summary_statistics={"sharpe": 1.0,
                                                "_custom_stats": {"per_column_stats": columns}})

    by_int = terminal({0: {"m": 1}, 2: {"m": 2}, 10: {"m": 3}})
    by_text = terminal({"0": {"m": 1}, "2": {"m": 2}, "10": {"m": 3}})
    assert by_int.event_id == by_text.event_id
    assert by_int.final_envelope_bytes == by_text.final_envelope_bytes
    assert by_int.payload_sha256 == by_text.payload_sha256
    with pytest.raises(ValueError, match="two keys that give the text: '2'$"):
        terminal({2: {"m": 1}, "2": {"m": 2}})
