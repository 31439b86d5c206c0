"""encode_contributor_event_request against a plain-Python encoder making the
same checks (strict UTF-8 decode, hashlib SHA-256 hexdigest compare,
json.dumps with sorted keys and no white space, .encode()).

Batches of 128 envelopes of about 1 KiB, mixing ASCII, non-ASCII and control
characters; the outputs are checked identical, then both are timed on the same
inputs in the same run. Prints the throughput ratio native / reference; the
goal is at least 1.2.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_time  # noqa: E402

from zentrovel.persistence import dulvance  # noqa: E402


@dataclasses.dataclass(frozen=True)
class StoredEvent:
    final_envelope_bytes: bytes
    final_envelope_sha256: str


def reference(events) -> bytes:
    events = tuple(events)
    if not 1 <= len(events) <= 128:
        raise ValueError("contributor event request must contain 1-128 events")
    items = []
    total = 0
    for event in events:
        data = event.final_envelope_bytes
        digest = event.final_envelope_sha256
        if not isinstance(data, bytes):
            raise ValueError("stored final contributor envelope must be bytes")
        text = data.decode("utf-8")
        if hashlib.sha256(data).hexdigest() != digest:
            raise ValueError("stored final contributor envelope digest mismatch")
        total += len(data)
        if total > 262144:
            raise ValueError("contributor event request exceeds 256 KiB of envelopes")
        items.append({"final_envelope_bytes": text, "final_envelope_sha256": digest})
    body = json.dumps({"events": items}, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    if len(body) > 262144:
        raise ValueError("contributor event request exceeds 256 KiB uncompressed")
    return body


def envelope(rng: random.Random) -> bytes:
    # A JSON-shaped envelope of about 1 KiB with a mixed-text payload.
    words = ["signal", "sharpe", "drawdown", "turnover", "évaluation", "données", "市场", "收益", "😀",
             "tab\there", "line\nbreak", 'quote"d', "back\\slash", "ctl\x01\x1f"]
    note = " ".join(rng.choice(words) for _ in range(rng.randint(90, 110)))
    doc = {"event_id": f"{rng.getrandbits(128):032x}", "event_type": "simulation_completed",
           "occurred_at_utc": "2026-01-02T03:04:05.000000Z", "payload": {"note": note, "n": rng.random()}}
    return json.dumps(doc, ensure_ascii=False, sort_keys=True).encode()


def main() -> None:
    rng = random.Random(20)
    batches = []
    for _ in range(16):
        batch = []
        for _ in range(128):
            data = envelope(rng)
            batch.append(StoredEvent(data, hashlib.sha256(data).hexdigest()))
        batches.append(batch)
    sizes = [len(e.final_envelope_bytes) for b in batches for e in b]
    for batch in batches:
        assert dulvance.encode_contributor_event_request(batch) == reference(batch)

    def run_native():
        for batch in batches:
            dulvance.encode_contributor_event_request(batch)

    def run_reference():
        for batch in batches:
            reference(batch)

    native = best_time(run_native, repeat=15)
    ref = best_time(run_reference, repeat=15)
    events = len(batches) * 128
    print(f"{len(batches)} batches of 128 envelopes, mean envelope {sum(sizes) / len(sizes):.0f} bytes")
    print(f"plain-Python reference (baseline): {events / ref:10.0f} events/s ({ref * 1e3:.2f} ms)")
    print(f"encode_contributor_event_request:  {events / native:10.0f} events/s ({native * 1e3:.2f} ms)")
    print(f"throughput ratio native / reference: {ref / native:.2f}x (goal >= 1.2)")


if __name__ == "__main__":
    main()
