"""Timing shared by the benchmarks: best-of runs, and sides measured in turn
and judged on their medians."""

from __future__ import annotations

import dataclasses
import statistics
import time
from collections.abc import Callable, Sequence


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


def timed(fn: Callable[[], object]) -> float:
    """The seconds one call of `fn` takes."""
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def per_call(fn: Callable[[], object], number: int) -> Callable[[], float]:
    """A side for `alternating_medians`: `number` calls of `fn`, measured in
    seconds per call."""
    def side() -> float:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        return (time.perf_counter() - start) / number
    return side


def alternating_medians(sides: Sequence[Callable[[], float]], rounds: int, warm_up: bool = True) -> list[float]:
    """The median of each side's measurements, the sides measured in turn
    (ours, baseline, ours, baseline ...) for `rounds` rounds.

    Each side is a call that does its work and returns the seconds it
    measured (what it prepares beforehand is not counted). Measured in turn,
    the sides see the same machine state, and a burst of load elsewhere lands
    on a few samples of each rather than on one side; the median does not
    move with those samples. With `warm_up`, each side runs once unmeasured
    first."""
    if warm_up:
        for side in sides:
            side()
    samples: list[list[float]] = [[] for _ in sides]
    for _ in range(rounds):
        for side, taken in zip(sides, samples):
            taken.append(side())
    return [statistics.median(taken) for taken in samples]


@dataclasses.dataclass(frozen=True)
class Goal:
    """A benchmark's stated goal for its ratio: at least or at most `bound`."""

    at_least: bool
    bound: float

    def met(self, ratio: float) -> bool:
        return ratio >= self.bound if self.at_least else ratio <= self.bound

    def verdict(self, ratio: float) -> str:
        """'goal >= 0.95: met' (or 'NOT MET')."""
        return f"{self}: {'met' if self.met(ratio) else 'NOT MET'}"

    def __str__(self) -> str:
        return f"goal {'>=' if self.at_least else '<='} {self.bound:g}"
