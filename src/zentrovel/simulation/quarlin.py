"""Outcome classification of persisted evaluation rows.

``classify_persisted_evaluation_outcome`` turns what an evaluation row stores
(the threshold flag, the rejection and failure texts and the three verdict
documents) into the six outcome columns of the row. Every result obeys the
rules the tracking database enforces on a classified row:

- ``outcome_bucket`` is "accepted", "rejected" or "failed";
- ``terminal_disposition`` is "accepted" for an accepted row,
  "threshold_rejected" for a rejected one and "failed" or "timed_out" for a
  failed one;
- ``classification_source`` and ``classification_version`` are never
  "unclassified";
- ``timed_out`` is true only for a failed row;
- a row that is not accepted has a non-empty ``failure_category``.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from dataclasses import dataclass

EVALUATION_CLASSIFICATION_VERSION = "persisted-outcome/1"

_TIMEOUT_MARKERS = ("timeout", "timed out", "timed_out", "deadline exceeded")
_VERDICTS = (
    ("stats_verdict", "stats_threshold"),
    ("correlation_verdict", "correlation_threshold"),
    ("mi_verdict", "mi_threshold"),
)


@dataclass(frozen=True, slots=True)
class PersistedEvaluationOutcome:
    terminal_disposition: str
    failure_category: str | None
    classification_source: str
    classification_version: str
    timed_out: bool
    outcome_bucket: str


def _text(value) -> str:
    return value.strip() if isinstance(value, str) else ""


def _verdict(name: str, value):
    """A stored verdict as a mapping (or None). Text is JSON; a JSONB column
    arrives already decoded."""
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray)):
        value = value.decode("utf-8")
    if isinstance(value, str):
        if not value.strip():
            return None
        try:
            value = json.loads(value)
        except ValueError as exc:
            raise ValueError(f"{name} is not valid JSON") from exc
    if value is None:
        return None
    if not isinstance(value, Mapping):
        raise ValueError(f"{name} must be a JSON object, got {type(value).__name__}")
    return value


def _verdict_failed(verdict) -> bool:
    if verdict is None:
        return False
    passed = verdict.get("passed")
    return passed is False


def classify_persisted_evaluation_outcome(
    *,
    passed_thresholds: bool,
    rejection_reason: str | None,
    failure_reason: str | None,
    failure_detail: str | None,
    stats_verdict=None,
    correlation_verdict=None,
    mi_verdict=None,
) -> PersistedEvaluationOutcome:
    """Classify one stored evaluation row."""
    verdicts = {
        "stats_verdict": _verdict("stats_verdict", stats_verdict),
        "correlation_verdict": _verdict("correlation_verdict", correlation_verdict),
        "mi_verdict": _verdict("mi_verdict", mi_verdict),
    }
    failure = _text(failure_reason)
    detail = _text(failure_detail)
    if failure or detail:
        lowered = f"{failure} {detail}".lower()
        timed_out = any(marker in lowered for marker in _TIMEOUT_MARKERS)
        return PersistedEvaluationOutcome(
            terminal_disposition="timed_out" if timed_out else "failed",
            failure_category="timeout" if timed_out else "evaluation_error",
            classification_source="failure_reason" if failure else "failure_detail",
            classification_version=EVALUATION_CLASSIFICATION_VERSION,
            timed_out=timed_out,
            outcome_bucket="failed",
        )
    if passed_thresholds:
        return PersistedEvaluationOutcome(
            terminal_disposition="accepted",
            failure_category=None,
            classification_source="passed_thresholds",
            classification_version=EVALUATION_CLASSIFICATION_VERSION,
            timed_out=False,
            outcome_bucket="accepted",
        )
    category = "threshold"
    source = "rejection_reason" if _text(rejection_reason) else "passed_thresholds"
    for name, verdict_category in _VERDICTS:
        if _verdict_failed(verdicts[name]):
            category = verdict_category
            source = name
            break
    return PersistedEvaluationOutcome(
        terminal_disposition="threshold_rejected",
        failure_category=category,
        classification_source=source,
        classification_version=EVALUATION_CLASSIFICATION_VERSION,
        timed_out=False,
        outcome_bucket="rejected",
    )
