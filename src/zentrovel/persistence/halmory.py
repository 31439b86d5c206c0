"""Contributor event preparation and the statistic name lists.

The capture module builds each event's metadata and payload; this module
turns them into the prepared event that an owner admits to the outbox: the
canonical JSON envelope of both, with its digests. Material that canonical
JSON cannot carry (non-finite numbers, values of other kinds, text without a
UTF-8 form) is refused here, so it never reaches the outbox.
"""

from __future__ import annotations

import hashlib
import uuid
from collections.abc import Mapping
from dataclasses import dataclass
from types import MappingProxyType
from typing import Any

from zentrovel.persistence.vesperil import canonical_json_bytes

__all__ = [
    "PreparedContributorEvent",
    "derive_submission_transition_id",
    "evaluation_event_schema_version",
    "prepare_contributor_event",
]

# The statistic columns of the evaluation tables, in the order the tables
# declare them.
_CANONICAL_STATISTIC_FIELDS = (
    "sharpe",
    "annualized_returns",
    "turnover",
    "drawdown",
    "delta_exposure",
    "max_weight",
    "quality_score",
    "correlation",
    "pnl_mi",
    "liquidity_score",
    "abs_weight_sum_mean",
    "margin",
    "long_count",
    "short_count",
    "backtest_row_count",
    "max_row_elapsed_seconds",
)

# Retired statistic names and the canonical names that replaced them.
_RETIRED_STATISTIC_REPLACEMENTS = MappingProxyType(
    {
        "returns": "annualized_returns",
        "agent_is_correlation": "correlation",
        "agent_is_pnl_mi": "pnl_mi",
        "is_sharpe": "sharpe",
    }
)

# The metadata keys every event carries, in the order they are built.
_METADATA_KEYS = (
    "event_id",
    "event_type",
    "event_schema_version",
    "wallet_address",
    "instance_id",
    "occurred_at_utc",
    "observed_at_utc",
    "source_record_type",
    "source_record_id",
    "taxonomy_version",
    "status_vocabulary_version",
    "library_version",
    "producer_version",
)

# The namespace of the capture side's name-based identifiers.
_CAPTURE_NAMESPACE = uuid.UUID("708c0223-4a7d-4ffc-bb32-ad35b860b9f3")


@dataclass(frozen=True)
class PreparedContributorEvent:
    """One event ready for the outbox: the material as given and its envelope."""

    event_id: Any
    metadata: Mapping[str, Any]
    payload: Mapping[str, Any]
    payload_sha256: str
    final_envelope_bytes: bytes
    final_envelope_sha256: str


def prepare_contributor_event(*, metadata: Mapping[str, Any], payload: Mapping[str, Any]) -> PreparedContributorEvent:
    """Seal one event's metadata and payload into its canonical envelope.

    Object members are ordered by the code points of their key texts, so a
    mapping keyed by ints (per-column statistics, say) and the same mapping
    keyed by their texts give one envelope. Refuses a metadata or payload
    that is not a mapping (``TypeError``), a metadata without one of the
    thirteen keys (``ValueError`` naming it), and anything canonical JSON
    cannot encode (its ``ValueError``, ``TypeError`` or
    ``UnicodeEncodeError``), two keys of one object that give one text among
    them.
    """
    if not isinstance(metadata, Mapping):
        raise TypeError("contributor event metadata must be a mapping")
    if not isinstance(payload, Mapping):
        raise TypeError("contributor event payload must be a mapping")
    for key in _METADATA_KEYS:
        if key not in metadata:
            raise ValueError(f"contributor event metadata is missing {key!r}")
    # The payload is written once and that one text goes into the envelope,
    # so its digest and the envelope hold one view of it even while another
    # thread changes a mapping inside it. "metadata" precedes "payload" in
    # code point order, so this is the envelope's canonical JSON.
    payload_bytes = canonical_json_bytes(dict(payload))
    envelope = b'{"metadata":' + canonical_json_bytes(dict(metadata)) + b',"payload":' + payload_bytes + b"}"
    return PreparedContributorEvent(
        event_id=metadata["event_id"],
        metadata=metadata,
        payload=payload,
        payload_sha256=hashlib.sha256(payload_bytes).hexdigest(),
        final_envelope_bytes=envelope,
        final_envelope_sha256=hashlib.sha256(envelope).hexdigest(),
    )


def derive_submission_transition_id(
    *,
    wallet_address: Any,
    instance_id: Any,
    submission_id: Any,
    transition_ordinal: Any,
    prior_status: Any,
    status: Any,
) -> str:
    """The identifier of one submission status transition, equal for equal arguments."""
    parts = [wallet_address, instance_id, submission_id, transition_ordinal, prior_status, status]
    name = "\x1f".join(["submission_transition", *("" if part is None else str(part) for part in parts)])
    return str(uuid.uuid5(_CAPTURE_NAMESPACE, name))


def evaluation_event_schema_version(*, market_id: Any, era_number: Any, era_config_version: Any) -> int:
    """3 for an era whose configuration version is given, else 2."""
    return 3 if era_config_version is not None else 2
