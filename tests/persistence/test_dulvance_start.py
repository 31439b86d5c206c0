"""start_dulvance step by step, through the module's namespace: nothing opened
without consent, store ownership, the wallet identity, the URL choice, the
data directory identifier, the guard that closes only an opened store, the
pieces handed to the service, the rejection verifier and the start-up bound."""

from __future__ import annotations

import hashlib
import inspect
import os
import sys

import pytest

from zentrovel.auth_onboarding import identity
from zentrovel.distribution import tembrisk
from zentrovel.local_server import store as store_module
from zentrovel.persistence import dulvance, kordwain, wendacor

from .dulvance_runtime import WALLET, Auth, CountingStore, directory_id, prepare_data_dir

DEFAULT_BASE = "https://contributor-stats.zentrovel.invalid"
NO_WALLET = "dulvance requires a wallet identity"


class Transport:
    closes = 0

    def close(self):
        self.closes += 1


class RecordingService:
    """Stands in for DulvanceService: keeps what it was built with."""

    made = []

    def __init__(self, **kw):
        self.kw = kw
        self.starts = 0
        self.start_error = None
        RecordingService.made.append(self)

    def start(self):
        self.starts += 1
        if RecordingService.start_error is not None:
            raise RecordingService.start_error

    @property
    def uploader(self):
        return self.kw["uploader_thread"]._uploader


@pytest.fixture
def recording_service(monkeypatch):
    RecordingService.made = []
    RecordingService.start_error = None
    monkeypatch.setattr(dulvance, "DulvanceService", RecordingService)
    return RecordingService


@pytest.fixture
def data_dir(tmp_path, settings_json, approval_root, trust_chain):
    return prepare_data_dir(tmp_path / "data", approval_root, trust_chain)


@pytest.fixture
def opened(monkeypatch):
    """make_store in the module's namespace hands out counting stores."""
    stores = []

    def make(data_dir):
        stores.append(CountingStore(data_dir))
        return stores[-1]
    monkeypatch.setattr(dulvance, "make_store", make)
    yield stores
    for s in stores:
        super(CountingStore, s).close()


@pytest.fixture
def borrowed(tmp_path):
    s = CountingStore(tmp_path / "host")
    store_module.Store.migrate(s)  # migrated by the host, not counted
    yield s
    super(CountingStore, s).close()


def start(data_dir, auth=None, **kw):
    kw.setdefault("transport", Transport())
    return dulvance.start_dulvance(data_dir=str(data_dir), auth_manager=auth or Auth(), **kw)


def test_signature():
    assert str(inspect.signature(dulvance.start_dulvance)) == (
        "(*, data_dir: str, auth_manager: Any, store: Any = None, transport: Any = None)"
        " -> zentrovel.persistence.dulvance.DulvanceService | None")
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        dulvance.start_dulvance("data", auth_manager=Auth())
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'auth_manager'"):
        dulvance.start_dulvance(data_dir="data")


def test_without_an_approval_nothing_is_opened_and_only_the_approval_setting_is_read(
        tmp_path, settings_json, monkeypatch):
    reads = []
    real = dulvance._setting_value
    monkeypatch.setattr(dulvance, "_setting_value", lambda name: reads.append(name) or real(name))
    monkeypatch.setattr(dulvance, "make_store", lambda d: pytest.fail("a store was opened"))
    data = tmp_path / "data"
    data.mkdir()
    assert start(data) is None
    assert reads == ["contributor_stats_b2_approval_artifact"]
    assert os.listdir(data) == []


def test_with_the_opt_out_nothing_is_opened(data_dir, monkeypatch):
    tembrisk.save_rotation_settings(data_dir, contributor_stats_upload_opt_out=True)
    monkeypatch.setattr(dulvance, "make_store", lambda d: pytest.fail("a store was opened"))
    before = sorted(os.listdir(data_dir))
    assert start(data_dir) is None
    assert sorted(os.listdir(data_dir)) == before


def test_an_opened_store_is_migrated_and_owned(data_dir, opened, recording_service):
    transport, auth = Transport(), Auth()
    service = start(data_dir, auth, transport=transport)
    (s,) = opened
    assert service is recording_service.made[0] and service.starts == 1
    assert s.migrations == 1 and s.closes == 0 and s.path == str(data_dir / "tracking.sqlite3")
    kw = service.kw
    assert list(kw) == ["store", "uploader_thread", "backfill_worker", "trust_refresh_worker", "owns_store"]
    assert kw["store"] is s and kw["owns_store"] is True
    assert isinstance(kw["backfill_worker"], wendacor.ContributorEventBackfillWorker)
    thread = kw["uploader_thread"]
    assert type(thread) is dulvance.ContributorEventUploaderThread and thread._interval == 0.05
    refresh = kw["trust_refresh_worker"]
    assert type(refresh) is dulvance.ReceiptTrustManifestRefreshWorker
    assert isinstance(refresh._trust_store, kordwain.ReceiptTrustStore)
    assert refresh._trust_store.latest_manifest_version() == 1
    assert refresh._source._manifest_path == data_dir / "contributor-receipt-trust-manifest.json"
    assert (refresh._interval, refresh._max_updates, refresh._max_failures, refresh._max_backoff) == (30.0, 32, 3, 300.0)
    uploader = service.uploader
    assert type(uploader) is dulvance.ContributorEventUploader
    assert uploader.repository is s and uploader.transport is transport and uploader.auth_provider is auth
    assert uploader.data_directory_id == directory_id(data_dir)
    assert uploader.upload_url == DEFAULT_BASE + "/contributors/stats/uploads"
    assert uploader.status_url == DEFAULT_BASE + "/contributors/stats/status"
    # The gate's operation itself, asked afresh on every tick.
    assert uploader.upload_enabled() is True
    tembrisk.save_rotation_settings(data_dir, contributor_stats_upload_opt_out=True)
    assert uploader.upload_enabled() is False
    assert s.current_identity == identity.ContributorIdentity(wallet_address=WALLET,
                                                              instance_id=s.current_identity.instance_id)


def test_a_borrowed_store_is_neither_migrated_nor_closed(data_dir, borrowed, recording_service, monkeypatch):
    monkeypatch.setattr(dulvance, "make_store", lambda d: pytest.fail("a store was opened"))
    service = start(data_dir, store=borrowed)
    assert service.kw["store"] is borrowed and service.kw["owns_store"] is False
    assert borrowed.migrations == 0 and borrowed.closes == 0


class WalletObject:
    def __str__(self):
        return WALLET


class NoWallet:
    pass


class NotCallable:
    get_wallet_address = "0xabc"


class EmptyWallet(Auth):
    def __init__(self, value):
        super().__init__(value)


@pytest.mark.parametrize("auth, error", [
    (NoWallet(), NO_WALLET),
    (NotCallable(), NO_WALLET),
    (EmptyWallet(""), NO_WALLET),
    (EmptyWallet(None), NO_WALLET),
    (EmptyWallet(0), NO_WALLET),
    (EmptyWallet(WalletObject()), None),
], ids=["no operation", "not callable", "empty text", "none", "zero", "not text"])
def test_identity_cases(data_dir, opened, recording_service, monkeypatch, auth, error):
    calls = []
    real = identity.resolve_identity

    def resolve(store, *, wallet_address):
        calls.append(wallet_address)
        return real(store, wallet_address=wallet_address)
    monkeypatch.setattr(identity, "resolve_identity", resolve)
    if error is None:
        start(data_dir, auth)
        assert calls == [WALLET] and type(calls[0]) is str
        assert opened[0].current_identity.wallet_address == WALLET
        return
    with pytest.raises(dulvance.ContributorEventUploadError, match=f"^{error}$"):
        start(data_dir, auth)
    assert calls == [] and opened[0].closes == 1 and recording_service.made == []


def test_a_store_with_an_identity_does_not_ask_the_manager(data_dir, borrowed, recording_service):
    known = identity.ContributorIdentity(wallet_address=WALLET, instance_id="inst-known")
    borrowed.set_identity(known)
    start(data_dir, NoWallet(), store=borrowed)
    assert borrowed.current_identity is known


def test_a_second_start_keeps_the_instance(data_dir, opened, recording_service):
    start(data_dir)
    start(data_dir)
    first, second = (s.current_identity for s in opened)
    assert first == second and first.instance_id


@pytest.mark.parametrize("setting, server_url, base", [
    (None, None, DEFAULT_BASE),
    ("", None, DEFAULT_BASE),
    (False, "", DEFAULT_BASE),
    (None, "https://server.example/api/", "https://server.example/api"),
    ("http://localhost:8000/", "https://server.example", "http://localhost:8000"),
    ("  https://stats.example//  ", None, "https://stats.example"),
], ids=["default", "empty setting", "false setting, empty server url", "server url", "loopback http",
        "trimmed"])
def test_the_api_url(data_dir, settings_json, opened, recording_service, setting, server_url, base):
    settings_json(contributor_stats_api_url=setting)
    service = start(data_dir, Auth(server_url=server_url))
    assert service.uploader.upload_url == base + "/contributors/stats/uploads"
    assert service.uploader.status_url == base + "/contributors/stats/status"


@pytest.mark.parametrize("url, message", [
    ("http://stats.example", "contributor event upload URL must use https outside loopback development"),
    ("ftp://localhost", "contributor event upload URL must be an http(s) URL"),
    ("http://contributor-stats.zentrovel.invalid", "contributor event upload URL must use https outside loopback development"),
])
def test_a_refused_url_closes_the_opened_store(data_dir, settings_json, opened, recording_service, url, message):
    settings_json(contributor_stats_api_url=url)
    with pytest.raises(dulvance.ContributorEventUploadError) as info:
        start(data_dir)
    assert str(info.value) == message
    assert opened[0].closes == 1 and recording_service.made == []


@pytest.mark.parametrize("spelling", ["relative", "symlink", "tilde", "dot segments"])
def test_the_data_directory_identifier(data_dir, tmp_path, monkeypatch, opened, recording_service, spelling):
    if spelling == "relative":
        monkeypatch.chdir(data_dir.parent)
        given = data_dir.name
    elif spelling == "symlink":
        (tmp_path / "link").symlink_to(data_dir, target_is_directory=True)
        given = tmp_path / "link"
    elif spelling == "tilde":
        monkeypatch.setenv("HOME", str(tmp_path))
        given = "~/" + data_dir.name
    else:
        given = f"{data_dir}/../{data_dir.name}/."
    service = start(given)
    expected = hashlib.sha256(str(data_dir.resolve()).encode()).hexdigest()
    assert service.uploader.data_directory_id == expected == directory_id(data_dir)


def fail(error):
    def raiser(*args, **kwargs):
        raise error
    return raiser


class FailingClass:
    def __init__(self, *args, **kwargs):
        raise RuntimeError("constructor failed")


# Each step of the guard, made to fail through the module's namespace or the
# outside module it calls; "owned" tells whether the failure can happen with a
# borrowed store (migration is skipped for one); "raised" is the failure that
# start_dulvance passes on, its class and text.
HALTED = "import of zentrovel.persistence.{} halted; None in sys.modules"
CONSTRUCTOR = (RuntimeError, "constructor failed")
STEPS = [
    ("migrate", lambda mp, s: mp.setattr(CountingStore, "migrate", fail(RuntimeError("migration failed"))), True,
     (RuntimeError, "migration failed")),
    ("resolve_identity", lambda mp, s: mp.setattr(identity, "resolve_identity", fail(RuntimeError("no identity"))),
     False, (RuntimeError, "no identity")),
    ("set_identity", lambda mp, s: mp.setattr(CountingStore, "set_identity", fail(RuntimeError("cannot set"))), False,
     (RuntimeError, "cannot set")),
    ("url setting", lambda mp, s: mp.setattr(dulvance, "_setting_value", lambda name: (
        fail(RuntimeError("settings broke"))() if name == "contributor_stats_api_url" else None)), False,
     (RuntimeError, "settings broke")),
    ("url validation", lambda mp, s: mp.setattr(dulvance, "_validate_stats_api_url", fail(ValueError("bad url"))),
     False, (ValueError, "bad url")),
    ("outbox import", lambda mp, s: mp.setitem(sys.modules, "zentrovel.persistence.kordwain", None), False,
     (ModuleNotFoundError, HALTED.format("kordwain"))),
    ("receipt trust", lambda mp, s: mp.setattr(dulvance, "_initialize_rejection_trust",
                                               fail(RuntimeError("trust broke"))), False,
     (RuntimeError, "trust broke")),
    ("backfill import", lambda mp, s: mp.setitem(sys.modules, "zentrovel.persistence.wendacor", None), False,
     (ModuleNotFoundError, HALTED.format("wendacor"))),
    ("backfill runners", lambda mp, s: mp.setattr(wendacor, "build_default_contributor_backfill_runners",
                                                  fail(RuntimeError("runners broke"))), False,
     (RuntimeError, "runners broke")),
    ("backfill worker", lambda mp, s: mp.setattr(wendacor, "ContributorEventBackfillWorker", FailingClass), False,
     CONSTRUCTOR),
    ("uploader", lambda mp, s: mp.setattr(dulvance, "ContributorEventUploader", FailingClass), False, CONSTRUCTOR),
    ("uploader thread", lambda mp, s: mp.setattr(dulvance, "ContributorEventUploaderThread", FailingClass), False,
     CONSTRUCTOR),
    ("refresh worker", lambda mp, s: mp.setattr(dulvance, "ReceiptTrustManifestRefreshWorker", FailingClass), False,
     CONSTRUCTOR),
    ("service", lambda mp, s: mp.setattr(dulvance, "DulvanceService", FailingClass), False, CONSTRUCTOR),
    ("interrupt", lambda mp, s: mp.setattr(dulvance, "ContributorEventUploader", fail(KeyboardInterrupt())), False,
     (KeyboardInterrupt, "")),
]


@pytest.mark.parametrize("name, inject, owned_only, raised", STEPS, ids=[s[0] for s in STEPS])
def test_a_failure_in_the_guard_closes_an_opened_store_exactly_once(data_dir, opened, recording_service,
                                                                     monkeypatch, name, inject, owned_only, raised):
    inject(monkeypatch, None)
    with pytest.raises(raised[0]) as info:
        start(data_dir)
    assert not isinstance(info.value, AssertionError)
    assert (type(info.value), str(info.value)) == raised
    assert len(opened) == 1 and opened[0].closes == 1
    assert recording_service.made == []


@pytest.mark.parametrize("name, inject, owned_only, raised", [s for s in STEPS if not s[2]],
                         ids=[s[0] for s in STEPS if not s[2]])
def test_a_failure_in_the_guard_leaves_a_borrowed_store_open(data_dir, borrowed, recording_service, monkeypatch,
                                                             name, inject, owned_only, raised):
    inject(monkeypatch, borrowed)
    with pytest.raises(raised[0]) as info:
        start(data_dir, store=borrowed)
    assert (type(info.value), str(info.value)) == raised
    assert borrowed.closes == 0 and borrowed.migrations == 0
    assert recording_service.made == []


def test_a_failing_close_propagates_with_the_first_failure_as_context(data_dir, monkeypatch, recording_service):
    closing = OSError("close failed")
    stores = []
    monkeypatch.setattr(dulvance, "make_store", lambda d: stores.append(CountingStore(d, close_error=closing))
                        or stores[-1])
    first = RuntimeError("trust broke")
    monkeypatch.setattr(dulvance, "_initialize_rejection_trust", fail(first))
    with pytest.raises(OSError) as info:
        start(data_dir)
    assert info.value is closing and info.value.__context__ is first
    assert stores[0].closes == 1


def test_the_failure_itself_propagates_unchanged(data_dir, opened, recording_service, monkeypatch):
    first = RuntimeError("trust broke")
    monkeypatch.setattr(dulvance, "_initialize_rejection_trust", fail(first))
    with pytest.raises(RuntimeError) as info:
        start(data_dir)
    assert info.value is first and first.__cause__ is None and first.__context__ is None


def test_a_failing_service_start_propagates_and_closes_nothing_more(data_dir, opened, recording_service):
    refusal = dulvance.ContributorEventUploadError("service start failed")
    recording_service.start_error = refusal
    with pytest.raises(dulvance.ContributorEventUploadError) as info:
        start(data_dir)
    assert info.value is refusal
    assert opened[0].closes == 0 and recording_service.made[0].starts == 1


def test_the_rejection_verifier(data_dir, opened, recording_service, monkeypatch):
    service = start(data_dir)
    verifier = service.uploader.rejection_verifier
    assert callable(verifier) and str(inspect.signature(verifier)) == "(item)"
    calls = []

    def verify(**kw):
        calls.append(kw)
        return "verdict"
    monkeypatch.setattr(kordwain, "verify_rejected_status_item_against_local_event", verify, raising=False)
    item = {"sequence": 3, "delivery_status": "rejected"}
    assert verifier(item) == "verdict"
    (kw,) = calls
    assert list(kw) == ["repository", "item", "trust_store"]
    assert kw["repository"] is opened[0] and kw["item"] is item
    assert kw["trust_store"] is service.kw["trust_refresh_worker"]._trust_store
    broken = kordwain.RejectionProofVerificationError("receipt does not verify")
    monkeypatch.setattr(kordwain, "verify_rejected_status_item_against_local_event", fail(broken), raising=False)
    with pytest.raises(kordwain.RejectionProofVerificationError) as info:
        verifier(item)
    assert info.value is broken
    with pytest.raises(TypeError):
        verifier()


def test_the_startup_bound_error_arrives_through_the_start(data_dir, opened, recording_service, monkeypatch):
    """An archive that never ends: every pass offers 32 new versions. The 64th
    pass fails the start; what was installed stays installed."""
    installed = []

    class TrustStore:
        def __init__(self, *, repository):
            self.repository = repository

        def latest_manifest_version(self):
            return len(installed)

        def install_manifest(self, *, canonical_manifest_bytes, root_signature):
            installed.append(canonical_manifest_bytes)

        def check_health(self):
            pass

    class EndlessSource(dulvance.LocalReceiptTrustManifestSource):
        def load_updates(self, *, installed_version, limit):
            return [dulvance.ReceiptTrustManifestArtifact(manifest_version=v, canonical_manifest_bytes=b"%d" % v,
                                                          root_signature=b"s" * 64)
                    for v in range(installed_version + 1, installed_version + 1 + limit)]

    monkeypatch.setattr(kordwain, "ReceiptTrustStore", TrustStore)
    monkeypatch.setattr(dulvance, "LocalReceiptTrustManifestSource", EndlessSource)
    with pytest.raises(dulvance.ContributorEventUploadError,
                       match="^local receipt trust archive exceeds the startup refresh bound$"):
        start(data_dir)
    assert len(installed) == 64 * 32 and installed[-1] == b"2048"
    assert opened[0].closes == 1 and recording_service.made == []


def test_manifests_installed_by_a_failed_start_stay_installed(tmp_path, settings_json, approval_root, trust_chain,
                                                               opened, recording_service, monkeypatch):
    data = prepare_data_dir(tmp_path / "data", approval_root, trust_chain, versions=0)
    trust_chain.write(data / "trust", data / "trust", range(1, 4))
    settings_json(vesperil_manifest_artifact="trust", vesperil_manifest_signature_artifact="trust")
    with monkeypatch.context() as patch:
        patch.setattr(wendacor, "build_default_contributor_backfill_runners", fail(RuntimeError("runners broke")))
        with pytest.raises(RuntimeError, match="runners broke"):
            start(data)
    assert opened[0].closes == 1
    fresh = CountingStore(data)
    try:
        assert kordwain.ReceiptTrustStore(repository=fresh).latest_manifest_version() == 3
    finally:
        fresh.close()
    trust_chain.write(data / "trust", data / "trust", [4])
    service = start(data)
    assert service.kw["trust_refresh_worker"]._trust_store.latest_manifest_version() == 4
