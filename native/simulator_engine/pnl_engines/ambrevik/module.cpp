// Loads the engine's collaborators, builds the engine class and registers
// it in the simulator's engine registry.
#include "ambrevik.hpp"
#include "zentrovel/imports.hpp"
#include "zentrovel/module.hpp"

namespace py = pybind11;
using namespace zn;

namespace ambrevik {
// Defines the object the header declares extern. compute_tick looks up its helpers through it, so
// it has to be bound to the module before a tick runs.
zn::ModuleNamespace current;
}  // namespace ambrevik

ZN_MODULE(ambrevik, m, ambrevik::current) {
    // compute_tick fetches np and the _resolve_ helpers by these exact attribute names on each
    // tick, so a renamed attribute here would still load and fail only when a tick runs.
    m.attr("np") = py::module_::import("numpy");
    m.attr("register_engine") = from_import("zentrovel.simulator_engine.selvanid", "register_engine");
    m.attr("BasePnlEngine") = from_import("zentrovel.simulator_engine.pnl_engines.base", "BasePnlEngine");
    for (const char* name : {"_DEFAULT_BUCKET_PARAMS", "_DEFAULT_LIQUIDITY_FEATURE", "_resolve_engine_params",
                             "_resolve_liquidity_row", "_resolve_target"})
        m.attr(name) = from_import("zentrovel.simulator_engine.pnl_engines._plovix", name);
    m.attr("compute_ambrevik_return") =
        from_import("zentrovel.functions.shared_utils._drumlee", "compute_ambrevik_return");

    const char* engine_name = "liquidity_weighted_pnl_gross";
    ClassBuilder cb(m, "AmbrevikEngine", py::make_tuple(m.attr("BasePnlEngine")),
                    "PnL engine of gross returns, with the weights bucketed by liquidity.");
    // compute_tick reads this back as self.name and passes it to the parameter and liquidity
    // resolvers. The registration below uses the same string, so both follow one constant.
    cb.attr("name", py::str(engine_name));
    cb.attr("column_labels", py::make_tuple(py::str("ambrevik")));
    cb.def("compute_tick",
           Signature{arg("self"), arg("filled_weights_row"), arg("returns_row"), arg("pnl_row"),
                     arg("liquidity_rows"), arg("universe_row"), arg("era_config"), arg("factor_model"),
                     arg("state")},
           ambrevik::compute_tick,
           "Gross PnL of one tick as a one-element array, and the state with its tick counter advanced.");
    py::object cls = cb.finish();

    // This call only yields a decorator. The class is registered under the shared name once that
    // decorator is applied to it below, and the module exports whatever the decorator returns.
    py::object decorator = m.attr("register_engine")(
        py::arg("registered_name") = engine_name, py::arg("display_label") = "Liquidity Weighted PNL Gross",
        py::arg("engine_type") = "pnl", py::arg("default_params") = m.attr("_DEFAULT_BUCKET_PARAMS"),
        py::arg("required_liquidity_features") = py::make_tuple(m.attr("_DEFAULT_LIQUIDITY_FEATURE")));
    m.attr("AmbrevikEngine") = decorator(cls);
}
