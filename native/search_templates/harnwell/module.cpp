// zentrovel.search_templates.harnwell: lowers the scheduling priority of a
// search worker process to a named profile, with diagnostics and telemetry.
#include "harnwell.hpp"

#include "zentrovel/module.hpp"

namespace py = pybind11;

namespace harnwell {
zn::ModuleNamespace current;
}  // namespace harnwell

ZN_MODULE(harnwell, m, harnwell::current) {
    m.doc() = "Scheduling priority of search worker processes.";

    // The names the module works with, bound as its globals so that every
    // call reads them afresh (a replaced psutil or telemetry module is used).
    py::module_ dataclasses = py::module_::import("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    py::module_ logging = py::module_::import("logging");
    m.attr("logging") = logging;
    m.attr("os") = py::module_::import("os");
    m.attr("platform") = py::module_::import("platform");
    py::module_ typing = py::module_::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Mapping") = typing.attr("Mapping");
    m.attr("psutil") = py::module_::import("psutil");
    m.attr("quorvane") = py::module_::import("zentrovel.config.quorvane");
    py::module_ dornaque = py::module_::import("zentrovel.telemetry.dornaque");
    m.attr("log_library_surface_event") = dornaque.attr("log_library_surface_event");
    m.attr("_scrub_log_detail") = dornaque.attr("_scrub");

    m.attr("_LOGGER") = logging.attr("getLogger")("zentrovel.search");
    py::list systems;
    for (const char* name : {"Linux", "Darwin", "FreeBSD", "OpenBSD", "NetBSD"}) systems.append(name);
    m.attr("_POSIX_SYSTEMS") = zn::steal(PyFrozenSet_New(systems.ptr()));
    py::dict native_values;
    native_values["below_normal"] = 10;
    native_values["idle"] = 19;
    m.attr("_POSIX_NATIVE_VALUES") = native_values;

    harnwell::define_records(m);
    harnwell::define_events(m);
    harnwell::define_priority(m);
}
