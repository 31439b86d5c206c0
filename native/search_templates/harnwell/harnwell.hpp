// Scheduling priority of a search worker process: shared declarations.
#pragma once

#include "zentrovel/native.hpp"

namespace harnwell {
namespace py = pybind11;

// HarnwellDiagnostic, HarnwellError and _diagnostic_dict.
void define_records(py::module_& m);
// _sanitize_failure_detail and _emit_priority_event.
void define_events(py::module_& m);
// _platform_family, _native_priority_value and apply_harnwell.
void define_priority(py::module_& m);

// The module's current HarnwellDiagnostic built by keyword; `extra` is left
// at its default.
py::object build_diagnostic(py::module_& mod, py::handle requested, py::handle applied, bool skipped,
                            bool failed, bool changed, py::handle pid, py::handle platform_system,
                            py::handle platform_family, py::handle native_value, py::handle failure_detail,
                            py::handle reason);

}  // namespace harnwell
