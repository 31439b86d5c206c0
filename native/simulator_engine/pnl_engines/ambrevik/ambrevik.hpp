// The gross PnL engine weighted by liquidity.
#pragma once

#include "zentrovel/native.hpp"

namespace ambrevik {
namespace py = pybind11;

// The module's namespace, bound first at load.
extern zn::ModuleNamespace current;

// One tick: (self, filled_weights_row, returns_row, pnl_row, liquidity_rows,
// universe_row, era_config, factor_model, state) -> (result array, state).
// Outside names are read from the module when the tick runs.
py::object compute_tick(zn::Args& a);

}  // namespace ambrevik
