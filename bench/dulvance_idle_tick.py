"""The uploader's idle tick over 1k and over 100k stored events.

An idle tick renews the lease, lists the wallet lanes, looks for due status
attempts, tries one claim and records the uploader's health, and sends
nothing. Two stores of each size are built (not timed) in a fresh data
directory, one event lane each:

- delivered: every event acknowledged, with its complete upload attempts
  (128 events each), as after a long healthy run;
- back-off: every event pending and due only in an hour, as after an outage.

The rows are written as plain rows in one transaction; the schema's triggers
count them as they count any writer's. Then `tick()` of a real uploader on each
store, with a transport that is never used, is timed in turn (the large
store's ticks, the small store's, round after round) and judged on the
medians. Prints, per case, the tick over 100k events against the baseline,
the same tick over the 1k-event store, as a ratio of medians; the goal is at
most 1.5.

    .venv/bin/python bench/dulvance_idle_tick.py [SMALL LARGE]
"""

from __future__ import annotations

import contextlib
import datetime
import hashlib
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from _timing import Goal, alternating_medians, per_call  # noqa: E402

from zentrovel.local_server.store import make_store  # noqa: E402
from zentrovel.persistence import dulvance  # noqa: E402

NOW = datetime.datetime(2026, 1, 1, 12, tzinfo=datetime.timezone.utc)
STORED_AT = "2026-01-01T00:00:00.000000Z"
DUE_LATER = "2026-01-01T13:00:00.000000Z"


def fill(store, count: int, state: str) -> None:
    rows, outbox, attempts = [], [], []
    for n in range(1, count + 1):
        data = b'{"n":%d,"note":"%s"}' % (n, b"x" * 900)
        digest = hashlib.sha256(data).hexdigest()
        rows.append((f"event-{n}", STORED_AT, STORED_AT, f"sim-{n}", n, digest, digest, data))
        outbox.append((f"event-{n}", state, DUE_LATER))
        if state != "pending" and n % 128 == 1:
            end = min(n + 127, count)
            attempts.append((f"attempt-{n}", n, end, end - n + 1, STORED_AT, STORED_AT))
    with store.transaction() as cur:
        cur.executemany(
            "INSERT INTO halmory (event_id, event_type, event_schema_version, wallet_address, instance_id, "
            "occurred_at_utc, observed_at_utc, source_record_type, source_record_id, instance_sequence, "
            "payload_sha256, semantic_fingerprint, final_envelope_sha256, final_envelope_bytes) "
            "VALUES (?, 'simulation_completed', '1', '0xbench', 'instance', ?, ?, 'simulation', ?, ?, ?, 'f', ?, ?)",
            rows)
        cur.executemany("INSERT INTO contributor_event_outbox (event_id, state, attempt_count, next_attempt_at_utc) "
                        "VALUES (?, ?, 1, ?)", outbox)
        cur.executemany(
            "INSERT INTO contributor_upload_attempts (attempt_id, wallet_address, instance_id, sequence_start, "
            "sequence_end, event_count, uncompressed_bytes, state, attempt_count, created_at_utc, updated_at_utc) "
            "VALUES (?, '0xbench', 'instance', ?, ?, ?, 1000, 'complete', 1, ?, ?)", attempts)
        cur.execute("INSERT INTO contributor_event_sequences (wallet_address, instance_id, next_sequence) "
                    "VALUES ('0xbench', 'instance', ?)", (count + 1,))


class Tokens:
    def get_token_for_wallet(self, wallet):
        return "bench-token"


class Unused:
    def __getattr__(self, name):
        raise AssertionError(f"an idle tick used the transport ({name})")

    def close(self):
        pass


@contextlib.contextmanager
def idle_ticks(directory: str, count: int, state: str):
    """The idle tick of a real uploader over a store of `count` events in
    `state`, built here (not timed)."""
    store = make_store(os.path.join(directory, f"{state}-{count}"))
    try:
        store.migrate()
        fill(store, count, state)
        uploader = dulvance.ContributorEventUploader(
            repository=store, data_directory_id="bench", auth_provider=Tokens(), upload_url="https://127.0.0.1/u",
            status_url="https://127.0.0.1/s", upload_enabled=lambda: True, transport=Unused(), owner_id="bench",
            clock=lambda: NOW)
        try:
            def tick():
                result = uploader.tick()
                assert result.lease_held and not result.uploaded_events and not result.status_ranges_completed

            yield tick
        finally:
            uploader.close()
    finally:
        store.close()


def main() -> None:
    sizes = [int(a) for a in sys.argv[1:3]] or [1000, 100000]
    small, large = sizes
    rounds = 61
    goal = Goal(at_least=False, bound=1.5)
    worst = 0.0
    with tempfile.TemporaryDirectory() as directory:
        for label, state in (("delivered", "canonically_accepted_acknowledged"), ("back-off", "pending")):
            with idle_ticks(directory, large, state) as ours_tick, idle_ticks(directory, small, state) as base_tick:
                ours, base = alternating_medians([per_call(ours_tick, 20), per_call(base_tick, 20)], rounds)
            ratio = ours / base
            worst = max(worst, ratio)
            print(f"{label}, medians of {rounds} alternating rounds: idle tick over {large:,} events "
                  f"{ours * 1e3:.3f} ms, baseline the same tick over {small:,} events {base * 1e3:.3f} ms, "
                  f"ratio of medians {ratio:.2f} ({goal.verdict(ratio)})", flush=True)
    print(f"highest ratio: {worst:.2f} ({goal.verdict(worst)})")


if __name__ == "__main__":
    main()
