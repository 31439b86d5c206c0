"""compress_contributor_event_request against the zstandard Python reference
on the same bodies.

The bodies are real upload bodies (encode_contributor_event_request) of 128
envelopes of about 1 KiB and of one envelope. The reference is what the
upload body is specified as: one zstd frame of level 1,
`zstandard.ZstdCompressor(level=1).compress(body)`. The outputs are checked
identical, then both are timed on the same bodies in the same run. Prints
the ratio reference time / ours for each body; the goal is at least 0.95.

    .venv/bin/python bench/dulvance_compress.py
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import random
import sys

import zstandard

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_time  # noqa: E402

from zentrovel.persistence import dulvance  # noqa: E402


@dataclasses.dataclass(frozen=True)
class StoredEvent:
    final_envelope_bytes: bytes
    final_envelope_sha256: str


def envelope(rng: random.Random) -> bytes:
    words = ["signal", "sharpe", "drawdown", "turnover", "évaluation", "données", "市场", "收益", "tab\there",
             'quote"d']
    note = " ".join(rng.choice(words) for _ in range(rng.randint(90, 110)))
    doc = {"event_id": f"{rng.getrandbits(128):032x}", "event_type": "simulation_completed",
           "occurred_at_utc": "2026-01-02T03:04:05.000000Z", "payload": {"note": note, "n": rng.random()}}
    return json.dumps(doc, ensure_ascii=False, sort_keys=True).encode()


def body_of(rng: random.Random, count: int) -> bytes:
    events = []
    for _ in range(count):
        data = envelope(rng)
        events.append(StoredEvent(data, hashlib.sha256(data).hexdigest()))
    return dulvance.encode_contributor_event_request(events)


def reference(body: bytes) -> bytes:
    return zstandard.ZstdCompressor(level=1).compress(body)


def main() -> None:
    rng = random.Random(7)
    ratios = []
    for label, count, number in (("128-event body", 128, 20), ("one-event body", 1, 2000)):
        bodies = [body_of(rng, count) for _ in range(8)]
        for body in bodies:
            assert dulvance.compress_contributor_event_request(body) == reference(body)

        def run_ours():
            for body in bodies:
                dulvance.compress_contributor_event_request(body)

        def run_reference():
            for body in bodies:
                reference(body)

        # Interleaved, best of each, so that both see the same machine state.
        ours = ref = float("inf")
        for _ in range(5):
            ours = min(ours, best_time(run_ours, repeat=5, number=number))
            ref = min(ref, best_time(run_reference, repeat=5, number=number))
        size = sum(len(b) for b in bodies) / len(bodies)
        per = len(bodies)
        print(f"{label} ({size:,.0f} bytes): zstandard reference (baseline) {ref / per * 1e6:8.1f} us, "
              f"compress_contributor_event_request {ours / per * 1e6:8.1f} us, ratio reference / ours "
              f"{ref / ours:.2f}x (goal >= 0.95)")
        ratios.append(ref / ours)
    print(f"lowest ratio: {min(ratios):.2f}x (goal >= 0.95)")


if __name__ == "__main__":
    main()
