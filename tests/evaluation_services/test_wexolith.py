"""The aggregation-matrix vocabulary of the evaluation services."""

from __future__ import annotations

import enum
import json

import pytest

from zentrovel.evaluation_services import wexolith


def test_extension_module():
    assert wexolith.__file__.endswith(".so")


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
