"""Liquidity defaults and the resolvers that turn an era's configuration into engine inputs."""

from __future__ import annotations

import math
from collections.abc import Mapping
from types import MappingProxyType
from typing import Any

import numpy as np

from zentrovel.functions.shared_utils._drumlee import LiquidityTarget

# Average daily traded value over 20 sessions.
_DEFAULT_LIQUIDITY_FEATURE = "adv20"

_DEFAULT_BUCKET_PARAMS: Mapping[str, Any] = MappingProxyType(
    {
        "liquidity_feature": _DEFAULT_LIQUIDITY_FEATURE,
        "bucket_count": 5,
        "target_gross_exposure": 1.0,
    }
)

# The key of an era configuration that holds per-engine parameter overrides.
ENGINE_PARAMS_KEY = "pnl_engine_params"


def _overrides(era_config: Any, engine_name: str) -> Mapping[str, Any]:
    if era_config is None:
        return {}
    if isinstance(era_config, Mapping):
        per_engine = era_config.get(ENGINE_PARAMS_KEY)
    else:
        per_engine = getattr(era_config, ENGINE_PARAMS_KEY, None)
    if per_engine is None:
        return {}
    if not isinstance(per_engine, Mapping):
        raise TypeError(f"{ENGINE_PARAMS_KEY} must be a mapping of engine names to parameters")
    found = per_engine.get(engine_name)
    if found is None:
        return {}
    if not isinstance(found, Mapping):
        raise TypeError(f"{ENGINE_PARAMS_KEY}[{engine_name!r}] must be a mapping")
    return found


def _resolve_engine_params(era_config: Any, engine_name: str) -> dict[str, Any]:
    """The engine's parameters for this era: the defaults with the era's overrides, checked."""
    params = dict(_DEFAULT_BUCKET_PARAMS)
    overrides = _overrides(era_config, engine_name)
    if not overrides:
        return params
    unknown = sorted(str(k) for k in overrides if k not in params)
    if unknown:
        raise ValueError(f"unknown parameters for engine {engine_name!r}: {', '.join(unknown)}")
    params.update(overrides)
    feature = params["liquidity_feature"]
    if not isinstance(feature, str) or not feature:
        raise ValueError("liquidity_feature must be a non-empty string")
    count = params["bucket_count"]
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError("bucket_count must be a positive integer")
    gross = params["target_gross_exposure"]
    if isinstance(gross, bool) or not isinstance(gross, (int, float)) or not math.isfinite(gross) or gross <= 0:
        raise ValueError("target_gross_exposure must be a finite positive number")
    return params


def _resolve_target(params: Mapping[str, Any]) -> LiquidityTarget:
    """The kernel's target from resolved parameters."""
    return LiquidityTarget(float(params["target_gross_exposure"]), int(params["bucket_count"]))


def _resolve_liquidity_row(
    params: Mapping[str, Any], liquidity_rows: Any, engine_name: str
) -> tuple[np.ndarray, str]:
    """The tick's liquidity row of the configured feature, and that feature's name."""
    feature = params["liquidity_feature"]
    if not isinstance(liquidity_rows, Mapping):
        raise TypeError(f"engine {engine_name!r} needs liquidity rows as a mapping of feature names to rows")
    if feature not in liquidity_rows:
        available = ", ".join(sorted(map(str, liquidity_rows))) or "none"
        raise ValueError(
            f"engine {engine_name!r} needs liquidity feature {feature!r}; available: {available}"
        )
    row = np.asarray(liquidity_rows[feature], dtype=np.float64)
    if row.ndim != 1:
        raise ValueError(f"liquidity row {feature!r} must be one-dimensional, got ndim={row.ndim}")
    return row, feature
