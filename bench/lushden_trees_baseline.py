"""Plain-Python random signal-expression trees: the baseline of lushden_trees.py.

Written straight from the algorithm the native module implements, with the
same draws in the same order.
"""

from __future__ import annotations

import bisect
import math
import random

ANY_FAMILY = "__any__"
GENERIC_FAMILIES = {"", "rotation"}
STRICT_FAMILIES = {"numerical", "longitudinal", "latitudinal", "collection", "comparison", "event"}


def is_finite_number(value):
    return value == value and value != math.inf and value != -math.inf


def feature_family_for_rotation(function_family):
    if not isinstance(function_family, str):
        return None
    if function_family in GENERIC_FAMILIES:
        return ANY_FAMILY
    if function_family in STRICT_FAMILIES:
        return function_family
    return ANY_FAMILY


def weighted_choice(items, cum_weights, rng=None):
    total = cum_weights[-1]
    source = random if rng is None else rng
    if total <= 0.0 or not is_finite_number(total):
        return source.choice(items)
    r = source.random() * total
    i = bisect.bisect_left(cum_weights, r)
    return items[i] if i < len(items) else items[-1]


def generate(func_names, func_specs, func_weights, leaf_func_names, leaf_func_weights,
             feature_names_by_family, feature_weights_by_family, depth,
             required_feature_family=None, rng=None):
    if depth <= 1:
        family = feature_family_for_rotation(required_feature_family)
        names = feature_names_by_family.get(family)
        weights = feature_weights_by_family.get(family)
        if not names or not weights:
            raise ValueError(f"No feature is compatible with rotation family {required_feature_family!r}")
        return {"type": "feature", "node": weighted_choice(names, weights, rng)}
    if depth == 2:
        names, weights = leaf_func_names, leaf_func_weights
    else:
        names, weights = func_names, func_weights
    if not names or not weights:
        raise ValueError("No feature-compatible rotation is available")
    function = weighted_choice(names, weights, rng)
    spec = func_specs[function]
    children = []
    for _ in spec["data_params"]:
        children.append(generate(func_names, func_specs, func_weights, leaf_func_names, leaf_func_weights,
                                 feature_names_by_family, feature_weights_by_family, depth - 1,
                                 spec.get("function_family", ""), rng))
    for config in spec["config_children"]:
        children.append(dict(config))
    return {"type": "rotation", "node": function, "children": children}
