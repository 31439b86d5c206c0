"""The refused-restore warning of the functions."""

from __future__ import annotations

import pytest
import structlog

from zentrovel.functions import _nimbrosk
from zentrovel.functions._sorvane import InvalidFunctionStateError


def test_extension_module():
    assert _nimbrosk.__file__.endswith(".so")


@pytest.fixture
def captured_logs():
    structlog.reset_defaults()
    with structlog.testing.capture_logs() as logs:
        yield logs
    structlog.reset_defaults()


@pytest.mark.parametrize("reason", ["version mismatch", None])
def test_refused_restore_emits_one_warning(captured_logs, reason):
    error = InvalidFunctionStateError("state refused", function_name="ema", expected_function_version=3,
                                      state_type="window", reason=reason)
    assert _nimbrosk.log_function_state_restore_rejected(error=error) is None
    assert captured_logs == [{
        "component": "function_state_restore",
        "function_name": "ema",
        "expected_function_version": 3,
        "state_type": "window",
        "reason": reason,
        "message": "state refused",
        "event": "function_state_restore_rejected",
        "log_level": "warning",
    }]


def test_refused_restore_accepts_any_object_with_the_attributes(captured_logs):
    class Shaped:
        function_name = ("tuple", 1)
        expected_function_version = None
        state_type = 7
        reason = "r"

        def __str__(self):
            return "shaped"

    _nimbrosk.log_function_state_restore_rejected(Shaped())
    assert captured_logs[0]["function_name"] == ("tuple", 1)
    assert captured_logs[0]["message"] == "shaped"


def test_refused_restore_fails_before_logging(captured_logs):
    class Missing:
        function_name = "f"
        expected_function_version = 1
        state_type = "t"

    with pytest.raises(AttributeError):
        _nimbrosk.log_function_state_restore_rejected(Missing())

    class BadText(Missing):
        reason = None

        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        _nimbrosk.log_function_state_restore_rejected(BadText())
    assert captured_logs == []


def test_logger_is_looked_up_at_call_time(monkeypatch):
    calls = []

    class Logger:
        def warning(self, event, **fields):
            calls.append((event, list(fields)))
            return "ignored"

    monkeypatch.setattr(_nimbrosk, "_restore_logger", Logger())
    error = InvalidFunctionStateError("m", function_name="f", expected_function_version=1, state_type="t")
    assert _nimbrosk.log_function_state_restore_rejected(error) is None
    assert calls == [("function_state_restore_rejected",
                      ["function_name", "expected_function_version", "state_type", "reason", "message"])]
    assert _nimbrosk.__all__ == ["log_function_state_restore_rejected"]


def test_a_missing_outside_module_fails_the_load_as_python_would():
    import subprocess
    import sys

    code = (
        "import sys\n"
        "sys.modules['zentrovel.functions._sorvane'] = None\n"
        "try:\n"
        "    import zentrovel.functions._nimbrosk\n"
        "except ImportError as exc:\n"
        "    print(type(exc).__name__, exc.name)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    # the import machinery's own error, not a wrapper around it
    assert out.split() == ["ModuleNotFoundError", "zentrovel.functions._sorvane"]
