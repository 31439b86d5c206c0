"""Whole uploader ticks over the real outbox and the real HTTP/2 peer: the
tick cases, the claim bound, lanes without a token, delivery statuses, an
overtaken lease, and two uploaders sharing one data directory."""

from __future__ import annotations

import datetime as dt
import json
import os
import random
import subprocess
import sys
import threading
import time
from urllib.parse import parse_qs

import pytest

from zentrovel.persistence import dulvance, kordwain

from .dulvance_peer import held

UTC = dt.timezone.utc
NOW = dt.datetime(2026, 1, 1, tzinfo=UTC)
NOW_TEXT = "2026-01-01T00:00:00.000000Z"


class Clock:
    def __init__(self, offset=0.0):
        self.value = NOW.timestamp() + offset
        self.reads = 0

    def __call__(self):
        self.reads += 1
        return self.value

    def advance(self, seconds):
        self.value += seconds


class Tokens:
    """A token per wallet (the wallet itself), none for the wallets listed."""

    def __init__(self, *without):
        self.without = set(without)

    def get_token_for_wallet(self, wallet):
        if wallet in self.without:
            raise RuntimeError("no credential")
        return wallet


class Service:
    """The stats service of the tests: accepts every uploaded envelope and
    answers status ranges from what it has received. `statuses` overrides the
    status of single sequences, `receipts` adds a receipt to the item of a
    sequence; `page` bounds the items of one answer."""

    def __init__(self, peer, answer):
        self.peer, self.answer = peer, answer
        self.received = {}  # (wallet, sequence) -> times received
        self.statuses = {}
        self.receipts = {}
        self.page = 512
        self.hold = None  # a threading.Event the next upload waits for
        self.fail_every = 0  # every n-th request is answered 503 when set
        self.seen = 0
        self._lock = threading.Lock()
        peer.handler = self.handle

    def handle(self, request):
        wallet = request.header("authorization").removeprefix("Bearer ")
        with self._lock:
            self.seen += 1
            if self.fail_every and self.seen % self.fail_every == 0:
                return self.answer(503, {"error": "busy"})
        if request.method == "POST":
            envelopes = request.envelopes()
            with self._lock:
                for envelope in envelopes:
                    key = (wallet, json.loads(envelope["final_envelope_bytes"])["n"])
                    self.received[key] = self.received.get(key, 0) + 1
                hold, self.hold = self.hold, None
            reply = self.answer(200, {"items": [{"delivery_status": "accepted"} for _ in envelopes]})
            return reply if hold is None else held(reply, hold)
        query = {k: v[0] for k, v in parse_qs(request.query_string.decode()).items()}
        start, end = int(query["sequence_start"]), int(query["sequence_end"])
        with self._lock:
            known = [n for (w, n) in self.received if w == wallet and start <= n <= end]
        known.sort()
        items = [{"sequence": n, "event_id": f"{wallet}-{query['instance_id']}-{n}",
                  "delivery_status": self.statuses.get(n, "accepted")} for n in known[:self.page]]
        for item in items:
            if item["sequence"] in self.receipts:
                item["receipt"] = self.receipts[item["sequence"]]
        following = known[self.page] if len(known) > self.page else None
        return self.answer(200, {"items": items, "next_sequence": following})

    def status_requests(self):
        return [r for r in self.peer.requests if r.method == "GET"]


@pytest.fixture
def service(stats_peer, stats_answer):
    return Service(stats_peer, stats_answer)


@pytest.fixture
def make_uploader(migrated_store, stats_peer, stats_client):
    made = []

    def make(owner="me", clock=None, tokens=None, cls=dulvance.ContributorEventUploader, **changes):
        kw = dict(repository=migrated_store, data_directory_id="d", auth_provider=tokens or Tokens(),
                  upload_url=stats_peer.url + "/contributors/stats/uploads",
                  status_url=stats_peer.url + "/contributors/stats/status", upload_enabled=lambda: True,
                  transport=dulvance.ContributorEventHttpTransport(stats_client()), owner_id=owner,
                  clock=clock or Clock(), random_source=random.Random(7))
        kw.update(changes)
        uploader = cls(**kw)
        made.append(uploader)
        return uploader

    yield make
    for uploader in made:
        uploader.close()


def admit(store, support, count, wallet="0xwallet", first=1):
    for n in range(first, first + count):
        support.admit(kordwain, store, wallet=wallet, n=n, now=NOW_TEXT)


def outbox_states(store):
    with store.transaction() as cur:
        return dict(cur.execute("SELECT state, COUNT(*) FROM contributor_event_outbox GROUP BY state").fetchall())


def health(store):
    with store.transaction() as cur:
        return cur.execute("SELECT paused, pause_reason_code, last_success_at_utc, last_error_code "
                           "FROM contributor_uploader_state").fetchall()


def lease_row(store):
    with store.transaction() as cur:
        return cur.execute("SELECT owner_id, lease_epoch FROM contributor_uploader_leases").fetchone()


def Result(*args, **kw):
    return dulvance.ContributorEventUploadTickResult(*args, **kw)


# --- the tick cases ------------------------------------------------------------


def test_a_closed_uploader_touches_nothing(make_uploader, migrated_store):
    clock = Clock()
    uploader = make_uploader(clock=clock, upload_enabled=lambda: pytest.fail("consent asked"))
    uploader.close()
    with pytest.raises(dulvance.ContributorEventUploadError, match="^contributor event uploader is closed$"):
        uploader.tick()
    assert clock.reads == 0 and lease_row(migrated_store) is None
    assert health(migrated_store) == []


def test_opted_out_records_the_pause_without_the_lease(make_uploader, migrated_store, trust_support, service):
    admit(migrated_store, trust_support, 2)
    uploader = make_uploader(upload_enabled=lambda: False)
    assert uploader.tick() == Result(False, opted_out=True)
    assert lease_row(migrated_store) is None and service.peer.requests == []
    assert health(migrated_store) == [(1, "opted_out", None, None)]


def test_standby_records_nothing(make_uploader, migrated_store, trust_support, service):
    admit(migrated_store, trust_support, 2)
    holder = make_uploader(owner="other")
    assert holder._renew_lease() is not None
    assert make_uploader(owner="me").tick() == Result(False)
    assert health(migrated_store) == [] and service.peer.requests == []
    assert outbox_states(migrated_store) == {"pending": 2}


def test_no_lanes(make_uploader, migrated_store):
    assert make_uploader().tick() == Result(True)
    assert health(migrated_store) == [(0, None, None, None)]


def test_delivery_then_status_then_nothing(make_uploader, migrated_store, trust_support, service):
    admit(migrated_store, trust_support, 5)
    clock = Clock()
    uploader = make_uploader(clock=clock)
    assert uploader.tick() == Result(True, uploaded_events=5)
    assert outbox_states(migrated_store) == {"queued_waiting_resolution": 5}
    assert service.status_requests() == []  # the status is not due yet
    clock.advance(600)
    assert uploader.tick() == Result(True, status_ranges_completed=1)
    assert outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 5}
    (status,) = service.status_requests()
    query = parse_qs(status.query_string.decode())
    assert (query["sequence_start"], query["sequence_end"], query["max_items"]) == (["1"], ["5"], ["512"])
    success = dulvance._canonical_utc_datetime(dt.datetime.fromtimestamp(clock.value, UTC))
    assert health(migrated_store) == [(0, None, success, None)]
    assert uploader.tick() == Result(True)
    assert len(service.peer.requests) == 2


@pytest.mark.parametrize("events, claims, sent, left", [(3, 4, 3, 0), (10, 8, 8, 2)])
def test_a_lane_claims_at_most_eight_batches(make_uploader, migrated_store, trust_support, service, monkeypatch,
                                             events, claims, sent, left):
    admit(migrated_store, trust_support, events)
    monkeypatch.setattr(dulvance, "MAX_UPLOAD_EVENTS", 1)
    calls = []
    claim = kordwain.claim_next_upload_batch

    def counted(*args, **kwargs):
        calls.append(list(kwargs))
        return claim(*args, **kwargs)

    monkeypatch.setattr(kordwain, "claim_next_upload_batch", counted)
    names = []

    class Named(dulvance.ContributorEventUploader):
        def _send_upload_batch(self, batch, *, token, now):
            names.append(threading.current_thread().name)
            return super()._send_upload_batch(batch, token=token, now=now)

    assert make_uploader(cls=Named).tick() == Result(True, uploaded_events=sent)
    assert len(calls) == claims
    assert calls[0] == ["repository", "data_directory_id", "owner_id", "wallet_address", "now_utc",
                        "lease_expires_at_utc", "lease_epoch", "request_encoder"]
    assert len(service.peer.requests) == sent and all(n.startswith("contributor-event-http2") for n in names)
    assert outbox_states(migrated_store).get("pending", 0) == left


def test_lanes_without_a_token_are_listed_and_skipped(make_uploader, migrated_store, trust_support, service):
    for wallet in ("0xa", "0xb", "0xc"):
        admit(migrated_store, trust_support, 2, wallet=wallet)
    result = make_uploader(tokens=Tokens("0xa", "0xc")).tick()
    assert result == Result(True, uploaded_events=2, credential_blocked_wallets=("0xa", "0xc"))
    assert {w for (w, _) in service.received} == {"0xb"}
    assert health(migrated_store) == [(1, "credential_unavailable", health(migrated_store)[0][2],
                                       "credential_unavailable")]


class Scripted(dulvance.ContributorEventUploader):
    """Sends answered from a script, in claim order; a result that is an
    exception is raised."""

    script = []
    started = []

    def _send_upload_batch(self, batch, *, token, now):
        index = batch.sequence_start - 1
        self.started.append(index)
        outcome = self.script[index]
        if isinstance(outcome, BaseException):
            raise outcome
        if isinstance(outcome, threading.Event):
            outcome.wait(10)
            return (0, 0)
        return outcome


def test_send_results_count_in_claim_order(make_uploader, migrated_store, trust_support, monkeypatch):
    admit(migrated_store, trust_support, 3)
    monkeypatch.setattr(dulvance, "MAX_UPLOAD_EVENTS", 1)
    monkeypatch.setattr(Scripted, "script", [(5, 0), (0, 1), (0, 0)])
    assert make_uploader(cls=Scripted).tick() == Result(True, uploaded_events=5, retryable_failures=1)
    assert health(migrated_store)[0][3] == "retryable_delivery_failure"


def test_a_failing_send_leaves_the_tick_unrecorded(make_uploader, migrated_store, trust_support, monkeypatch):
    admit(migrated_store, trust_support, 3)
    monkeypatch.setattr(dulvance, "MAX_UPLOAD_EVENTS", 1)
    gate = threading.Event()
    conflict = kordwain.ContributorEventIntegrityConflict("changed under us")
    monkeypatch.setattr(Scripted, "script", [gate, conflict, (1, 0)])
    monkeypatch.setattr(Scripted, "started", [])
    threading.Timer(0.2, gate.set).start()
    with pytest.raises(kordwain.ContributorEventIntegrityConflict) as caught:
        make_uploader(cls=Scripted).tick()
    assert caught.value is conflict and health(migrated_store) == []


def test_a_store_without_health_capture(make_uploader, migrated_store, trust_support, service):
    admit(migrated_store, trust_support, 2)

    class Bare:
        def __init__(self, store):
            self.store = store

        def transaction(self):
            return self.store.transaction()

    uploader = make_uploader(repository=Bare(migrated_store))
    with pytest.raises(dulvance.ContributorEventUploadError,
                       match="^contributor repository must own uploader-health capture$"):
        uploader.tick()
    assert outbox_states(migrated_store) == {"queued_waiting_resolution": 2}  # the lane was served


# --- delivery statuses ---------------------------------------------------------------


def delivered(make_uploader, store, support, count, clock):
    admit(store, support, count)
    uploader = make_uploader(clock=clock)
    assert uploader.tick().uploaded_events == count
    clock.advance(600)
    return uploader


def attempt_row(store):
    with store.transaction() as cur:
        return cur.execute("SELECT state, next_retry_at_utc, last_error_code, attempt_count "
                           "FROM contributor_upload_attempts").fetchall()


def test_status_pages_are_followed_through_sub_ranges(make_uploader, migrated_store, trust_support, service):
    clock = Clock()
    uploader = delivered(make_uploader, migrated_store, trust_support, 5, clock)
    service.page = 2
    assert uploader.tick() == Result(True, status_ranges_completed=1)
    asked = [parse_qs(r.query_string.decode())["sequence_start"][0] for r in service.status_requests()]
    assert asked == ["1", "3", "5"]
    assert outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 5}


def test_a_status_that_is_not_final_confirms_up_to_it(make_uploader, migrated_store, trust_support, service):
    clock = Clock()
    uploader = delivered(make_uploader, migrated_store, trust_support, 4, clock)
    service.statuses[3] = "queued"
    assert uploader.tick() == Result(True)
    assert outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 2, "queued_waiting_resolution": 2}
    state, retry_at, code, tries = attempt_row(migrated_store)[0]
    assert (state, code, tries) == ("status_polling", "queued", 1) and retry_at > dulvance._canonical_utc_datetime(
        dt.datetime.fromtimestamp(clock.value, UTC))
    del service.statuses[3]
    clock.advance(600)
    assert uploader.tick() == Result(True, status_ranges_completed=1)
    assert outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 4}


def test_a_failed_status_fetch_is_retried(make_uploader, migrated_store, trust_support, service, stats_answer):
    clock = Clock()
    uploader = delivered(make_uploader, migrated_store, trust_support, 2, clock)
    service.peer.queue(stats_answer(503, {"error": "busy"}, [("retry-after", "1")]))
    assert uploader.tick() == Result(True, retryable_failures=1)
    assert attempt_row(migrated_store)[0][:3:2] == ("status_polling", "ContributorEventUploadHttpError")
    assert health(migrated_store)[0][3] == "retryable_delivery_failure"
    clock.advance(600)
    assert uploader.tick() == Result(True, status_ranges_completed=1)


def test_a_status_item_naming_another_event_leaves_the_tick(make_uploader, migrated_store, trust_support, service,
                                                           stats_answer):
    clock = Clock()
    uploader = delivered(make_uploader, migrated_store, trust_support, 2, clock)
    service.peer.queue(stats_answer(200, {"items": [{"sequence": 1, "event_id": "someone-else",
                                                     "delivery_status": "accepted"}], "next_sequence": None}))
    with pytest.raises(kordwain.ContributorEventIntegrityConflict):
        uploader.tick()
    assert outbox_states(migrated_store) == {"queued_waiting_resolution": 2}


@pytest.mark.parametrize("answer", [
    {"items": []},
    {"items": [{"sequence": 1, "event_id": "x"}], "next_sequence": None},
    {"items": [{"sequence": 2, "event_id": "0xwallet-inst-a-2", "delivery_status": "accepted"},
               {"sequence": 1, "event_id": "0xwallet-inst-a-1", "delivery_status": "accepted"}],
     "next_sequence": None},
    {"items": [{"sequence": 9, "event_id": "x", "delivery_status": "accepted"}], "next_sequence": None},
])
def test_a_status_answer_of_another_shape_is_a_retryable_failure(make_uploader, migrated_store, trust_support,
                                                                 service, stats_answer, answer):
    clock = Clock()
    uploader = delivered(make_uploader, migrated_store, trust_support, 2, clock)
    service.peer.queue(stats_answer(200, answer))
    assert uploader.tick() == Result(True, retryable_failures=1)
    assert attempt_row(migrated_store)[0][2] == "ValueError"


def test_server_texts_with_lone_surrogates_never_end_the_ticks(make_uploader, migrated_store, trust_support, service,
                                                              stats_answer):
    """Every text the server chooses, with a lone surrogate in it: each tick
    records a retryable failure by the encoding error's name, nothing with a
    surrogate reaches the database, and later ticks deliver and confirm the
    events."""
    admit(migrated_store, trust_support, 2)
    clock = Clock()
    uploader = make_uploader(clock=clock)
    service.peer.queue(stats_answer(503, {"error": "down\ud800"}))
    assert uploader.tick() == Result(True, retryable_failures=1)
    assert attempt_row(migrated_store)[0][2] == "UnicodeEncodeError"
    clock.advance(600)
    service.peer.queue(stats_answer(200, {"items": [{"delivery_status": "odd\udc00"}] * 2}))
    assert uploader.tick() == Result(True, retryable_failures=1)
    clock.advance(600)
    assert uploader.tick() == Result(True, uploaded_events=2)
    clock.advance(600)
    service.peer.queue(stats_answer(200, {"items": [
        {"sequence": 1, "event_id": "0xwallet-inst-a-1", "delivery_status": "held\ud800"}], "next_sequence": None}))
    assert uploader.tick() == Result(True, retryable_failures=1)
    clock.advance(600)
    service.peer.queue(stats_answer(502, {"error": "gone\udfff"}))
    assert uploader.tick() == Result(True, retryable_failures=1)
    clock.advance(600)
    assert uploader.tick() == Result(True, status_ranges_completed=1)
    assert outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 2}


# --- a tick told to stop ---------------------------------------------------------------


def test_a_stop_during_the_claims_gives_the_unsent_batches_back(make_uploader, migrated_store, trust_support, service,
                                                                monkeypatch):
    """The uploader thread's stop arrives while its tick claims: the tick
    claims nothing more, sends nothing, gives its claimed batches back to the
    lane at once and ends as a normal tick; a later tick delivers them."""
    monkeypatch.setattr(dulvance, "MAX_UPLOAD_EVENTS", 2)
    admit(migrated_store, trust_support, 5)
    thread = dulvance.ContributorEventUploaderThread(make_uploader())
    real_claim = kordwain.claim_next_upload_batch
    claims = []

    def claim(*args, **kw):
        batch = real_claim(*args, **kw)
        claims.append(batch)
        if len(claims) == 2:
            thread._stop.set()  # as stop() does, before it joins
        return batch

    monkeypatch.setattr(kordwain, "claim_next_upload_batch", claim)
    thread.start()
    thread._thread.join(30)
    assert not thread._thread.is_alive()
    thread.stop()
    assert thread._fatal_error is None and thread.shutdown_complete is True
    assert len(claims) == 2 and service.peer.requests == []
    assert outbox_states(migrated_store) == {"pending": 5}
    assert [row[0::2] for row in attempt_row(migrated_store)] == [("retryable", "uploader_stopped")] * 2
    monkeypatch.setattr(kordwain, "claim_next_upload_batch", real_claim)
    later = make_uploader(owner="later")
    assert later.tick() == Result(True, uploaded_events=5)
    assert outbox_states(migrated_store) == {"queued_waiting_resolution": 5}


def test_a_stop_ends_a_status_resolution_of_one_event_per_page_at_the_next_page(
        make_uploader, migrated_store, trust_support, service, stats_answer):
    """A status service that answers each page with one item, slowly: the
    stop that waits for the tick returns once the page in flight is answered,
    not after a page per event; a later tick confirms the range."""
    clock = Clock()
    uploader = delivered(make_uploader, migrated_store, trust_support, 12, clock)
    service.page = 1
    answer = service.handle
    pages = threading.Event()

    def slow(request):
        reply = answer(request)
        if request.method == "GET":
            if len(service.status_requests()) >= 2:
                pages.set()
            reply.delay = 0.3
        return reply

    service.peer.handler = slow
    thread = dulvance.ContributorEventUploaderThread(uploader)
    thread.start()
    assert pages.wait(30)
    asked = len(service.status_requests())
    began = time.monotonic()
    thread.stop(drain_timeout=60)
    took = time.monotonic() - began
    print(f"stop during one-item status pages: {took:.2f} s (pages of 0.3 s, {asked} of 12 asked)")
    assert len(service.status_requests()) <= asked + 1
    assert thread._fatal_error is None and thread.shutdown_complete is True
    assert outbox_states(migrated_store) == {"queued_waiting_resolution": 12}
    service.peer.handler = answer
    service.page = 512
    clock.advance(600)
    assert make_uploader(owner="later", clock=clock).tick() == Result(True, status_ranges_completed=1)
    assert outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 12}


# --- an overtaken lease --------------------------------------------------------------


def test_an_overtaken_uploader_stops_and_later_delivers_again(make_uploader, migrated_store, trust_support, service):
    admit(migrated_store, trust_support, 3, wallet="0xa")
    admit(migrated_store, trust_support, 3, wallet="0xb")
    first_clock, second_clock = Clock(), Clock(offset=31)
    first, second = make_uploader(owner="first", clock=first_clock), make_uploader(owner="second", clock=second_clock)
    held = service.hold = threading.Event()
    outcome = []
    runner = threading.Thread(target=lambda: outcome.append(first.tick()))
    runner.start()
    while not service.peer.requests:
        runner.join(0.01)
    assert lease_row(migrated_store) == ("first", 1)
    # The second process takes the lease over while the first one's answer is held.
    try:
        assert second.tick() == Result(True, uploaded_events=6)
    finally:
        held.set()
    runner.join(10)
    assert outcome == [Result(False)]
    assert health(migrated_store)[0][2] is not None  # the holder's record stands
    assert lease_row(migrated_store) == ("second", 2)
    first_clock.advance(700)
    assert first.tick() == Result(True, status_ranges_completed=2)
    assert lease_row(migrated_store) == ("first", 3)
    assert outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 6}
    assert service.received[("0xa", 1)] == 2 and service.received[("0xb", 1)] == 1


# --- two processes on one data directory ----------------------------------------------

UPLOADER_PROCESS = r"""
import json, pathlib, ssl, sys, time
import httpx
from zentrovel.local_server.store import make_store
from zentrovel.persistence import dulvance, kordwain

store_path, url, ca_file, owner, deadline, barrier = sys.argv[1:7]
dulvance.MAX_UPLOAD_EVENTS = 3
store = make_store(store_path)
offset = [0.0]


class Tokens:
    def get_token_for_wallet(self, wallet):
        return wallet


uploader = dulvance.ContributorEventUploader(
    repository=store, data_directory_id="d", auth_provider=Tokens(), upload_url=url + "/u", status_url=url + "/s",
    upload_enabled=lambda: True, owner_id=owner, clock=lambda: time.time() + offset[0],
    transport=dulvance.ContributorEventHttpTransport(
        httpx.Client(http2=True, verify=ssl.create_default_context(cafile=ca_file))))


def lease_owner():
    with store.transaction() as cur:
        row = cur.execute("SELECT owner_id FROM contributor_uploader_leases").fetchone()
    return row and row[0]


def running():
    return time.time() < float(deadline) and kordwain.original_wallet_lanes(store)


# Both processes start ticking together, so neither delivers everything alone
# while the other is still importing.
pathlib.Path(barrier, owner).touch()
while len(list(pathlib.Path(barrier).iterdir())) < 2 and time.time() < float(deadline):
    time.sleep(0.005)
held = 0
ticks = 0
while running():
    result = uploader.tick()
    ticks += 1
    held += result.lease_held
    if ticks % 4 == 0:
        offset[0] += 31.0
    # Now and then the holder stalls past its lease until the other one has
    # taken over: every run hands the lease over, however the two are scheduled.
    if result.lease_held and held % 3 == 0:
        offset[0] += 31.0
        while running() and lease_owner() == owner:
            time.sleep(0.005)
print(json.dumps({"ticks": ticks, "held": held}))
"""


def test_two_processes_deliver_everything_under_faults(migrated_store, trust_support, service, stats_certificates,
                                                       tmp_path):
    for wallet in ("0xa", "0xb"):
        admit(migrated_store, trust_support, 15, wallet=wallet)
    service.fail_every = 5
    deadline = str(time.time() + 60)
    barrier = tmp_path / "barrier"
    barrier.mkdir()
    children = [subprocess.Popen([sys.executable, "-c", UPLOADER_PROCESS, str(tmp_path / "store"), service.peer.url,
                                  stats_certificates.ca_file, owner, deadline, str(barrier)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
                for owner in ("one", "two")]
    epochs = []
    while any(child.poll() is None for child in children):
        row = lease_row(migrated_store)
        if row is not None:
            epochs.append(row[1])
        time.sleep(0.02)
    reports = [child.communicate() for child in children]
    assert [child.returncode for child in children] == [0, 0], reports
    assert epochs == sorted(epochs) and epochs[-1] > 1  # handovers happened, epochs only grew
    assert {key for key in service.received} == {(w, n) for w in ("0xa", "0xb") for n in range(1, 16)}
    assert outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 30}
    with migrated_store.transaction() as cur:
        assert cur.execute("SELECT COUNT(*) FROM contributor_upload_attempts "
                           "WHERE state IN ('prepared', 'sending', 'status_polling')").fetchone() == (0,)


# --- a database held by another writer -------------------------------------------------

class WriteLock:
    """A second real connection to the store's database that takes its write
    lock (BEGIN IMMEDIATE) and gives it back."""

    def __init__(self, store):
        import sqlite3

        self.conn = sqlite3.connect(store.path, isolation_level=None, timeout=0, check_same_thread=False)

    def take(self):
        self.conn.execute("BEGIN IMMEDIATE")

    def release(self):
        if self.conn.in_transaction:
            self.conn.execute("ROLLBACK")

    def close(self):
        self.release()
        self.conn.close()


@pytest.fixture
def write_lock(migrated_store, monkeypatch):
    from zentrovel.local_server import store as store_module

    # The store waits this long for the other writer, then gives up with "database is locked".
    monkeypatch.setattr(store_module, "_BUSY_TIMEOUT_SECONDS", 0.2)
    lock = WriteLock(migrated_store)
    yield lock
    lock.close()


def _held_at(monkeypatch, lock, module, name):
    """Wraps module.name so that its first call takes the write lock first."""
    real = getattr(module, name)
    taken = []

    def locked(*args, **kwargs):
        if not taken:
            taken.append(True)
            lock.take()
        return real(*args, **kwargs)

    monkeypatch.setattr(module, name, locked)
    return taken


# Where the other writer takes the lock, and what the outbox holds after the
# tick that met it: what the steps before it committed stays, the step that
# met the lock committed nothing.
LOCKED_STEPS = [
    ("tick", None, {"pending": 2}),
    ("claim", "claim_next_upload_batch", {"pending": 2}),
    ("mark", "mark_upload_attempt_sending", {"leased": 2}),
    ("record", "finish_upload_attempt", {"leased": 2}),
    ("status", "finish_status_attempt", {"canonically_accepted_acknowledged": 2}),
    ("health", "capture_uploader_health_state", {"queued_waiting_resolution": 2}),
]


@pytest.mark.parametrize("step, operation, left", LOCKED_STEPS, ids=[s[0] for s in LOCKED_STEPS])
def test_a_locked_database_ends_the_tick_and_the_next_one_goes_on(make_uploader, migrated_store, trust_support,
                                                                   service, write_lock, monkeypatch, step,
                                                                   operation, left):
    clock = Clock()
    uploader = make_uploader(clock=clock)
    admit(migrated_store, trust_support, 2)
    if step == "status":
        assert uploader.tick() == Result(True, uploaded_events=2)
        clock.advance(600)
    before = health(migrated_store)
    if step == "tick":
        write_lock.take()
    else:
        owner = migrated_store if step == "health" else kordwain
        _held_at(monkeypatch, write_lock, owner, operation)
    result = uploader.tick()
    assert result.lease_held is False and result.opted_out is False
    write_lock.release()
    assert health(migrated_store) == before  # the locked database got no health record
    assert outbox_states(migrated_store) == left
    # The next ticks, with the database free again, deliver and confirm
    # everything and bring the health record up to date.
    for _ in range(4):
        clock.advance(600)
        uploader.tick()
        if outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 2}:
            break
    assert outbox_states(migrated_store) == {"canonically_accepted_acknowledged": 2}
    (record,) = health(migrated_store)
    assert record[2] == dulvance._canonical_utc_datetime(dt.datetime.fromtimestamp(clock.value, UTC))


def test_other_database_errors_still_leave_the_tick(make_uploader, migrated_store, trust_support, service,
                                                    write_lock):
    import sqlite3

    admit(migrated_store, trust_support, 1)
    write_lock.conn.execute("DROP TABLE contributor_uploader_state")
    with pytest.raises(sqlite3.OperationalError, match="no such table"):
        make_uploader().tick()


# --- a slow or oversized answer ------------------------------------------------------

@pytest.mark.parametrize("answer, code", [
    (dict(body=b'{"items": [' + b" " * 600 + b"]}", drip=0.1), "ReadTimeout"),
    (dict(body=b'{"items": [], "pad": "' + b"x" * 5000 + b'"}'), "invalid_json_response"),
], ids=["dripping", "oversized"])
def test_a_slow_or_oversized_upload_answer_is_a_failed_attempt(make_uploader, migrated_store, trust_support, service,
                                                               stats_answer, monkeypatch, answer, code):
    monkeypatch.setattr(dulvance.ContributorEventHttpTransport, "_REQUEST_DEADLINE_SECONDS", 1.0)
    monkeypatch.setattr(dulvance.ContributorEventHttpTransport, "_MAX_ANSWER_BYTES", 4096)
    admit(migrated_store, trust_support, 2)
    clock = Clock()
    uploader = make_uploader(clock=clock)
    service.peer.queue(stats_answer(200, **answer))
    started = time.monotonic()
    assert uploader.tick() == Result(True, retryable_failures=1)
    assert time.monotonic() - started < 10.0  # the dripping answer would take 60 seconds
    assert outbox_states(migrated_store) == {"pending": 2}
    assert attempt_row(migrated_store)[0][:3:2] == ("retryable", code)
    clock.advance(600)
    assert uploader.tick() == Result(True, uploaded_events=2)
    assert outbox_states(migrated_store) == {"queued_waiting_resolution": 2}
