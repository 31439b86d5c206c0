"""Random signal-expression trees: the native module against plain Python.

Checks that both give identical trees for 10,000 seeds, then times depth-6
trees and prints both rates and their ratio (baseline: lushden_trees_baseline.py).

    .venv/bin/python bench/lushden_trees.py [--seeds N] [--trees N] [--rounds N]

The module's draws normally call the generator's C method through the
interpreter's internals (zentrovel/interpreter_internals.hpp). For the figure
of the public method call instead, build it with the CMake option
ZENTROVEL_LUSHDEN_PUBLIC_DRAW and run this again:

    cmake -DZENTROVEL_LUSHDEN_PUBLIC_DRAW=ON build/cp312-*/ && ./build.sh zv_search_templates_lushden
    .venv/bin/python bench/lushden_trees.py
    cmake -DZENTROVEL_LUSHDEN_PUBLIC_DRAW=OFF build/cp312-*/ && ./build.sh zv_search_templates_lushden
"""

from __future__ import annotations

import argparse
import itertools
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import lushden_trees_baseline  # noqa: E402
from zentrovel.search_templates import lushden  # noqa: E402

FAMILIES = ["numerical", "longitudinal", "latitudinal", "collection", "comparison", "event"]


def cumulative(weights):
    return list(itertools.accumulate(weights))


def make_tables(seed: int = 20240611):
    """Tables shaped like a search template's: about a hundred functions over
    the strict families and the generic one, and a few hundred features."""
    maker = random.Random(seed)
    specs = {}
    names = []
    for i in range(120):
        family = maker.choice(FAMILIES + ["", "rotation", None])
        spec = {
            "data_params": [f"x{j}" for j in range(maker.choice([1, 1, 2, 2, 3]))],
            "config_children": [{"type": "config", "node": f"window={maker.randint(2, 60)}"}]
            if maker.random() < 0.5 else [],
        }
        if family is not None:
            spec["function_family"] = family
        name = f"rot_{i}"
        specs[name] = spec
        names.append(name)
    leaf_names = names[::2]
    weights = cumulative(maker.uniform(0.1, 5.0) for _ in names)
    leaf_weights = cumulative(maker.uniform(0.1, 5.0) for _ in leaf_names)
    features, feature_weights = {}, {}
    for family in FAMILIES + ["__any__"]:
        members = [f"{family}_f{k}" for k in range(maker.randint(20, 80))]
        features[family] = members
        feature_weights[family] = cumulative(maker.uniform(0.0, 3.0) for _ in members)
    return names, specs, weights, leaf_names, leaf_weights, features, feature_weights


def run(generate, tables, depth, seed):
    return generate(*tables, depth, "numerical", random.Random(seed))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=10_000)
    parser.add_argument("--trees", type=int, default=3_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    tables = make_tables()

    for seed in range(args.seeds):
        depth = 2 + seed % 5
        if run(lushden.generate_random_signal_expression, tables, depth, seed) != run(
            lushden_trees_baseline.generate, tables, depth, seed
        ):
            print(f"trees differ for seed {seed} at depth {depth}")
            return 1
    print(f"identical trees for {args.seeds} seeds (depths 2 to 6)")

    # Rounds alternate between the two so that a slow spell of the machine
    # touches both; each keeps its best round.
    generators = (("plain Python", lushden_trees_baseline.generate),
                  ("native", lushden.generate_random_signal_expression))
    rates = {label: 0.0 for label, _ in generators}
    for _ in range(args.rounds):
        for label, generate in generators:
            rngs = [random.Random(seed) for seed in range(args.trees)]
            start = time.perf_counter()
            for rng in rngs:
                generate(*tables, 6, "numerical", rng)
            rates[label] = max(rates[label], args.trees / (time.perf_counter() - start))
    for label, rate in rates.items():
        print(f"{label:>12}: {rate:10.0f} depth-6 trees/s")
    print(f"ratio native / plain Python: {rates['native'] / rates['plain Python']:.2f}x")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
