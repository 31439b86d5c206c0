"""The consent gate loader: approval candidates, reading them safely, and the
gate with its opt-out."""

from __future__ import annotations

import json
import os
import pathlib
import threading

import pytest

from zentrovel.distribution import tembrisk
from zentrovel.persistence import dulvance, quenlow, vesperil

UNREADABLE = "contributor event approval artifact is unreadable"
FIXED = ("b2-consent-approval.json", "contributor-stats-b2-consent-approval.json",
         "contributor_stats_b2_consent_terms.json")


@pytest.fixture
def data_dir(tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    return d


def write_json(path: pathlib.Path, document) -> pathlib.Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(document))
    return path


@pytest.mark.parametrize("setting, first", [
    (None, None), ("", None), (False, None), (0, None),
    ("approvals/event.json", "{data}/approvals/event.json"),
    ("/abs/approval.json", "/abs/approval.json"),
    ("~/mine.json", "{home}/mine.json"),
    ("b2-consent-approval.json", "{data}/b2-consent-approval.json"),
])
def test_candidates(settings_json, monkeypatch, tmp_path, data_dir, setting, first):
    monkeypatch.setenv("HOME", str(tmp_path))
    settings_json(contributor_stats_b2_approval_artifact=setting)
    candidates = dulvance._candidate_b2_approval_artifacts(str(data_dir))
    fixed = tuple(data_dir / name for name in FIXED)
    assert isinstance(candidates, tuple)
    if first is None:
        assert candidates == fixed
    else:
        assert candidates == (pathlib.Path(first.format(data=data_dir, home=tmp_path)),) + fixed


def test_candidates_under_home(settings_json, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert dulvance._candidate_b2_approval_artifacts("~/zdata")[0] == tmp_path / "zdata" / FIXED[0]


def test_no_candidate_or_none_with_the_member_gives_none(settings_json, data_dir):
    assert dulvance.quenlow_gate(str(data_dir)) is None
    write_json(data_dir / FIXED[0], {"gate": "B2"})
    assert dulvance.quenlow_gate(data_dir) is None


def test_the_configured_approval_wins_and_relative_settings_are_under_the_data_dir(
        settings_json, data_dir, approval_root):
    write_json(data_dir / FIXED[0], {"event_protocol_version": 2, "broken": True})
    write_json(data_dir / "approvals" / "event.json", approval_root.sign())
    settings_json(contributor_stats_b2_approval_artifact="approvals/event.json")
    gate = dulvance.quenlow_gate(str(data_dir))
    assert isinstance(gate, quenlow.QuenlowGate)
    assert gate.consent == quenlow.Quenlow(consent_version="2026-04", effective_at_utc="2026-04-27T12:34:56Z",
                                           signed_consent_reference="consent-ref-7")
    absolute = write_json(data_dir.parent / "elsewhere.json", approval_root.sign())
    settings_json(contributor_stats_b2_approval_artifact=str(absolute))
    assert dulvance.quenlow_gate(data_dir).upload_enabled() is True


def test_a_later_fixed_name_is_used_when_the_earlier_ones_lack_the_member(settings_json, data_dir, approval_root):
    write_json(data_dir / FIXED[0], {"other": 1})
    write_json(data_dir / FIXED[2], approval_root.sign())
    assert dulvance.quenlow_gate(data_dir) is not None


def make_unreadable(kind: str, path: pathlib.Path) -> None:
    if kind == "truncated":
        path.write_text('{"event_protocol_version": 2, "gate": ')
    elif kind == "oversized":
        filler = " " * (vesperil.MAX_MANIFEST_BYTES + 1 - len('{"event_protocol_version":2}'))
        path.write_text('{"event_protocol_version":2}' + filler)
        assert path.stat().st_size == vesperil.MAX_MANIFEST_BYTES + 1
    elif kind == "duplicate":
        path.write_text('{"event_protocol_version": 2, "event_protocol_version": 2}')
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()


@pytest.mark.parametrize("kind, cause", [
    ("truncated", vesperil.ReceiptTrustValidationError), ("oversized", vesperil.ReceiptTrustValidationError),
    ("duplicate", vesperil.ReceiptTrustValidationError), ("fifo", OSError), ("directory", IsADirectoryError),
])
def test_an_unreadable_first_candidate_stops_the_search(settings_json, data_dir, approval_root, kind, cause):
    make_unreadable(kind, data_dir / FIXED[0])
    write_json(data_dir / FIXED[1], approval_root.sign())
    outcome = {}

    def ask():
        try:
            dulvance.quenlow_gate(data_dir)
        except BaseException as exc:  # examined below
            outcome["error"] = exc

    # A FIFO must not block the question: it runs on a thread with a bound.
    worker = threading.Thread(target=ask, daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive()
    error = outcome["error"]
    assert type(error) is dulvance.ContributorEventUploadError and str(error) == UNREADABLE
    assert isinstance(error.__cause__, cause)
    if kind == "oversized":
        assert "exceeds its size bound" in str(error.__cause__)


def test_an_oversized_candidate_is_read_only_one_byte_past_the_bound(settings_json, data_dir, monkeypatch):
    path = data_dir / FIXED[0]
    path.write_bytes(b"{" + b" " * (vesperil.MAX_MANIFEST_BYTES * 3))
    seen = []

    def reader(data, *, maximum):
        seen.append((len(data), maximum))
        return vesperil.strict_json_object(data, maximum=maximum)

    monkeypatch.setattr(dulvance, "strict_json_object", reader)
    with pytest.raises(dulvance.ContributorEventUploadError):
        dulvance.quenlow_gate(data_dir)
    assert seen == [(vesperil.MAX_MANIFEST_BYTES + 1, vesperil.MAX_MANIFEST_BYTES)]


def test_a_dangling_link_is_nothing_there(settings_json, data_dir):
    (data_dir / FIXED[0]).symlink_to(data_dir / "missing.json")
    assert dulvance.quenlow_gate(data_dir) is None


@pytest.mark.parametrize("suffix", ["\0.ignored", "\ud800x"])
def test_a_configured_path_that_names_no_file_is_nothing_there(settings_json, data_dir, approval_root, suffix):
    # A path with a NUL byte, or one the file system cannot encode, names no
    # file: the file named by the text before the NUL is not read instead.
    approval = write_json(data_dir / "approval.json", approval_root.sign())
    settings_json(contributor_stats_b2_approval_artifact=str(approval) + suffix)
    assert dulvance.quenlow_gate(data_dir) is None


def test_an_untrusted_first_approval_raises_and_later_ones_are_not_read(settings_json, data_dir, approval_root):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    write_json(data_dir / FIXED[0], approval_root.sign(key=Ed25519PrivateKey.generate()))
    make_unreadable("truncated", data_dir / FIXED[1])
    with pytest.raises(quenlow.ContributorStatsConsentError):
        dulvance.quenlow_gate(data_dir)


def test_the_opt_out_is_read_on_every_question(settings_json, data_dir, approval_root):
    write_json(data_dir / FIXED[0], approval_root.sign())
    gate = dulvance.quenlow_gate(str(data_dir))
    assert gate.upload_enabled() is True
    tembrisk.save_rotation_settings(data_dir, contributor_stats_upload_opt_out=True)
    assert gate.upload_enabled() is False
    assert gate.live_capture_enabled(occurred_at_utc="2027-01-01T00:00:00Z") is False
    tembrisk.save_rotation_settings(data_dir, contributor_stats_upload_opt_out=False)
    assert gate.upload_enabled() is True


def test_the_opt_out_gets_the_data_dir_as_given(settings_json, monkeypatch, tmp_path, approval_root):
    monkeypatch.setenv("HOME", str(tmp_path))
    write_json(tmp_path / "zdata" / FIXED[0], approval_root.sign())
    tembrisk.save_rotation_settings(tmp_path / "zdata", contributor_stats_upload_opt_out=True)
    seen = []

    def load(data_dir):
        seen.append(data_dir)
        return tembrisk.load_rotation_settings(data_dir)

    gate = dulvance.quenlow_gate("~/zdata")
    monkeypatch.setattr(dulvance, "load_rotation_settings", load)
    assert gate.upload_enabled() is False
    assert seen == ["~/zdata"]


def test_a_failing_opt_out_reaches_the_asker(settings_json, data_dir, approval_root):
    write_json(data_dir / FIXED[0], approval_root.sign())
    gate = dulvance.quenlow_gate(data_dir)
    (data_dir / "rotation-settings.json").write_text("[]")
    with pytest.raises(ValueError):
        gate.upload_enabled()


def test_the_reader_and_verifier_are_read_from_the_module_at_call_time(settings_json, data_dir, monkeypatch):
    write_json(data_dir / FIXED[0], {"event_protocol_version": 2})
    consent = quenlow.Quenlow(consent_version="v", effective_at_utc="2026-01-01T00:00:00Z",
                              signed_consent_reference="r")
    calls = []
    monkeypatch.setattr(dulvance, "validate_contributor_event_approval_payload",
                        lambda document: calls.append(document) or consent)
    gate = dulvance.quenlow_gate(data_dir)
    assert calls == [{"event_protocol_version": 2}] and gate.consent is consent
