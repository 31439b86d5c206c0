// The gross PnL engine weighted by liquidity.
#pragma once

#include "zentrovel/native.hpp"

namespace ambrevik {
namespace py = pybind11;

// The module's namespace, bound first at load.
extern zn::ModuleNamespace current;

// compute_tick's parameters, in its signature's order (module.cpp; checked
// when the class is built).
using TickArgs = zn::Named<"self", "filled_weights_row", "returns_row", "pnl_row", "liquidity_rows", "universe_row",
                           "era_config", "factor_model", "state">;

// One tick -> (result array, state). Outside names are read from the module
// when the tick runs.
py::object compute_tick(const TickArgs& a);

}  // namespace ambrevik
