"""Receipt-trust helpers and the release-pinned approval root key.

The pieces that signed contributor evidence rests on: the canonical JSON
bytes that a signer and a verifier both compute, strict base64url decoding,
a size-bounded strict reader of one JSON object, and the public half of the
approval root key that this release trusts. Only a public key lives here;
the signing key never enters the repository.
"""

from __future__ import annotations

import base64
import binascii
import json
import math
import re
from typing import Any

__all__ = [
    "MAX_MANIFEST_BYTES",
    "RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL",
    "ReceiptTrustValidationError",
    "canonical_json_bytes",
    "decode_b64url",
    "strict_json_object",
]

# Largest trust manifest or approval document that is read at all.
MAX_MANIFEST_BYTES = 1024 * 1024

# Raw 32-byte Ed25519 public key of the approval root, base64url without
# padding. Release configuration: replaced by the release build with the key
# of the root that signs that release's approvals.
RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL = "e8QiUFd-H8UyT_2zV_Ep9LuHU1AMOecCf-y3pp_LQgs"

_B64URL_TEXT = re.compile(r"[A-Za-z0-9_-]*")


class ReceiptTrustValidationError(ValueError):
    """Raised when receipt-trust evidence is malformed."""


def _key_text(key: Any) -> str:
    """The text an object key is written as, rendered as the json module renders keys."""
    if isinstance(key, str):
        return str.__str__(key)  # the text itself, whatever a subclass makes of str()
    if isinstance(key, float):
        if not math.isfinite(key):
            raise ValueError(f"canonical JSON refuses a non-finite object key: {float.__repr__(key)}")
        return float.__repr__(key)
    if key is True:
        return "true"
    if key is False:
        return "false"
    if key is None:
        return "null"
    if isinstance(key, int):
        return int.__repr__(key)
    raise TypeError(f"keys must be str, int, float, bool or None, not {type(key).__name__}")


def _canonical_tree(value: Any, open_containers: set[int]) -> Any:
    """``value`` with every object's keys replaced by their texts, in code point order.

    The json module orders keys by their own comparison (ints by value, str
    subclasses by theirs) before it renders them; canonical JSON orders the
    texts that are written, so one content has one encoding.

    Each mapping's items and each sequence's members are taken once, before
    any of them is rendered: code that runs meanwhile (another thread
    changing the mapping) cannot make one key be seen twice, so the tree is
    one view of each container, or the host's own error for a mapping
    changed while its items were taken.
    """
    if isinstance(value, dict):
        container = id(value)
        if container in open_containers:
            raise ValueError("Circular reference detected")
        open_containers.add(container)
        members = {}
        for key, item in list(value.items()):
            text = _key_text(key)
            if text in members:
                raise ValueError(f"canonical JSON object has two keys that give the text: {text!r}")
            members[text] = item
        result = {text: _canonical_tree(members[text], open_containers) for text in sorted(members)}
        open_containers.discard(container)
        return result
    if isinstance(value, (list, tuple)):
        container = id(value)
        if container in open_containers:
            raise ValueError("Circular reference detected")
        open_containers.add(container)
        result = [_canonical_tree(item, open_containers) for item in tuple(value)]
        open_containers.discard(container)
        return result
    return value


def canonical_json_bytes(value: Any) -> bytes:
    """Return the canonical JSON encoding of ``value`` as UTF-8 bytes.

    Object members are ordered by the code points of their key texts at
    every level, whatever the keys' types (str, int, float, bool or None, as
    JSON renders them); two keys of one object that give one text are refused
    (``ValueError``). Separators carry no white space, non-ASCII text is
    written directly, and non-finite numbers are refused (``ValueError``), as
    is text that has no UTF-8 form.
    """
    text = json.dumps(
        _canonical_tree(value, set()),
        separators=(",", ":"),
        ensure_ascii=False,
        allow_nan=False,
    )
    return text.encode("utf-8")


def decode_b64url(value: Any, label: str) -> bytes:
    """Decode URL-safe base64 text, with or without its padding.

    Anything but the one canonical encoding of some byte string is refused
    with ``ReceiptTrustValidationError`` naming ``label``: other alphabets,
    white space, wrong padding and non-zero unused bits.
    """
    if not isinstance(value, str):
        raise ReceiptTrustValidationError(f"{label} must be base64url text")
    body = value
    if "=" in value:
        body = value.rstrip("=")
        padding = len(value) - len(body)
        if len(value) % 4 != 0 or padding > 2:
            raise ReceiptTrustValidationError(f"{label} is not valid base64url")
    if len(body) % 4 == 1 or _B64URL_TEXT.fullmatch(body) is None:
        raise ReceiptTrustValidationError(f"{label} is not valid base64url")
    try:
        decoded = base64.urlsafe_b64decode(body + "=" * (-len(body) % 4))
    except (binascii.Error, ValueError) as exc:
        raise ReceiptTrustValidationError(f"{label} is not valid base64url") from exc
    if base64.urlsafe_b64encode(decoded).rstrip(b"=").decode("ascii") != body:
        raise ReceiptTrustValidationError(f"{label} is not valid base64url")
    return decoded


def _refuse_constant(name: str) -> Any:
    raise ReceiptTrustValidationError(f"strict JSON refuses the constant: {name}")


def _unique_object(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    result: dict[str, Any] = {}
    for key, value in pairs:
        if key in result:
            raise ReceiptTrustValidationError(f"strict JSON object has a duplicate key: {key!r}")
        result[key] = value
    return result


def _require_unicode(document: Any) -> None:
    # Escapes may spell lone surrogates, which no UTF-8 text can hold.
    pending = [document]
    while pending:
        item = pending.pop()
        if isinstance(item, str):
            texts = (item,)
        elif isinstance(item, dict):
            texts = tuple(item)
            pending.extend(item.values())
        elif isinstance(item, list):
            texts = ()
            pending.extend(item)
        else:
            texts = ()
        for text in texts:
            try:
                text.encode("utf-8")
            except UnicodeEncodeError as exc:
                raise ReceiptTrustValidationError("strict JSON text is not valid unicode") from exc


def strict_json_object(data: bytes | bytearray | memoryview, *, maximum: int = MAX_MANIFEST_BYTES) -> dict[str, Any]:
    """Parse ``data`` as exactly one JSON object of at most ``maximum`` bytes.

    The bytes must be UTF-8 without a byte-order mark; duplicate keys,
    ``NaN`` and the infinities, lone surrogate escapes and a top-level value
    other than an object are refused with ``ReceiptTrustValidationError``.
    """
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"strict JSON input must be bytes, not {type(data).__name__}")
    if isinstance(maximum, bool) or not isinstance(maximum, int) or maximum < 0:
        raise ValueError("maximum must be a nonnegative integer")
    raw = bytes(data)
    if len(raw) > maximum:
        raise ReceiptTrustValidationError(f"strict JSON object exceeds its size bound: {len(raw)} > {maximum}")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise ReceiptTrustValidationError("strict JSON object is not UTF-8") from exc
    if text.startswith("\ufeff"):
        raise ReceiptTrustValidationError("strict JSON object starts with a byte-order mark")
    try:
        document = json.loads(text, object_pairs_hook=_unique_object, parse_constant=_refuse_constant)
    except ReceiptTrustValidationError:
        raise
    except (ValueError, RecursionError) as exc:
        raise ReceiptTrustValidationError("strict JSON object is not valid JSON") from exc
    if not isinstance(document, dict):
        raise ReceiptTrustValidationError("strict JSON document is not an object")
    _require_unicode(document)
    return document
