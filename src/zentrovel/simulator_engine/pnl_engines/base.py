"""The base class of the simulator's PnL engines."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any


class BasePnlEngine:
    """A PnL engine turns one simulation tick into the values named by `column_labels`.

    Subclasses set `name` and `column_labels` and implement `compute_tick`. The
    simulator owns the state mapping and hands it to every tick; `get_empty_state`
    makes a fresh one.
    """

    name: str = ""
    column_labels: tuple[str, ...] = ()

    def __init__(self, params: Mapping[str, Any] | None = None) -> None:
        if params is not None and not isinstance(params, Mapping):
            raise TypeError("params must be a mapping or None")
        self.params: dict[str, Any] = dict(params or {})

    def get_empty_state(self) -> dict[str, Any]:
        """A fresh state mapping for a new simulation."""
        return {"t": 0}

    def compute_tick(
        self,
        filled_weights_row: Any,
        returns_row: Any,
        pnl_row: Any,
        liquidity_rows: Any,
        universe_row: Any,
        era_config: Any,
        factor_model: Any,
        state: Any,
    ) -> tuple[Any, Any]:
        """Returns (one value per column label, the state)."""
        raise NotImplementedError(f"{type(self).__name__} does not implement compute_tick")

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r})"
