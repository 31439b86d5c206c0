"""The liquidity-weighted gross PnL engine: registration, inputs, kernel call and tick counter."""

from __future__ import annotations

import inspect
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from zentrovel.functions.shared_utils import _drumlee
from zentrovel.simulator_engine import selvanid
from zentrovel.simulator_engine.pnl_engines import _plovix, ambrevik
from zentrovel.simulator_engine.pnl_engines.base import BasePnlEngine

NAME = "liquidity_weighted_pnl_gross"


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


@pytest.fixture
def engine():
    return ambrevik.AmbrevikEngine()


@pytest.fixture
def kernel_calls(monkeypatch):
    """Replaces the kernel in the engine's module with one that records its arguments."""
    calls = []

    def kernel(*args):
        calls.append(args)
        return 0.25

    monkeypatch.setattr(ambrevik, "compute_ambrevik_return", kernel)
    return calls


def tick(engine, state, weights=(1.0, -1.0), returns=(0.01, 0.02), universe=(1, 1), liquidity=None, **kw):
    liquidity = {"adv20": [1e6, 2e6]} if liquidity is None else liquidity
    return engine.compute_tick(weights, returns, kw.get("pnl_row"), liquidity, universe, kw.get("era_config"),
                               kw.get("factor_model"), state)


def test_class_shape_and_registration():
    cls = ambrevik.AmbrevikEngine
    assert cls.__bases__ == (BasePnlEngine,)
    assert cls.__module__ == "zentrovel.simulator_engine.pnl_engines.ambrevik" and cls.__qualname__ == "AmbrevikEngine"
    assert cls.name == NAME and cls.column_labels == ("ambrevik",)
    assert "liquidity" in cls.__doc__.lower()
    assert "__init__" not in vars(cls) and "get_empty_state" not in vars(cls)
    entry = selvanid.get_engine(NAME)
    assert entry.engine_class is cls
    assert entry.display_label == "Liquidity Weighted PNL Gross" and entry.engine_type == "pnl"
    assert entry.default_params is _plovix._DEFAULT_BUCKET_PARAMS
    assert entry.required_liquidity_features == (_plovix._DEFAULT_LIQUIDITY_FEATURE,)
    sig = inspect.signature(cls.compute_tick)
    assert list(sig.parameters) == ["self", "filled_weights_row", "returns_row", "pnl_row", "liquidity_rows",
                                    "universe_row", "era_config", "factor_model", "state"]


def test_registration_goes_through_the_returned_callable():
    result = run_python(
        """
        import sys, types
        import zentrovel.simulator_engine.selvanid as real
        calls = []
        class Published: pass
        def register_engine(**kwargs):
            calls.append(kwargs)
            def apply(cls):
                calls.append(cls)
                return Published
            return apply
        real.register_engine = register_engine
        from zentrovel.simulator_engine.pnl_engines import ambrevik, _plovix
        kwargs, cls = calls
        assert ambrevik.AmbrevikEngine is Published
        assert cls.__name__ == "AmbrevikEngine" and cls.name == "liquidity_weighted_pnl_gross"
        assert list(kwargs) == ["registered_name", "display_label", "engine_type", "default_params",
                                "required_liquidity_features"]
        assert kwargs["default_params"] is _plovix._DEFAULT_BUCKET_PARAMS
        assert kwargs["required_liquidity_features"] == (_plovix._DEFAULT_LIQUIDITY_FEATURE,)
        assert type(kwargs["required_liquidity_features"]) is tuple
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_a_missing_name_fails_the_load_with_an_import_error():
    result = run_python(
        """
        import zentrovel.simulator_engine.pnl_engines._plovix as p
        del p._resolve_target
        try:
            import zentrovel.simulator_engine.pnl_engines.ambrevik
        except ImportError as e:
            print(type(e).__name__, "|", e, "|", e.name)
        """
    )
    assert result.returncode == 0, result.stderr
    kind, message, name = (part.strip() for part in result.stdout.split("|"))
    assert kind == "ImportError"
    assert message.startswith("cannot import name '_resolve_target' from "
                              "'zentrovel.simulator_engine.pnl_engines._plovix' (")
    assert name == "zentrovel.simulator_engine.pnl_engines._plovix"


def test_kernel_receives_the_prepared_inputs(engine, kernel_calls):
    liquidity = {"adv20": [5.0, 1.0, 2.0, 3.0, 4.0]}
    result, state = tick(engine, {"t": 0, "other": "kept"}, weights=[1, 0, 2, -1, 3], returns=[0, 1, 2, 3, 4],
                         universe=[1, 0, 0.5, 0.51, math.nan], liquidity=liquidity)
    (weights, returns, liq_row, target, active), = kernel_calls
    assert weights.dtype == np.float64 and weights.tolist() == [1.0, 0.0, 2.0, -1.0, 3.0]
    assert returns.dtype == np.float64 and returns.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert active.dtype == bool and active.tolist() == [True, False, False, True, False]
    assert liq_row.tolist() == [5.0, 1.0, 2.0, 3.0, 4.0]
    assert target == _plovix._resolve_target(_plovix._resolve_engine_params(None, NAME))
    assert state == {"t": 1, "other": "kept"}
    assert result.dtype == np.float64 and result.shape == (1,) and result[0] == 0.25


def test_float64_arrays_are_passed_as_they_are(engine, kernel_calls):
    weights, returns = np.array([0.5, 0.5]), np.array([0.1, 0.2])
    universe = np.array([True, False])
    tick(engine, None, weights=weights, returns=returns, universe=universe)
    passed_weights, passed_returns, _, _, active = kernel_calls[0]
    assert passed_weights is weights and passed_returns is returns
    assert active.tolist() == [True, False]


def test_universe_keeps_its_own_dtype(engine, monkeypatch, kernel_calls):
    seen = []

    class Universe(np.ndarray):
        def __gt__(self, other):
            seen.append((self.dtype, other))
            return np.asarray(self) > other

    universe = np.array([2, 0], dtype=np.int8).view(Universe)
    tick(engine, None, universe=universe)
    assert seen == []  # an array subclass is turned into a plain array first
    tick(engine, None, universe=np.array([2, 0], dtype=np.int8))
    assert kernel_calls[-1][4].tolist() == [True, False]


@pytest.mark.parametrize("stored, expected", [(41, 42), (41.7, 42), ("7", 8), (True, 2)])
def test_tick_counter_on_a_passed_state(engine, kernel_calls, stored, expected):
    state = {"t": stored}
    result, returned = tick(engine, state)
    assert returned is state and state["t"] == expected and type(state["t"]) is int


def test_state_none_uses_get_empty_state_once(kernel_calls):
    class Engine(ambrevik.AmbrevikEngine):
        made = 0

        def get_empty_state(self):
            type(self).made += 1
            return {"t": 10, "k": "v"}

    _, state = tick(Engine(), None)
    assert Engine.made == 1 and state == {"t": 11, "k": "v"}

    class NoCounter(ambrevik.AmbrevikEngine):
        def get_empty_state(self):
            return {}

    assert tick(NoCounter(), None)[1] == {"t": 1}


def test_engine_name_is_read_from_the_instance(engine, monkeypatch, kernel_calls):
    names = []
    real = _plovix._resolve_engine_params
    monkeypatch.setattr(ambrevik, "_resolve_engine_params", lambda cfg, name: names.append(name) or real(cfg, NAME))

    class Renamed(ambrevik.AmbrevikEngine):
        name = "renamed"

    tick(Renamed(), None)
    assert names == ["renamed"]


def test_pnl_row_and_factor_model_are_not_read(engine, kernel_calls):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(name)

    result, state = tick(engine, {}, pnl_row=Untouchable(), factor_model=Untouchable())
    assert state == {"t": 1}


def host_unpack_error(value):
    """The error the interpreter itself raises for `a, b = value`."""
    try:
        _, _ = value
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    raise AssertionError("value unpacks into two")


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: (np.ones(2), "adv20", "extra"), ValueError, "too many values to unpack (expected 2"),
        (lambda: [np.ones(2), "adv20", "x", "y"], ValueError, "too many values to unpack (expected 2"),
        (lambda: [np.ones(2)], ValueError, "not enough values to unpack (expected 2, got 1)"),
        (lambda: iter([1, 2, 3]), ValueError, "too many values to unpack (expected 2)"),
        (lambda: 5, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_a_bad_liquidity_resolution_leaves_the_state(engine, monkeypatch, kernel_calls, make, error, message):
    monkeypatch.setattr(ambrevik, "_resolve_liquidity_row", lambda params, rows, name: make())
    state = {"t": 3}
    with pytest.raises(error) as info:
        tick(engine, state)
    assert (type(info.value), str(info.value)) == host_unpack_error(make())
    assert str(info.value).startswith(message)
    assert state == {"t": 3} and kernel_calls == []


def test_errors_after_the_kernel(engine, monkeypatch):
    monkeypatch.setattr(ambrevik, "compute_ambrevik_return", lambda *a: 3)
    result, _ = tick(engine, {})
    assert result.dtype == np.float64 and result.tolist() == [3.0]
    state = {"t": "seven"}
    with pytest.raises(ValueError):
        tick(engine, state)
    assert state == {"t": "seven"}
    monkeypatch.setattr(ambrevik, "compute_ambrevik_return", lambda *a: "not a number")
    state = {"t": 1}
    with pytest.raises(ValueError):
        tick(engine, state)
    assert state == {"t": 2}


def test_conversion_and_resolver_errors_propagate(engine):
    state = {"t": 0}
    with pytest.raises(ValueError):
        tick(engine, state, weights=["x", "y"])
    with pytest.raises(ValueError, match="needs liquidity feature 'adv20'"):
        tick(engine, state, liquidity={"volume": [1.0, 2.0]})
    with pytest.raises(ValueError, match="unknown parameters"):
        tick(engine, state, era_config={"pnl_engine_params": {NAME: {"bogus": 1}}})
    assert state == {"t": 0}
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'state'"):
        engine.compute_tick([1.0], [1.0], None, {}, [1], None, None)


def test_result_equals_the_kernel_called_directly(engine):
    rng = np.random.default_rng(11)
    n = 1000
    weights, returns = rng.standard_normal(n), rng.standard_normal(n) * 0.01
    liquidity = {"adv20": rng.lognormal(14, 2, n)}
    universe = (rng.random(n) > 0.2).astype(np.float64)
    era = {"pnl_engine_params": {NAME: {"bucket_count": 7, "target_gross_exposure": 2.0}}}
    result, state = engine.compute_tick(weights, returns, None, liquidity, universe, era, None, None)
    params = _plovix._resolve_engine_params(era, NAME)
    direct = _drumlee.compute_ambrevik_return(
        weights, returns, liquidity["adv20"], _plovix._resolve_target(params), universe > 0.5
    )
    assert result[0] == direct and direct != 0.0
    assert state["t"] == 1
