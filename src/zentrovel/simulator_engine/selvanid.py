"""The simulator's engine registry: engines register themselves by name when their module loads."""

from __future__ import annotations

import threading
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

ENGINE_TYPES = ("pnl",)


@dataclass(frozen=True)
class EngineRegistration:
    """One registered engine: its class and how the simulator offers it."""

    registered_name: str
    display_label: str
    engine_type: str
    engine_class: type
    default_params: Mapping[str, Any] | None = None
    required_liquidity_features: tuple[str, ...] = ()


_lock = threading.Lock()
_registry: dict[str, EngineRegistration] = {}


def _same_class(a: type, b: type) -> bool:
    # A module loaded again registers a new class object under the old name.
    return a is b or (a.__module__, a.__qualname__) == (b.__module__, b.__qualname__)


def register_engine(
    *,
    registered_name: str,
    display_label: str,
    engine_type: str,
    default_params: Mapping[str, Any] | None = None,
    required_liquidity_features: tuple[str, ...] | list[str] = (),
) -> Callable[[type], type]:
    """Returns a class decorator that registers the class under `registered_name`."""
    if not isinstance(registered_name, str) or not registered_name.strip():
        raise ValueError("registered_name must be a non-empty string")
    if not isinstance(display_label, str) or not display_label.strip():
        raise ValueError("display_label must be a non-empty string")
    if engine_type not in ENGINE_TYPES:
        raise ValueError(f"unknown engine_type {engine_type!r}; expected one of {ENGINE_TYPES!r}")
    if default_params is not None and not isinstance(default_params, Mapping):
        raise TypeError("default_params must be a mapping or None")
    features = tuple(required_liquidity_features)
    for feature in features:
        if not isinstance(feature, str) or not feature:
            raise ValueError("required_liquidity_features must hold non-empty strings")

    def decorator(engine_class: type) -> type:
        if not isinstance(engine_class, type):
            raise TypeError("register_engine decorates a class")
        entry = EngineRegistration(
            registered_name=registered_name,
            display_label=display_label,
            engine_type=engine_type,
            engine_class=engine_class,
            default_params=default_params,
            required_liquidity_features=features,
        )
        with _lock:
            existing = _registry.get(registered_name)
            if existing is not None and not _same_class(existing.engine_class, engine_class):
                raise ValueError(
                    f"engine {registered_name!r} is already registered by "
                    f"{existing.engine_class.__module__}.{existing.engine_class.__qualname__}"
                )
            _registry[registered_name] = entry
        return engine_class

    return decorator


def get_engine(name: str) -> EngineRegistration:
    """The registration of `name`; KeyError when no engine has that name."""
    with _lock:
        try:
            return _registry[name]
        except KeyError:
            raise KeyError(f"no engine registered as {name!r}") from None


def registered_engines(engine_type: str | None = None) -> tuple[EngineRegistration, ...]:
    """Every registration (of one type, when given), in registration order."""
    with _lock:
        entries = tuple(_registry.values())
    if engine_type is None:
        return entries
    return tuple(e for e in entries if e.engine_type == engine_type)


def unregister_engine(name: str) -> None:
    """Removes a registration; KeyError when there is none."""
    with _lock:
        if _registry.pop(name, None) is None:
            raise KeyError(f"no engine registered as {name!r}")
