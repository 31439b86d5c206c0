"""Start-up installation of the local receipt-trust manifests into a real
store: passes and their bound, the refill of a chain that no longer
verifies, and refusals that install nothing new."""

from __future__ import annotations

import os
import threading

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from zentrovel.persistence import dulvance, kordwain, vesperil


@pytest.fixture
def passes(monkeypatch):
    """Records the versions each load_updates call returned. With
    `passes.cache_reads = True` the archive is read from disk once per source
    and then served from memory (the selection rules still run on every call)."""
    seen = Passes()

    class Recording(dulvance.LocalReceiptTrustManifestSource):
        def _read_artifacts(self):
            if not seen.cache_reads:
                return super()._read_artifacts()
            if not hasattr(self, "_cached"):
                self._cached = super()._read_artifacts()
            return self._cached

        def load_updates(self, *, installed_version, limit):
            updates = super().load_updates(installed_version=installed_version, limit=limit)
            seen.append([u.manifest_version for u in updates])
            return updates

    monkeypatch.setattr(dulvance, "LocalReceiptTrustManifestSource", Recording)
    return seen


class Passes(list):
    cache_reads = False


@pytest.fixture
def data_dir(tmp_path, settings_json):
    d = tmp_path / "data"
    d.mkdir()
    settings_json(vesperil_manifest_artifact="archive", vesperil_manifest_signature_artifact="archive")
    return d


def start(data_dir, store):
    return dulvance._initialize_rejection_trust(str(data_dir), store)


def test_seventy_versions_install_in_three_passes_and_a_second_start_runs_one(data_dir, trust_chain, migrated_store,
                                                                            passes):
    trust_chain.write(data_dir / "archive", data_dir / "archive", range(1, 71))
    trust_store, source = start(data_dir, migrated_store)
    assert isinstance(trust_store, kordwain.ReceiptTrustStore)
    assert isinstance(source, dulvance.LocalReceiptTrustManifestSource)
    assert source._manifest_path == data_dir / "archive"
    assert trust_store.latest_manifest_version() == 70
    assert "kordwain" not in vars(dulvance)  # imported for the call, never kept
    assert passes == [list(range(1, 33)), list(range(32, 64)), list(range(63, 71))]
    passes.clear()
    start(data_dir, migrated_store)
    assert passes == [[70]]


def test_a_fifo_in_the_archive_refuses_the_start_instead_of_hanging_it(data_dir, trust_chain, migrated_store):
    trust_chain.write(data_dir / "archive", data_dir / "archive", [1])
    os.mkfifo(data_dir / "archive" / "m2.json")
    (data_dir / "archive" / "m2.sig.b64url").write_text((data_dir / "archive" / "m1.sig.b64url").read_text())
    outcome = {}

    def run():
        try:
            start(data_dir, migrated_store)
        except BaseException as exc:  # examined below
            outcome["error"] = exc

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive(), "the start waited on the FIFO"
    error = outcome["error"]
    assert type(error) is dulvance.ContributorEventUploadError
    assert str(error) == "contributor receipt trust manifest is unreadable"
    assert kordwain.ReceiptTrustStore(repository=migrated_store).latest_manifest_version() == 0


def test_the_default_single_files(tmp_path, settings_json, trust_chain, migrated_store):
    (tmp_path / "contributor-receipt-trust-manifest.json").write_bytes(trust_chain.manifest(1))
    (tmp_path / "contributor-receipt-trust-manifest.sig.b64url").write_text(
        dulvance_b64(trust_chain.signature(1)))
    trust_store, _ = start(tmp_path, migrated_store)
    assert trust_store.latest_manifest_version() == 1


def dulvance_b64(data: bytes) -> str:
    import base64

    return base64.urlsafe_b64encode(data).decode()


def test_the_startup_bound(data_dir, trust_chain, migrated_store, tmp_path, passes):
    # 32 + 63 * 31 = 1985 manifests fit in 64 passes only when the last pass is short.
    # Each start's archive is read from disk once (64 full re-reads of ~2000
    # files would take most of a minute); installation goes to the real store.
    passes.cache_reads = True
    trust_chain.write(data_dir / "archive", data_dir / "archive", range(1, 1985))
    trust_store, _ = start(data_dir, migrated_store)
    assert trust_store.latest_manifest_version() == 1984 and len(passes) == 64
    other = dulvance.make_store(tmp_path / "second")
    other.migrate()
    try:
        trust_chain.write(data_dir / "archive", data_dir / "archive", [1985])
        passes.clear()
        with pytest.raises(dulvance.ContributorEventUploadError) as info:
            start(data_dir, other)
        assert str(info.value) == "local receipt trust archive exceeds the startup refresh bound"
        assert len(passes) == 64
        assert kordwain.ReceiptTrustStore(repository=other).latest_manifest_version() == 1985
        passes.clear()
        start(data_dir, other)
        assert passes == [[1985]]
    finally:
        other.close()


def test_a_chain_that_no_longer_verifies_is_refilled(data_dir, trust_chain, trust_support, migrated_store,
                                                     monkeypatch, passes):
    trust_chain.write(data_dir / "archive", data_dir / "archive", range(1, 6))
    start(data_dir, migrated_store)
    new_root = Ed25519PrivateKey.generate()
    monkeypatch.setattr(vesperil, "RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL",
                        trust_support.b64url(trust_support.raw_public(new_root)))
    fresh = trust_support.TrustChain(new_root)
    for path in (data_dir / "archive").iterdir():
        path.unlink()
    fresh.write(data_dir / "archive", data_dir / "archive", range(1, 4))
    passes.clear()
    trust_store, _ = start(data_dir, migrated_store)
    assert passes == [[1, 2, 3]]
    assert trust_store.latest_manifest_version() == 3


@pytest.mark.parametrize("flip", ["manifest", "signature"])
def test_one_flipped_byte_refuses_the_start_and_stores_nothing_new(data_dir, trust_chain, migrated_store, flip):
    archive = data_dir / "archive"
    trust_chain.write(archive, archive, range(1, 3))
    start(data_dir, migrated_store)
    trust_chain.write(archive, archive, [3])
    if flip == "manifest":
        path = archive / "m3.json"
        data = bytearray(path.read_bytes())
        data[data.index(b"k3") + 1] ^= 0x01
        path.write_bytes(bytes(data))
        expected = kordwain.RejectionTrustManifestError
    else:
        path = archive / "m3.sig.b64url"
        text = path.read_text().strip()
        path.write_text(("B" if text[0] == "A" else "A") + text[1:])
        expected = kordwain.RejectionTrustManifestError
    with pytest.raises(expected):
        start(data_dir, migrated_store)
    assert kordwain.ReceiptTrustStore(repository=migrated_store).latest_manifest_version() == 2


def test_the_first_reading_only_may_fail_with_a_proof_error(data_dir, migrated_store, monkeypatch, trust_chain):
    trust_chain.write(data_dir / "archive", data_dir / "archive", [1])
    answers = [kordwain.RejectionProofVerificationError("stale"), 1, kordwain.RejectionProofVerificationError("x")]

    class Scripted(kordwain.ReceiptTrustStore):
        def latest_manifest_version(self):
            answer = answers.pop(0)
            if isinstance(answer, Exception):
                raise answer
            return answer

    monkeypatch.setattr(kordwain, "ReceiptTrustStore", Scripted)
    with pytest.raises(kordwain.RejectionProofVerificationError, match="x"):
        start(data_dir, migrated_store)
    assert answers == []


def test_an_unhealthy_store_and_a_missing_outbox_fail_the_start(data_dir, migrated_store, trust_chain, monkeypatch):
    trust_chain.write(data_dir / "archive", data_dir / "archive", [1])
    with migrated_store.transaction() as cur:
        cur.execute("INSERT INTO contributor_rejection_trust_blocks VALUES ('w', 'i', 1, 'e', 'q', 1, 't')")
    with pytest.raises(kordwain.RejectionTrustManifestError):
        start(data_dir, migrated_store)
    monkeypatch.setitem(__import__("sys").modules, "zentrovel.persistence.kordwain", None)
    with pytest.raises(ModuleNotFoundError):
        start(data_dir, migrated_store)
