"""Best-of timing shared by the benchmarks."""

from __future__ import annotations

import time
from collections.abc import Callable


def best_time(fn: Callable[[], object], repeat: int = 7, number: int = 1) -> float:
    """The fastest of `repeat` runs of `number` calls, in seconds per call."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def report(label: str, ours: float, baseline: float, baseline_name: str) -> None:
    print(f"{label}: ours {ours * 1e3:.3f} ms, {baseline_name} {baseline * 1e3:.3f} ms, "
          f"ratio (baseline / ours) {baseline / ours:.2f}x")
