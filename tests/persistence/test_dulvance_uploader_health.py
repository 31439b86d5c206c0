"""The health record a tick leaves in the store, and the store's one-row
record of it."""

from __future__ import annotations

import datetime as dt
import types

import pytest

from zentrovel.persistence import dulvance

Result = dulvance.ContributorEventUploadTickResult
NOW = dt.datetime(2026, 6, 1, 12, 0, 0, tzinfo=dt.timezone.utc)
NOW_TEXT = "2026-06-01T12:00:00.000000Z"


class Recorder:
    def __init__(self, coordinator=None):
        self.calls = []
        if coordinator is not None:
            self._contributor_coordinator = coordinator

    def capture_uploader_health_state(self, **kwargs):
        self.calls.append(list(kwargs.items()))
        return "ignored"


def uploader(repository, **changes):
    kw = dict(repository=repository, data_directory_id="dir-9", auth_provider=object(),
              upload_url="https://example.com/u", status_url="https://example.com/s", upload_enabled=lambda: True,
              transport=types.SimpleNamespace(close=lambda: None), owner_id="me")
    kw.update(changes)
    return dulvance.ContributorEventUploader(**kw)


def record(paused, reason, success, error, depth=0, used=0):
    return [("data_directory_id", "dir-9"), ("now_utc", NOW_TEXT), ("paused", paused), ("pause_reason_code", reason),
            ("last_success_at_utc", success), ("last_error_code", error), ("admission_depth", depth),
            ("admission_bytes", used)]


@pytest.mark.parametrize("result, expected", [
    (Result(False, opted_out=True), record(True, "opted_out", None, None)),
    (Result(True), record(False, None, None, None)),
    (Result(True, uploaded_events=3), record(False, None, NOW_TEXT, None)),
    (Result(True, status_ranges_completed=1), record(False, None, NOW_TEXT, None)),
    (Result(True, credential_blocked_wallets=("0xa",)), record(True, "credential_unavailable", None,
                                                               "credential_unavailable")),
    (Result(True, retryable_failures=2, credential_blocked_wallets=("0xa",)),
     record(True, "credential_unavailable", None, "retryable_delivery_failure")),
    (Result(True, uploaded_events=1, retryable_failures=1), record(False, None, NOW_TEXT, "retryable_delivery_failure")),
])
def test_health_record_by_case(result, expected):
    repository = Recorder()
    assert uploader(repository)._finish_tick(result, now=NOW) is result
    assert repository.calls == [expected]


def test_standby_records_nothing():
    repository = Recorder()
    result = Result(False)
    assert uploader(repository)._finish_tick(result, now=NOW) is result
    assert repository.calls == []
    # Not even the capture operation is needed then.
    assert uploader(object())._finish_tick(result, now=NOW) is result


def test_the_admission_coordinator_is_read_when_recording():
    repository = Recorder(types.SimpleNamespace(depth=4, bytes_used=4096))
    uploader(repository)._finish_tick(Result(True), now=NOW)
    assert repository.calls == [record(False, None, None, None, 4, 4096)]


@pytest.mark.parametrize("repository", [object(), types.SimpleNamespace(capture_uploader_health_state="no")])
def test_a_store_without_health_capture_is_refused(repository):
    with pytest.raises(dulvance.ContributorEventUploadError) as info:
        uploader(repository)._finish_tick(Result(True), now=NOW)
    assert str(info.value) == "contributor repository must own uploader-health capture"


def test_finish_tick_arguments():
    with pytest.raises(TypeError) as info:
        uploader(Recorder())._finish_tick(Result(True), NOW)
    assert str(info.value) == ("ContributorEventUploader._finish_tick() takes 2 positional arguments "
                               "but 3 were given")


# --- the store's record --------------------------------------------------------

def state(store):
    with store.transaction() as cur:
        cur.row_factory = None
        return cur.execute(
            "SELECT data_directory_id, last_success_at_utc, last_error_code, paused, pause_reason_code, "
            "admission_depth, admission_bytes, pending_rows, pending_bytes, quarantine_count, updated_at_utc "
            "FROM contributor_uploader_state").fetchall()


def add_event(store, event_id, state_name, size):
    with store.transaction() as cur:
        cur.execute(
            "INSERT INTO halmory (event_id, event_type, event_schema_version, wallet_address, instance_id, "
            "occurred_at_utc, observed_at_utc, source_record_type, source_record_id, instance_sequence, "
            "payload_sha256, semantic_fingerprint, final_envelope_sha256, final_envelope_bytes) "
            "VALUES (?, 't', '1', 'w', 'i', 'x', 'x', 's', ?, ?, 'p', 'f', 'd', ?)",
            (event_id, event_id, int(event_id[1:]), b"e" * size))
        cur.execute("INSERT INTO contributor_event_outbox (event_id, state) VALUES (?, ?)", (event_id, state_name))


def test_capture_uploader_health_state_upserts_one_row(migrated_store):
    for i, (name, size) in enumerate([("pending", 10), ("leased", 20), ("queued_waiting_resolution", 30),
                                      ("canonically_accepted_acknowledged", 40), ("quarantined", 50),
                                      ("quarantined", 60)], start=1):
        add_event(migrated_store, f"e{i}", name, size)
    capture = migrated_store.capture_uploader_health_state
    capture(data_directory_id="d", now_utc="T1", paused=False, pause_reason_code=None, last_success_at_utc="T1",
            last_error_code=None, admission_depth=2, admission_bytes=300)
    assert state(migrated_store) == [("d", "T1", None, 0, None, 2, 300, 3, 60, 2, "T1")]
    capture(data_directory_id="d", now_utc="T2", paused=True, pause_reason_code="opted_out", last_success_at_utc=None,
            last_error_code="retryable_delivery_failure", admission_depth=0, admission_bytes=0)
    assert state(migrated_store) == [("d", "T1", "retryable_delivery_failure", 1, "opted_out", 0, 0, 3, 60, 2, "T2")]


def test_a_tick_result_reaches_the_real_store(migrated_store):
    uploader(migrated_store)._finish_tick(Result(False, opted_out=True), now=NOW)
    assert state(migrated_store) == [("dir-9", None, None, 1, "opted_out", 0, 0, 0, 0, 0, NOW_TEXT)]
