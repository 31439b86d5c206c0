"""compress_contributor_event_request against the zstandard library used
directly, on the same bodies.

The bodies are real upload bodies (encode_contributor_event_request) of 128
envelopes of about 1 KiB and of one envelope. The upload body is one zstd
frame of level 1 (the content size written, no checksum, no dictionary), as
`zstandard.ZstdCompressor(level=1).compress(body)` makes it. Ours keeps its
compressors for later bodies, so the baseline is one such compressor made
once and reused for every body; a new compressor for every body is timed too
and printed on a line of its own. The three outputs are checked identical,
then the three are timed in turn on the same bodies, round after round, and
judged on their medians. Prints the ratio baseline time / ours for each body;
the goal is at least 0.95.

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
from _timing import Goal, alternating_medians, per_call  # noqa: E402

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


ROUNDS = 61


def fresh(body: bytes) -> bytes:
    return zstandard.ZstdCompressor(level=1).compress(body)


def main() -> None:
    rng = random.Random(7)
    goal = Goal(at_least=True, bound=0.95)
    # The settings compress_contributor_event_request uses: level 1 and the
    # library's defaults (the content size written, no checksum, no
    # dictionary), one frame per body.
    reused = zstandard.ZstdCompressor(level=1)
    ratios = []
    for label, count, number in (("128-event body", 128, 6), ("one-event body", 1, 250)):
        bodies = [body_of(rng, count) for _ in range(8)]
        for body in bodies:
            frame = dulvance.compress_contributor_event_request(body)
            assert frame == reused.compress(body) == fresh(body)
            parameters = zstandard.get_frame_parameters(frame)
            assert parameters.content_size == len(body) and not parameters.has_checksum
            assert zstandard.ZstdDecompressor().decompress(frame) == body

        def run_ours():
            for body in bodies:
                dulvance.compress_contributor_event_request(body)

        def run_reused():
            for body in bodies:
                reused.compress(body)

        def run_fresh():
            for body in bodies:
                fresh(body)

        ours, base, new = (
            seconds / len(bodies)
            for seconds in alternating_medians([per_call(run_ours, number), per_call(run_reused, number),
                                                per_call(run_fresh, number)], ROUNDS))
        size = sum(len(b) for b in bodies) / len(bodies)
        print(f"{label} ({size:,.0f} bytes), medians of {ROUNDS} alternating rounds: reused "
              f"zstandard.ZstdCompressor(level=1) (baseline) {base * 1e6:8.1f} us, "
              f"compress_contributor_event_request {ours * 1e6:8.1f} us, ratio baseline / ours {base / ours:.3f}x "
              f"({goal.verdict(base / ours)})")
        print(f"{label}: a new zstandard.ZstdCompressor(level=1) for every body {new * 1e6:8.1f} us, "
              f"ratio new compressor / ours {new / ours:.2f}x")
        ratios.append(base / ours)
    print(f"lowest ratio against the reused compressor: {min(ratios):.3f}x ({goal.verdict(min(ratios))})")


if __name__ == "__main__":
    main()
