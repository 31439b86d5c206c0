"""The small shared modules: aggregation-matrix vocabulary, threshold
defaults and the refused-restore warning."""

from __future__ import annotations

import enum
import json
import math

import pytest
import structlog

from zentrovel.evaluation_services import wexolith
from zentrovel.functions import _nimbrosk
from zentrovel.functions._sorvane import InvalidFunctionStateError
from zentrovel.submissions import rostamik


def test_extension_modules():
    for mod in (wexolith, rostamik, _nimbrosk):
        assert mod.__file__.endswith(".so")


def test_aggregation_matrix_vocabulary():
    assert wexolith.AGGREGATION_MATRIX_CHECK_IDS == ("no_infinities", "row_std", "description", "nan_count")
    mode = wexolith.AggregationMatrixEvaluationMode
    assert mode.__bases__ == (str, enum.Enum)
    assert issubclass(mode, str) and issubclass(mode, enum.Enum)
    assert [m.name for m in mode] == ["HARD", "INFORMATIONAL", "SKIPPED"]
    assert mode.HARD == "hard" and mode("hard") is mode.HARD and mode["SKIPPED"].value == "skipped"
    assert json.dumps(mode.INFORMATIONAL) == '"informational"'
    with pytest.raises(ValueError):
        mode("soft")
    assert mode.__doc__ == "JSON vocabulary for one authored aggregation-matrix check mode."
    assert mode.__module__ == "zentrovel.evaluation_services.wexolith"
    assert wexolith.AGGREGATION_MATRIX_EVALUATION_MODE_JSON_VALUES == frozenset({"hard", "informational", "skipped"})
    assert type(wexolith.AGGREGATION_MATRIX_EVALUATION_MODE_JSON_VALUES) is frozenset
    assert wexolith.ERA_PREPARATION_ADMIN_CAPABILITY == "zentrovel_era_preparation_admin"
    assert wexolith.__all__ == [
        "AGGREGATION_MATRIX_CHECK_IDS",
        "AGGREGATION_MATRIX_EVALUATION_MODE_JSON_VALUES",
        "AggregationMatrixEvaluationMode",
        "ERA_PREPARATION_ADMIN_CAPABILITY",
    ]


def test_scalar_threshold_defaults_are_open():
    defaults = rostamik.SCALAR_THRESHOLD_DEFAULTS
    assert list(defaults) == ["sharpe_min", "turnover_max", "max_weight_max", "delta_exposure_max",
                              "abs_weight_sum_mean_min"]
    for key, value in defaults.items():
        assert type(value) is float and math.isinf(value)
        assert (value < 0) == key.endswith("_min")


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
