"""Rejection receipts: the real HTTP/2 peer answers "rejected" with receipts
signed by keys the test makes; ticks verify them against the installed
receipt trust of a real store, store proofs, quarantine what does not verify
with its lane's block, and a newer manifest turns quarantined evidence into
proofs."""

from __future__ import annotations

import hashlib

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from zentrovel.persistence import kordwain, vesperil

from .test_dulvance_tick import Clock, Result, admit, make_uploader, outbox_states, service  # noqa: F401

DOMAIN = b"zentrovel:contributor-event-rejection-receipt:v1\x00"
OPEN = ("2020-01-01T00:00:00.000000Z", "2099-01-01T00:00:00.000000Z")


def key_entry(support, key_id, key, state="active", window=OPEN):
    return {"key_id": key_id, "algorithm": "ed25519", "state": state,
            "public_key_b64url": support.b64url(support.raw_public(key)),
            "not_before_utc": window[0], "not_after_utc": window[1]}


def receipt(support, key, key_id, event_id, digest, code="schema_invalid", receipt_id="receipt-1"):
    signed = vesperil.canonical_json_bytes({"event_id": event_id, "final_envelope_sha256": digest,
                                            "rejection_code": code, "rejection_receipt_id": receipt_id})
    return {"rejection_code": code, "rejection_receipt_id": receipt_id, "signing_key_id": key_id,
            "signature_b64url": support.b64url(key.sign(DOMAIN + signed))}


def digest_of(support, n):
    return hashlib.sha256(support.envelope(n)).hexdigest()


def rows(store, sql):
    with store.transaction() as cur:
        return cur.execute(sql).fetchall()


class Trust:
    """A receipt-trust chain on the store, its store object and the keys of the test."""

    def __init__(self, store, chain, support):
        self.store, self.chain, self.support = store, chain, support
        self.trust = kordwain.ReceiptTrustStore(repository=store)
        self.signer = Ed25519PrivateKey.generate()

    def install(self, version, *entries):
        self.chain.keys[version] = list(entries) or [key_entry(self.support, "k1", self.signer)]
        data = self.chain.manifest(version)
        self.trust.install_manifest(canonical_manifest_bytes=data, root_signature=self.chain.signature(version, data))

    def verifier(self, item):
        return kordwain.verify_rejected_status_item_against_local_event(repository=self.store, item=item,
                                                                       trust_store=self.trust)


@pytest.fixture
def trust(migrated_store, trust_chain, trust_support):
    return Trust(migrated_store, trust_chain, trust_support)


def delivered(make_uploader, store, support, trust, count, clock, **changes):
    admit(store, support, count)
    uploader = make_uploader(clock=clock, **{"rejection_verifier": trust.verifier, **changes})
    assert uploader.tick().uploaded_events == count
    clock.advance(600)
    return uploader


OTHER = Ed25519PrivateKey.generate()


@pytest.mark.parametrize("case, code", [
    ("valid", None),
    ("retired_in_window", None),
    ("no_window", None),
    ("bad_signature", "rejection_signature_invalid"),
    ("wrong_digest", "rejection_signature_invalid"),
    ("unknown_key", "rejection_signing_key_unknown"),
    ("retired_after_window", "rejection_signing_key_outside_window"),
    ("before_window", "rejection_signing_key_outside_window"),
    ("revoked", "rejection_signing_key_not_trusted"),
    ("no_receipt", "rejection_receipt_missing"),
    ("malformed_receipt", "rejection_receipt_invalid"),
])
def test_a_rejection_receipt_through_a_tick(make_uploader, migrated_store, trust_support, service, trust, case, code):
    s = trust_support
    signer, key_id, digest = trust.signer, "k1", digest_of(s, 2)
    entry = {"retired_in_window": dict(state="retired"),
             "no_window": dict(window=("", "")),
             "retired_after_window": dict(state="retired", window=("2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z")),
             "before_window": dict(window=("2090-01-01T00:00:00.000000Z", "2099-01-01T00:00:00.000000Z")),
             "revoked": dict(state="revoked")}.get(case, {})
    trust.install(1, key_entry(s, "k1", trust.signer, **entry))
    if case == "bad_signature":
        signer = OTHER
    elif case == "wrong_digest":
        digest = digest_of(s, 3)
    elif case == "unknown_key":
        key_id = "k9"
    clock = Clock()
    uploader = delivered(make_uploader, migrated_store, s, trust, 3, clock)
    service.statuses[2] = "rejected"
    if case == "malformed_receipt":
        service.receipts[2] = {"rejection_code": "schema_invalid"}
    elif case != "no_receipt":
        service.receipts[2] = receipt(s, signer, key_id, "0xwallet-inst-a-2", digest)
    if code is None:
        assert uploader.tick() == Result(True, status_ranges_completed=1)
        assert outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 2, "rejected_acknowledged": 1}
        ((event_id, sequence, envelope_digest, rejection, receipt_id, used_key, proof, proof_digest, version,
          trust_state),) = rows(migrated_store, "SELECT event_id, instance_sequence, final_envelope_sha256, "
                                "rejection_code, rejection_receipt_id, signing_key_id, canonical_proof_bytes, "
                                "proof_sha256, verified_manifest_version, trust_state FROM contributor_rejection_proofs")
        assert (event_id, sequence, envelope_digest, rejection, receipt_id, used_key, version, trust_state) == (
            "0xwallet-inst-a-2", 2, digest_of(s, 2), "schema_invalid", "receipt-1", "k1", 1, "verified")
        assert proof_digest == hashlib.sha256(proof).hexdigest()
        assert rows(migrated_store, "SELECT * FROM contributor_quarantined_rejections") == []
        trust.trust.check_health()
        return
    with pytest.raises(kordwain.RejectionProofVerificationError):
        uploader.tick()
    # The evidence and the block are committed; nothing of the range is acknowledged.
    assert outbox_states(migrated_store) == {"queued_waiting_resolution": 3}
    ((event_id, sequence, root, evidence, evidence_digest, quarantined),) = rows(
        migrated_store, "SELECT event_id, instance_sequence, root_sequence_start || '-' || root_sequence_end, "
                        "canonical_status_item_bytes, status_item_sha256, quarantine_code "
                        "FROM contributor_quarantined_rejections")
    assert (event_id, sequence, root, quarantined) == ("0xwallet-inst-a-2", 2, "1-3", code)
    assert evidence_digest == hashlib.sha256(evidence).hexdigest() and b'"rejected"' in evidence
    assert rows(migrated_store, "SELECT wallet_address, instance_id, earliest_quarantined_sequence, event_id, "
                                "quarantine_code, manifest_version FROM contributor_rejection_trust_blocks") == [
        ("0xwallet", "inst-a", 2, "0xwallet-inst-a-2", code, 1)]
    assert rows(migrated_store, "SELECT * FROM contributor_rejection_proofs") == []
    with pytest.raises(kordwain.RejectionTrustManifestError):
        trust.trust.check_health()
    assert rows(migrated_store, "SELECT state FROM contributor_upload_attempts") == [("status_polling",)]


def test_an_uploader_without_a_verifier_refuses_a_rejection(make_uploader, migrated_store, trust_support, service,
                                                            trust):
    trust.install(1)
    clock = Clock()
    uploader = delivered(make_uploader, migrated_store, trust_support, trust, 2, clock, rejection_verifier=None)
    service.statuses[1] = "rejected"
    service.receipts[1] = receipt(trust_support, trust.signer, "k1", "0xwallet-inst-a-1", digest_of(trust_support, 1))
    with pytest.raises(kordwain.RejectionProofVerificationError, match="no rejection verifier"):
        uploader.tick()
    assert outbox_states(migrated_store) == {"queued_waiting_resolution": 2}
    assert rows(migrated_store, "SELECT * FROM contributor_quarantined_rejections") == []


def test_a_rejection_past_a_status_that_is_not_final_is_not_verified(make_uploader, migrated_store, trust_support,
                                                                     service, trust):
    trust.install(1)
    calls = []
    clock = Clock()
    uploader = delivered(make_uploader, migrated_store, trust_support, trust, 3, clock,
                         rejection_verifier=lambda item: calls.append(item))
    service.statuses.update({2: "queued", 3: "rejected"})
    assert uploader.tick() == Result(True)
    assert calls == [] and outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 1,
                                                             "queued_waiting_resolution": 2}


def test_a_newer_manifest_turns_quarantined_evidence_into_proofs(make_uploader, migrated_store, trust_support,
                                                                 service, trust):
    s = trust_support
    trust.install(1)
    newer = Ed25519PrivateKey.generate()
    clock = Clock()
    uploader = delivered(make_uploader, migrated_store, s, trust, 4, clock)
    # Two receipts by a key the installed manifest does not know yet, one by a key never trusted.
    service.statuses.update({2: "rejected", 3: "rejected", 4: "rejected"})
    for n, key in ((2, newer), (3, OTHER), (4, newer)):
        service.receipts[n] = receipt(s, key, "k2", f"0xwallet-inst-a-{n}", digest_of(s, n), receipt_id=f"r{n}")
    with pytest.raises(kordwain.RejectionProofVerificationError):
        uploader.tick()
    # The tick stops at the first; the others are quarantined as a verifier finds them.
    for n in (3, 4):
        item = {"sequence": n, "event_id": f"0xwallet-inst-a-{n}", "delivery_status": "rejected",
                "receipt": service.receipts[n]}
        with pytest.raises(kordwain.RejectionProofVerificationError):
            trust.verifier(item)
    assert rows(migrated_store, "SELECT instance_sequence, quarantine_code FROM contributor_quarantined_rejections "
                                "ORDER BY 1") == [(2, "rejection_signing_key_unknown"),
                                                  (3, "rejection_signing_key_unknown"),
                                                  (4, "rejection_signing_key_unknown")]

    trust.install(2, key_entry(s, "k1", trust.signer), key_entry(s, "k2", newer))
    assert rows(migrated_store, "SELECT instance_sequence, verified_manifest_version FROM contributor_rejection_proofs "
                                "ORDER BY 1") == [(2, 2), (4, 2)]
    assert rows(migrated_store, "SELECT instance_sequence, quarantine_code FROM contributor_quarantined_rejections") == [
        (3, "rejection_signature_invalid")]
    assert rows(migrated_store, "SELECT earliest_quarantined_sequence, quarantine_code, manifest_version "
                                "FROM contributor_rejection_trust_blocks") == [(3, "rejection_signature_invalid", 2)]
    with pytest.raises(kordwain.RejectionTrustManifestError):
        trust.trust.check_health()

    # The service re-signs the third receipt with the key the new manifest trusts: the block goes with it.
    service.receipts[3] = receipt(s, newer, "k2", "0xwallet-inst-a-3", digest_of(s, 3), receipt_id="r3")
    assert uploader.tick() == Result(True, status_ranges_completed=1)
    assert outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 1, "rejected_acknowledged": 3}
    assert rows(migrated_store, "SELECT * FROM contributor_quarantined_rejections") == []
    assert rows(migrated_store, "SELECT * FROM contributor_rejection_trust_blocks") == []
    trust.trust.check_health()


def test_the_last_quarantined_item_of_a_lane_takes_its_block(migrated_store, trust_support, trust):
    s = trust_support
    for wallet in ("0xa", "0xb"):
        admit(migrated_store, s, 1, wallet=wallet)
    newer = Ed25519PrivateKey.generate()
    with pytest.raises(kordwain.RejectionProofVerificationError, match="no receipt trust manifest"):
        trust.verifier({"sequence": 1, "event_id": "0xa-inst-a-1", "delivery_status": "rejected",
                        "receipt": receipt(s, newer, "k2", "0xa-inst-a-1", digest_of(s, 1))})
    # Without an installed manifest there is evidence but nothing to block against yet.
    assert rows(migrated_store, "SELECT COUNT(*) FROM contributor_quarantined_rejections") == [(1,)]
    assert rows(migrated_store, "SELECT * FROM contributor_rejection_trust_blocks") == []
    trust.install(1)
    assert rows(migrated_store, "SELECT wallet_address, quarantine_code, manifest_version "
                                "FROM contributor_rejection_trust_blocks") == [
        ("0xa", "rejection_signing_key_unknown", 1)]
    with pytest.raises(kordwain.RejectionProofVerificationError):
        trust.verifier({"sequence": 1, "event_id": "0xb-inst-a-1", "delivery_status": "rejected",
                        "receipt": receipt(s, newer, "k2", "0xb-inst-a-1", digest_of(s, 1))})
    assert [w for (w,) in rows(migrated_store, "SELECT wallet_address FROM contributor_rejection_trust_blocks "
                                               "ORDER BY 1")] == ["0xa", "0xb"]
    trust.install(2, key_entry(s, "k2", newer))
    assert rows(migrated_store, "SELECT * FROM contributor_rejection_trust_blocks") == []
    assert rows(migrated_store, "SELECT event_id FROM contributor_rejection_proofs ORDER BY 1") == [
        ("0xa-inst-a-1",), ("0xb-inst-a-1",)]


def test_the_transaction_verifier(migrated_store, trust_support, trust):
    s = trust_support
    admit(migrated_store, s, 1)
    trust.install(1)
    item = {"sequence": 1, "event_id": "0xwallet-inst-a-1", "delivery_status": "rejected",
            "receipt": receipt(s, trust.signer, "k1", "0xwallet-inst-a-1", digest_of(s, 1))}
    verify = kordwain.verify_rejected_status_item_in_transaction
    with migrated_store.transaction() as cur:
        with pytest.raises(ValueError, match="sqlite dialect only"):
            verify(cur, dialect="postgres", item=item, wallet_address="0xwallet", instance_id="inst-a")
        with pytest.raises(kordwain.ContributorEventIntegrityConflict):
            verify(cur, dialect="sqlite", item=item, wallet_address="0xother", instance_id="inst-a")
        with pytest.raises(kordwain.ContributorEventIntegrityConflict):
            verify(cur, dialect="sqlite", item=dict(item, sequence=2), wallet_address="0xwallet", instance_id="inst-a")
        with pytest.raises(kordwain.RejectionProofVerificationError):
            verify(cur, dialect="sqlite", item=dict(item, delivery_status="accepted"), wallet_address="0xwallet",
                   instance_id="inst-a")
    # The event is pending, not waiting for its status: no proof for it.
    with pytest.raises(kordwain.ContributorEventIntegrityConflict, match="pending"):
        with migrated_store.transaction() as cur:
            verify(cur, dialect="sqlite", item=item, wallet_address="0xwallet", instance_id="inst-a")
    with migrated_store.transaction() as cur:
        cur.execute("UPDATE contributor_event_outbox SET state = 'queued_waiting_resolution'")
        verify(cur, dialect="sqlite", item=item, wallet_address="0xwallet", instance_id="inst-a")
        # Inside the write a receipt that no longer verifies refuses and records nothing.
        with pytest.raises(kordwain.RejectionProofVerificationError):
            verify(cur, dialect="sqlite", item=dict(item, receipt=dict(item["receipt"], rejection_code="other")),
                   wallet_address="0xwallet", instance_id="inst-a")
    assert rows(migrated_store, "SELECT event_id, rejection_code FROM contributor_rejection_proofs") == [
        ("0xwallet-inst-a-1", "schema_invalid")]
    assert rows(migrated_store, "SELECT * FROM contributor_quarantined_rejections") == []
