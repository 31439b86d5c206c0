"""The consent boundary record, the canonical UTC rule and the opt-out gate."""

from __future__ import annotations

import dataclasses
from datetime import datetime, timezone

import pytest

from zentrovel.persistence import quenlow
from zentrovel.persistence.quenlow import ContributorStatsConsentError, Quenlow, QuenlowGate

BOUNDARY = "2026-04-27T12:34:56Z"
RFC3339 = "consent timestamps must be canonical UTC RFC3339"
INVALID = "consent timestamp is invalid"
NOT_UTC = "consent timestamp must be UTC"
NOT_CANONICAL = "consent timestamp is not canonical"


def record(effective_at_utc: str = BOUNDARY) -> Quenlow:
    return Quenlow(consent_version="2026-04", effective_at_utc=effective_at_utc, signed_consent_reference="ref-1")


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("2026-04-27T12:34:56Z", datetime(2026, 4, 27, 12, 34, 56, tzinfo=timezone.utc)),
        ("2026-04-27T12:34:56.123456Z", datetime(2026, 4, 27, 12, 34, 56, 123456, tzinfo=timezone.utc)),
        ("2026-04-27T12:34:56.000001Z", datetime(2026, 4, 27, 12, 34, 56, 1, tzinfo=timezone.utc)),
        ("0999-01-02T03:04:05Z", datetime(999, 1, 2, 3, 4, 5, tzinfo=timezone.utc)),
    ],
)
def test_canonical_timestamps_parse_to_utc_instants(text, expected):
    parsed = quenlow._utc(text)
    assert parsed == expected
    assert parsed.utcoffset().total_seconds() == 0


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ("2026-04-27T12:34:56+00:00", RFC3339),
        ("2026-04-27T12:34:56z", RFC3339),
        ("2026-04-27T12:34:56", RFC3339),
        ("", RFC3339),
        (None, RFC3339),
        (b"2026-04-27T12:34:56Z", RFC3339),
        ("2026-13-27T12:34:56Z", INVALID),
        ("2026-02-30T12:34:56Z", INVALID),
        ("2026-04-27T12:34:56+01:00Z", INVALID),
        ("not a timeZ", INVALID),
        ("2026-04-27Z", NOT_UTC),
        ("2026-04-27T12:34:56.000000Z", NOT_CANONICAL),
        ("2026-04-27T12:34:56.5Z", NOT_CANONICAL),
        ("2026-04-27T12:34:56.1234567Z", NOT_CANONICAL),
        ("2026-04-27T12:34Z", NOT_CANONICAL),
        ("2026-04-27 12:34:56Z", NOT_CANONICAL),
        ("20260427T123456Z", NOT_CANONICAL),
        (" 2026-04-27T12:34:56Z", INVALID),
    ],
)
def test_non_canonical_timestamps_are_refused(value, message):
    with pytest.raises(ContributorStatsConsentError) as caught:
        quenlow._utc(value)
    assert str(caught.value) == message
    if message == INVALID:
        assert isinstance(caught.value.__cause__, ValueError)


def test_midnight_written_as_hour_24_is_refused():
    with pytest.raises(ContributorStatsConsentError) as caught:
        quenlow._utc("2026-04-27T24:00:00Z")
    assert str(caught.value) in {INVALID, NOT_CANONICAL}


def test_consent_error_is_a_value_error_with_its_doc():
    assert issubclass(ContributorStatsConsentError, ValueError)
    assert ContributorStatsConsentError.__doc__ == "Raised when contributor-stats consent evidence is incomplete."
    assert quenlow.__doc__ == "Contributor-stats consent approval validation."


def test_record_is_a_frozen_hashable_value():
    a = record()
    b = Quenlow("2026-04", BOUNDARY, "ref-1")
    assert a == b and hash(a) == hash(b)
    assert {a: 1}[b] == 1
    assert a != record("2026-04-27T12:34:57Z")
    assert [f.name for f in dataclasses.fields(Quenlow)] == [
        "consent_version",
        "effective_at_utc",
        "signed_consent_reference",
    ]
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.consent_version = "other"


@pytest.mark.parametrize(
    ("occurred", "permitted"),
    [
        (BOUNDARY, True),
        ("2026-04-27T12:34:55.999999Z", False),
        ("2026-04-27T12:34:56.000001Z", True),
        ("2027-01-01T00:00:00Z", True),
        ("2025-12-31T23:59:59Z", False),
    ],
)
def test_permits_at_or_after_the_boundary(occurred, permitted):
    assert record().permits(occurred) is permitted


def test_microsecond_boundary_compares_by_instant():
    assert record("2026-04-27T12:34:56.000001Z").permits(BOUNDARY) is False


def test_permits_reports_the_fact_time_before_the_boundary():
    bad_boundary = record("2026-04-27T12:34:56.000000Z")
    for _ in range(2):
        with pytest.raises(ContributorStatsConsentError, match=f"^{NOT_CANONICAL}$"):
            bad_boundary.permits(BOUNDARY)
    with pytest.raises(ContributorStatsConsentError, match=f"^{RFC3339}$"):
        bad_boundary.permits("2026-04-27T12:34:56+00:00")


class OptOut:
    """An opt-out preference that answers from a script and counts its calls."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


@pytest.mark.parametrize(
    ("opted_out", "occurred", "upload", "live", "backfill"),
    [
        (False, BOUNDARY, True, True, None),
        (None, "2026-04-27T12:34:55Z", True, False, "pre_consent"),
        (0, "2026-05-01T00:00:00Z", True, True, None),
        ("", "2026-05-01T00:00:00Z", True, True, None),
        (True, BOUNDARY, False, False, "opted_out"),
        ("yes", BOUNDARY, False, False, "opted_out"),
        (2, "2026-04-27T12:34:55Z", False, False, "opted_out"),
    ],
)
def test_gate_answers(opted_out, occurred, upload, live, backfill):
    gate = QuenlowGate(record(), opted_out=lambda: opted_out)
    assert gate.upload_enabled() is upload
    assert gate.live_capture_enabled(occurred_at_utc=occurred) is live
    assert gate.backfill_eligibility(occurred_at_utc=occurred) == backfill
    if live:
        assert gate.require_live_capture(occurred_at_utc=occurred) is None
    else:
        expected = (
            "contributor event capture is opted out"
            if not upload
            else "contributor event predates the approved consent boundary"
        )
        with pytest.raises(ContributorStatsConsentError, match=f"^{expected}$"):
            gate.require_live_capture(occurred_at_utc=occurred)


def test_opt_out_wins_before_the_fact_time_is_examined():
    gate = QuenlowGate(record(), opted_out=lambda: True)
    malformed = "2026-04-27T12:34:56+00:00"
    assert gate.live_capture_enabled(occurred_at_utc=malformed) is False
    assert gate.backfill_eligibility(occurred_at_utc=malformed) == "opted_out"
    with pytest.raises(ContributorStatsConsentError, match="^contributor event capture is opted out$"):
        gate.require_live_capture(occurred_at_utc=malformed)


@pytest.mark.parametrize(
    "question",
    [QuenlowGate.live_capture_enabled, QuenlowGate.require_live_capture, QuenlowGate.backfill_eligibility],
)
def test_timestamp_errors_propagate_when_not_opted_out(question):
    gate = QuenlowGate(record(), opted_out=lambda: False)
    with pytest.raises(ContributorStatsConsentError, match=f"^{RFC3339}$"):
        question(gate, occurred_at_utc="2026-04-27T12:34:56+00:00")


def test_every_question_reads_the_opt_out_afresh_once():
    opt_out = OptOut(False, True)
    gate = QuenlowGate(record(), opted_out=opt_out)
    assert gate.upload_enabled() is True
    assert gate.upload_enabled() is False
    assert opt_out.calls == 2
    assert gate.backfill_eligibility(occurred_at_utc="garbage") == "opted_out"
    assert gate.live_capture_enabled(occurred_at_utc="garbage") is False
    assert opt_out.calls == 4


def test_opt_out_errors_propagate_unchanged():
    failure = RuntimeError("preferences unreadable")

    def broken():
        raise failure

    gate = QuenlowGate(record(), opted_out=broken)
    with pytest.raises(RuntimeError) as caught:
        gate.backfill_eligibility(occurred_at_utc=BOUNDARY)
    assert caught.value is failure


@pytest.mark.parametrize(
    ("consent", "opted_out", "message"),
    [
        ({"consent_version": "x"}, 1, "consent must be Quenlow"),
        (None, lambda: False, "consent must be Quenlow"),
        (record(), True, "opted_out must be callable"),
    ],
)
def test_gate_constructor_checks(consent, opted_out, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        QuenlowGate(consent, opted_out=opted_out)


def test_gate_shape():
    with pytest.raises(TypeError):
        QuenlowGate(record(), lambda: False)
    with pytest.raises(TypeError):
        QuenlowGate(record()).upload_enabled()

    class Boundary(Quenlow):
        pass

    consent = Boundary("v", BOUNDARY, "r")
    gate = QuenlowGate(consent, opted_out=bool)
    assert gate.consent is consent and gate._opted_out is bool
    assert QuenlowGate.__doc__ == "Default-on only after a complete contributor event approval; opt-out always wins."


def test_gate_questions_go_through_overridable_operations():
    class Closed(QuenlowGate):
        def upload_enabled(self):
            return False

    gate = Closed(record(), opted_out=lambda: False)
    assert gate.backfill_eligibility(occurred_at_utc=BOUNDARY) == "opted_out"

    class Boundary(Quenlow):
        def permits(self, occurred_at_utc):
            return False

    gate = QuenlowGate(Boundary("v", BOUNDARY, "r"), opted_out=lambda: False)
    assert gate.backfill_eligibility(occurred_at_utc=BOUNDARY) == "pre_consent"
