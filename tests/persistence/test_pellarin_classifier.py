"""The outcome classifier the tracking schema imports: every result obeys the
rules of a classified evaluation row."""

from __future__ import annotations

import json

import pytest

from zentrovel.simulation import quarlin

classify = quarlin.classify_persisted_evaluation_outcome


def _check_rules(result):
    assert result.outcome_bucket in ("accepted", "rejected", "failed")
    assert result.terminal_disposition not in (None, "unclassified")
    if result.outcome_bucket == "accepted":
        assert result.terminal_disposition == "accepted"
    elif result.outcome_bucket == "rejected":
        assert result.terminal_disposition == "threshold_rejected"
    else:
        assert result.terminal_disposition not in ("accepted", "threshold_rejected")
    assert result.classification_source not in (None, "unclassified")
    assert result.classification_version == quarlin.EVALUATION_CLASSIFICATION_VERSION != "unclassified"
    assert result.timed_out in (0, 1)
    if result.timed_out:
        assert result.outcome_bucket == "failed"
    if result.outcome_bucket != "accepted":
        assert result.failure_category


def _inputs(**overrides):
    base = dict(passed_thresholds=False, rejection_reason=None, failure_reason=None, failure_detail=None,
                stats_verdict=None, correlation_verdict=None, mi_verdict=None)
    base.update(overrides)
    return base


@pytest.mark.parametrize("overrides, bucket, category", [
    (dict(passed_thresholds=True), "accepted", None),
    (dict(passed_thresholds=False), "rejected", "threshold"),
    (dict(rejection_reason="sharpe too low"), "rejected", "threshold"),
    (dict(correlation_verdict=json.dumps({"passed": False})), "rejected", "correlation_threshold"),
    (dict(mi_verdict={"passed": False}, stats_verdict={"passed": True}), "rejected", "mi_threshold"),
    (dict(passed_thresholds=True, failure_reason="simulation crashed"), "failed", "evaluation_error"),
    (dict(failure_detail="worker timed out after 30s"), "failed", "timeout"),
    (dict(failure_reason="   ", passed_thresholds=True), "accepted", None),
])
def test_classification(overrides, bucket, category):
    result = classify(**_inputs(**overrides))
    _check_rules(result)
    assert (result.outcome_bucket, result.failure_category) == (bucket, category)
    assert result.timed_out == (category == "timeout")


def test_bad_verdict_and_call_shape():
    with pytest.raises(ValueError, match="stats_verdict is not valid JSON") as info:
        classify(**_inputs(stats_verdict="{not json"))
    assert isinstance(info.value.__cause__, json.JSONDecodeError)
    with pytest.raises(ValueError, match="must be a JSON object"):
        classify(**_inputs(mi_verdict="[1]"))
    with pytest.raises(TypeError):
        classify(True, None, None, None)
