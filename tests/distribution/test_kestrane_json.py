"""Strict JSON: the native reader against the host's json module with the same hooks."""

import json
import math
import random
import sys

import pytest

from zentrovel.distribution import kestrane as K


# ---------------------------------------------------------------- reference
class RefDuplicate(ValueError):
    pass


class RefStrict(ValueError):
    pass


def _ref_pairs(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise RefDuplicate(key)
        out[key] = value
    return out


def _ref_constant(value):
    raise RefStrict(f"non-finite JSON constant is forbidden: {value}")


def reference(payload, label):
    """What the strict reader must do, written with the host's json module."""
    if not isinstance(payload, bytes):
        raise TypeError(f"{label} bytes must be bytes")
    try:
        text = payload.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise RefStrict(f"{label} is not valid UTF-8") from exc
    try:
        document = json.loads(text, object_pairs_hook=_ref_pairs, parse_constant=_ref_constant)
    except RefDuplicate as exc:
        raise RefStrict(f"{label} contains duplicate object key: {exc}") from exc
    except json.JSONDecodeError as exc:
        raise RefStrict(f"{label} is not valid JSON") from exc
    if not isinstance(document, dict):
        raise RefStrict(f"{label} must contain a JSON object")
    return document


def typed(value):
    """A form of a JSON value that tells bool from int and keeps key order."""
    if isinstance(value, dict):
        return ("dict", [(k, typed(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("list", [typed(v) for v in value])
    if isinstance(value, float):
        return ("float", "nan" if math.isnan(value) else repr(value))
    return (type(value).__name__, value)


def outcome(fn, payload):
    try:
        return ("ok", typed(fn(payload, "doc")))
    except (RefStrict, K.StrictJsonError) as exc:
        cause = exc.__cause__
        kind = None if cause is None else ("decode" if isinstance(cause, (json.JSONDecodeError, UnicodeDecodeError))
                                           else "dup" if isinstance(cause, (RefDuplicate, K._DuplicateJsonObjectKeyError))
                                           else type(cause).__name__)
        return ("strict", str(exc), kind)
    except Exception as exc:  # noqa: BLE001 - other kinds must match too
        return (type(exc).__name__, str(exc))


def native(payload, label):
    return K.parse_strict_json_object_bytes(payload, label=label)


def assert_same(payload):
    assert outcome(native, payload) == outcome(reference, payload), payload


# ---------------------------------------------------------------- cases
CASES = [
    b'{"a": 1}', b"{}", b" \t\r\n{ } \n", b'{"a": [1, 2.5, -0, -0.0, 1e400, -1E-400, 0.1e+2, 123456789012345678901234567890]}',
    b'{"a": true, "b": false, "c": null}', b'{"\\u0061": 1, "a": 2}', b'{"a": {"b": 1}, "c": {"b": 2}}',
    b'{"a": 1, "a": 2, "b": {"c": 1, "c": 2}}', b'{"x": {"a": 1, "a": 2}, "x": 3}',
    b'{"a": 1, "a": 2, "b": NaN}', b'{"a": 1, "a": 2', b'{"a": [NaN]}', b'{"a": [1, [Infinity]]}',
    b'{"a": -Infinity}', b'{"a": -Infinityx}', b'{"a": NaNx}', b'{"a": nan}', b'{"a": inf}', b'{"a": -}',
    b"", b"   ", b'{"a": 1,}', b'{"a": 1} // c', b'{"a": 1} {"b": 2}', b"{'a': 1}", b'{"a": "\t"}',
    b'{"a": 01}', b'{"a": +1}', b'{"a": 1.}', b'{"a": .5}', b'{"a": 1e}', b'{"a": 1e+}', b'{"a": 1.5e-}',
    b'{"a": 1E5}', b'{"a": 2.}', b"[]", b'"s"', b"1", b"null", b"\xef\xbb\xbf{}", b"\xff", b"\xc0\xaf",
    b'{"a": "\xed\xa0\x80"}', b'{"a": "\xf4\x90\x80\x80"}', b'{"a": "\xe2\x82"}', b'{"a": "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}',
    b'{"a": "\\ud83d\\ude00"}', b'{"a": "\\ud83d"}', b'{"a": "\\ude00\\ud83d"}', b'{"a": "\\ud83d\\u0041"}',
    b'{"a": "\\ud83d\\ud83d\\ude00"}', b'{"a": "\\uD83D\\uDE00"}', b'{"a": "\\ud83dx"}', b'{"a": "\\ud83d\\"}',
    b'{"a": "\\ud83d\\uZZZZ"}', b'{"a": "\\u12"}', b'{"a": "\\u12G4"}', b'{"a": "\\x"}', b'{"a": "\\/\\b\\f\\n\\r\\t\\"\\\\"}',
    b'{"a": "\\', b'{"a": "abc', b'{"a"', b'{"a" 1}', b'{"a":', b'{1: 2}', b'{"a": [1 2]}', b'{"a": [1,]}',
    b'{"a": [,1]}', b'{"a": tru}', b'{"a": True}', b'{"a": nulll}', b'{"a": "\x7f\x1f"}', b'{"a": "\x00"}',
    b'{"a"  :  [ 1 , { "b" : [ ] } ] }', b'{"\xc3\xa9": "\xe4\xb8\xad"}', b'{"k\\u00e9y": 1, "k\xc3\xa9y": 2}',
    b'{"a": 1}\x00', b'{"a": 1}\x0b', b'\x0c{"a": 1}', b'{"a":-0.0e0}', b'{"a": 1e-5, "b": 5e-324, "c": 1.7976931348623157e308}',
]


@pytest.mark.parametrize("payload", CASES)
def test_same_as_host_json(payload):
    assert_same(payload)


ALPHABET = list(b'{}[]:,"\\ -+.0123456789eEaunltrfsIiNy \t\n\r') + [0xC3, 0xA9, 0xFF, 0x00, 0x1F]
SEEDS = [
    b'{"files": {"a/b": {"kind": "x", "sha256": "00", "size_bytes": 12}}, "version": 3, "x": [1.5, -2e3, null]}',
    b'{"a": "\\ud83d\\ude00\\u00e9\\n", "b": {"c": [true, false, {}], "d": []}}',
    b'{"a": 1, "b": {"a": 2, "a": 3}}',
]


def test_random_mutations_match_host_json():
    rnd = random.Random(20260101)
    for _ in range(6000):
        data = bytearray(rnd.choice(SEEDS))
        for _ in range(rnd.randint(1, 4)):
            op = rnd.randrange(3)
            pos = rnd.randrange(len(data) + 1)
            if op == 0:
                data.insert(pos, rnd.choice(ALPHABET))
            elif op == 1 and data:
                del data[min(pos, len(data) - 1)]
            elif data:
                data[min(pos, len(data) - 1)] = rnd.choice(ALPHABET)
        assert_same(bytes(data))


def _random_value(rnd, depth):
    kind = rnd.randrange(9 if depth < 5 else 6)
    if kind == 0:
        return rnd.choice([None, True, False])
    if kind == 1:
        return rnd.randint(-(10 ** rnd.randint(0, 40)), 10 ** rnd.randint(0, 40))
    if kind == 2:
        return rnd.choice([0.0, -0.0, 1e-7, 1e16, 5e-324, rnd.uniform(-1e300, 1e300), rnd.random()])
    if kind in (3, 4, 5):
        return "".join(chr(rnd.choice([rnd.randint(0, 0x7F), rnd.randint(0x80, 0xFFFF), rnd.randint(0x10000, 0x10FFFF),
                                       rnd.randint(0xD800, 0xDFFF)])) for _ in range(rnd.randint(0, 8)))
    if kind in (6, 7):
        return {_random_value(rnd, 9) if False else f"k{rnd.randint(0, 5)}": _random_value(rnd, depth + 1)
                for _ in range(rnd.randint(0, 4))}
    return [_random_value(rnd, depth + 1) for _ in range(rnd.randint(0, 4))]


def test_random_documents_round_trip():
    rnd = random.Random(7)
    for _ in range(1500):
        doc = {f"m{i}": _random_value(rnd, 0) for i in range(rnd.randint(0, 4))}
        for ensure_ascii in (True, False):
            text = json.dumps(doc, ensure_ascii=ensure_ascii)
            payload = text.encode("utf-8", "surrogatepass") if not ensure_ascii else text.encode()
            assert_same(payload)


# ---------------------------------------------------------------- specifics
def test_type_error_and_bytes_subclass():
    class B(bytes):
        pass

    assert K.parse_strict_json_object_bytes(B(b'{"a": 1}'), label="x") == {"a": 1}
    for bad in (bytearray(b'{"a": 1}'), memoryview(b"{}"), '{"a": 1}', None):
        with pytest.raises(TypeError) as info:
            K.parse_strict_json_object_bytes(bad, label="manifest")
        assert str(info.value) == "manifest bytes must be bytes"
    with pytest.raises(TypeError):
        K.parse_strict_json_object_bytes(b"{}")  # label is required


def test_big_integers_and_lone_surrogates_are_kept():
    doc = K.parse_strict_json_object_bytes(b'{"n": -123456789012345678901234567890, "s": "\\udc00x"}', label="d")
    assert doc["n"] == -123456789012345678901234567890
    assert doc["s"] == "\udc00x"


def test_nonfinite_message_has_no_label_and_no_cause():
    with pytest.raises(K.StrictJsonError) as info:
        K.parse_strict_json_object_bytes(b'{"a": [[1, NaN]]}', label="manifest.json")
    assert str(info.value) == "non-finite JSON constant is forbidden: NaN"
    assert info.value.__cause__ is None


def test_duplicate_key_reports_first_object_closed():
    with pytest.raises(K.StrictJsonError) as info:
        K.parse_strict_json_object_bytes(b'{"a": 1, "a": 2, "b": {"c": 1, "c": 2}}', label="L")
    assert str(info.value) == "L contains duplicate object key: c"
    assert type(info.value.__cause__) is K._DuplicateJsonObjectKeyError
    assert info.value.__cause__.args == ("c",)


@pytest.mark.parametrize("depth", [1001, 5000, 200000])
def test_deep_nesting_is_invalid_json_not_recursion(depth):
    for payload in (b'{"a": ' + b"[" * depth + b"]" * depth + b"}", b'{"a": ' * depth + b"1" + b"}" * depth):
        with pytest.raises(K.StrictJsonError) as info:
            K.parse_strict_json_object_bytes(payload, label="deep")
        assert str(info.value) == "deep is not valid JSON"
        assert isinstance(info.value.__cause__, json.JSONDecodeError)


def test_nesting_up_to_the_bound_is_read():
    payload = b'{"a": ' + b"[" * 999 + b"]" * 999 + b"}"
    doc = K.parse_strict_json_object_bytes(payload, label="deep")
    assert isinstance(doc["a"], list)


def test_integer_digit_limit_passes_as_the_hosts_value_error():
    payload = b'{"a": ' + b"9" * (sys.get_int_max_str_digits() + 1) + b"}"
    assert outcome(native, payload) == outcome(reference, payload)
    with pytest.raises(ValueError) as info:
        native(payload, "x")
    assert not isinstance(info.value, K.StrictJsonError)


def test_rebound_hooks_are_used(monkeypatch):
    seen = []

    def pairs_hook(pairs):
        seen.append(list(pairs))
        return dict(pairs)

    monkeypatch.setattr(K, "_object_without_duplicate_keys", pairs_hook)
    monkeypatch.setattr(K, "_reject_nonfinite_json_constant", lambda value: f"<{value}>")
    doc = K.parse_strict_json_object_bytes(b'{"a": {"b": NaN}, "a": -Infinity}', label="x")
    assert doc == {"a": "<-Infinity>"}
    assert seen == [[("b", "<NaN>")], [("a", {"b": "<NaN>"}), ("a", "<-Infinity>")]]


def test_hook_that_returns_no_mapping_at_top(monkeypatch):
    monkeypatch.setattr(K, "_object_without_duplicate_keys", lambda pairs: list(pairs))
    with pytest.raises(K.StrictJsonError, match="^x must contain a JSON object$"):
        K.parse_strict_json_object_bytes(b'{"a": 1}', label="x")


def test_object_hook_directly():
    assert K._object_without_duplicate_keys([("a", 1), ("b", 2)]) == {"a": 1, "b": 2}
    with pytest.raises(K._DuplicateJsonObjectKeyError) as info:
        K._object_without_duplicate_keys([("a", 1), ("a", 2)])
    assert info.value.args == ("a",)
    for pairs in ([(1, 2, 3)], [(1,)], [1], [[1]]):
        try:
            _ref_pairs(pairs)
        except Exception as expected:  # noqa: BLE001
            with pytest.raises(type(expected)) as info:
                K._object_without_duplicate_keys(pairs)
            assert str(info.value) == str(expected)
    with pytest.raises(TypeError):
        K._object_without_duplicate_keys([([], 1)])  # unhashable key


def test_reject_constant_directly():
    with pytest.raises(K.StrictJsonError, match="^non-finite JSON constant is forbidden: Infinity$"):
        K._reject_nonfinite_json_constant("Infinity")


# ---------------------------------------------------------------- manifest parser
def test_manifest_parser_rewraps_strict_errors():
    with pytest.raises(K.ManifestJsonError) as info:
        K.parse_distribution_manifest_bytes(b"{")
    assert str(info.value) == "manifest.json is not valid JSON"
    assert type(info.value.__cause__) is K.StrictJsonError
    assert isinstance(info.value, ValueError)
    with pytest.raises(K.ManifestJsonError, match="^non-finite JSON constant is forbidden: NaN$"):
        K.parse_distribution_manifest_bytes(b'{"a": NaN}', label="m")
    with pytest.raises(K.ManifestJsonError, match="^m is not valid UTF-8$"):
        K.parse_distribution_manifest_bytes(b"\xff", label="m")
    with pytest.raises(TypeError, match="^m bytes must be bytes$"):
        K.parse_distribution_manifest_bytes("{}", label="m")
    assert K.parse_distribution_manifest_bytes(b'{"files": {}}') == {"files": {}}


# ---------------------------------------------------------------- sidecar
def sidecar(**members):
    doc = {"market_id": 1, "era_number": 2, "found_signals": {}, "found_strategies": {}, "useful_signals": {}}
    doc.update(members)
    return json.dumps(doc, sort_keys=True).encode()


def test_sidecar_example_is_accepted_in_byte_order():
    payload = b'{"era_number": 2, "found_signals": {}, "found_strategies": {}, "market_id": 1, "useful_signals": {}}'
    assert sidecar() == payload
    doc = K.parse_canonical_signals_index_bytes(payload)
    assert list(doc) == ["era_number", "found_signals", "found_strategies", "market_id", "useful_signals"]


def test_sidecar_keeps_every_digit_and_escape():
    big = 10 ** 29 + 7
    payload = sidecar(found_signals={"s\u00e9": {"files": [], "n": big, "f": [0.1, 1e16, 5e-324, -0.0]}})
    assert b"\\u00e9" in payload and str(big).encode() in payload
    assert K.parse_canonical_signals_index_bytes(payload)["found_signals"]["s\u00e9"]["n"] == big


@pytest.mark.parametrize(
    "payload",
    [
        b'{"era_number":2, "found_signals": {}, "found_strategies": {}, "market_id": 1, "useful_signals": {}}',
        sidecar() + b"\n",
        b'{"market_id": 1, "era_number": 2, "found_signals": {}, "found_strategies": {}, "useful_signals": {}}',
        sidecar(extra=1),
        sidecar(found_signals={"\u00e9": {}}).replace(b"\\u00e9", "\u00e9".encode()),
        sidecar(found_signals={"\u00e9": {}}).replace(b"\\u00e9", b"\\u00E9"),
        sidecar(found_signals={"a/b": {}}).replace(b"a/b", b"a\\/b"),
        sidecar(found_signals={"x": {"f": 1.0}}).replace(b"1.0", b"1.00"),
    ],
)
def test_sidecar_not_canonical(payload):
    with pytest.raises(ValueError) as info:
        K.parse_canonical_signals_index_bytes(payload, label="side")
    assert str(info.value) == "side bytes are not canonical JSON"
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "members, message",
    [
        ({"market_id": 0}, "side market_id is required and must be a positive integer"),
        ({"market_id": True}, "side market_id is required and must be a positive integer"),
        ({"market_id": 1.0}, "side market_id is required and must be a positive integer"),
        ({"market_id": None}, "side market_id is required and must be a positive integer"),
        ({"market_id": 0, "era_number": 0, "found_signals": []}, "side market_id is required and must be a positive integer"),
        ({"era_number": -1, "found_signals": []}, "side era_number is required and must be a positive integer"),
        ({"found_signals": []}, "side found_signals is required and must be an object"),
        ({"found_strategies": None, "useful_signals": 1}, "side found_strategies is required and must be an object"),
    ],
)
def test_sidecar_member_refusals(members, message):
    with pytest.raises(ValueError) as info:
        K.parse_canonical_signals_index_bytes(sidecar(**members), label="side")
    assert str(info.value) == message
    assert not isinstance(info.value, K.StrictJsonError)


def test_sidecar_missing_market_and_infinite_number():
    payload = b'{"era_number": 2, "found_signals": {}, "found_strategies": {}, "useful_signals": {}}'
    with pytest.raises(ValueError, match="^side market_id is required"):
        K.parse_canonical_signals_index_bytes(payload, label="side")
    payload = sidecar(found_signals={"x": {"v": 1}}).replace(b'"v": 1', b'"v": 1e400')
    with pytest.raises(ValueError) as info:
        K.parse_canonical_signals_index_bytes(payload, label="side")
    assert str(info.value) == "side cannot be serialized as canonical JSON"
    assert isinstance(info.value.__cause__, ValueError)


def test_sidecar_strict_errors_pass_unchanged():
    with pytest.raises(K.StrictJsonError) as info:
        K.parse_canonical_signals_index_bytes(b"{", label="side")
    assert type(info.value) is K.StrictJsonError and str(info.value) == "side is not valid JSON"
    with pytest.raises(K.StrictJsonError, match="^signals_index.json must contain a JSON object$"):
        K.parse_canonical_signals_index_bytes(b"[]")
