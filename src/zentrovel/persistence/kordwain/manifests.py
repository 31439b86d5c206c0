"""Receipt-trust manifests: their form, their root signature and the newest installed one."""

from __future__ import annotations

import hashlib
from typing import Any

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from zentrovel.persistence import vesperil
from zentrovel.persistence.kordwain.base import RejectionTrustManifestError, _is_count

MANIFEST_SIGNATURE_DOMAIN = b"zentrovel:contributor-receipt-trust-manifest:v1"

_MANIFEST_MEMBERS = frozenset({"manifest_version", "previous_manifest_sha256", "keys"})
_KEY_MEMBERS = frozenset({"key_id", "algorithm", "state", "public_key_b64url", "not_before_utc", "not_after_utc"})
_KEY_STATES = frozenset({"active", "retired", "revoked"})
_HEX = frozenset("0123456789abcdef")


def _root_key() -> Ed25519PublicKey:
    # Read at every call: the release pins it, tests swap it.
    raw = vesperil.decode_b64url(vesperil.RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL, "receipt trust root key")
    return Ed25519PublicKey.from_public_bytes(raw)


def _signature_verifies(manifest_bytes: bytes, signature: bytes) -> bool:
    try:
        _root_key().verify(bytes(signature), MANIFEST_SIGNATURE_DOMAIN + b"\x00" + bytes(manifest_bytes))
    except InvalidSignature:
        return False
    return True


def _is_digest(value: Any) -> bool:
    return isinstance(value, str) and len(value) == 64 and set(value) <= _HEX


def _parse_manifest(canonical_manifest_bytes: Any) -> tuple[dict, list[tuple]]:
    """The manifest object and its key rows, or RejectionTrustManifestError."""
    if not isinstance(canonical_manifest_bytes, (bytes, bytearray, memoryview)):
        raise RejectionTrustManifestError("receipt trust manifest must be bytes")
    data = bytes(canonical_manifest_bytes)
    try:
        document = vesperil.strict_json_object(data)
    except vesperil.ReceiptTrustValidationError as exc:
        raise RejectionTrustManifestError("receipt trust manifest is not one strict JSON object") from exc
    try:
        canonical = vesperil.canonical_json_bytes(document)
    except ValueError as exc:
        raise RejectionTrustManifestError("receipt trust manifest is not canonical JSON") from exc
    if canonical != data:
        raise RejectionTrustManifestError("receipt trust manifest is not canonical JSON")
    if set(document) != _MANIFEST_MEMBERS:
        raise RejectionTrustManifestError("receipt trust manifest members are invalid")
    version = document["manifest_version"]
    if not _is_count(version) or version < 1:
        raise RejectionTrustManifestError("receipt trust manifest version is invalid")
    previous = document["previous_manifest_sha256"]
    if (version == 1 and previous is not None) or (version > 1 and not _is_digest(previous)):
        raise RejectionTrustManifestError("receipt trust manifest previous digest is invalid")
    keys = document["keys"]
    if not isinstance(keys, list) or not keys:
        raise RejectionTrustManifestError("receipt trust manifest keys are invalid")
    rows = []
    seen = set()
    for key in keys:
        if not isinstance(key, dict) or set(key) != _KEY_MEMBERS:
            raise RejectionTrustManifestError("receipt trust manifest key members are invalid")
        key_id = key["key_id"]
        if not isinstance(key_id, str) or not key_id or key_id in seen:
            raise RejectionTrustManifestError("receipt trust manifest key ids must be distinct text")
        seen.add(key_id)
        if key["algorithm"] != "ed25519":
            raise RejectionTrustManifestError("receipt trust manifest key algorithm is unsupported")
        if key["state"] not in _KEY_STATES:
            raise RejectionTrustManifestError("receipt trust manifest key state is invalid")
        try:
            public_key = vesperil.decode_b64url(key["public_key_b64url"], "receipt trust public key")
        except vesperil.ReceiptTrustValidationError as exc:
            raise RejectionTrustManifestError("receipt trust manifest public key is invalid") from exc
        if len(public_key) != 32:
            raise RejectionTrustManifestError("receipt trust manifest public key is invalid")
        for bound in ("not_before_utc", "not_after_utc"):
            if not isinstance(key[bound], str):
                raise RejectionTrustManifestError(f"receipt trust manifest key {bound} is invalid")
        rows.append((version, key_id, "ed25519", key["state"], public_key, key["not_before_utc"],
                     key["not_after_utc"]))
    return document, rows


def _newest_manifest(cursor):
    """The newest installed manifest's row (version, digest, bytes, signature), None when none is."""
    return cursor.execute(
        "SELECT manifest_version, manifest_sha256, canonical_manifest_bytes, root_signature "
        "FROM contributor_receipt_trust_manifests ORDER BY manifest_version DESC LIMIT 1").fetchone()


def _manifest_verifies(row) -> bool:
    """Whether a stored manifest's bytes still match its digest and its root signature."""
    _, digest, manifest_bytes, signature = row
    return hashlib.sha256(bytes(manifest_bytes)).hexdigest() == digest and _signature_verifies(
        manifest_bytes, signature)
