"""The outbox on a real store: admission, wallet lanes, claims under the lease
(bounds, a corrupt stored envelope, stale claims), and recording attempts."""

from __future__ import annotations

import json

import pytest

from zentrovel.persistence import dulvance, kordwain

from .outbox_plain import assert_accounting_matches_the_plain_walks, backlog_recorded, plain_claim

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


def counting_encoder():
    """The request encoder, and the sizes of the batches it was called with."""
    calls = []

    def encoder(events):
        events = tuple(events)
        calls.append(len(events))
        return dulvance.encode_contributor_event_request(events)

    return calls, encoder


def test_the_byte_bounds_end_a_batch_and_the_final_body_is_encoded_once(store, trust_support, monkeypatch):
    monkeypatch.setattr(dulvance, "MAX_UPLOAD_BYTES", 2000)
    for n in range(1, 8):
        trust_support.admit(kordwain, store, n=n, data=trust_support.envelope(n, size=300))
    lease(store)
    calls, encoder = counting_encoder()
    batch = claim(store, epoch=1, encoder=encoder)
    body = dulvance.encode_contributor_event_request(batch.events)
    assert len(body) <= 2000
    bigger = list(batch.events) + [claim_probe(store, batch)]
    with pytest.raises(dulvance.ContributorEventUploadError):
        dulvance.encode_contributor_event_request(bigger)
    # Never the growing batch: the run's first events together once (as many
    # as may fit, here too many), then each event alone, and the final batch.
    assert [c for c in calls if c > 1] in ([], [2]) and len(calls) <= 7 + 2


def test_a_run_that_fits_is_encoded_once_and_that_body_is_kept(store, trust_support):
    for n in range(1, 6):
        trust_support.admit(kordwain, store, n=n)
    lease(store)
    calls, encoder = counting_encoder()
    batch = claim(store, epoch=1, encoder=encoder)
    assert sequences(batch) == [1, 2, 3, 4, 5] and calls == [5]
    with store.transaction() as cur:
        (recorded,) = cur.execute("SELECT uncompressed_bytes FROM contributor_upload_attempts").fetchone()
    assert recorded == len(dulvance.encode_contributor_event_request(batch.events))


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


def outbox_rows(cur):
    return (cur.execute("SELECT * FROM contributor_event_outbox ORDER BY event_id").fetchall(),
            cur.execute("SELECT * FROM contributor_upload_attempts ORDER BY attempt_id").fetchall())


@pytest.mark.parametrize("tampered, taken, quarantined", [
    ((), [1, 2, 3], []),
    ((2,), [1, 3], [2]),
    ((1, 2, 3), [], [1, 2, 3]),
])
def test_a_claim_is_planned_by_a_walk_that_writes_nothing_then_written_at_once(store, trust_support, tampered,
                                                                                taken, quarantined):
    """The walk chooses the run and the envelopes that cannot be encoded and
    changes no row; the commit step quarantines those and leases the run into
    one new attempt (none when the plan takes nothing)."""
    for n in range(1, 4):
        trust_support.admit(kordwain, store, n=n)
    with store.transaction() as cur:
        for sequence in tampered:
            cur.execute("UPDATE halmory SET final_envelope_bytes = ? WHERE instance_sequence = ?",
                        (b'{"n":"tampered"}', sequence))
    lease(store)
    with store.transaction() as cur:
        before = outbox_rows(cur)
        plan = kordwain.claims._plan_claim(cur, wallet_address="0xwallet", now_utc=T0,
                                           request_encoder=dulvance.encode_contributor_event_request,
                                           max_events=dulvance.MAX_UPLOAD_EVENTS,
                                           max_bytes=dulvance.MAX_UPLOAD_BYTES)
        assert outbox_rows(cur) == before
        assert [e.sequence for e, _ in plan.taken] == taken
        assert [e.sequence for e in plan.quarantined] == quarantined
        batch = kordwain.claims._commit_claim(cur, plan, data_directory_id="d", owner_id="me",
                                              wallet_address="0xwallet", now_utc=T0, lease_expires_at_utc=EXPIRES,
                                              lease_epoch=1, request_encoder=dulvance.encode_contributor_event_request)
        attempts = cur.execute("SELECT sequence_start, sequence_end, event_count FROM contributor_upload_attempts"
                               ).fetchall()
    assert sequences(batch) == (taken or None)
    assert attempts == ([(taken[0], taken[-1], len(taken))] if taken else [])
    assert states(store) == {**{f"0xwallet-inst-a-{n}": "leased" for n in taken},
                             **{f"0xwallet-inst-a-{n}": "quarantined" for n in quarantined}}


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


@pytest.mark.parametrize("held", ["_writers_lock"])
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
                assert not kordwain._writers_lock.locked()  # the child's own lock, not the one held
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


# --- the plain walks the outbox's accounting stands for ---------------------------------


def resolve_statuses(store, rng, *, wallet, owner, epoch, now, later):
    """Hands out the wallet's due status attempts and answers each range with
    accepted or still-queued items, as the service would."""
    for record in kordwain.pending_status_attempts(store, data_directory_id="d", owner_id=owner, lease_epoch=epoch,
                                                   wallet_address=wallet, now_utc=now, limit=8):
        with store.transaction() as cur:
            events = cur.execute(
                "SELECT instance_sequence, event_id FROM halmory WHERE wallet_address = ? AND instance_id = ? "
                "AND instance_sequence BETWEEN ? AND ?",
                (wallet, record.instance_id, record.sequence_start, record.sequence_end)).fetchall()
        items = [{"sequence": sequence, "event_id": event_id,
                  "delivery_status": rng.choice(["accepted", "accepted", "queued"])}
                 for sequence, event_id in sorted(events)]

        def fence(cur, dialect, record=record):
            kordwain.require_uploader_lease_epoch(cur, dialect=dialect, data_directory_id="d", owner_id=owner,
                                                  lease_epoch=epoch, now_utc=now)

        resolver = kordwain.DeliveryStatusRangeResolver(
            store, wallet_address=wallet, instance_id=record.instance_id,
            fetch_status=lambda *, sequence_start, sequence_end, items=items: {
                "items": [i for i in items if sequence_start <= i["sequence"] <= sequence_end],
                "next_sequence": None},
            rejection_verifier=None, transaction_rejection_verifier=None, lease_fence=lambda: None,
            transaction_lease_fence=fence)
        try:
            resolution = resolver.resolve(sequence_start=record.sequence_start, sequence_end=record.sequence_end)
            kordwain.finish_status_attempt(store, batch=record, complete=resolution.blocked_reason is None,
                                           now_utc=now, retry_at_utc=later, error_code=resolution.blocked_reason)
        except dulvance.ContributorUploaderLeaseLost:
            return


@pytest.mark.parametrize("seed, span", [(0, 1), (1, 2), (2, 16)])
def test_claims_lanes_and_backlog_match_the_plain_walks(store, trust_support, monkeypatch, seed, span):
    """Random admissions in two wallets and two instances, claims, recordings
    (retries due before, at and after now; quarantines), status resolutions,
    stale claims and handovers between two holders: every claim takes what the
    plain walk from each lane's start takes, and the lanes, the recorded
    backlog and the claimable events equal the plain queries over the rows."""
    import random

    monkeypatch.setattr(dulvance, "MAX_UPLOAD_EVENTS", 3)
    # Short first spans make the search for a run's start take its turns
    # between the two ways often.
    monkeypatch.setattr(kordwain.claims, "_FIRST_SPAN", span)
    rng = random.Random(seed)
    clock, owners, holder = 0.0, ["a", "b"], 0
    admitted = {(w, i): 0 for w in ("0xwallet", "0xB") for i in ("inst-a", "inst-b")}
    open_batches = []  # (owner, batch)
    seen = set()  # the outbox states the rows went through
    epoch = lease(store, owner=owners[holder], now=_utc(clock), expires=_utc(clock + 30))
    for step in range(300):
        action = rng.choices(["admit", "claim", "finish", "status", "time", "handover"], [6, 8, 8, 3, 3, 1])[0]
        now, expires = _utc(clock), _utc(clock + 30)
        owner = owners[holder]
        wallet = rng.choice(["0xwallet", "0xB"])
        if epoch is not None:
            epoch = lease(store, owner=owner, now=now, expires=expires)
        if action == "admit":
            instance = rng.choice(["inst-a", "inst-b"])
            admitted[wallet, instance] += 1
            trust_support.admit(kordwain, store, wallet=wallet, instance=instance, n=admitted[wallet, instance],
                                now=now, data=trust_support.envelope(step, size=rng.randint(20, 400)))
        elif action == "claim" and epoch is not None:
            expected = plain_claim(store, wallet=wallet, owner=owner, epoch=epoch, now=now, max_events=3)
            got = claim(store, epoch=epoch, owner=owner, wallet=wallet, now=now, expires=expires)
            assert (None if got is None else (got.instance_id, sequences(got))) == expected, f"step {step}"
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
            outcome = rng.random()
            statuses = None if outcome < 0.4 else [rng.choice(["accepted", "queued", "rejected_later"])
                                                   for _ in batch.events[:rng.randint(0, len(batch.events))]]
            try:
                kordwain.finish_upload_attempt(store, batch=batch, item_statuses=statuses, now_utc=now,
                                               retry_at_utc=retry, error_code=None if statuses else "x",
                                               quarantine=statuses is None and outcome < 0.1)
            except (kordwain.ContributorEventIntegrityConflict, dulvance.ContributorUploaderLeaseLost):
                pass  # released meanwhile as a stale claim
        elif action == "status" and epoch is not None:
            resolve_statuses(store, rng, wallet=wallet, owner=owner, epoch=epoch, now=now,
                             later=_utc(clock + rng.choice([0, 5])))
        elif action == "time":
            clock += rng.choice([1, 4, 11, 31])
        elif action == "handover":
            if rng.random() < 0.5:
                kordwain.release_uploader_lease(store, data_directory_id="d", owner_id=owner)
            else:
                clock += 31  # the holder stalls past its lease
            holder = 1 - holder
            epoch = lease(store, owner=owners[holder], now=_utc(clock), expires=_utc(clock + 30))
        assert_accounting_matches_the_plain_walks(store, f"step {step} ({action})")
        seen.update(states(store).values())
    assert seen == {"pending", "leased", "queued_waiting_resolution", "canonically_accepted_acknowledged",
                    "quarantined"}


def test_events_made_pending_outside_this_store_object_are_claimed_at_once(store, trust_support):
    """An uploader on another store object of the same file (or in another
    process) handed the same owner id makes events pending: the next claim
    finds them, since what is claimable is kept by the database itself."""
    from zentrovel.local_server.store import Store

    for n in (1, 2):
        trust_support.admit(kordwain, store, n=n)
    lease(store)
    other = Store(store.path)
    try:
        batch = claim(store, epoch=1)
        kordwain.finish_upload_attempt(other, batch=batch, item_statuses=None, now_utc=T0, retry_at_utc=T0,
                                       error_code="x")
        assert sequences(claim(store, epoch=1)) == [1, 2]
        assert claim(store, epoch=1) is None
    finally:
        other.close()


# --- what an idle tick costs -----------------------------------------------------------


def fill_history(store, *, delivered, backed_off, start=1):
    """Stores `delivered` acknowledged events (with their complete upload
    attempts, 128 a batch), then `backed_off` pending events due only in a
    day, as plain rows in one transaction: the triggers count them as they
    count any writer's rows."""
    import hashlib

    at, later = "2026-01-01T00:00:00.000000Z", "2026-01-02T00:00:00.000000Z"
    events, attempts = [], []
    for n in range(start, start + delivered + backed_off):
        data = b'{"n":%d}' % n
        digest = hashlib.sha256(data).hexdigest()
        settled = n < start + delivered
        events.append((f"e{n}", f"sim-{n}", n, digest, digest, data,
                       "canonically_accepted_acknowledged" if settled else "pending"))
        if settled and (n - start) % 128 == 0:
            end = min(n + 127, start + delivered - 1)
            attempts.append((f"a{n}", n, end, end - n + 1, at, at))
    with store.transaction() as cur:
        cur.executemany(
            "INSERT INTO halmory (event_id, event_type, event_schema_version, wallet_address, instance_id, "
            "occurred_at_utc, observed_at_utc, source_record_type, source_record_id, instance_sequence, "
            "payload_sha256, semantic_fingerprint, final_envelope_sha256, final_envelope_bytes) "
            "VALUES (?, 'simulation_completed', '1', '0xwallet', 'inst-a', ?, ?, 'simulation', ?, ?, ?, 'f', ?, ?)",
            [(event_id, at, at, source, n, payload, digest, data)
             for event_id, source, n, payload, digest, data, _ in events])
        cur.executemany("INSERT INTO contributor_event_outbox (event_id, state, attempt_count, next_attempt_at_utc) "
                        "VALUES (?, ?, 1, ?)", [(event[0], event[-1], later) for event in events])
        cur.executemany(
            "INSERT INTO contributor_upload_attempts (attempt_id, wallet_address, instance_id, sequence_start, "
            "sequence_end, event_count, uncompressed_bytes, state, attempt_count, created_at_utc, updated_at_utc) "
            "VALUES (?, '0xwallet', 'inst-a', ?, ?, ?, 1000, 'complete', 1, ?, ?)", attempts)
        cur.execute("INSERT INTO contributor_event_sequences (wallet_address, instance_id, next_sequence) "
                    "VALUES ('0xwallet', 'inst-a', ?) ON CONFLICT DO UPDATE SET next_sequence = excluded.next_sequence",
                    (start + delivered + backed_off,))


class _Tokens:
    def get_token_for_wallet(self, wallet):
        return "token"


class _Unused:
    def __getattr__(self, name):
        raise AssertionError(f"an idle tick used the transport ({name})")


@pytest.mark.parametrize("backed_off", [False, True])
def test_an_idle_tick_does_the_same_database_work_whatever_the_history(tmp_path, backed_off):
    """The SQLite instructions an idle tick runs (nothing due, delivered
    history or events in back-off behind it) are the same for 200 and for
    5,000 stored events."""
    import datetime

    from zentrovel.local_server.store import Store

    class Counting(Store):
        counting = False
        steps = 0

        def _open(self, **kwargs):
            conn = super()._open(**kwargs)
            conn.set_progress_handler(self._step, 1)
            return conn

        def _step(self):
            if self.counting:
                self.steps += 1
            return 0

    def idle_tick_steps(count):
        store = Counting(tmp_path / f"store-{count}" / "tracking.sqlite3")
        store.migrate()
        try:
            fill_history(store, delivered=count // 2 if backed_off else count,
                         backed_off=count - count // 2 if backed_off else 0)
            uploader = dulvance.ContributorEventUploader(
                repository=store, data_directory_id="d", auth_provider=_Tokens(), upload_url="https://127.0.0.1/u",
                status_url="https://127.0.0.1/s", upload_enabled=lambda: True, transport=_Unused(), owner_id="me",
                clock=lambda: datetime.datetime(2026, 1, 1, 12, tzinfo=datetime.timezone.utc))
            uploader.tick()  # the first tick takes the lease
            store.counting = True
            result = uploader.tick()
            store.counting = False
            assert (result.lease_held, result.uploaded_events, result.status_ranges_completed) == (True, 0, 0)
            return store.steps
        finally:
            store.close()

    small, large = idle_tick_steps(200), idle_tick_steps(5000)
    assert large <= small * 1.02, (small, large)


# --- how the outbox commits ------------------------------------------------------------


def test_admissions_commit_durably_and_the_bookkeeping_does_not(tmp_path, trust_support):
    """An admitted event survives a machine crash once admitted; leases,
    claims, attempts, statuses and the health record commit on the store's
    bookkeeping connections."""
    import contextlib

    from zentrovel.local_server.store import Store

    class Recording(Store):
        def __init__(self, path):
            super().__init__(path)
            self.kinds = []

        @contextlib.contextmanager
        def _transaction(self, bookkeeping):
            with super()._transaction(bookkeeping) as cursor:
                (synchronous,) = cursor.execute("PRAGMA synchronous").fetchone()
                self.kinds.append(("bookkeeping" if bookkeeping else "durable", synchronous))
                yield cursor

    store = Recording(tmp_path / "data" / "tracking.sqlite3")
    store.migrate()
    try:
        def kinds(operation):
            store.kinds.clear()
            operation()
            return set(store.kinds)

        durable, bookkeeping = {("durable", 2)}, {("bookkeeping", 1)}
        assert kinds(lambda: trust_support.admit(kordwain, store, n=1)) == durable
        assert kinds(lambda: trust_support.admit(kordwain, store, n=2)) == durable
        assert kinds(lambda: lease(store)) == bookkeeping
        assert kinds(lambda: kordwain.original_wallet_lanes(store)) == bookkeeping
        batches = []
        assert kinds(lambda: batches.append(claim(store, epoch=1))) == bookkeeping
        assert kinds(lambda: kordwain.mark_upload_attempt_sending(store, batch=batches[0], compressed_bytes=9,
                                                                  now_utc=T0)) == bookkeeping
        assert kinds(lambda: kordwain.finish_upload_attempt(store, batch=batches[0], item_statuses=["accepted"] * 2,
                                                            now_utc=T0, retry_at_utc=T0)) == bookkeeping
        attempts = []
        assert kinds(lambda: attempts.extend(pending(store, now=T0))) == bookkeeping
        assert kinds(lambda: kordwain.finish_status_attempt(store, batch=attempts[0], complete=False, now_utc=T0,
                                                            retry_at_utc=T1, error_code="missing")) == bookkeeping
        assert kinds(lambda: store.capture_uploader_health_state(
            data_directory_id="d", now_utc=T0, paused=False, pause_reason_code=None, last_success_at_utc=None,
            last_error_code=None, admission_depth=0, admission_bytes=0)) == bookkeeping
        assert kinds(lambda: kordwain.release_uploader_lease(store, data_directory_id="d",
                                                             owner_id="me")) == bookkeeping
    finally:
        store.close()


@pytest.mark.parametrize("stale, first", [
    # A settled event still claimable (as a REPLACE no trigger saw leaves it).
    ("INSERT INTO contributor_outbox_claimable VALUES ('0xwallet', 'inst-a', 1, '0xwallet-inst-a-1', 'pending', "
     "'2026-01-01T00:00:00.000000Z')", [3, 4]),
    # A pending event kept as due although it waits out a back-off.
    ("UPDATE contributor_outbox_claimable SET next_attempt_at_utc = '2026-01-01T00:00:00.000000Z' "
     "WHERE instance_sequence = 2", [3, 4]),
    # An entry naming an event without rows in place of the one there, and a
    # leased event kept as pending.
    ("UPDATE contributor_outbox_claimable SET event_id = 'gone' WHERE instance_sequence = 4; "
     "UPDATE contributor_outbox_claimable SET state = 'pending' WHERE instance_sequence = 5", [3, 4]),
])
def test_a_claim_repairs_claimable_entries_that_no_longer_match_and_goes_on(store, trust_support, stale, first):
    """Entries a writer past the accounting left stale (the accounting of an
    older release could): the claim puts each one it meets right and takes
    what the plain walk takes."""
    import sqlite3

    for n in range(1, 7):
        trust_support.admit(kordwain, store, n=n)
    with store.transaction() as cur:
        cur.execute("UPDATE contributor_event_outbox SET state = 'canonically_accepted_acknowledged' "
                    "WHERE event_id = '0xwallet-inst-a-1'")
        cur.execute("UPDATE contributor_event_outbox SET next_attempt_at_utc = ? WHERE event_id = '0xwallet-inst-a-2'",
                    (T2,))
        cur.execute("UPDATE contributor_event_outbox SET state = 'leased' WHERE event_id = '0xwallet-inst-a-5'")
    conn = sqlite3.connect(store.path)
    try:
        conn.executescript(stale)
    finally:
        conn.close()
    lease(store)
    assert plain_claim(store, wallet="0xwallet", owner="me", epoch=1, now=T0, max_events=128) == ("inst-a", first)
    assert sequences(claim(store, epoch=1)) == first
    assert_accounting_matches_the_plain_walks(store)
    # What the plain walk takes next (event 2 due, 6 after the leased 5).
    lease(store, now=T2, expires="2026-01-01T00:01:30.000000Z")
    expected = plain_claim(store, wallet="0xwallet", owner="me", epoch=1, now=T2, max_events=128)
    batch = claim(store, epoch=1, now=T2, expires="2026-01-01T00:01:30.000000Z")
    assert (batch.instance_id, sequences(batch)) == expected
    assert_accounting_matches_the_plain_walks(store)
