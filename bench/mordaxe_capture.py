"""Capture-side speed: the native capture module against plain-Python builders
of the same material in the same run.

Both sides hand their events to the same trivial event preparation. Each row
asserts equal outputs over its corpus, then prints the ratio baseline / ours:

- prepare_instance_heartbeat against a plain builder with uuid.uuid5 (target >= 3x);
- graph_identity on graphs of about 150 nodes against json.dumps + hashlib (>= 1.5x);
- stable_source_id over five text parts against uuid.uuid5 (>= 5x).
"""

from __future__ import annotations

import hashlib
import json
import random
import uuid

from _timing import best_time, report

from zentrovel.persistence import mordaxe

NAMESPACE = uuid.UUID("708c0223-4a7d-4ffc-bb32-ad35b860b9f3")


def trivial_preparation(*, metadata, payload):
    return (metadata, payload)


mordaxe.prepare_contributor_event = trivial_preparation


# --- plain-Python baselines ----------------------------------------------------------


def py_stable_id(*parts):
    return str(uuid.uuid5(NAMESPACE, "\x1f".join(str(part) for part in parts)))


def py_bounded(value):
    v = float(value)
    if not v > 0.0:
        v = 0.0
    if not 31536000.0 > v:
        v = 31536000.0
    return v


def py_prepare_source_event(*, context, event_type, source_record_id, occurred_at_utc, payload, semantic_revision,
                            lineage=None, event_schema_version=2):
    wallet = str(context.wallet_address).lower()
    event_id = py_stable_id(wallet, context.instance_id, event_type, source_record_id, semantic_revision)
    source_record_type = mordaxe._SOURCE_RECORD_TYPE_BY_EVENT[event_type]
    metadata = {
        "event_id": event_id,
        "event_type": event_type,
        "event_schema_version": f"contributor_event.{event_type}.v{event_schema_version}",
        "wallet_address": wallet,
        "instance_id": context.instance_id,
        "occurred_at_utc": occurred_at_utc,
        "observed_at_utc": occurred_at_utc,
        "source_record_type": source_record_type,
        "source_record_id": str(source_record_id),
        "taxonomy_version": "zentrovel-contributor-taxonomy.v1",
        "status_vocabulary_version": "zentrovel-contributor-status.v1",
        "library_version": context.library_version or "unknown",
        "producer_version": "zentrovel-library-contributor-capture.v2",
    }
    if lineage:
        metadata.update(lineage)
    return trivial_preparation(metadata=metadata, payload=payload)


def py_heartbeat(*, context, heartbeat_source_id, heartbeat_bucket_utc, worker_state, restart_count, uptime_seconds):
    payload = {
        "heartbeat_at_utc": heartbeat_bucket_utc,
        "worker_state": str(worker_state),
        "restart_count": int(restart_count),
        "uptime_seconds": None if uptime_seconds is None else py_bounded(uptime_seconds),
    }
    return py_prepare_source_event(context=context, event_type="instance_heartbeat",
                                   source_record_id=heartbeat_source_id, occurred_at_utc=heartbeat_bucket_utc,
                                   payload=payload, semantic_revision="minute")


def py_graph_identity(graph):
    text = json.dumps(graph, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# --- corpora -----------------------------------------------------------------------------


def heartbeat_corpus(rng):
    ctx = mordaxe.ContributorSourceContext("0x" + "Ab" * 20, "instance-7", "1.4.2")
    return [
        dict(context=ctx, heartbeat_source_id=f"hb-{i}", heartbeat_bucket_utc=f"2026-01-01T00:{i % 60:02d}:00Z",
             worker_state=rng.choice(["idle", "running", "draining"]), restart_count=rng.randrange(-1, 5),
             uptime_seconds=rng.choice([None, 12, 3600.5, float("inf"), -3]))
        for i in range(200)
    ]


FEATURES = ["close", "open", "volume", "vwap", "returns", "high", "low"]
OPERATORS = ["add", "sub", "mul", "div", "rank", "ts_mean", "ts_std", "zscore"]


def expression(rng, budget):
    """An expression-graph node and the nodes it used (about `budget`)."""
    if budget <= 1:
        if rng.random() < 0.6:
            return {"kind": "feature", "name": rng.choice(FEATURES)}, 1
        return {"kind": "constant", "value": rng.choice([1, 2.5, -0.001, 20, 1e-05])}, 1
    left_budget = rng.randrange(1, budget)
    left, used_left = expression(rng, left_budget)
    right, used_right = expression(rng, budget - left_budget)
    node = {"kind": "call", "op": rng.choice(OPERATORS), "args": [left, right], "window": rng.randrange(1, 60)}
    return node, used_left + used_right + 1


def graph_corpus(rng):
    graphs = []
    for i in range(40):
        root, nodes = expression(rng, 75)
        graphs.append({"root": root, "version": 3, "nodes": nodes, "label": f"signal-é-{i}"})
    return graphs


def id_corpus(rng):
    return [
        tuple(f"{word}-{rng.randrange(10**6)}" for word in ("0xabc", "instance", "heartbeat", "record", "minute"))
        for _ in range(400)
    ]


def main():
    rng = random.Random(7)

    beats = heartbeat_corpus(rng)
    assert [mordaxe.prepare_instance_heartbeat(**kw) for kw in beats] == [py_heartbeat(**kw) for kw in beats]
    ours = best_time(lambda: [mordaxe.prepare_instance_heartbeat(**kw) for kw in beats], repeat=9, number=20)
    base = best_time(lambda: [py_heartbeat(**kw) for kw in beats], repeat=9, number=20)
    report("prepare_instance_heartbeat (200 events, target >= 3x)", ours, base, "plain builder with uuid.uuid5")

    graphs = graph_corpus(rng)
    assert [mordaxe.graph_identity(g) for g in graphs] == [py_graph_identity(g) for g in graphs]
    ours = best_time(lambda: [mordaxe.graph_identity(g) for g in graphs], repeat=9, number=10)
    base = best_time(lambda: [py_graph_identity(g) for g in graphs], repeat=9, number=10)
    report("graph_identity (40 graphs of ~150 nodes, target >= 1.5x)", ours, base, "json.dumps + hashlib")

    ids = id_corpus(rng)
    assert [mordaxe.stable_source_id(*p) for p in ids] == [py_stable_id(*p) for p in ids]
    ours = best_time(lambda: [mordaxe.stable_source_id(*p) for p in ids], repeat=9, number=20)
    base = best_time(lambda: [str(uuid.uuid5(NAMESPACE, "\x1f".join(p))) for p in ids], repeat=9, number=20)
    report("stable_source_id (400 ids of five text parts, target >= 5x)", ours, base, "uuid.uuid5")


if __name__ == "__main__":
    main()
