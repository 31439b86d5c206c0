"""The outbox's receipt-trust store and its errors.

Receipt-trust manifests are root-signed key lists with which rejection
receipts of delivered events are verified. A manifest's bytes are exactly
``vesperil.canonical_json_bytes`` of one object::

    {"keys": [{"algorithm": "ed25519", "key_id": ..., "not_after_utc": ...,
               "not_before_utc": ..., "public_key_b64url": ..., "state": ...}, ...],
     "manifest_version": n,
     "previous_manifest_sha256": null or the SHA-256 of version n - 1's bytes}

and its root signature is Ed25519 by the release-pinned root key over
``MANIFEST_SIGNATURE_DOMAIN``, one NUL byte and the manifest bytes. Versions
form a chain: each one names the digest of the one before it. Nothing that
does not verify is ever stored.

Every operation works on the store's database through
``repository.transaction()`` (an immediate transaction on a pooled
connection of its own).
"""

from __future__ import annotations

import hashlib
from typing import Any

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from zentrovel.persistence import vesperil

MANIFEST_SIGNATURE_DOMAIN = b"zentrovel:contributor-receipt-trust-manifest:v1"

_MANIFEST_MEMBERS = frozenset({"manifest_version", "previous_manifest_sha256", "keys"})
_KEY_MEMBERS = frozenset({"key_id", "algorithm", "state", "public_key_b64url", "not_before_utc", "not_after_utc"})
_KEY_STATES = frozenset({"active", "retired", "revoked"})
_HEX = frozenset("0123456789abcdef")


class ContributorEventIntegrityConflict(RuntimeError):
    """Raised when stored outbox state contradicts what an operation expects."""


class RejectionProofVerificationError(ValueError):
    """Raised when a rejection proof or the stored trust chain does not verify."""


class RejectionTrustManifestError(ValueError):
    """Raised when a receipt-trust manifest cannot be installed or trust is unhealthy."""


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


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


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


class ReceiptTrustStore:
    """The installed receipt-trust manifests of one store."""

    def __init__(self, *, repository) -> None:
        self._repository = repository

    @staticmethod
    def _newest(cursor):
        return cursor.execute(
            "SELECT manifest_version, manifest_sha256, canonical_manifest_bytes, root_signature "
            "FROM contributor_receipt_trust_manifests ORDER BY manifest_version DESC LIMIT 1").fetchone()

    @staticmethod
    def _newest_verifies(row) -> bool:
        _, digest, manifest_bytes, signature = row
        return hashlib.sha256(bytes(manifest_bytes)).hexdigest() == digest and _signature_verifies(
            manifest_bytes, signature)

    def latest_manifest_version(self) -> int:
        """The highest installed version, 0 when none; the newest manifest is verified again."""
        with self._repository.transaction() as cursor:
            row = self._newest(cursor)
        if row is None:
            return 0
        if not self._newest_verifies(row):
            raise RejectionProofVerificationError("installed receipt trust manifest no longer verifies")
        return int(row[0])

    def install_manifest(self, *, canonical_manifest_bytes, root_signature) -> None:
        """Verifies and installs the next manifest of the chain (the installed one again is a no-op)."""
        document, key_rows = _parse_manifest(canonical_manifest_bytes)
        data = bytes(canonical_manifest_bytes)
        if not isinstance(root_signature, (bytes, bytearray, memoryview)) or not _signature_verifies(
                data, root_signature):
            raise RejectionTrustManifestError("receipt trust manifest root signature does not verify")
        version = document["manifest_version"]
        previous = document["previous_manifest_sha256"]
        digest = hashlib.sha256(data).hexdigest()
        with self._repository.transaction() as cursor:
            newest = self._newest(cursor)
            latest = 0 if newest is None else int(newest[0])
            if version == 1 and newest is not None and not self._newest_verifies(newest):
                # The stored chain no longer verifies: it is replaced from version 1.
                cursor.execute("DELETE FROM contributor_receipt_trust_keys")
                cursor.execute("DELETE FROM contributor_receipt_trust_manifests")
            elif newest is not None and version == latest:
                if bytes(newest[2]) == data:
                    return
                raise RejectionTrustManifestError("receipt trust manifest differs from the installed version")
            elif version != latest + 1:
                raise RejectionTrustManifestError(
                    f"receipt trust manifest version {version} does not follow installed version {latest}")
            elif version > 1 and previous != newest[1]:
                raise RejectionTrustManifestError("receipt trust manifest does not follow the installed chain")
            cursor.execute(
                "INSERT INTO contributor_receipt_trust_manifests (manifest_version, previous_manifest_sha256, "
                "manifest_sha256, canonical_manifest_bytes, root_signature) VALUES (?, ?, ?, ?, ?)",
                (version, previous, digest, data, bytes(root_signature)))
            cursor.executemany(
                "INSERT INTO contributor_receipt_trust_keys (manifest_version, key_id, algorithm, state, public_key, "
                "not_before_utc, not_after_utc, revoked_at_utc, revocation_reason, revocation_entry_sha256) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL)", key_rows)

    def check_health(self) -> None:
        """Refuses while quarantined rejection evidence blocks a lane."""
        with self._repository.transaction() as cursor:
            blocked = cursor.execute(
                "SELECT wallet_address, instance_id FROM contributor_rejection_trust_blocks LIMIT 1").fetchone()
        if blocked is not None:
            raise RejectionTrustManifestError(
                "receipt trust has unresolved quarantined evidence for a lane")


# --- the uploader lease -------------------------------------------------------
#
# One row per data directory: the owner holding the lease, until when, and the
# epoch issued at its grant. A grant to another owner (the directory had no
# lease, or its expiry is not after now) issues the next epoch; the holder's
# renewal keeps its epoch. Times are canonical UTC text, so comparing the
# texts compares the times.

# An expiry before every canonical time: a released lease.
_RELEASED_AT_UTC = "0001-01-01T00:00:00.000000Z"


def acquire_uploader_lease(repository, *, data_directory_id, owner_id, now_utc, expires_at_utc):
    """The lease epoch when the lease is (now) this owner's, else None."""
    with repository.transaction() as cursor:
        # One statement: a renewal runs before every claim and fence.
        row = cursor.execute(
            "INSERT INTO contributor_uploader_leases (data_directory_id, owner_id, expires_at_utc, lease_epoch) "
            "VALUES (?, ?, ?, 1) "
            "ON CONFLICT(data_directory_id) DO UPDATE SET "
            "lease_epoch = CASE WHEN contributor_uploader_leases.owner_id = excluded.owner_id "
            "THEN contributor_uploader_leases.lease_epoch ELSE contributor_uploader_leases.lease_epoch + 1 END, "
            "owner_id = excluded.owner_id, expires_at_utc = excluded.expires_at_utc "
            "WHERE contributor_uploader_leases.owner_id = excluded.owner_id "
            "OR contributor_uploader_leases.expires_at_utc <= ? "
            "RETURNING lease_epoch",
            (data_directory_id, owner_id, expires_at_utc, now_utc)).fetchone()
    return None if row is None else int(row[0])


def release_uploader_lease(repository, *, data_directory_id, owner_id) -> None:
    """Expires this owner's lease; the epoch counter stays."""
    with repository.transaction() as cursor:
        cursor.execute(
            "UPDATE contributor_uploader_leases SET expires_at_utc = ? WHERE data_directory_id = ? AND owner_id = ?",
            (_RELEASED_AT_UTC, data_directory_id, owner_id))


def require_uploader_lease_epoch(cursor, *, dialect, data_directory_id, owner_id, lease_epoch, now_utc) -> None:
    """Inside the caller's transaction: refuses unless `owner_id` holds `lease_epoch` unexpired."""
    if dialect != "sqlite":
        raise ValueError("the contributor outbox supports the sqlite dialect only")
    row = cursor.execute(
        "SELECT owner_id, expires_at_utc, lease_epoch FROM contributor_uploader_leases WHERE data_directory_id = ?",
        (data_directory_id,)).fetchone()
    if row is None or row[0] != owner_id or row[2] != lease_epoch or not row[1] > now_utc:
        from zentrovel.persistence.dulvance import ContributorUploaderLeaseLost

        raise ContributorUploaderLeaseLost("uploader lease epoch is no longer held")
