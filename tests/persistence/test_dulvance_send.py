"""Sending one claimed batch over the real HTTP/2 peer into the real outbox:
the outcome of each kind of answer, the fences, and failures that leave."""

from __future__ import annotations

import datetime as dt
import hashlib
import json
import os
import random
import socket
import sqlite3

import pytest

from zentrovel.persistence import dulvance, kordwain

UTC = dt.timezone.utc
NOW = dt.datetime(2026, 1, 1, tzinfo=UTC)


def canonical(value: dt.datetime) -> str:
    return value.isoformat(timespec="microseconds").replace("+00:00", "Z")


class Fixed:
    def __init__(self):
        self.value = NOW.timestamp()

    def __call__(self):
        return self.value


@pytest.fixture
def lane(migrated_store, stats_peer, stats_client, trust_support):
    """Three admitted events, an uploader holding the lease and its claimed batch."""
    for n in range(1, 4):
        trust_support.admit(kordwain, migrated_store, n=n, now=canonical(NOW))
    clock = Fixed()
    uploader = dulvance.ContributorEventUploader(
        repository=migrated_store, data_directory_id="d", auth_provider=object(),
        upload_url=stats_peer.url + "/contributors/stats/uploads", status_url=stats_peer.url + "/s",
        upload_enabled=lambda: True, transport=dulvance.ContributorEventHttpTransport(stats_client()),
        owner_id="me", clock=clock, random_source=random.Random(5))
    epoch, expires = uploader._renew_lease()
    batch = kordwain.claim_next_upload_batch(
        migrated_store, data_directory_id="d", owner_id="me", wallet_address="0xwallet", now_utc=canonical(NOW),
        lease_expires_at_utc=expires, lease_epoch=epoch, request_encoder=dulvance.encode_contributor_event_request)

    class Lane:
        pass

    lane = Lane()
    lane.store, lane.uploader, lane.batch, lane.peer, lane.clock = migrated_store, uploader, batch, stats_peer, clock
    return lane


def rows(store):
    with store.transaction() as cur:
        events = cur.execute("SELECT state, next_attempt_at_utc, next_status_poll_at_utc, quarantine_code "
                             "FROM contributor_event_outbox ORDER BY event_id").fetchall()
        attempt = cur.execute("SELECT state, compressed_bytes, next_retry_at_utc, last_error_code "
                              "FROM contributor_upload_attempts").fetchall()
    return events, attempt


def computed_retry(attempt_count):
    return canonical(NOW + dt.timedelta(seconds=random.Random(5).uniform(0.0, 0.5 * 2 ** (attempt_count - 1))))


def test_a_recorded_answer(lane, stats_answer):
    lane.peer.queue(stats_answer(200, {"items": [{"delivery_status": "accepted"}, {"delivery_status": "duplicate"},
                                                 {"other": 1}]}))
    assert lane.uploader._send_upload_batch(lane.batch, token="tok", now=NOW) == (3, 0)
    (seen,) = lane.peer.requests
    assert seen.header("authorization") == "Bearer tok" and seen.http_version == "2"
    sent = seen.envelopes()
    assert [hashlib.sha256(e["final_envelope_bytes"].encode()).hexdigest() for e in sent] == \
        [e["final_envelope_sha256"] for e in sent] == [e.final_envelope_sha256 for e in lane.batch.events]
    events, attempts = rows(lane.store)
    retry = computed_retry(1)
    assert events == [("queued_waiting_resolution", canonical(NOW), retry, None)] * 2 + [("pending", retry, None, None)]
    assert attempts == [("status_polling", len(seen.body), retry, None)]


@pytest.mark.parametrize("status, body, headers, code, quarantined, retry", [
    (400, {"error": "bad_batch"}, [("retry-after", "12")], "bad_batch", True, 12.0),
    (409, "<html>conflict</html>", [], "invalid_json_response", True, None),
    (429, {"error": "rate_limited"}, [("retry-after", "30")], "rate_limited", False, 30.0),
    (429, {"error": "rate_limited"}, [("retry-after", "-5")], "rate_limited", False, -5.0),
    (503, "<html>busy</html>", [("retry-after", "30")], "invalid_json_response", False, None),
    (503, {"error": "busy"}, [("retry-after", "Wed, 21 Oct 2015 07:28:00 GMT")], "busy", False, None),
    # Retry-after values the clock cannot use count as absent.
    (503, {"error": "busy"}, [("retry-after", "nan")], "busy", False, None),
    (503, {"error": "busy"}, [("retry-after", "inf")], "busy", False, None),
    (503, {"error": "busy"}, [("retry-after", "1e300")], "busy", False, None),
    (503, {"error": "busy"}, [("retry-after", "1e12")], "busy", False, None),
    (200, "[]", [], "invalid_json_response", False, None),
    # A lone surrogate (valid JSON) is kept as an item status holding one is.
    (400, {"error": "bad\ud800"}, [], "UnicodeEncodeError", True, None),
    (503, {"error": "bad\udfff"}, [("retry-after", "30")], "UnicodeEncodeError", False, 30.0),
    (429, {"error": "\ud800" * 300}, [], "UnicodeEncodeError", False, None),
    # Past the kept characters it is cut off with the rest.
    (503, {"error": "b" * 200 + "\ud800"}, [], "b" * 200, False, None),
])
def test_http_failures(lane, stats_answer, status, body, headers, code, quarantined, retry):
    lane.peer.queue(stats_answer(status, body, headers))
    assert lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW) == (0, 1)
    events, attempts = rows(lane.store)
    retry_text = computed_retry(1) if retry is None else canonical(NOW + dt.timedelta(seconds=retry))
    if quarantined:
        assert events == [("quarantined", canonical(NOW), None, code)] * 3
        assert attempts[0][0] == "quarantined"
    else:
        assert events == [("pending", retry_text, None, None)] * 3
        assert attempts[0][0] == "retryable"
    assert attempts[0][2:] == (retry_text, code)


def database_bytes(store) -> int:
    """The database's size with its write-ahead log folded in."""
    conn = sqlite3.connect(store.path)
    try:
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    finally:
        conn.close()
    return os.path.getsize(store.path)


@pytest.mark.parametrize("status, quarantined", [(400, True), (409, True), (503, False)])
def test_a_huge_server_error_text_is_kept_bounded(lane, stats_answer, status, quarantined):
    """A megabyte "error" member is kept as its first characters in each
    row, so a batch's failure cannot grow the store by the batch size times
    the server's text."""
    before = database_bytes(lane.store)
    text = "E" + "x" * (1 << 20)
    lane.peer.queue(stats_answer(status, {"error": text}))
    assert lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW) == (0, 1)
    events, attempts = rows(lane.store)
    kept = text[:kordwain.MAX_SERVER_CODE_CHARS]
    assert attempts[0][3] == kept
    assert [e[3] for e in events] == ([kept] * 3 if quarantined else [None] * 3)
    with lane.store.transaction() as cur:
        codes = {r[0] for r in cur.execute("SELECT last_error_code FROM contributor_event_outbox")}
    assert codes == {kept}
    assert database_bytes(lane.store) - before < 256 * 1024


def test_an_item_status_with_a_lone_surrogate_is_a_failed_attempt(lane, stats_answer):
    lane.peer.queue(stats_answer(200, {"items": [{"delivery_status": "bad\ud800"}] * 3}))
    assert lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW) == (0, 1)
    events, attempts = rows(lane.store)
    assert attempts[0][0::3] == ("retryable", "UnicodeEncodeError")
    with lane.store.transaction() as cur:
        codes = {r[0] for r in cur.execute("SELECT last_error_code FROM contributor_event_outbox")}
    assert codes == {"UnicodeEncodeError"}


def test_a_huge_item_status_is_kept_bounded(lane, stats_answer):
    status = "S" * (1 << 20)
    lane.peer.queue(stats_answer(200, {"items": [{"delivery_status": status}] * 3}))
    assert lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW) == (3, 0)
    with lane.store.transaction() as cur:
        codes = {r[0] for r in cur.execute("SELECT last_error_code FROM contributor_event_outbox")}
    assert codes == {status[:kordwain.MAX_SERVER_CODE_CHARS]}


@pytest.mark.parametrize("answer, message", [
    ({"ok": True}, "contributor event upload response items are invalid"),
    ({"items": {"a": 1}}, "contributor event upload response items are invalid"),
    ({"items": [{"delivery_status": "accepted"}, [1]]}, "contributor event upload response item is invalid"),
])
def test_unreadable_answers_are_recorded_by_class_name(lane, stats_answer, answer, message):
    lane.peer.queue(stats_answer(200, answer))
    assert lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW) == (0, 1)
    events, attempts = rows(lane.store)
    assert attempts == [("retryable", len(lane.peer.requests[0].body), computed_retry(1), "ContributorEventUploadError")]
    assert {e[0] for e in events} == {"pending"}


def test_an_empty_items_array_records_no_status(lane, stats_answer):
    lane.peer.queue(stats_answer(200, {"items": []}))
    assert lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW) == (3, 0)
    assert rows(lane.store)[1][0][0] == "retryable"


def unreachable_url() -> str:
    """An https URL on a loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"https://127.0.0.1:{port}/u"


def test_a_connection_failure_is_recorded_by_class_name(lane):
    lane.uploader.upload_url = unreachable_url()
    assert lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW) == (0, 1)
    assert rows(lane.store)[1][0][3] == "ConnectError"


def test_a_corrupt_envelope_after_the_claim_is_never_posted(lane):
    import dataclasses

    first = lane.batch.events[0]
    broken = dataclasses.replace(lane.batch, events=(dataclasses.replace(first, final_envelope_bytes=b"{}"),)
                                 + lane.batch.events[1:])
    assert lane.uploader._send_upload_batch(broken, token="t", now=NOW) == (0, 1)
    assert lane.peer.requests == []
    events, attempts = rows(lane.store)
    assert attempts == [("retryable", None, computed_retry(1), "ContributorEventUploadError")]


def test_a_changed_epoch_before_the_first_fence_does_nothing(lane):
    import dataclasses

    stale = dataclasses.replace(lane.batch, lease_epoch=lane.batch.lease_epoch + 1)
    assert lane.uploader._send_upload_batch(stale, token="t", now=NOW) == (0, 0)
    assert lane.peer.requests == []
    assert rows(lane.store)[1] == [("prepared", None, None, None)]


def test_a_lease_lost_during_the_post_discards_the_answer(lane, stats_answer):
    other = dulvance.ContributorEventUploader(
        repository=lane.store, data_directory_id="d", auth_provider=object(), upload_url=lane.uploader.upload_url,
        status_url=lane.uploader.status_url, upload_enabled=lambda: True, transport=lane.uploader.transport,
        owner_id="other", clock=lambda: NOW.timestamp() + 100)

    def overtaken(request):
        other._renew_lease()
        return stats_answer(200, {"items": [{"delivery_status": "accepted"}] * 3})

    lane.peer.handler = overtaken  # while the answer is on its way another owner takes the lease
    assert lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW) == (0, 0)
    assert len(lane.peer.requests) == 1
    events, attempts = rows(lane.store)
    assert attempts[0][0] == "sending" and {e[0] for e in events} == {"leased"}


def test_an_integrity_conflict_of_the_outbox_leaves(lane, stats_answer, monkeypatch):
    def conflict(*args, **kwargs):
        raise kordwain.ContributorEventIntegrityConflict("attempt moved")

    monkeypatch.setattr(kordwain, "finish_upload_attempt", conflict)
    with pytest.raises(kordwain.ContributorEventIntegrityConflict):
        lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW)


def test_a_failing_success_recording_is_followed_by_the_failure_recording(lane, stats_answer, monkeypatch):
    real = kordwain.finish_upload_attempt
    calls = []

    def flaky(*args, **kwargs):
        calls.append(kwargs.get("error_code"))
        if kwargs["item_statuses"] is not None:
            raise OSError("disk busy")
        return real(*args, **kwargs)

    monkeypatch.setattr(kordwain, "finish_upload_attempt", flaky)
    assert lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW) == (0, 1)
    assert calls == [None, "OSError"]


def test_an_interrupt_is_never_recorded(lane, monkeypatch):
    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(lane.uploader.transport, "post_batch", interrupt)
    with pytest.raises(KeyboardInterrupt):
        lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW)
    assert rows(lane.store)[1][0][0] == "sending"


def test_send_arguments(lane):
    with pytest.raises(TypeError) as info:
        lane.uploader._send_upload_batch(lane.batch, "t", NOW)
    assert str(info.value) == ("ContributorEventUploader._send_upload_batch() takes 2 positional arguments "
                               "but 4 were given")


def test_fetch_status_root_fences_then_asks_for_the_range(lane, stats_answer):
    import dataclasses

    attempt = types_attempt(lane.batch)
    lane.peer.queue(stats_answer(200, {"items": [], "next_sequence": None}))
    assert lane.uploader._fetch_status_root(attempt, token="tok") == {"items": [], "next_sequence": None}
    (seen,) = lane.peer.requests
    assert seen.path == "/s" and seen.header("authorization") == "Bearer tok"
    assert seen.query_string == b"instance_id=inst-a&sequence_start=1&sequence_end=3&max_items=512"
    with pytest.raises(dulvance.ContributorUploaderLeaseLost):
        lane.uploader._fetch_status_root(dataclasses.replace(attempt, lease_epoch=9), token="tok")
    assert len(lane.peer.requests) == 1


def types_attempt(batch):
    return kordwain.PendingStatusAttempt(
        attempt_id=batch.attempt_id, wallet_address=batch.wallet_address, instance_id=batch.instance_id,
        sequence_start=batch.sequence_start, sequence_end=batch.sequence_end, attempt_count=1,
        lease_epoch=batch.lease_epoch, data_directory_id=batch.data_directory_id, lease_owner_id=batch.lease_owner_id)


def recording(monkeypatch, name):
    """The keyword names of every call to the outbox operation `name`, in order."""
    real = getattr(kordwain, name)
    calls = []

    def record(*args, **kwargs):
        calls.append(list(kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(kordwain, name, record)
    return calls


FINISH = ["repository", "batch", "item_statuses", "now_utc", "retry_at_utc"]


@pytest.mark.parametrize("status, extra", [
    (200, []),
    (400, ["error_code", "quarantine"]),
    (503, ["error_code", "quarantine"]),
    (None, ["error_code"]),  # no answer at all
])
def test_the_outbox_keywords_of_each_outcome(lane, stats_answer, monkeypatch, status, extra):
    marks = recording(monkeypatch, "mark_upload_attempt_sending")
    finishes = recording(monkeypatch, "finish_upload_attempt")
    if status is None:
        lane.uploader.upload_url = unreachable_url()
    else:
        lane.peer.queue(stats_answer(status, {"items": [{"delivery_status": "accepted"}] * 3, "error": "e"}))
    lane.uploader._send_upload_batch(lane.batch, token="t", now=NOW)
    assert marks == [["repository", "batch", "compressed_bytes", "now_utc"]]
    assert finishes == [FINISH + extra]
