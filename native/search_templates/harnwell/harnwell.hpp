// Scheduling priority of a search worker process: shared declarations.
#pragma once

#include "zentrovel/native.hpp"

namespace harnwell {
namespace py = pybind11;
// Keyword arguments are passed as "name"_a = value.
using namespace pybind11::literals;

// The module's namespace, bound first at load: current(name) is the module's
// global `name` as bound now, so a replaced psutil or telemetry function is
// the one the next call uses.
extern zn::ModuleNamespace current;

// HarnwellDiagnostic, HarnwellError and _diagnostic_dict.
void define_records(py::module_& m);
// _sanitize_failure_detail and _emit_priority_event.
void define_events(py::module_& m);
// _platform_family, _native_priority_value and apply_harnwell.
void define_priority(py::module_& m);

// The module's current HarnwellDiagnostic built by keyword; `extra` is left
// at its default.
py::object build_diagnostic(py::handle requested, py::handle applied, bool skipped,
                            bool failed, bool changed, py::handle pid, py::handle platform_system,
                            py::handle platform_family, py::handle native_value, py::handle failure_detail,
                            py::handle reason);

}  // namespace harnwell
