"""Settings through the package reader, the rotation preferences, and the
delivery timestamps."""

from __future__ import annotations

import dataclasses
import datetime as dt
import json
import os
import time

import pytest

from zentrovel.config import settings
from zentrovel.distribution import tembrisk
from zentrovel.persistence import dulvance


@pytest.fixture
def settings_file(tmp_path, monkeypatch):
    path = tmp_path / "settings.json"
    monkeypatch.setattr(settings, "SETTINGS_PATH", str(path))
    return path


def test_settings_reader(settings_file):
    assert settings._settings_value("contributor_stats_api_url") is None
    settings_file.write_text(json.dumps({"contributor_stats_api_url": "https://x", "n": 0}))
    assert settings._settings_value("contributor_stats_api_url") == "https://x"
    assert settings._settings_value("n") == 0 and settings._settings_value("other") is None
    settings_file.write_text(json.dumps({"contributor_stats_api_url": "https://y"}))
    assert settings._settings_value("contributor_stats_api_url") == "https://y"


@pytest.mark.parametrize("content", ["[1]", "not json", '"text"'])
def test_a_settings_file_that_is_not_an_object_is_refused_by_name(settings_file, content):
    settings_file.write_text(content)
    with pytest.raises(ValueError, match=str(settings_file)):
        settings._settings_value("x")


def test_the_settings_path_expands_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setattr(settings, "SETTINGS_PATH", settings.SETTINGS_PATH)
    (tmp_path / ".zentrovel").mkdir()
    (tmp_path / ".zentrovel" / "settings.json").write_text('{"k": "v"}')
    assert settings.SETTINGS_PATH == "~/.zentrovel/settings.json"
    assert settings._settings_value("k") == "v"


def test_setting_value_reads_through_the_module_reader(settings_file, monkeypatch):
    settings_file.write_text('{"vesperil_manifest_artifact": "m.json"}')
    assert dulvance._setting_value("vesperil_manifest_artifact") == "m.json"
    sentinel = object()
    seen = []
    monkeypatch.setattr(dulvance, "_settings_value", lambda name: seen.append(name) or sentinel)
    assert dulvance._setting_value(setting_name="anything") is sentinel
    assert seen == ["anything"]

    def failing(name):
        raise OSError("unreadable")

    monkeypatch.setattr(dulvance, "_settings_value", failing)
    with pytest.raises(OSError, match="unreadable"):
        dulvance._setting_value("x")


# --- rotation preferences ----------------------------------------------------

def test_rotation_settings_defaults_and_round_trip(tmp_path):
    assert tembrisk.load_rotation_settings(tmp_path) == tembrisk.RotationSettings()
    assert tembrisk.RotationSettings().contributor_stats_upload_opt_out is False
    tembrisk.save_rotation_settings(tmp_path, contributor_stats_upload_opt_out=True)
    assert tembrisk.load_rotation_settings(str(tmp_path)).contributor_stats_upload_opt_out is True
    tembrisk.save_rotation_settings(tmp_path, contributor_stats_upload_opt_out=False)
    assert tembrisk.load_rotation_settings(tmp_path).contributor_stats_upload_opt_out is False
    assert sorted(os.listdir(tmp_path)) == ["rotation-settings.json"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        tembrisk.RotationSettings().contributor_stats_upload_opt_out = True


def test_rotation_settings_under_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    tembrisk.save_rotation_settings("~/zdata", contributor_stats_upload_opt_out=True)
    assert (tmp_path / "zdata" / "rotation-settings.json").exists()
    assert tembrisk.load_rotation_settings("~/zdata").contributor_stats_upload_opt_out is True


@pytest.mark.parametrize("content", ["[]", "nope", '{"contributor_stats_upload_opt_out": "yes"}',
                                     '{"contributor_stats_upload_opt_out": 1}'])
def test_bad_rotation_settings_are_refused(tmp_path, content):
    (tmp_path / "rotation-settings.json").write_text(content)
    with pytest.raises(ValueError):
        tembrisk.load_rotation_settings(tmp_path)


def test_a_failed_rotation_write_keeps_the_old_file(tmp_path, monkeypatch):
    tembrisk.save_rotation_settings(tmp_path, contributor_stats_upload_opt_out=True)

    def broken_replace(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(tembrisk.os, "replace", broken_replace)
    with pytest.raises(OSError, match="disk full"):
        tembrisk.save_rotation_settings(tmp_path, contributor_stats_upload_opt_out=False)
    monkeypatch.undo()
    assert sorted(os.listdir(tmp_path)) == ["rotation-settings.json"]
    assert tembrisk.load_rotation_settings(tmp_path).contributor_stats_upload_opt_out is True


# --- both JSON object files ---------------------------------------------------

def _package_settings(tmp_path, monkeypatch):
    path = tmp_path / "settings.json"
    monkeypatch.setattr(settings, "SETTINGS_PATH", str(path))
    return path, lambda: settings._settings_value("contributor_stats_upload_opt_out"), None, \
        f"settings file {path} is not a JSON object"


def _rotation_settings(tmp_path, monkeypatch):
    path = tmp_path / "rotation-settings.json"
    return path, lambda: tembrisk.load_rotation_settings(tmp_path), tembrisk.RotationSettings(), \
        f"rotation settings {path} are not a JSON object"


@pytest.mark.parametrize("reader", [_package_settings, _rotation_settings], ids=["settings", "rotation"])
@pytest.mark.parametrize("content, cause", [
    (b"[true]", None),
    (b'"text"', None),
    (b"null", None),
    (b"{not json", json.JSONDecodeError),
    (b'{"contributor_stats_upload_opt_out": "\xff"}', UnicodeDecodeError),
    (b"", json.JSONDecodeError),
    (None, None),
])
def test_a_json_object_file_is_read_or_refused_alike_by_both_readers(tmp_path, monkeypatch, reader, content, cause):
    path, read, absent, refusal = reader(tmp_path, monkeypatch)
    if content is None:
        assert read() == absent
        assert not path.exists()
        return
    path.write_bytes(content)
    with pytest.raises(ValueError) as caught:
        read()
    assert type(caught.value) is ValueError
    assert str(caught.value) == refusal
    if cause is None:
        assert caught.value.__cause__ is None and caught.value.__context__ is None
    else:
        assert type(caught.value.__cause__) is cause
        assert caught.value.__context__ is caught.value.__cause__
    assert path.read_bytes() == content


# --- timestamps ---------------------------------------------------------------

@pytest.mark.parametrize("seconds, text", [
    (0, "1970-01-01T00:00:00Z"), (1.25, "1970-01-01T00:00:01.250000Z"), (1.5, "1970-01-01T00:00:01.500000Z"),
    ("2", "1970-01-01T00:00:02Z"), (1e-7, "1970-01-01T00:00:00Z"), (1700000000.0000005, None),
])
def test_iso_timestamp(seconds, text):
    expected = dt.datetime.fromtimestamp(float(seconds), tz=dt.timezone.utc).isoformat().replace("+00:00", "Z")
    assert dulvance._iso_timestamp(seconds) == expected
    if text is not None:
        assert dulvance._iso_timestamp(seconds) == text


def test_iso_timestamp_of_none_is_now(monkeypatch):
    before = time.time()
    stamp = dulvance._iso_timestamp(None)
    after = time.time()
    value = dt.datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp()
    assert before - 1e-6 <= value <= after + 1e-6
    monkeypatch.setattr(dulvance, "time", type("T", (), {"time": staticmethod(lambda: 86400.0)}))
    assert dulvance._iso_timestamp(None) == "1970-01-02T00:00:00Z"


def test_iso_timestamp_refusals_are_the_host_conversions():
    with pytest.raises(ValueError):
        dulvance._iso_timestamp("soon")
    with pytest.raises(TypeError):
        dulvance._iso_timestamp([])


@pytest.mark.parametrize("value, text", [
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone(dt.timedelta(hours=2))), "2024-01-02T01:04:05.000000Z"),
    (dt.datetime(2025, 3, 1, 9, 5, 7, tzinfo=dt.timezone.utc), "2025-03-01T09:05:07.000000Z"),
    (dt.datetime(2025, 3, 1, 9, 5, 7, 12, tzinfo=dt.timezone.utc), "2025-03-01T09:05:07.000012Z"),
])
def test_canonical_utc_datetime(value, text):
    assert dulvance._canonical_utc_datetime(value) == text


def test_canonical_utc_datetime_of_a_naive_value_is_local_time():
    naive = dt.datetime(2024, 6, 1, 12, 0, 0)
    expected = naive.astimezone(dt.timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")
    assert dulvance._canonical_utc_datetime(naive) == expected
    with pytest.raises(AttributeError):
        dulvance._canonical_utc_datetime("2024-01-01")
