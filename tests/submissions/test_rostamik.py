"""The open threshold defaults of the submissions."""

from __future__ import annotations

import math

from zentrovel.submissions import rostamik


def test_extension_module():
    assert rostamik.__file__.endswith(".so")


def test_scalar_threshold_defaults_are_open():
    defaults = rostamik.SCALAR_THRESHOLD_DEFAULTS
    assert list(defaults) == ["sharpe_min", "turnover_max", "max_weight_max", "delta_exposure_max",
                              "abs_weight_sum_mean_min"]
    for key, value in defaults.items():
        assert type(value) is float and math.isinf(value)
        assert (value < 0) == key.endswith("_min")
