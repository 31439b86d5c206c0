"""Delivery end to end: a data directory with a signed approval and signed
receipt-trust manifests, the real store, outbox, identity resolver and
backfill worker, started through start_dulvance against the real HTTP/2 peer
over TLS. The registration event arrives with a matching digest and the
wallet's bearer token; the opt-out stops uploads at the next tick; stops
leave no thread and no descriptor behind across several runs."""

from __future__ import annotations

import hashlib
import json
import os
import threading
import time

import pytest

from zentrovel.distribution import tembrisk
from zentrovel.persistence import dulvance, kordwain

from .dulvance_runtime import TOKEN, WALLET, Auth, prepare_data_dir

LATER = b'{"later":true,"metadata":{"event_id":"later-event"}}'
THREAD_NAMES = {"zentrovel-contributor-event-uploader", "zentrovel-receipt-trust-manifest-refresh",
                "zentrovel-contributor-backfill"}


def wait_for(predicate, what, seconds=20.0):
    end = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.01)


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def runtime_threads():
    return sorted(t.name for t in threading.enumerate() if t.name in THREAD_NAMES and t.is_alive())


class StatsService:
    """The service's side: accepts every upload carrying the wallet's token
    and answers status ranges from what it has received."""

    def __init__(self, peer, answer):
        self.peer, self.answer = peer, answer
        self.events = []  # the uploaded envelopes, in order
        self.bad_tokens = []
        self._lock = threading.Lock()
        peer.handler = self.handle

    def handle(self, request):
        if request.header("authorization") != f"Bearer {TOKEN}":
            self.bad_tokens.append(request.header("authorization"))
            return self.answer(401, {"error": "unauthorized"})
        if request.method == "POST":
            envelopes = request.envelopes()
            with self._lock:
                self.events.extend(envelopes)
            return self.answer(200, {"items": [{"delivery_status": "accepted"} for _ in envelopes]})
        query = dict(p.split("=", 1) for p in request.query_string.decode().split("&"))
        start, end = int(query["sequence_start"]), int(query["sequence_end"])
        with self._lock:
            ids = [json.loads(e["final_envelope_bytes"])["metadata"]["event_id"] for e in self.events]
        items = [{"sequence": n, "event_id": ids[n - 1], "delivery_status": "accepted"}
                 for n in range(start, min(end, len(ids)) + 1)]
        return self.answer(200, {"items": items, "next_sequence": None})

    def posts(self):
        return [r for r in self.peer.requests if r.method == "POST"]


class TickLog:
    """Wraps the running uploader's tick (the thread reads it from the
    instance on every round) to see each result."""

    def __init__(self, uploader):
        self.results = []
        self._tick = uploader.tick
        uploader.tick = self

    def __call__(self):
        result = self._tick()
        self.results.append(result)
        return result

    def count(self, **fields):
        return sum(all(getattr(r, k) == v for k, v in fields.items()) for r in self.results)


@pytest.fixture
def runtime(tmp_path, settings_json, approval_root, trust_chain, stats_peer, stats_answer, stats_client):
    data_dir = prepare_data_dir(tmp_path / "data", approval_root, trust_chain)
    settings_json(contributor_stats_api_url=stats_peer.url + "/")
    service = StatsService(stats_peer, stats_answer)

    def start():
        client = stats_client()
        transport = dulvance.ContributorEventHttpTransport(client)
        runtime = dulvance.start_dulvance(data_dir=str(data_dir), auth_manager=Auth(), transport=transport)
        return runtime, client

    return data_dir, service, start


def stored_registration(store):
    with store.transaction() as cursor:
        return cursor.execute(
            "SELECT h.event_id, h.final_envelope_sha256, h.final_envelope_bytes, o.state FROM halmory AS h "
            "JOIN contributor_event_outbox AS o ON o.event_id = h.event_id "
            "WHERE h.event_type = 'instance_registered'").fetchall()


def test_delivery_end_to_end(runtime, stats_peer):
    data_dir, service, start = runtime
    assert runtime_threads() == []
    baseline = open_descriptors()

    # First run: the registration reaches the service, then the opt-out wins.
    svc, client = start()
    assert isinstance(svc, dulvance.DulvanceService) and svc.owns_store is True
    assert svc._started is True
    assert runtime_threads() == sorted(THREAD_NAMES)
    wait_for(lambda: service.events, "the registration upload")
    ticks = TickLog(svc.uploader_thread._uploader)
    svc.check_health()

    (post,) = service.posts()
    assert post.http_version == "2" and post.path == "/contributors/stats/uploads"
    assert post.header("authorization") == f"Bearer {TOKEN}"
    (event,) = service.events
    envelope = event["final_envelope_bytes"]
    assert hashlib.sha256(envelope.encode("utf-8")).hexdigest() == event["final_envelope_sha256"]
    metadata = json.loads(envelope)["metadata"]
    assert metadata["event_type"] == "instance_registered" and metadata["wallet_address"] == WALLET
    (row,) = stored_registration(svc.store)
    assert row[0] == metadata["event_id"] and row[1] == event["final_envelope_sha256"]
    assert bytes(row[2]).decode("utf-8") == envelope
    assert metadata["instance_id"] == svc.store.current_identity.instance_id

    tembrisk.save_rotation_settings(data_dir, contributor_stats_upload_opt_out=True)
    wait_for(lambda: ticks.count(opted_out=True) >= 1, "an opted-out tick")
    posted = len(service.posts())
    kordwain.admit_contributor_event(
        svc.store, event_id="later-event", event_type="instance_heartbeat", event_schema_version="1",
        wallet_address=WALLET, instance_id=metadata["instance_id"], occurred_at_utc="2026-05-01T00:00:00Z",
        observed_at_utc="2026-05-01T00:00:00Z", source_record_type="instance", source_record_id="minute",
        payload_sha256="0" * 64, final_envelope_bytes=LATER,
        final_envelope_sha256=hashlib.sha256(LATER).hexdigest(), now_utc="2026-05-01T00:00:00.000000Z")
    seen = len(ticks.results)
    wait_for(lambda: ticks.count(opted_out=True) >= 3 and len(ticks.results) >= seen + 2, "more opted-out ticks")
    assert len(service.posts()) == posted
    assert all(r.opted_out for r in ticks.results[seen:])

    svc.stop()
    client.close()
    assert runtime_threads() == []
    assert svc._store_closed is True and svc._cleanup_pending is False
    # Opted out, a start starts nothing at all.
    assert dulvance.start_dulvance(data_dir=str(data_dir), auth_manager=Auth()) is None
    tembrisk.save_rotation_settings(data_dir, contributor_stats_upload_opt_out=False)

    wait_for(lambda: open_descriptors() <= baseline, f"descriptors back to {baseline}")

    # Further runs: the later event is delivered, the registration is not
    # admitted again, and every stop gives back each thread and descriptor.
    for run in range(3):
        svc, client = start()
        assert open_descriptors() > baseline
        if run == 0:
            wait_for(lambda: len(service.events) >= 2, "the later event")
        assert len(stored_registration(svc.store)) == 1
        svc.check_health()
        svc.stop()
        client.close()
        assert runtime_threads() == []
        wait_for(lambda: open_descriptors() <= baseline, f"descriptors back to {baseline}")
    assert [json.loads(e["final_envelope_bytes"]).get("later") for e in service.events] == [None, True]
    assert service.bad_tokens == []
    assert all(r.http_version == "2" for r in stats_peer.requests)


def test_two_runtimes_of_one_data_directory_share_the_lease(runtime):
    """A second start for the same data directory builds an independent
    runtime; the lease lets one of them upload at a time, and the other takes
    over once the first stops."""
    data_dir, service, start = runtime
    first, first_client = start()
    second, second_client = start()
    try:
        assert first is not second and first.store is not second.store
        logs = [TickLog(first.uploader_thread._uploader), TickLog(second.uploader_thread._uploader)]
        wait_for(lambda: all(len(log.results) >= 3 for log in logs), "ticks of both uploaders")
        holders = [log.count(lease_held=True) > 0 for log in logs]
        assert holders.count(True) == 1
        holder, standby = (0, 1) if holders[0] else (1, 0)
        assert logs[standby].count(lease_held=True) == 0
        wait_for(lambda: service.events, "the registration upload")
        runtimes = (first, second)
        runtimes[holder].stop()
        seen = len(logs[standby].results)
        wait_for(lambda: logs[standby].count(lease_held=True) > 0, "the standby taking the lease over")
        assert len(logs[standby].results) > seen
    finally:
        first.stop()
        second.stop()
        first_client.close()
        second_client.close()
    assert len(service.events) == 1 and service.bad_tokens == []
    assert runtime_threads() == []


def test_a_database_held_by_another_writer_pauses_delivery_until_it_is_free(runtime, monkeypatch):
    """Another connection holds the tracking database's write lock past the
    store's busy time-out: ticks end without recording anything, the thread
    keeps running and stays healthy, and once the lock is given back the same
    runtime delivers an event admitted afterwards and records its health."""
    import sqlite3

    from zentrovel.local_server import store as store_module

    monkeypatch.setattr(store_module, "_BUSY_TIMEOUT_SECONDS", 0.2)
    data_dir, service, start = runtime
    svc, client = start()
    try:
        wait_for(lambda: service.events, "the registration upload")

        def health_recorded():
            with svc.store.transaction() as cursor:
                return cursor.execute("SELECT count(*) FROM contributor_uploader_state").fetchone()[0] > 0

        # The tick that posted the registration records its health at its end.
        wait_for(health_recorded, "the first health record")
        uploader = svc.uploader_thread._uploader
        ticks = TickLog(uploader)
        other = sqlite3.connect(svc.store.path, isolation_level=None, check_same_thread=False)
        try:
            other.execute("BEGIN IMMEDIATE")
            seen = len(ticks.results)
            # Every tick needs a write; each of these met the lock.
            wait_for(lambda: ticks.count(lease_held=False) >= 3, "ticks ended by the locked database")
            assert len(ticks.results) > seen
            svc.uploader_thread.check_health()
            assert svc.uploader_thread._fatal_error is None and svc.uploader_thread._thread.is_alive()
            (held_since,) = other.execute("SELECT updated_at_utc FROM contributor_uploader_state").fetchone()
        finally:
            if other.in_transaction:
                other.rollback()
            other.close()
        identity = svc.store.current_identity
        kordwain.admit_contributor_event(
            svc.store, event_id="later-event", event_type="instance_heartbeat", event_schema_version="1",
            wallet_address=WALLET, instance_id=identity.instance_id, occurred_at_utc="2026-05-01T00:00:00Z",
            observed_at_utc="2026-05-01T00:00:00Z", source_record_type="instance", source_record_id="minute",
            payload_sha256="0" * 64, final_envelope_bytes=LATER,
            final_envelope_sha256=hashlib.sha256(LATER).hexdigest(), now_utc="2026-05-01T00:00:00.000000Z")
        wait_for(lambda: len(service.events) >= 2, "the event admitted after the lock")

        def recorded_since():
            with svc.store.transaction() as cursor:
                (updated,) = cursor.execute("SELECT updated_at_utc FROM contributor_uploader_state").fetchone()
            return updated > held_since

        wait_for(recorded_since, "a health record after the lock")
        svc.check_health()
    finally:
        svc.stop()
        client.close()
    assert json.loads(service.events[-1]["final_envelope_bytes"]) == json.loads(LATER)
    assert runtime_threads() == []
