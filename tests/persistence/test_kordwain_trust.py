"""The outbox's receipt-trust store on a real migrated store: the install
rules, re-verification of the newest manifest, and the health check."""

from __future__ import annotations

import hashlib
import json
import threading

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from zentrovel.persistence import kordwain, vesperil


@pytest.fixture
def trust(migrated_store):
    return kordwain.ReceiptTrustStore(repository=migrated_store)


def install(trust, chain, version, *, data=None, signature=None):
    data = chain.manifest(version) if data is None else data
    signature = chain.signature(version, data) if signature is None else signature
    trust.install_manifest(canonical_manifest_bytes=data, root_signature=signature)


def rows(store, sql):
    with store.transaction() as cur:
        return cur.execute(sql).fetchall()


def test_errors():
    assert issubclass(kordwain.ContributorEventIntegrityConflict, RuntimeError)
    assert issubclass(kordwain.RejectionProofVerificationError, ValueError)
    assert issubclass(kordwain.RejectionTrustManifestError, ValueError)


def test_install_in_order_stores_every_column(trust, trust_chain, migrated_store):
    assert trust.latest_manifest_version() == 0
    install(trust, trust_chain, 1)
    install(trust, trust_chain, 2)
    assert trust.latest_manifest_version() == 2
    stored = rows(migrated_store, "SELECT manifest_version, previous_manifest_sha256, manifest_sha256, "
                                  "canonical_manifest_bytes, root_signature FROM contributor_receipt_trust_manifests "
                                  "ORDER BY manifest_version")
    m1, m2 = trust_chain.manifest(1), trust_chain.manifest(2)
    assert stored == [(1, None, hashlib.sha256(m1).hexdigest(), m1, trust_chain.signature(1)),
                      (2, hashlib.sha256(m1).hexdigest(), hashlib.sha256(m2).hexdigest(), m2,
                       trust_chain.signature(2))]
    keys = rows(migrated_store, "SELECT manifest_version, key_id, algorithm, state, length(public_key), "
                                "not_before_utc, revoked_at_utc, revocation_reason, revocation_entry_sha256 "
                                "FROM contributor_receipt_trust_keys ORDER BY manifest_version")
    assert keys == [(1, "k1", "ed25519", "active", 32, "2026-01-01T00:00:00.000000Z", None, None, None),
                    (2, "k2", "ed25519", "active", 32, "2026-01-01T00:00:00.000000Z", None, None, None)]


def test_the_installed_version_again_is_a_no_op(trust, trust_chain, migrated_store):
    install(trust, trust_chain, 1)
    install(trust, trust_chain, 1)
    assert rows(migrated_store, "SELECT COUNT(*) FROM contributor_receipt_trust_keys") == [(1,)]


def doc(chain, version):
    return json.loads(chain.manifest(version))


def canon(document):
    return vesperil.canonical_json_bytes(document)


@pytest.mark.parametrize("case", [
    "skip_version", "old_version", "broken_previous", "non_canonical", "duplicate_member", "bad_signature",
    "other_root", "extra_member", "no_keys", "duplicate_key_id", "bad_algorithm", "bad_state", "short_key",
    "differs_from_installed", "not_bytes",
])
def test_install_refusals_store_nothing(trust, trust_chain, migrated_store, case):
    install(trust, trust_chain, 1)
    install(trust, trust_chain, 2)
    data = signature = None
    version = 3
    d = doc(trust_chain, 3)
    if case == "skip_version":
        version = 4
    elif case == "old_version":
        version = 1
        d = doc(trust_chain, 1)
        d["keys"][0]["key_id"] = "other"
        data = canon(d)
    elif case == "broken_previous":
        d["previous_manifest_sha256"] = "0" * 64
        data = canon(d)
    elif case == "non_canonical":
        data = json.dumps(d, indent=1).encode()
    elif case == "duplicate_member":
        data = trust_chain.manifest(3)[:-1] + b',"manifest_version":3}'
    elif case == "bad_signature":
        signature = bytes(64)
    elif case == "other_root":
        signature = Ed25519PrivateKey.generate().sign(b"zentrovel:contributor-receipt-trust-manifest:v1\x00"
                                                      + trust_chain.manifest(3))
    elif case == "extra_member":
        d["note"] = "x"
        data = canon(d)
    elif case == "no_keys":
        d["keys"] = []
        data = canon(d)
    elif case == "duplicate_key_id":
        d["keys"] = d["keys"] * 2
        data = canon(d)
    elif case == "bad_algorithm":
        d["keys"][0]["algorithm"] = "rsa"
        data = canon(d)
    elif case == "bad_state":
        d["keys"][0]["state"] = "lost"
        data = canon(d)
    elif case == "short_key":
        d["keys"][0]["public_key_b64url"] = "AAAA"
        data = canon(d)
    elif case == "differs_from_installed":
        version = 2
        d = doc(trust_chain, 2)
        d["keys"][0]["state"] = "retired"
        data = canon(d)
    if case == "not_bytes":
        with pytest.raises(kordwain.RejectionTrustManifestError):
            trust.install_manifest(canonical_manifest_bytes="text", root_signature=trust_chain.signature(3))
    else:
        with pytest.raises(kordwain.RejectionTrustManifestError):
            install(trust, trust_chain, version, data=data, signature=signature)
    assert trust.latest_manifest_version() == 2
    assert rows(migrated_store, "SELECT COUNT(*) FROM contributor_receipt_trust_keys") == [(2,)]


def test_a_chain_that_no_longer_verifies_is_replaced_from_version_1(trust, trust_chain, trust_support,
                                                                    migrated_store, monkeypatch):
    for v in (1, 2, 3):
        install(trust, trust_chain, v)
    new_root = Ed25519PrivateKey.generate()
    monkeypatch.setattr(vesperil, "RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL",
                        trust_support.b64url(trust_support.raw_public(new_root)))
    with pytest.raises(kordwain.RejectionProofVerificationError):
        trust.latest_manifest_version()
    fresh = trust_support.TrustChain(new_root)
    with pytest.raises(kordwain.RejectionTrustManifestError):
        install(trust, fresh, 2)
    install(trust, fresh, 1)
    assert trust.latest_manifest_version() == 1
    assert rows(migrated_store, "SELECT manifest_version FROM contributor_receipt_trust_manifests") == [(1,)]
    assert rows(migrated_store, "SELECT manifest_version, key_id FROM contributor_receipt_trust_keys") == [(1, "k1")]


def test_a_tampered_stored_manifest_no_longer_verifies(trust, trust_chain, migrated_store):
    install(trust, trust_chain, 1)
    with migrated_store.transaction() as cur:
        cur.execute("UPDATE contributor_receipt_trust_manifests SET canonical_manifest_bytes = ?",
                    (trust_chain.manifest(1) + b" ",))
    with pytest.raises(kordwain.RejectionProofVerificationError):
        trust.latest_manifest_version()


def test_check_health_from_two_threads_with_a_block(trust, migrated_store):
    trust.check_health()
    with migrated_store.transaction() as cur:
        cur.execute("INSERT INTO contributor_rejection_trust_blocks (wallet_address, instance_id, "
                    "earliest_quarantined_sequence, event_id, quarantine_code, manifest_version, updated_at_utc) "
                    "VALUES ('0xabc', 'i1', 3, 'e1', 'rejection_unverified', 1, '2026-01-01T00:00:00.000000Z')")
    barrier = threading.Barrier(2)
    outcomes = []

    def ask():
        barrier.wait(10)
        for _ in range(20):
            try:
                trust.check_health()
                outcomes.append("healthy")
            except kordwain.RejectionTrustManifestError:
                outcomes.append("blocked")
            except BaseException as exc:  # reported below
                outcomes.append(repr(exc))

    threads = [threading.Thread(target=ask) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert outcomes == ["blocked"] * 40
