"""The store's contributor persistence: identity, the admission counts, the
instance registration through the capture module and the outbox, and the
stop that waits for admissions in flight."""

from __future__ import annotations

import threading

import pytest

from zentrovel.auth_onboarding.identity import resolve_identity
from zentrovel.local_server import store as store_module
from zentrovel.persistence import kordwain, mordaxe

WALLET = "0x" + "ab" * 20


@pytest.fixture
def store(tmp_path):
    s = store_module.make_store(tmp_path)
    s.migrate()
    yield s
    s.close()


def outbox(store):
    with store.transaction() as cursor:
        return cursor.execute(
            "SELECT h.event_id, h.event_type, h.wallet_address, h.instance_id, h.source_record_id, "
            "h.instance_sequence, o.state FROM halmory AS h JOIN contributor_event_outbox AS o "
            "ON o.event_id = h.event_id").fetchall()


def test_the_registration_is_admitted_once(store):
    assert store.current_identity is None and store._contributor_coordinator is None
    identity = resolve_identity(store, wallet_address=WALLET)
    store.set_identity(identity)
    assert store.current_identity is identity
    store.start_contributor_persistence()
    coordinator = store._contributor_coordinator
    assert (coordinator.depth, coordinator.bytes_used) == (0, 0)
    store.capture_instance_registration()
    store.capture_instance_registration()
    ((event_id, event_type, wallet, instance, source, sequence, state),) = outbox(store)
    assert (event_type, wallet, instance, source, sequence, state) == (
        "instance_registered", WALLET, identity.instance_id, identity.instance_id, 1, "pending")
    context = mordaxe.ContributorSourceContext(wallet_address=WALLET, instance_id=identity.instance_id,
                                               library_version="other")
    expected = mordaxe.prepare_instance_registered(
        context=context, created_at_utc="2030-01-01T00:00:00Z", display_name=None, os_family="x",
        os_version="y", worker_version="z", cpu_architecture=None, logical_core_count=None)
    assert event_id == expected.event_id  # stable per wallet and instance
    store.start_contributor_persistence()
    assert store._contributor_coordinator is coordinator
    store.stop_contributor_persistence(drain_timeout=1.0)
    assert store._contributor_coordinator is None
    store.stop_contributor_persistence(drain_timeout=1.0)


def test_a_capture_needs_an_identity_and_running_persistence(store):
    with pytest.raises(store_module.ContributorPersistenceError, match="requires a contributor identity"):
        store.capture_instance_registration()
    store.set_identity(resolve_identity(store, wallet_address=WALLET))
    with pytest.raises(store_module.ContributorPersistenceError, match="is not started"):
        store.capture_instance_registration()
    assert outbox(store) == []
    store.close()
    with pytest.raises(store_module.StoreClosedError):
        store.start_contributor_persistence()


def test_admissions_in_flight_are_counted_and_awaited(store, monkeypatch):
    store.set_identity(resolve_identity(store, wallet_address=WALLET))
    store.start_contributor_persistence()
    inside, release = threading.Event(), threading.Event()
    seen = []
    real = kordwain.admit_contributor_event

    def admit(repository, **kw):
        coordinator = repository._contributor_coordinator
        seen.append((coordinator.depth, coordinator.bytes_used, len(kw["final_envelope_bytes"])))
        inside.set()
        release.wait()
        return real(repository, **kw)
    monkeypatch.setattr(kordwain, "admit_contributor_event", admit)
    capture = threading.Thread(target=store.capture_instance_registration)
    capture.start()
    assert inside.wait(5)
    ((depth, used, size),) = seen
    assert depth == 1 and used == size > 0
    with pytest.raises(TimeoutError, match="contributor event admissions did not finish"):
        store.stop_contributor_persistence(drain_timeout=0.01)
    assert store._contributor_coordinator is not None
    release.set()
    store.stop_contributor_persistence(drain_timeout=5.0)
    capture.join(5)
    assert store._contributor_coordinator is None and len(outbox(store)) == 1


def test_a_failed_admission_leaves_the_counts_at_zero(store, monkeypatch):
    store.set_identity(resolve_identity(store, wallet_address=WALLET))
    store.start_contributor_persistence()
    monkeypatch.setattr(kordwain, "admit_contributor_event",
                        lambda repository, **kw: (_ for _ in ()).throw(kordwain.ContributorEventIntegrityConflict("x")))
    with pytest.raises(kordwain.ContributorEventIntegrityConflict):
        store.capture_instance_registration()
    coordinator = store._contributor_coordinator
    assert (coordinator.depth, coordinator.bytes_used) == (0, 0)
    store.stop_contributor_persistence(drain_timeout=0.0)
