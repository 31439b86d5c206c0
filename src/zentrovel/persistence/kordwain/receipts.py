"""Rejection receipts: verified into proofs, or kept as quarantined evidence that blocks their lane."""

from __future__ import annotations

import dataclasses
import datetime
import hashlib
import json

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from zentrovel.persistence import vesperil
from zentrovel.persistence.kordwain.base import (ContributorEventIntegrityConflict, RejectionProofVerificationError,
                                                 RejectionTrustManifestError, _is_count, _transaction)
from zentrovel.persistence.kordwain.manifests import _manifest_verifies, _newest_manifest

# The service answers a rejected event with a receipt signed by one of the
# receipt-trust keys:
#
#     {"rejection_code", "rejection_receipt_id", "signing_key_id", "signature_b64url"}
#
# The signature is Ed25519 over REJECTION_RECEIPT_DOMAIN, one NUL byte and
# the canonical JSON of {"event_id", "final_envelope_sha256" (the local
# digest), "rejection_code", "rejection_receipt_id"}, by a key of the newest
# installed manifest that is active or retired and whose validity window
# holds the verification time. A verified receipt becomes a proof; one that
# does not verify is kept as quarantined evidence, and its lane is blocked
# until a newer manifest verifies every quarantined item of the lane.

REJECTION_RECEIPT_DOMAIN = b"zentrovel:contributor-event-rejection-receipt:v1"

_RECEIPT_MEMBERS = frozenset({"rejection_code", "rejection_receipt_id", "signing_key_id", "signature_b64url"})
_SIGNING_STATES = frozenset({"active", "retired"})


class _Unverified(Exception):
    """A receipt that does not verify: its quarantine code, and the manifest version it was checked against."""

    def __init__(self, code: str, message: str, manifest_version: int | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.manifest_version = manifest_version


@dataclasses.dataclass(frozen=True)
class _LocalEvent:
    event_id: str
    wallet_address: str
    instance_id: str
    sequence: int
    payload_sha256: str
    final_envelope_sha256: str
    event_schema_version: str


def _utc_now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def _utc_text(moment: datetime.datetime) -> str:
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _require_rejected_item(item) -> None:
    if (not isinstance(item, dict) or not isinstance(item.get("event_id"), str)
            or not _is_count(item.get("sequence")) or item.get("delivery_status") != "rejected"):
        raise RejectionProofVerificationError("status item is not a rejected event's item")


def _local_event(cursor, item, *, wallet_address=None, instance_id=None) -> _LocalEvent:
    row = cursor.execute(
        "SELECT wallet_address, instance_id, instance_sequence, payload_sha256, final_envelope_sha256, "
        "event_schema_version FROM halmory WHERE event_id = ?", (item["event_id"],)).fetchone()
    if row is None:
        raise ContributorEventIntegrityConflict(f"rejected event {item['event_id']} is not in the outbox")
    event = _LocalEvent(item["event_id"], row[0], row[1], int(row[2]), row[3], row[4], row[5])
    if (event.sequence != item["sequence"] or (wallet_address is not None and event.wallet_address != wallet_address)
            or (instance_id is not None and event.instance_id != instance_id)):
        raise ContributorEventIntegrityConflict(
            f"rejected event {event.event_id} is sequence {event.sequence} of another lane or position")
    return event


def _trusted_keys(cursor) -> tuple[int, dict]:
    """The newest installed manifest's version and keys, once its bytes verify again."""
    newest = _newest_manifest(cursor)
    if newest is None:
        raise _Unverified("receipt_trust_not_installed", "no receipt trust manifest is installed")
    version = int(newest[0])
    if not _manifest_verifies(newest):
        raise _Unverified("receipt_trust_manifest_invalid", "installed receipt trust manifest no longer verifies",
                          version)
    keys = {key_id: (algorithm, state, bytes(public_key), not_before, not_after)
            for key_id, algorithm, state, public_key, not_before, not_after in cursor.execute(
                "SELECT key_id, algorithm, state, public_key, not_before_utc, not_after_utc "
                "FROM contributor_receipt_trust_keys WHERE manifest_version = ?", (version,))}
    return version, keys


def _bound(text, version) -> datetime.datetime | None:
    """A key's validity bound; None when not given."""
    if text is None or text == "":
        return None
    try:
        moment = datetime.datetime.fromisoformat(text)
    except (TypeError, ValueError):
        moment = None
    if moment is None or moment.tzinfo is None:
        raise _Unverified("rejection_signing_key_window_invalid", "receipt signing key has an unreadable validity "
                          "window", version)
    return moment


def _verify_receipt(item, event: _LocalEvent, version: int, keys: dict, at: datetime.datetime) -> dict:
    """The receipt of a rejected item, once it verifies; else _Unverified."""
    receipt = item.get("receipt")
    if receipt is None:
        raise _Unverified("rejection_receipt_missing", f"rejected event {event.event_id} has no receipt", version)
    if (not isinstance(receipt, dict) or set(receipt) != _RECEIPT_MEMBERS
            or not all(isinstance(value, str) and value for value in receipt.values())):
        raise _Unverified("rejection_receipt_invalid", f"rejected event {event.event_id} has a malformed receipt",
                          version)
    key = keys.get(receipt["signing_key_id"])
    if key is None:
        raise _Unverified("rejection_signing_key_unknown",
                          f"receipt signing key {receipt['signing_key_id']} is not in trust manifest {version}", version)
    algorithm, state, public_key, not_before, not_after = key
    if algorithm != "ed25519" or state not in _SIGNING_STATES:
        raise _Unverified("rejection_signing_key_not_trusted",
                          f"receipt signing key {receipt['signing_key_id']} is {state}", version)
    earliest, latest = _bound(not_before, version), _bound(not_after, version)
    if (earliest is not None and at < earliest) or (latest is not None and at > latest):
        raise _Unverified("rejection_signing_key_outside_window",
                          f"receipt signing key {receipt['signing_key_id']} is outside its validity window", version)
    try:
        signature = vesperil.decode_b64url(receipt["signature_b64url"], "rejection receipt signature")
        signed = vesperil.canonical_json_bytes({
            "event_id": event.event_id, "final_envelope_sha256": event.final_envelope_sha256,
            "rejection_code": receipt["rejection_code"], "rejection_receipt_id": receipt["rejection_receipt_id"]})
        Ed25519PublicKey.from_public_bytes(public_key).verify(signature, REJECTION_RECEIPT_DOMAIN + b"\x00" + signed)
    except (vesperil.ReceiptTrustValidationError, ValueError, InvalidSignature):
        raise _Unverified("rejection_signature_invalid",
                          f"rejection receipt of event {event.event_id} does not verify", version) from None
    return receipt


def _item_bytes(item) -> bytes:
    try:
        return vesperil.canonical_json_bytes(item)
    except (TypeError, ValueError):
        # Evidence is kept whatever it holds.
        return json.dumps(item, sort_keys=True, separators=(",", ":"), default=repr).encode("utf-8", "replace")


def _write_proof(cursor, item, event: _LocalEvent, receipt: dict, version: int, at: datetime.datetime) -> None:
    proof = _item_bytes(item)
    cursor.execute(
        "INSERT INTO contributor_rejection_proofs (event_id, wallet_address, instance_id, instance_sequence, "
        "payload_sha256, final_envelope_sha256, event_schema_version, rejection_code, rejection_receipt_id, "
        "signing_key_id, canonical_proof_bytes, proof_sha256, verified_manifest_version, verified_at_utc, trust_state, "
        "quarantine_code) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'verified', NULL) "
        "ON CONFLICT (event_id) DO UPDATE SET rejection_code = excluded.rejection_code, "
        "rejection_receipt_id = excluded.rejection_receipt_id, signing_key_id = excluded.signing_key_id, "
        "canonical_proof_bytes = excluded.canonical_proof_bytes, proof_sha256 = excluded.proof_sha256, "
        "verified_manifest_version = excluded.verified_manifest_version, verified_at_utc = excluded.verified_at_utc, "
        "trust_state = 'verified', quarantine_code = NULL",
        (event.event_id, event.wallet_address, event.instance_id, event.sequence, event.payload_sha256,
         event.final_envelope_sha256, event.event_schema_version, receipt["rejection_code"],
         receipt["rejection_receipt_id"], receipt["signing_key_id"], proof, hashlib.sha256(proof).hexdigest(), version,
         _utc_text(at)))


def _refresh_block(cursor, wallet_address, instance_id, manifest_version, at) -> None:
    """The lane's block follows its earliest quarantined item, and goes with the last one."""
    first = cursor.execute(
        "SELECT instance_sequence, event_id, quarantine_code FROM contributor_quarantined_rejections "
        "WHERE wallet_address = ? AND instance_id = ? ORDER BY instance_sequence LIMIT 1",
        (wallet_address, instance_id)).fetchone()
    if first is None:
        cursor.execute("DELETE FROM contributor_rejection_trust_blocks WHERE wallet_address = ? AND instance_id = ?",
                       (wallet_address, instance_id))
        return
    if manifest_version is None:
        return  # without an installed manifest there is nothing to block against yet
    cursor.execute(
        "INSERT INTO contributor_rejection_trust_blocks (wallet_address, instance_id, earliest_quarantined_sequence, "
        "event_id, quarantine_code, manifest_version, updated_at_utc) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (wallet_address, instance_id) DO UPDATE SET "
        "earliest_quarantined_sequence = excluded.earliest_quarantined_sequence, event_id = excluded.event_id, "
        "quarantine_code = excluded.quarantine_code, manifest_version = excluded.manifest_version, "
        "updated_at_utc = excluded.updated_at_utc",
        (wallet_address, instance_id, int(first[0]), first[1], first[2], manifest_version, _utc_text(at)))


def _quarantine(cursor, item, event: _LocalEvent, failure: _Unverified, at) -> None:
    # The range under which the item was fetched: the newest attempt covering its sequence.
    root = cursor.execute(
        "SELECT sequence_start, sequence_end FROM contributor_upload_attempts WHERE wallet_address = ? "
        "AND instance_id = ? AND sequence_start <= ? AND sequence_end >= ? "
        "ORDER BY state = 'status_polling' DESC, updated_at_utc DESC LIMIT 1",
        (event.wallet_address, event.instance_id, event.sequence, event.sequence)).fetchone()
    start, end = (event.sequence, event.sequence) if root is None else (int(root[0]), int(root[1]))
    evidence = _item_bytes(item)
    cursor.execute(
        "INSERT INTO contributor_quarantined_rejections (event_id, wallet_address, instance_id, instance_sequence, "
        "root_sequence_start, root_sequence_end, range_sequence_start, range_sequence_end, "
        "canonical_status_item_bytes, status_item_sha256, quarantine_code, observed_at_utc) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (event_id) DO UPDATE SET "
        "root_sequence_start = excluded.root_sequence_start, root_sequence_end = excluded.root_sequence_end, "
        "range_sequence_start = excluded.range_sequence_start, range_sequence_end = excluded.range_sequence_end, "
        "canonical_status_item_bytes = excluded.canonical_status_item_bytes, "
        "status_item_sha256 = excluded.status_item_sha256, quarantine_code = excluded.quarantine_code, "
        "observed_at_utc = excluded.observed_at_utc",
        (event.event_id, event.wallet_address, event.instance_id, event.sequence, start, end, start, end, evidence,
         hashlib.sha256(evidence).hexdigest(), failure.code, _utc_text(at)))
    _refresh_block(cursor, event.wallet_address, event.instance_id, failure.manifest_version, at)


def verify_rejected_status_item_against_local_event(*, repository, item, trust_store) -> None:
    """Verifies a rejected status item's receipt against the local event and the installed trust.

    A receipt that does not verify is kept as quarantined evidence and blocks
    its lane (committed) before RejectionProofVerificationError is raised.
    """
    _require_rejected_item(item)
    if getattr(trust_store, "_repository", repository) is not repository:
        raise RejectionTrustManifestError("receipt trust store belongs to another store")
    at = _utc_now()
    failure = None
    with _transaction(repository) as cursor:
        event = _local_event(cursor, item)
        try:
            version, keys = _trusted_keys(cursor)
            _verify_receipt(item, event, version, keys, at)
        except _Unverified as exc:
            failure = exc
            _quarantine(cursor, item, event, exc, at)
    if failure is not None:
        raise RejectionProofVerificationError(str(failure)) from None


def verify_rejected_status_item_in_transaction(cursor, *, dialect, item, wallet_address, instance_id) -> None:
    """Inside the resolver's write: checks the event row and the receipt again and stores the proof."""
    if dialect != "sqlite":
        raise ValueError("the contributor outbox supports the sqlite dialect only")
    _require_rejected_item(item)
    event = _local_event(cursor, item, wallet_address=wallet_address, instance_id=instance_id)
    (state,) = cursor.execute("SELECT state FROM contributor_event_outbox WHERE event_id = ?",
                              (event.event_id,)).fetchone()
    if state not in ("queued_waiting_resolution", "rejected_acknowledged"):
        raise ContributorEventIntegrityConflict(f"rejected event {event.event_id} is {state}")
    at = _utc_now()
    try:
        version, keys = _trusted_keys(cursor)
        receipt = _verify_receipt(item, event, version, keys, at)
    except _Unverified as exc:
        raise RejectionProofVerificationError(str(exc)) from None
    _write_proof(cursor, item, event, receipt, version, at)
    # Evidence kept for this event earlier is answered by the proof.
    if cursor.execute("DELETE FROM contributor_quarantined_rejections WHERE event_id = ?",
                      (event.event_id,)).rowcount:
        _refresh_block(cursor, event.wallet_address, event.instance_id, version, at)


def _reverify_quarantined(cursor) -> None:
    """After a manifest is installed: every quarantined item that now verifies becomes a proof."""
    rows = cursor.execute(
        "SELECT event_id, canonical_status_item_bytes FROM contributor_quarantined_rejections "
        "ORDER BY wallet_address, instance_id, instance_sequence").fetchall()
    if not rows:
        return
    at = _utc_now()
    version, keys = _trusted_keys(cursor)
    lanes = set()
    for event_id, data in rows:
        try:
            item = json.loads(bytes(data))
            _require_rejected_item(item)
            event = _local_event(cursor, item)
        except (ValueError, ContributorEventIntegrityConflict, RejectionProofVerificationError):
            continue  # evidence that no manifest can verify stays quarantined
        lanes.add((event.wallet_address, event.instance_id))
        try:
            receipt = _verify_receipt(item, event, version, keys, at)
        except _Unverified as exc:
            cursor.execute("UPDATE contributor_quarantined_rejections SET quarantine_code = ? WHERE event_id = ?",
                           (exc.code, event_id))
            continue
        _write_proof(cursor, item, event, receipt, version, at)
        cursor.execute("DELETE FROM contributor_quarantined_rejections WHERE event_id = ?", (event_id,))
    for wallet_address, instance_id in sorted(lanes):
        _refresh_block(cursor, wallet_address, instance_id, version, at)
