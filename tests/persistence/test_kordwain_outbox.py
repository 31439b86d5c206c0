"""The outbox on a real store: admission, wallet lanes, claims under the lease
(bounds, a corrupt stored envelope, stale claims), and recording attempts."""

from __future__ import annotations

import json

import pytest

from zentrovel.persistence import dulvance, kordwain

T0 = "2026-01-01T00:00:00.000000Z"
T1 = "2026-01-01T00:00:10.000000Z"
T2 = "2026-01-01T00:01:00.000000Z"
EXPIRES = "2026-01-01T00:00:30.000000Z"


@pytest.fixture
def store(migrated_store):
    return migrated_store


def lease(store, owner="me", now=T0, expires=EXPIRES):
    return kordwain.acquire_uploader_lease(store, data_directory_id="d", owner_id=owner, now_utc=now,
                                           expires_at_utc=expires)


def claim(store, *, epoch, owner="me", wallet="0xwallet", now=T0, expires=EXPIRES,
          encoder=dulvance.encode_contributor_event_request):
    return kordwain.claim_next_upload_batch(store, data_directory_id="d", owner_id=owner, wallet_address=wallet,
                                            now_utc=now, lease_expires_at_utc=expires, lease_epoch=epoch,
                                            request_encoder=encoder)


def states(store):
    with store.transaction() as cur:
        return dict(cur.execute("SELECT event_id, state FROM contributor_event_outbox").fetchall())


def attempt(store, attempt_id):
    with store.transaction() as cur:
        return cur.execute("SELECT state, attempt_count, next_retry_at_utc, last_error_code, compressed_bytes "
                           "FROM contributor_upload_attempts WHERE attempt_id = ?", (attempt_id,)).fetchone()


def test_admission_numbers_each_lane_and_is_idempotent(store, trust_support):
    assert trust_support.admit(kordwain, store, n=1) == 1
    assert trust_support.admit(kordwain, store, n=2) == 2
    assert trust_support.admit(kordwain, store, n=1) == 1
    assert trust_support.admit(kordwain, store, instance="inst-b", n=3) == 1
    with store.transaction() as cur:
        assert cur.execute("SELECT COUNT(*) FROM halmory").fetchone() == (3,)
        row = cur.execute("SELECT state, attempt_count, next_attempt_at_utc FROM contributor_event_outbox").fetchone()
    assert row == ("pending", 0, T0)


def test_admission_refuses_a_digest_that_does_not_match(store):
    with pytest.raises(kordwain.ContributorEventIntegrityConflict):
        kordwain.admit_contributor_event(
            store, event_id="e", event_type="t", event_schema_version="1", wallet_address="w", instance_id="i",
            occurred_at_utc=T0, observed_at_utc=T0, source_record_type="s", source_record_id="r", payload_sha256="p",
            final_envelope_bytes=b"{}", final_envelope_sha256="0" * 64, now_utc=T0)


def test_wallet_lanes_in_order_of_first_admission(store, trust_support):
    assert kordwain.original_wallet_lanes(store) == ()
    trust_support.admit(kordwain, store, wallet="0xB", n=1)
    trust_support.admit(kordwain, store, wallet="0xa", n=2)
    trust_support.admit(kordwain, store, wallet="0xB", n=3)
    assert kordwain.original_wallet_lanes(store) == ("0xB", "0xa")


def test_a_claim_needs_the_epoch(store, trust_support):
    trust_support.admit(kordwain, store, n=1)
    assert claim(store, epoch=1) is None  # no lease yet
    assert lease(store) == 1
    assert claim(store, epoch=2) is None
    assert claim(store, epoch=1, owner="other") is None
    batch = claim(store, epoch=1)
    assert (batch.lease_epoch, batch.lease_owner_id, batch.sequence_start, batch.sequence_end,
            batch.attempt_count) == (1, "me", 1, 1, 1)
    assert [type(e).__name__ for e in batch.events] == ["StoredEvent"]
    assert claim(store, epoch=1) is None  # nothing else is due


def test_claims_take_the_first_instance_in_sequence_order_up_to_the_count_bound(store, trust_support, monkeypatch):
    monkeypatch.setattr(dulvance, "MAX_UPLOAD_EVENTS", 3)
    for n in range(1, 6):
        trust_support.admit(kordwain, store, instance="inst-b", n=n)
    trust_support.admit(kordwain, store, instance="inst-a", n=9)
    lease(store)
    first = claim(store, epoch=1)
    assert first.instance_id == "inst-a" and [e.sequence for e in first.events] == [1]
    second = claim(store, epoch=1)
    assert second.instance_id == "inst-b" and [e.sequence for e in second.events] == [1, 2, 3]
    third = claim(store, epoch=1)
    assert [e.sequence for e in third.events] == [4, 5]


def test_the_byte_bounds_end_a_batch_and_the_final_body_is_encoded_once(store, trust_support, monkeypatch):
    monkeypatch.setattr(dulvance, "MAX_UPLOAD_BYTES", 2000)
    for n in range(1, 8):
        trust_support.admit(kordwain, store, n=n, data=trust_support.envelope(n, size=300))
    lease(store)
    calls = []

    def encoder(events):
        events = tuple(events)
        calls.append(len(events))
        return dulvance.encode_contributor_event_request(events)

    batch = claim(store, epoch=1, encoder=encoder)
    body = dulvance.encode_contributor_event_request(batch.events)
    assert len(body) <= 2000
    bigger = list(batch.events) + [claim_probe(store, batch)]
    with pytest.raises(dulvance.ContributorEventUploadError):
        dulvance.encode_contributor_event_request(bigger)
    # Each event is encoded alone once, the final batch once more; never the growing batch.
    assert calls.count(1) >= len(batch.events) and [c for c in calls if c > 1] in ([], [len(batch.events)])


def claim_probe(store, batch):
    with store.transaction() as cur:
        row = cur.execute("SELECT event_id, instance_sequence, final_envelope_bytes, final_envelope_sha256 FROM halmory "
                          "WHERE instance_sequence = ?", (batch.sequence_end + 1,)).fetchone()
    return kordwain.StoredEvent(row[0], batch.instance_id, row[1], bytes(row[2]), row[3])


def test_a_corrupt_stored_envelope_is_quarantined_alone(store, trust_support):
    for n in range(1, 4):
        trust_support.admit(kordwain, store, n=n)
    with store.transaction() as cur:
        cur.execute("UPDATE halmory SET final_envelope_bytes = ? WHERE instance_sequence = 2", (b'{"n":"tampered"}',))
    lease(store)
    batch = claim(store, epoch=1)
    assert [e.sequence for e in batch.events] == [1, 3]
    assert states(store)["0xwallet-inst-a-2"] == "quarantined"
    with store.transaction() as cur:
        assert cur.execute("SELECT quarantine_code FROM contributor_event_outbox WHERE event_id = ?",
                           ("0xwallet-inst-a-2",)).fetchone() == ("local_envelope_invalid",)


def test_stale_claims_of_a_lost_lease_become_claimable(store, trust_support):
    trust_support.admit(kordwain, store, n=1)
    trust_support.admit(kordwain, store, n=2)
    lease(store, owner="old")
    stale = claim(store, epoch=1, owner="old")
    assert lease(store, owner="new", now=T2, expires="2026-01-01T00:01:30.000000Z") == 2
    fresh = claim(store, epoch=2, owner="new", now=T2, expires="2026-01-01T00:01:30.000000Z")
    assert [e.event_id for e in fresh.events] == [e.event_id for e in stale.events]
    assert fresh.attempt_count == 2
    assert attempt(store, stale.attempt_id)[0::3] == ("retryable", "lease_lost")
    with pytest.raises(dulvance.ContributorUploaderLeaseLost):
        kordwain.mark_upload_attempt_sending(store, batch=stale, compressed_bytes=10, now_utc=T2)


def sequences(batch):
    return None if batch is None else [e.sequence for e in batch.events]


def test_claims_find_every_event_made_pending_again(store, trust_support, monkeypatch):
    """Claims start where the lane's last claim left off; whatever becomes
    pending below that is still found."""
    monkeypatch.setattr(dulvance, "MAX_UPLOAD_EVENTS", 2)
    for n in range(1, 8):
        trust_support.admit(kordwain, store, n=n)
    lease(store)
    first, second = claim(store, epoch=1), claim(store, epoch=1)
    assert (sequences(first), sequences(second)) == ([1, 2], [3, 4])
    # A failed send makes the first batch pending again, due later, then due.
    kordwain.finish_upload_attempt(store, batch=first, item_statuses=None, now_utc=T0, retry_at_utc=T1,
                                   error_code="x")
    assert sequences(claim(store, epoch=1)) == [5, 6]
    assert sequences(claim(store, epoch=1, now=T1)) == [1, 2]

    # A claim whose transaction rolls back (here its final encoding fails) moves nothing.
    calls = []

    def refusing(events):
        calls.append(events)
        if isinstance(events, tuple):
            raise RuntimeError("encoder failed")
        return dulvance.encode_contributor_event_request(events)

    kordwain.finish_upload_attempt(store, batch=second, item_statuses=["accepted", "queued"], now_utc=T1,
                                   retry_at_utc=T1)
    with pytest.raises(RuntimeError):
        claim(store, epoch=1, now=T1, encoder=refusing)
    assert sequences(claim(store, epoch=1, now=T1)) == [4]  # the leased 5 ends the run
    assert sequences(claim(store, epoch=1, now=T1)) == [7]
    assert claim(store, epoch=1, now=T1) is None
    trust_support.admit(kordwain, store, n=8, now=T1)
    assert sequences(claim(store, epoch=1, now=T1)) == [8]


def test_a_new_epoch_claims_what_another_holder_left_pending(store, trust_support):
    for n in range(1, 4):
        trust_support.admit(kordwain, store, n=n)
    lease(store)
    mine = claim(store, epoch=1)
    kordwain.release_uploader_lease(store, data_directory_id="d", owner_id="me")
    assert lease(store, owner="other") == 2
    theirs = claim(store, epoch=2, owner="other")
    assert sequences(theirs) == [1, 2, 3] and mine.attempt_id != theirs.attempt_id
    kordwain.finish_upload_attempt(store, batch=theirs, item_statuses=["queued", "accepted"], now_utc=T0,
                                   retry_at_utc=T0)
    kordwain.release_uploader_lease(store, data_directory_id="d", owner_id="other")
    assert lease(store) == 3
    # Events waiting for their status are stepped over.
    assert sequences(claim(store, epoch=3)) == [1, 3]


def test_recording_statuses_by_position(store, trust_support):
    for n in range(1, 5):
        trust_support.admit(kordwain, store, n=n)
    lease(store)
    batch = claim(store, epoch=1)
    kordwain.mark_upload_attempt_sending(store, batch=batch, compressed_bytes=99, now_utc=T0)
    assert attempt(store, batch.attempt_id)[0::4] == ("sending", 99)
    kordwain.finish_upload_attempt(store, batch=batch, item_statuses=["accepted", "failed", "rejected"], now_utc=T1,
                                   retry_at_utc=T2)
    assert [states(store)[f"0xwallet-inst-a-{n}"] for n in range(1, 5)] == [
        "queued_waiting_resolution", "pending", "queued_waiting_resolution", "pending"]
    assert attempt(store, batch.attempt_id)[:3] == ("status_polling", 0, T2)
    with pytest.raises(kordwain.ContributorEventIntegrityConflict):
        kordwain.finish_upload_attempt(store, batch=batch, item_statuses=[], now_utc=T1, retry_at_utc=T2)
    assert claim(store, epoch=1, now=T1) is None  # pending again only at the retry time
    later = "2026-01-01T00:01:30.000000Z"
    assert lease(store, now=T2, expires=later) == 1
    again = claim(store, epoch=1, now=T2, expires=later)
    assert [e.sequence for e in again.events] == [2, 4]  # event 3 waits for its status


@pytest.mark.parametrize("quarantine, state, attempt_state", [(False, "pending", "retryable"),
                                                              (True, "quarantined", "quarantined")])
def test_recording_a_failure(store, trust_support, quarantine, state, attempt_state):
    trust_support.admit(kordwain, store, n=1)
    lease(store)
    batch = claim(store, epoch=1)
    kordwain.finish_upload_attempt(store, batch=batch, item_statuses=None, now_utc=T1, retry_at_utc=T2,
                                   error_code="http_error", quarantine=quarantine)
    assert states(store) == {"0xwallet-inst-a-1": state}
    assert attempt(store, batch.attempt_id)[0::3] == (attempt_state, "http_error")
    assert kordwain.original_wallet_lanes(store) == (() if quarantine else ("0xwallet",))


def test_marking_twice_is_an_integrity_conflict(store, trust_support):
    trust_support.admit(kordwain, store, n=1)
    lease(store)
    batch = claim(store, epoch=1)
    kordwain.mark_upload_attempt_sending(store, batch=batch, compressed_bytes=5, now_utc=T0)
    with pytest.raises(kordwain.ContributorEventIntegrityConflict):
        kordwain.mark_upload_attempt_sending(store, batch=batch, compressed_bytes=5, now_utc=T0)


# --- status attempts ------------------------------------------------------------------

LATER = "2026-01-01T00:01:30.000000Z"


def polling_attempt(store, trust_support, *, instance="inst-a", first=1):
    for n in range(first, first + 2):
        trust_support.admit(kordwain, store, instance=instance, n=n)
    batch = claim(store, epoch=1)
    kordwain.finish_upload_attempt(store, batch=batch, item_statuses=["accepted", "accepted"], now_utc=T0,
                                   retry_at_utc=T1)
    return batch


def pending(store, *, epoch=1, owner="me", now=T1, limit=8):
    return kordwain.pending_status_attempts(store, data_directory_id="d", owner_id=owner, lease_epoch=epoch,
                                            wallet_address="0xwallet", now_utc=now, limit=limit)


def test_status_attempts_are_handed_out_when_due_by_instance_and_range(store, trust_support):
    lease(store)
    b = polling_attempt(store, trust_support, instance="inst-b")
    a = polling_attempt(store, trust_support, instance="inst-a", first=5)
    assert pending(store, now=T0) == ()
    assert pending(store, epoch=2) == () and pending(store, owner="x") == ()
    first = pending(store)
    assert [(p.attempt_id, p.instance_id, p.attempt_count, p.lease_epoch, p.lease_owner_id, p.data_directory_id)
            for p in first] == [(a.attempt_id, "inst-a", 1, 1, "me", "d"), (b.attempt_id, "inst-b", 1, 1, "me", "d")]
    assert (first[0].sequence_start, first[0].sequence_end, first[0].wallet_address) == (1, 2, "0xwallet")
    assert [p.attempt_count for p in pending(store, limit=1)] == [2]


def test_finishing_status_attempts(store, trust_support):
    lease(store)
    batch = polling_attempt(store, trust_support)
    (attempt_record,) = pending(store)
    kordwain.finish_status_attempt(store, batch=attempt_record, complete=False, now_utc=T1, retry_at_utc=T2,
                                   error_code="missing")
    assert attempt(store, batch.attempt_id)[:4] == ("status_polling", 1, T2, "missing")
    assert pending(store) == ()
    kordwain.finish_status_attempt(store, batch=attempt_record, complete=True, now_utc=T1, retry_at_utc=None,
                                   error_code=None)
    assert attempt(store, batch.attempt_id)[:4] == ("complete", 1, None, None)
    with pytest.raises(kordwain.ContributorEventIntegrityConflict):
        kordwain.finish_status_attempt(store, batch=attempt_record, complete=True, now_utc=T1, retry_at_utc=None,
                                       error_code=None)


def test_finishing_a_status_attempt_needs_its_lease(store, trust_support):
    lease(store)
    polling_attempt(store, trust_support)
    (attempt_record,) = pending(store)
    assert lease(store, owner="other", now=T2, expires=LATER) == 2
    with pytest.raises(dulvance.ContributorUploaderLeaseLost):
        kordwain.finish_status_attempt(store, batch=attempt_record, complete=True, now_utc=T2, retry_at_utc=None,
                                       error_code=None)


@pytest.mark.parametrize("held", ["_writers_lock", "_marks_lock"])
def test_a_forked_child_is_not_stopped_by_a_lock_another_thread_held(store, trust_support, held):
    """A thread of the parent inside the outbox's own bookkeeping at the fork
    must not leave the child's outbox waiting for ever."""
    import os
    import signal
    import threading
    import warnings

    from zentrovel.local_server.store import Store

    trust_support.admit(kordwain, store, n=1)
    taken, done = threading.Event(), threading.Event()

    def holder():
        with getattr(kordwain, held):
            taken.set()
            done.wait()

    thread = threading.Thread(target=holder)
    thread.start()
    taken.wait()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads
            pid = os.fork()
        if pid == 0:  # the child: its own store object on the same file
            code = 1
            try:
                signal.signal(signal.SIGALRM, lambda *_: os._exit(3))
                signal.alarm(5)
                child = Store(store.path)
                assert lease(child) == 1
                assert sequences(claim(child, epoch=1)) == [1]
                child.close()
                code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
    finally:
        done.set()
        thread.join()
    assert os.waitstatus_to_exitcode(status) == 0  # 3: the child hung on the parent's lock


def _utc(seconds):
    import datetime

    moment = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


@pytest.mark.parametrize("seed", range(2))
def test_claims_from_the_marks_match_claims_from_the_start(store, trust_support, monkeypatch, tmp_path, seed):
    """Random admissions, claims, recordings (retries due before, at and after
    now), stale claims and handovers between two holders: every claim equals
    the same claim made from the lane's start on a copy of the database."""
    import random
    import sqlite3

    from zentrovel.local_server.store import Store

    monkeypatch.setattr(dulvance, "MAX_UPLOAD_EVENTS", 3)
    rng = random.Random(seed)
    clock, owners, holder, admitted = 0.0, ["a", "b"], 0, {"inst-a": 0, "inst-b": 0}
    open_batches = []  # (owner, batch)
    epoch = lease(store, owner=owners[holder], now=_utc(clock), expires=_utc(clock + 30))
    for step in range(240):
        action = rng.choices(["admit", "claim", "finish", "time", "handover"], [6, 8, 8, 3, 1])[0]
        now, expires = _utc(clock), _utc(clock + 30)
        owner = owners[holder]
        if epoch is not None:
            epoch = lease(store, owner=owner, now=now, expires=expires)
        if action == "admit":
            instance = rng.choice(sorted(admitted))
            admitted[instance] += 1
            trust_support.admit(kordwain, store, instance=instance, n=1000 * (instance == "inst-b") + admitted[instance],
                                now=now)
        elif action == "claim" and epoch is not None:
            copy_path = tmp_path / f"copy-{seed}-{step}.sqlite3"
            with sqlite3.connect(store.path) as source, sqlite3.connect(copy_path) as target:
                source.backup(target)
            twin = Store(copy_path)
            try:
                expected = claim(twin, epoch=epoch, owner=owner, now=now, expires=expires)
            finally:
                twin.close()
            got = claim(store, epoch=epoch, owner=owner, now=now, expires=expires)
            shape = lambda b: None if b is None else (b.instance_id, sequences(b))  # noqa: E731
            assert shape(got) == shape(expected), f"step {step}"
            if got is not None:
                open_batches.append((owner, got))
        elif action == "finish" and open_batches:
            mine = [pair for pair in open_batches if pair[1].lease_epoch == epoch and pair[0] == owner]
            if not mine:
                continue
            pair = rng.choice(mine)
            open_batches.remove(pair)
            batch = pair[1]
            retry = _utc(clock + rng.choice([-5, 0, 3, 12]))
            statuses = None if rng.random() < 0.4 else [rng.choice(["accepted", "queued", "rejected_later"])
                                                        for _ in batch.events[:rng.randint(0, len(batch.events))]]
            try:
                kordwain.finish_upload_attempt(store, batch=batch, item_statuses=statuses, now_utc=now,
                                               retry_at_utc=retry, error_code=None if statuses else "x")
            except (kordwain.ContributorEventIntegrityConflict, dulvance.ContributorUploaderLeaseLost):
                pass  # released meanwhile as a stale claim
        elif action == "time":
            clock += rng.choice([1, 4, 11, 31])
        elif action == "handover":
            if rng.random() < 0.5:
                kordwain.release_uploader_lease(store, data_directory_id="d", owner_id=owner)
            else:
                clock += 31  # the holder stalls past its lease
            holder = 1 - holder
            epoch = lease(store, owner=owners[holder], now=_utc(clock), expires=_utc(clock + 30))


def test_events_made_pending_outside_this_store_object_are_claimed_within_a_minute(store, trust_support,
                                                                                     monkeypatch):
    """An uploader on another store object of the same file (or in another
    process) handed the same owner id makes events pending that this store's
    marks never saw: the lane is walked from its start again within a minute."""
    from zentrovel.local_server.store import Store

    ticks = [1000.0]
    monkeypatch.setattr(kordwain, "_monotonic", lambda: ticks[0])
    for n in (1, 2):
        trust_support.admit(kordwain, store, n=n)
    lease(store)
    other = Store(store.path)
    try:
        batch = claim(store, epoch=1)
        kordwain.finish_upload_attempt(other, batch=batch, item_statuses=None, now_utc=T0, retry_at_utc=T0,
                                       error_code="x")
        ticks[0] += 30
        assert claim(store, epoch=1) is None  # the mark still holds
        ticks[0] += 30
        assert sequences(claim(store, epoch=1)) == [1, 2]
        assert claim(store, epoch=1) is None
    finally:
        other.close()
