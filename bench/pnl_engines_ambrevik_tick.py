"""AmbrevikEngine.compute_tick on 1,000 assets against calling the liquidity kernel directly with the same arrays.

The ratio printed is tick time / kernel time (the engine's own overhead); at most 1.5 is the goal.
Run: .venv/bin/python bench/pnl_engines_ambrevik_tick.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_time  # noqa: E402

from zentrovel.functions.shared_utils._drumlee import compute_ambrevik_return  # noqa: E402
from zentrovel.simulator_engine.pnl_engines import _plovix  # noqa: E402
from zentrovel.simulator_engine.pnl_engines.ambrevik import AmbrevikEngine  # noqa: E402


def main() -> None:
    rng = np.random.default_rng(5)
    n = 1_000
    weights = rng.standard_normal(n)
    returns = rng.standard_normal(n) * 0.01
    liquidity_rows = {_plovix._DEFAULT_LIQUIDITY_FEATURE: rng.lognormal(14, 2, n)}
    universe = (rng.random(n) > 0.1).astype(np.float64)
    engine = AmbrevikEngine()
    state = engine.get_empty_state()
    params = _plovix._resolve_engine_params(None, engine.name)
    target = _plovix._resolve_target(params)
    liq_row, _ = _plovix._resolve_liquidity_row(params, liquidity_rows, engine.name)
    active = universe > 0.5

    def tick():
        engine.compute_tick(weights, returns, None, liquidity_rows, universe, None, None, state)

    def kernel():
        compute_ambrevik_return(weights, returns, liq_row, target, active)

    result, _ = engine.compute_tick(weights, returns, None, liquidity_rows, universe, None, None, {})
    assert result[0] == compute_ambrevik_return(weights, returns, liq_row, target, active)
    t_tick = best_time(tick, repeat=9, number=2_000)
    t_kernel = best_time(kernel, repeat=9, number=2_000)
    print(f"compute_tick 1000 assets: tick {t_tick * 1e6:.2f} us, kernel directly {t_kernel * 1e6:.2f} us, "
          f"ratio (tick / kernel) {t_tick / t_kernel:.3f} (goal <= 1.5)")


if __name__ == "__main__":
    main()
