"""Capture-side speed: the native capture module against plain-Python builders
of the same material in the same run.

Both sides hand their events to the same trivial event preparation. Each row
asserts equal outputs over its corpus, then prints the ratio baseline / ours:

- prepare_instance_heartbeat against a plain builder with uuid.uuid5 (target >= 3x);
- graph_identity on graphs of about 150 nodes against json.dumps + hashlib (>= 1.5x);
- stable_source_id over five text parts against uuid.uuid5 (>= 5x);
- prepare_simulation_lifecycle with graphs of about 150 nodes (>= 1.5x);
- prepare_evaluation_bundle with ten functions and ten features, 21 events (>= 2x).
"""

from __future__ import annotations

import hashlib
import json
import math
import random
import uuid
from collections.abc import Mapping

from _timing import best_time, report

from zentrovel.persistence import halmory, mordaxe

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


def py_text_or_none(value):
    return None if value is None or value == "" else str(value)


def py_simulation_lifecycle(*, context, simulation_id, graph, resolved_config, lifecycle_state, changed_at_utc,
                            pool_name, coltheby, frequency, era_number, market_id, evaluation_id=None,
                            failure_classification=None):
    lineage = {"simulation_id": str(simulation_id)}
    if evaluation_id is not None:
        lineage["evaluation_id"] = str(evaluation_id)
    if market_id is not None:
        lineage["market_id"] = str(market_id)
    if era_number is not None:
        lineage["era_number"] = int(era_number)
    state = str(lifecycle_state)
    payload = {
        "lifecycle_state": state,
        "changed_at_utc": changed_at_utc,
        "graph_id": py_graph_identity(graph),
        "graph": dict(graph),
        "resolved_config": dict(resolved_config),
        "signal_pool_name": None if pool_name is None else str(pool_name),
        "coltheby": py_text_or_none(coltheby),
        "frequency": py_text_or_none(frequency),
        "failure_classification": failure_classification,
    }
    return py_prepare_source_event(context=context, event_type="simulation_lifecycle_changed",
                                   source_record_id=str(simulation_id), occurred_at_utc=changed_at_utc,
                                   payload=payload, semantic_revision=f"lifecycle:{state}", lineage=lineage)


def py_number(value):
    if value is None:
        return None
    number = float(value)
    return number if math.isfinite(number) else None


def py_value(source, name):
    if isinstance(source, Mapping):
        return source.get(name)
    return getattr(source, name, None)


def py_canonical_values(stats, agent_is_pnl_mi):
    for name in stats:  # the bench's statistics hold canonical names only
        assert name in halmory._CANONICAL_STATISTIC_FIELDS or name in {"liquidity_metrics", "custom_stats"}
    liquidity = py_value(stats, "liquidity_metrics")
    values = {name: py_number(py_value(stats, name)) for name in halmory._CANONICAL_STATISTIC_FIELDS}
    if isinstance(liquidity, Mapping):
        values["liquidity_score"] = py_number(py_value(liquidity, "liquidity_score"))
    if values.get("pnl_mi") is None:
        values["pnl_mi"] = py_number(agent_is_pnl_mi)
    return values


def py_failure_class(reason):
    if reason is None or reason == "":
        return None
    text = str(reason).lower()
    if "timeout" in text:
        return "timeout"
    if "resource" in text or "memory" in text or "disk" in text:
        return "resource_exhausted"
    if "data" in text:
        return "data_unavailable"
    if "config" in text or "validat" in text:
        return "configuration"
    return "evaluation_failed"


def py_family(families, name, family_default, sub_default):
    entry = families.get(name) if families else None
    if not entry:
        return ("unclassified", None, family_default, None)
    family = str(entry[0] or "unclassified")
    sub = None if len(entry) < 2 or entry[1] is None or entry[1] == "" else str(entry[1])
    family_id = str(entry[2]).strip() if len(entry) > 2 and entry[2] is not None and entry[2] != "" else family_default
    if len(entry) > 3 and entry[3] is not None and entry[3] != "":
        sub_id = str(entry[3]).strip()
    else:
        sub_id = sub_default if sub is not None else None
    for identity in (family_id, sub_id):
        if identity is not None and not 0 < len(identity.encode("utf-8")) <= 256:
            raise ValueError("contributor taxonomy identity is invalid")
    return (family, sub, family_id, sub_id)


def py_evaluation_bundle(*, context, evaluation_source_id, product_type, graph, metaparameters, per_column_statistics,
                         stats, source, tree_depth, rotation_families, is_correlation, is_pnl_mi, agent_is_pnl_mi,
                         era_number, pool_name, coltheby, passed, submitted, elapsed_seconds, rejection_code,
                         failure_reason, referenced_signal_ids, signal_pool_name, functions, features,
                         function_families, feature_families, verdicts=None, detailed_verdicts=None,
                         occurred_at_utc=None, market_id=None, era_config_version=None):
    if product_type not in ("signal", "strategy"):
        raise ValueError("product_type must be signal or strategy")
    graph_id = py_graph_identity(graph)
    version = halmory.evaluation_event_schema_version(market_id=market_id, era_number=era_number,
                                                      era_config_version=era_config_version)
    assert version >= 3 and not verdicts
    elapsed = float(elapsed_seconds or 0.0)
    payload = {
        "product_type": product_type,
        "graph_id": graph_id,
        "graph": dict(graph),
        "source": str(source),
        "tree_depth": int(tree_depth),
        "rotation_families": sorted({str(item) for item in rotation_families}),
        "metaparameters": dict(metaparameters),
        "per_column_statistics": None if per_column_statistics is None else dict(per_column_statistics),
        "detailed_verdicts": dict(detailed_verdicts or {}),
        f"{product_type}_pool_name": str(pool_name),
        "coltheby": str(coltheby),
        "passed": bool(passed),
        "submitted": bool(submitted),
        "elapsed_seconds": elapsed if elapsed > 0.0 else 0.0,
        "failure_classification": py_failure_class(failure_reason),
        "rejection_code": py_text_or_none(rejection_code),
        "liquidity_metrics": {str(k): py_number(v) for k, v in (py_value(stats, "liquidity_metrics") or {}).items()},
        "verdicts": [{"verdict": "passed" if passed else "rejected", "reason_code": py_text_or_none(rejection_code),
                      "threshold_version": None, "passed": bool(passed)}],
        "statistics": {"epoch": f"{product_type}_is", "measured_by": "agent",
                       "values": py_canonical_values(stats, agent_is_pnl_mi)},
    }
    if product_type == "strategy":
        payload["signal_pool_name"] = str(signal_pool_name)
        payload["referenced_signal_ids"] = [str(item) for item in referenced_signal_ids or []]
    occurred = occurred_at_utc or mordaxe.utc_from_epoch()
    lineage = {"evaluation_id": evaluation_source_id, "era_number": int(era_number)}
    if market_id is not None:
        lineage["market_id"] = str(market_id)
    if era_config_version is not None:
        lineage["era_config_version"] = str(era_config_version)
    events = [py_prepare_source_event(context=context, event_type=f"{product_type}_evaluation_completed",
                                      source_record_id=evaluation_source_id, occurred_at_utc=occurred,
                                      payload=payload, semantic_revision="terminal", lineage=lineage,
                                      event_schema_version=version)]
    for kind, names, families in (("function", functions, function_families), ("feature", features, feature_families)):
        for name in sorted({str(n) for n in names}):
            family = py_family(families, name, f"zentrovel:taxonomy:v1:{kind}-family:unattributed",
                               f"zentrovel:taxonomy:v1:{kind}-sub-family:unattributed")
            usage_id = py_stable_id(evaluation_source_id, kind, name)
            if kind == "function":
                usage = {"function_id": name, "display_label": name, "rotation_family": family[0],
                         "function_family": family[0], "function_sub_family": family[1],
                         "function_family_id": family[2], "function_sub_family_id": family[3]}
            else:
                usage = {"feature_id": name, "display_label": name, "feature_family": family[0],
                         "feature_sub_family": family[1], "feature_family_id": family[2],
                         "feature_sub_family_id": family[3]}
            usage["product_type"] = product_type
            usage["graph_id"] = graph_id
            events.append(py_prepare_source_event(context=context, event_type=f"{kind}_usage",
                                                  source_record_id=usage_id, occurred_at_utc=occurred,
                                                  payload=usage, semantic_revision="relation", lineage=lineage))
    return tuple(events)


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


def lifecycle_corpus(rng, graphs):
    ctx = mordaxe.ContributorSourceContext("0x" + "cd" * 20, "instance-3", "1.4.2")
    return [
        dict(context=ctx, simulation_id=f"sim-{i}", graph=graph, resolved_config={"universe": "U3", "delay": 1},
             lifecycle_state=rng.choice(["queued", "running", "finished"]), changed_at_utc="2026-01-01T00:00:00Z",
             pool_name="pool-a", coltheby="U3", frequency="1m", era_number=4, market_id=2,
             evaluation_id=None if i % 2 else f"ev-{i}")
        for i, graph in enumerate(graphs)
    ]


def bundle_corpus(rng, graphs):
    ctx = mordaxe.ContributorSourceContext("0x" + "ef" * 20, "instance-5", "1.4.2")
    corpus = []
    for i, graph in enumerate(graphs[:20]):
        functions = [f"fn_{rng.randrange(40)}" for _ in range(10)]
        while len(set(functions)) < 10:
            functions = [f"fn_{rng.randrange(40)}" for _ in range(10)]
        features = [f"feat_{j}" for j in rng.sample(range(40), 10)]
        corpus.append(dict(
            context=ctx, evaluation_source_id=f"ev-{i}", product_type=rng.choice(["signal", "strategy"]),
            graph=graph, metaparameters={"window": 20, "decay": 0.5}, per_column_statistics=None,
            stats={"sharpe": 1.2, "turnover": 0.3, "pnl_mi": 0.01, "long_count": 40,
                   "liquidity_metrics": {"liquidity_score": 0.8}},
            source="search", tree_depth=6, rotation_families=["momentum", "value"], is_correlation=None,
            is_pnl_mi=None, agent_is_pnl_mi=None, era_number=4, pool_name="pool-a", coltheby="U3", passed=True,
            submitted=False, elapsed_seconds=12.5, rejection_code=None, failure_reason=None,
            referenced_signal_ids=["s-1", "s-2"], signal_pool_name="pool-b", functions=functions,
            features=features,
            function_families={name: ("Arithmetic", "Binary", f"fam:{name}", f"sub:{name}") for name in functions[:5]},
            feature_families={name: ("Price",) for name in features[:3]},
            occurred_at_utc="2026-01-01T00:00:00Z", market_id=2, era_config_version="c7",
        ))
    return corpus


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

    lifecycles = lifecycle_corpus(rng, graphs)
    assert [mordaxe.prepare_simulation_lifecycle(**kw) for kw in lifecycles] == [
        py_simulation_lifecycle(**kw) for kw in lifecycles]
    ours = best_time(lambda: [mordaxe.prepare_simulation_lifecycle(**kw) for kw in lifecycles], repeat=9, number=10)
    base = best_time(lambda: [py_simulation_lifecycle(**kw) for kw in lifecycles], repeat=9, number=10)
    report("prepare_simulation_lifecycle (40 graphs of ~150 nodes, target >= 1.5x)", ours, base,
           "plain builder with json.dumps + hashlib")

    bundles = bundle_corpus(rng, graphs)
    assert [mordaxe.prepare_evaluation_bundle(**kw) for kw in bundles] == [py_evaluation_bundle(**kw) for kw in bundles]
    assert all(len(mordaxe.prepare_evaluation_bundle(**kw)) == 21 for kw in bundles)
    ours = best_time(lambda: [mordaxe.prepare_evaluation_bundle(**kw) for kw in bundles], repeat=9, number=5)
    base = best_time(lambda: [py_evaluation_bundle(**kw) for kw in bundles], repeat=9, number=5)
    report("prepare_evaluation_bundle (20 bundles of 21 events, target >= 2x)", ours, base,
           "plain builder with uuid.uuid5 and json.dumps + hashlib")


if __name__ == "__main__":
    main()
