"""The engine registry, the PnL engine base, the liquidity resolvers and the liquidity kernel."""

from __future__ import annotations

import math

import numpy as np
import pytest

from zentrovel.functions.shared_utils._drumlee import LiquidityTarget, compute_ambrevik_return
from zentrovel.simulator_engine import selvanid
from zentrovel.simulator_engine.pnl_engines import _plovix
from zentrovel.simulator_engine.pnl_engines.base import BasePnlEngine


@pytest.fixture
def scratch_name():
    name = "test_scratch_engine"
    yield name
    try:
        selvanid.unregister_engine(name)
    except KeyError:
        pass


def test_registry_registers_and_refuses_a_second_class(scratch_name):
    decorate = selvanid.register_engine(
        registered_name=scratch_name, display_label="Scratch", engine_type="pnl",
        default_params={"a": 1}, required_liquidity_features=["adv20"],
    )

    class Scratch(BasePnlEngine):
        pass

    assert decorate(Scratch) is Scratch
    entry = selvanid.get_engine(scratch_name)
    assert entry.engine_class is Scratch and entry.required_liquidity_features == ("adv20",)
    assert entry in selvanid.registered_engines("pnl")

    class Other(BasePnlEngine):
        pass

    with pytest.raises(ValueError, match="already registered"):
        decorate(Other)
    with pytest.raises(ValueError, match="unknown engine_type"):
        selvanid.register_engine(registered_name="x", display_label="X", engine_type="risk")
    with pytest.raises(KeyError):
        selvanid.get_engine("no such engine")


def test_base_engine():
    engine = BasePnlEngine({"k": 1})
    assert engine.params == {"k": 1} and engine.get_empty_state() == {"t": 0}
    assert engine.get_empty_state() is not engine.get_empty_state()
    with pytest.raises(NotImplementedError):
        engine.compute_tick(*([None] * 8))


def test_resolvers():
    params = _plovix._resolve_engine_params(None, "e")
    assert params == dict(_plovix._DEFAULT_BUCKET_PARAMS)
    era = {"pnl_engine_params": {"e": {"bucket_count": 3}, "other": {"bucket_count": 9}}}
    assert _plovix._resolve_engine_params(era, "e")["bucket_count"] == 3
    assert _plovix._resolve_target(_plovix._resolve_engine_params(era, "e")) == LiquidityTarget(1.0, 3)
    with pytest.raises(ValueError, match="bucket_count"):
        _plovix._resolve_engine_params({"pnl_engine_params": {"e": {"bucket_count": 0}}}, "e")
    with pytest.raises(ValueError, match="target_gross_exposure"):
        _plovix._resolve_engine_params({"pnl_engine_params": {"e": {"target_gross_exposure": math.nan}}}, "e")
    row, feature = _plovix._resolve_liquidity_row(params, {"adv20": [1, 2]}, "e")
    assert feature == "adv20" and row.dtype == np.float64 and row.tolist() == [1.0, 2.0]
    with pytest.raises(TypeError):
        _plovix._resolve_liquidity_row(params, [[1.0]], "e")


def test_kernel_worked_example():
    # ranks 0..3 in two buckets scale the weights by 0.5, 0.5, 1, 1; the scaled
    # book [0.5, -0.5, 0.5, 0.5] has gross 2 and is halved to the target of 1.
    result = compute_ambrevik_return(
        [1.0, -1.0, 0.5, 0.5], [0.1, 0.2, -0.1, 0.0], [1.0, 2.0, 3.0, 4.0], LiquidityTarget(1.0, 2),
        np.array([True, True, True, True]),
    )
    assert result == pytest.approx(-0.05, abs=1e-15)


def test_kernel_skips_inactive_and_non_finite_assets():
    target = LiquidityTarget(1.0, 1)
    weights, returns = [1.0, 5.0, math.nan, 2.0, 3.0], [0.1, 9.0, 9.0, 9.0, 0.3]
    liquidity = [1.0, 1.0, 1.0, 0.0, 1.0]
    active = np.array([True, False, True, True, True])
    assert compute_ambrevik_return(weights, returns, liquidity, target, active) == pytest.approx((0.1 + 0.9) / 4)
    assert compute_ambrevik_return(weights, returns, liquidity, target, np.zeros(5, dtype=bool)) == 0.0
    with pytest.raises(ValueError, match="one length"):
        compute_ambrevik_return([1.0], [1.0, 2.0], [1.0], target, [True])
    with pytest.raises(TypeError, match="LiquidityTarget"):
        compute_ambrevik_return([1.0], [1.0], [1.0], 1.0, [True])
