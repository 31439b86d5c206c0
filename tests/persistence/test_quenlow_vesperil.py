"""The receipt-trust helpers that consent verification rests on."""

from __future__ import annotations

import math

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from zentrovel.persistence import vesperil
from zentrovel.persistence.vesperil import ReceiptTrustValidationError


def test_canonical_json_bytes():
    value = {"b": [1, 1.0, True, None], "a": {"z": "é€", "y": "\u2028"}, "c": "q\"\\"}
    assert vesperil.canonical_json_bytes(value) == '{"a":{"y":"\u2028","z":"é€"},"b":[1,1.0,true,null],"c":"q\\"\\\\"}'.encode()


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, {"x": [math.nan]}])
def test_canonical_json_refuses_non_finite_numbers(value):
    with pytest.raises(ValueError):
        vesperil.canonical_json_bytes(value)


@pytest.mark.parametrize(
    ("text", "decoded"),
    [
        ("", b""),
        ("QQ", b"A"),
        ("QQ==", b"A"),
        ("QUI", b"AB"),
        ("QUI=", b"AB"),
        ("QUJD", b"ABC"),
        ("-_8", b"\xfb\xff"),
    ],
)
def test_decode_b64url(text, decoded):
    assert vesperil.decode_b64url(text, "evidence") == decoded


@pytest.mark.parametrize(
    "value",
    ["Q", "QQ=", "QQ===", "QUJD====", "+/8", "QU JD", "QUJD\n", "Q=Q=", "QR", "QUJ=D", "é", None, b"QUJD", 12],
)
def test_decode_b64url_refuses_everything_but_the_canonical_form(value):
    with pytest.raises(ReceiptTrustValidationError) as caught:
        vesperil.decode_b64url(value, "some evidence")
    assert str(caught.value).startswith("some evidence ")


def test_pinned_root_is_a_raw_ed25519_public_key():
    key = vesperil.decode_b64url(vesperil.RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL, "root")
    assert len(key) == 32
    Ed25519PublicKey.from_public_bytes(key)
    assert issubclass(ReceiptTrustValidationError, ValueError)


def test_strict_json_object_reads_one_object():
    data = '{"a": [1, 2.5, "é"], "b": {"c": null}}'.encode()
    assert vesperil.strict_json_object(data) == {"a": [1, 2.5, "é"], "b": {"c": None}}
    assert vesperil.strict_json_object(bytearray(data), maximum=len(data)) == {"a": [1, 2.5, "é"], "b": {"c": None}}


@pytest.mark.parametrize(
    "data",
    [
        b'{"a": 1, "a": 2}',
        b'{"a": {"b": 1, "b": 1}}',
        b'{"a": NaN}',
        b'{"a": -Infinity}',
        b"[1, 2]",
        b'"text"',
        b"",
        b"{",
        b'{"a": 1} {}',
        b'\xef\xbb\xbf{"a": 1}',
        b'{"a": "\xff"}',
        b'{"a": "\\ud800"}',
        b'{"\\udfff": 1}',
        b"[" * 100000 + b"]" * 100000,
    ],
)
def test_strict_json_object_refusals(data):
    with pytest.raises(ReceiptTrustValidationError):
        vesperil.strict_json_object(data)


def test_strict_json_object_size_bound():
    data = b'{"a": "' + b"x" * 100 + b'"}'
    assert vesperil.strict_json_object(data, maximum=len(data))["a"] == "x" * 100
    with pytest.raises(ReceiptTrustValidationError, match="size bound"):
        vesperil.strict_json_object(data, maximum=len(data) - 1)
    with pytest.raises(ReceiptTrustValidationError):
        vesperil.strict_json_object(b"{" + b" " * vesperil.MAX_MANIFEST_BYTES + b"}")


def test_strict_json_object_wants_bytes():
    with pytest.raises(TypeError):
        vesperil.strict_json_object('{"a": 1}')
