"""Scheduling priority of search worker processes."""

from __future__ import annotations

import dataclasses
import inspect
import logging
import os
import types

import psutil
import pytest

from zentrovel.search_templates import harnwell
from zentrovel.telemetry import dornaque

FIELDS = ["requested", "applied", "skipped", "failed", "changed", "pid", "platform_system",
          "platform_family", "native_value", "failure_detail", "reason"]


class Events:
    """Stands in for the telemetry function and keeps every call."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "ignored"


@pytest.fixture
def events(monkeypatch):
    recorder = Events()
    monkeypatch.setattr(harnwell, "log_library_surface_event", recorder)
    return recorder


@pytest.fixture
def root_records(monkeypatch):
    """The records that reach a handler of the root logger (and only those)."""
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    monkeypatch.setattr(logging.getLogger(), "handlers", [Keep()])
    return records


def fake_platform(name):
    return types.SimpleNamespace(system=lambda: name)


def test_interface():
    assert str(inspect.signature(harnwell.apply_harnwell)) == (
        "(priority: str, *, pid: int | None = None) -> "
        "zentrovel.search_templates.harnwell.HarnwellDiagnostic"
    )
    assert harnwell._LOGGER is logging.getLogger("zentrovel.search")
    assert harnwell._POSIX_SYSTEMS == frozenset({"Linux", "Darwin", "FreeBSD", "OpenBSD", "NetBSD"})
    assert isinstance(harnwell._POSIX_SYSTEMS, frozenset)
    assert harnwell._POSIX_NATIVE_VALUES == {"below_normal": 10, "idle": 19}
    assert harnwell.quorvane.__name__ == "zentrovel.config.quorvane"
    assert harnwell._scrub_log_detail is dornaque._scrub
    assert issubclass(harnwell.HarnwellError, RuntimeError)
    assert harnwell.HarnwellError.__doc__ == (
        "Raised when a requested non-normal worker priority cannot be applied."
    )
    assert [f.name for f in dataclasses.fields(harnwell.HarnwellDiagnostic)] == FIELDS + ["extra"]


@pytest.mark.parametrize("profile, nice", [("idle", 19), ("below_normal", 10), (" IDLE ", 19)])
def test_lowers_the_nice_value_of_a_child(sleeping_child, events, profile, nice):
    child = sleeping_child()
    record = harnwell.apply_harnwell(profile, pid=child.pid)
    assert psutil.Process(child.pid).nice() == nice
    assert record == harnwell.HarnwellDiagnostic(
        requested=profile.strip().lower(), applied=profile.strip().lower(), skipped=False, failed=False,
        changed=True, pid=child.pid, platform_system="Linux", platform_family="posix", native_value=nice,
    )
    assert len(events.calls) == 1
    args, kwargs = events.calls[0]
    assert args == ("Local signal search", "decision")
    assert kwargs == {
        "sub_service": "search", "component": "harnwell", "information": "harnwell applied",
        "metadata": harnwell._diagnostic_dict(record), "logger": harnwell._LOGGER, "stacklevel": 3,
    }


@pytest.mark.parametrize("system, family", [("Linux", "posix"), ("Plan9", "unsupported"),
                                            ("", "unsupported"), ("Windows", "windows")])
def test_normal_never_touches_the_process(monkeypatch, events, system, family):
    monkeypatch.setattr(harnwell, "platform", fake_platform(system))
    monkeypatch.setattr(harnwell, "psutil", None)  # any use would fail
    record = harnwell.apply_harnwell("normal")
    assert record == harnwell.HarnwellDiagnostic(
        requested="normal", applied="normal", skipped=True, failed=False, changed=False,
        pid=os.getpid(), platform_system=system, platform_family=family, reason="normal_noop",
    )
    assert [c[0] for c in events.calls] == [("Local signal search", "decision")]


@pytest.mark.parametrize("pid, target", [("4242", 4242), (7.9, 7), (0, 0)])
def test_pid_is_converted_by_int(events, pid, target):
    assert harnwell.apply_harnwell("normal", pid=pid).pid == target


@pytest.mark.parametrize("profile", ["normal", "idle"])
@pytest.mark.parametrize("pid", [True, False])
def test_bool_pid_is_refused(events, monkeypatch, profile, pid):
    # Refused before psutil is reached: True would otherwise renice process 1.
    monkeypatch.setattr(harnwell, "psutil", None)
    with pytest.raises(TypeError, match=r"^pid must be an int or None, not bool$"):
        harnwell.apply_harnwell(profile, pid=pid)
    assert events.calls == []
    # The profile is still validated first.
    with pytest.raises(ValueError):
        harnwell.apply_harnwell("turbo", pid=pid)


@pytest.mark.parametrize("call, error", [
    (lambda: harnwell.apply_harnwell("turbo"), ValueError),
    (lambda: harnwell.apply_harnwell(3), TypeError),
    (lambda: harnwell.apply_harnwell("idle", pid="abc"), ValueError),
    (lambda: harnwell.apply_harnwell("idle", 5), TypeError),
])
def test_refused_input_propagates_without_event(events, call, error):
    with pytest.raises(error):
        call()
    assert events.calls == []


def test_exited_target_fails_with_the_native_value(sleeping_child, events):
    child = sleeping_child()
    child.kill()
    child.wait()
    with pytest.raises(harnwell.HarnwellError) as caught:
        harnwell.apply_harnwell("idle", pid=child.pid)
    error = caught.value
    assert isinstance(error.__cause__, psutil.NoSuchProcess)
    assert error.__context__ is error.__cause__
    detail = dornaque._scrub(f"NoSuchProcess: {error.__cause__}")
    assert str(error) == f"harnwell idle failed: {detail}"
    assert error.metadata == {
        "requested": "idle", "applied": None, "skipped": False, "failed": True, "changed": False,
        "pid": child.pid, "platform_system": "Linux", "platform_family": "posix", "native_value": 19,
        "failure_detail": detail, "reason": "NoSuchProcess",
    }
    (args, kwargs), = events.calls
    assert args == ("Local signal search", "error")
    assert kwargs["information"] == "harnwell failed"
    assert kwargs["metadata"] == error.metadata


def test_unsupported_platform_is_reported_through_the_outer_error(monkeypatch, sleeping_child, events):
    child = sleeping_child()
    scrubbed = []
    monkeypatch.setattr(harnwell, "_scrub_log_detail", lambda text: scrubbed.append(text) or "<" + text + ">")
    monkeypatch.setattr(harnwell, "platform", fake_platform(""))
    with pytest.raises(harnwell.HarnwellError) as caught:
        harnwell.apply_harnwell("idle", pid=child.pid)
    assert scrubbed == ["HarnwellError: harnwell idle unsupported on unknown platform"]
    error = caught.value
    assert str(error) == "harnwell idle failed: <HarnwellError: harnwell idle unsupported on unknown platform>"
    assert error.metadata["reason"] == "HarnwellError"
    assert error.metadata["native_value"] is None
    assert error.metadata["platform_family"] == "unsupported"
    inner = error.__cause__
    assert type(inner) is harnwell.HarnwellError
    assert str(inner) == "harnwell idle unsupported on unknown platform"
    # the inner record names the calling process, whatever was targeted
    assert inner.metadata == {
        "requested": "idle", "applied": None, "skipped": False, "failed": True, "changed": False,
        "pid": os.getpid(), "platform_system": "", "platform_family": "unsupported",
        "native_value": None, "failure_detail": None, "reason": "unsupported_platform",
    }
    assert psutil.Process(child.pid).nice() == 0
    assert len(events.calls) == 1


def test_named_unsupported_platform():
    with pytest.raises(harnwell.HarnwellError, match=r"^harnwell idle unsupported on Plan9$"):
        harnwell._native_priority_value("idle", "Plan9")


def test_profile_without_posix_value_is_a_key_error(monkeypatch, events):
    monkeypatch.setattr(harnwell, "quorvane", types.SimpleNamespace(validate_harnwell=lambda p: "turbo"))
    with pytest.raises(harnwell.HarnwellError) as caught:
        harnwell.apply_harnwell("anything")
    assert isinstance(caught.value.__cause__, KeyError)
    assert caught.value.metadata["reason"] == "KeyError"
    assert caught.value.metadata["native_value"] is None


class FakeWindowsProcess:
    niced = []

    def __init__(self, pid):
        self.pid = pid

    def nice(self, value):
        self.niced.append((self.pid, value))


@pytest.mark.parametrize("profile, attribute", [("idle", "IDLE_PRIORITY_CLASS"),
                                                ("below_normal", "BELOW_NORMAL_PRIORITY_CLASS")])
def test_windows_priority_classes(monkeypatch, events, profile, attribute):
    fake = types.SimpleNamespace(IDLE_PRIORITY_CLASS=64, BELOW_NORMAL_PRIORITY_CLASS=16384,
                                 Process=FakeWindowsProcess)
    FakeWindowsProcess.niced = []
    monkeypatch.setattr(harnwell, "psutil", fake)
    monkeypatch.setattr(harnwell, "platform", fake_platform("Windows"))
    record = harnwell.apply_harnwell(profile, pid=99)
    assert FakeWindowsProcess.niced == [(99, getattr(fake, attribute))]
    assert (record.platform_family, record.native_value, record.changed) == ("windows", getattr(fake, attribute), True)


def test_interrupt_passes_through_untouched(monkeypatch, events):
    def interrupted(pid):
        raise KeyboardInterrupt

    monkeypatch.setattr(harnwell, "psutil", types.SimpleNamespace(Process=interrupted))
    with pytest.raises(KeyboardInterrupt):
        harnwell.apply_harnwell("idle", pid=12345)
    assert events.calls == []


def test_failing_telemetry_replaces_the_error_and_keeps_the_context(monkeypatch, sleeping_child):
    child = sleeping_child()
    child.kill()
    child.wait()

    def broken(*args, **kwargs):
        raise OSError("telemetry down")

    monkeypatch.setattr(harnwell, "log_library_surface_event", broken)
    with pytest.raises(OSError, match="telemetry down") as caught:
        harnwell.apply_harnwell("idle", pid=child.pid)
    assert isinstance(caught.value.__context__, psutil.NoSuchProcess)
    assert caught.value.__cause__ is None


def test_error_metadata():
    assert harnwell.HarnwellError("x").metadata == {}
    given = {"a": 1}
    error = harnwell.HarnwellError("x", metadata=given)
    assert error.metadata == given and error.metadata is not given
    assert error.args == ("x",)
    record = harnwell.HarnwellDiagnostic(requested="idle", applied=None, skipped=False, failed=True,
                                         changed=False, pid=1, platform_system="Linux",
                                         platform_family="posix")
    assert harnwell.HarnwellError("x", metadata=record).metadata == harnwell._diagnostic_dict(record)
    with pytest.raises(TypeError):
        harnwell.HarnwellError("x", {"a": 1})


def test_diagnostic_record():
    make = lambda **extra: harnwell.HarnwellDiagnostic(  # noqa: E731
        requested="idle", applied="idle", skipped=False, failed=False, changed=True, pid=5,
        platform_system="Linux", platform_family="posix", native_value=19, **extra)
    first, second = make(), make()
    assert first == second and first.extra == {} and first.extra is not second.extra
    with pytest.raises(dataclasses.FrozenInstanceError):
        first.applied = None
    merged = harnwell._diagnostic_dict(make(extra={"zone": "a", "reason": "extra wins", "pid": 6}))
    assert list(merged) == FIELDS + ["zone"]
    assert (merged["reason"], merged["pid"], merged["zone"]) == ("extra wins", 6, "a")
    assert "extra" not in merged
    assert harnwell._diagnostic_dict(None) == {}
    assert harnwell._diagnostic_dict([("k", "v")]) == {"k": "v"}


def test_no_root_handler_means_no_record(monkeypatch, events):
    monkeypatch.setattr(logging.getLogger(), "handlers", [])
    seen = []
    monkeypatch.setattr(harnwell._LOGGER, "handle", seen.append)
    harnwell.apply_harnwell("normal")
    assert seen == [] and len(events.calls) == 1


def test_root_handler_receives_the_decision_record(monkeypatch, events, root_records):
    monkeypatch.setattr(harnwell._LOGGER, "level", logging.CRITICAL)  # not consulted
    record = harnwell.apply_harnwell("normal")
    (log,) = root_records
    assert (log.name, log.levelno, log.getMessage(), log.funcName, log.lineno, log.pathname) == (
        "zentrovel.search", logging.INFO, "harnwell applied", "_emit_priority_event", 0, harnwell.__file__)
    assert log.exc_info is None and log.args == ()
    assert log.zentrovel_sub_service == "search"
    assert log.zentrovel_component == "harnwell"
    assert log.zentrovel_metadata == {**harnwell._diagnostic_dict(record), "event": "decision",
                                      "surface": "local_signal_search"}


def test_error_record_level_and_kept_metadata(events, root_records):
    record = harnwell.HarnwellDiagnostic(requested="idle", applied=None, skipped=False, failed=True,
                                         changed=False, pid=1, platform_system="Linux",
                                         platform_family="posix", extra={"event": "mine", "surface": "s"})
    assert harnwell._emit_priority_event("error", record) is None
    (log,) = root_records
    assert log.levelno == logging.ERROR and log.getMessage() == "harnwell failed"
    assert (log.zentrovel_metadata["event"], log.zentrovel_metadata["surface"]) == ("mine", "s")
    assert events.calls[0][0] == ("Local signal search", "error")


def test_real_telemetry_records_the_event():
    dornaque.clear_library_surface_events()
    harnwell.apply_harnwell("normal")
    (entry,) = dornaque.recent_library_surface_events()
    assert (entry["surface"], entry["event"], entry["component"]) == ("Local signal search", "decision", "harnwell")
    assert entry["metadata"]["reason"] == "normal_noop"


@pytest.mark.parametrize("text, expected", [
    ("token=abc123 ok", "token=<redacted> ok"),
    ("Authorization: Bearer xyz", "Authorization: <redacted>"),
    ("Authorization: Basic dXNlcjpwYXNz", "Authorization: <redacted>"),
    ("access_token=abc123 DB_PASSWORD=hunter2", "access_token=<redacted> DB_PASSWORD=<redacted>"),
    ('{"client_secret": "s3 cr3t", "pid": 5}', '{"client_secret": <redacted>, "pid": 5}'),
    ("password='two words' tail", "password=<redacted> tail"),
    ("postgresql://user:pa55@db/x", "postgresql://<redacted>@db/x"),
    ("two\nlines\u2028and\x85more", "two lines and more"),
    ("NoSuchProcess: pid=5", "NoSuchProcess: pid=5"),
])
def test_scrubber(text, expected):
    assert dornaque._scrub(text) == expected


def test_secret_in_a_failure_reaches_no_event_record_or_message(monkeypatch, root_records):
    def refused(pid):
        raise PermissionError("denied for https://bot:pa55word@api.example/ with access_token=tok123")

    monkeypatch.setattr(harnwell, "psutil", types.SimpleNamespace(Process=refused))
    dornaque.clear_library_surface_events()
    with pytest.raises(harnwell.HarnwellError) as caught:
        harnwell.apply_harnwell("idle", pid=12345)
    (entry,) = dornaque.recent_library_surface_events()
    (log,) = root_records
    for text in (str(caught.value), repr(entry), repr(log.zentrovel_metadata), repr(caught.value.metadata)):
        assert "pa55word" not in text and "tok123" not in text
    assert caught.value.metadata["failure_detail"] == (
        "PermissionError: denied for https://<redacted>@api.example/ with access_token=<redacted>")


@pytest.mark.parametrize("missing", ["psutil", "zentrovel.config.quorvane", "zentrovel.telemetry.dornaque"])
def test_loading_needs_psutil_and_the_host_modules(missing):
    import subprocess
    import sys

    code = (f"import sys; sys.modules[{missing!r}] = None\n"
            "try:\n    import zentrovel.search_templates.harnwell\n"
            "except ModuleNotFoundError as e:\n    print('refused', e.name)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["refused", missing]
