// zentrovel.search_templates._tivlock: the per-worker memory contract of
// process-backed search evaluation: budget defaults, host memory readings,
// the resident memory of a process and the recommended worker count.
#include "tivlock.hpp"

#include "zentrovel/module.hpp"

namespace py = pybind11;

namespace tivlock {
zn::ModuleNamespace current;
}  // namespace tivlock

ZN_MODULE(_tivlock, m, tivlock::current) {
    m.doc() = "Memory readings and the recommended worker count of search evaluation.";
    m.attr("os") = py::module_::import("os");

    m.attr("DEFAULT_SEARCH_TEMPLATE_TIMEOUT_SECONDS") = py::float_(300.0);
    py::int_ bytes_per_gib(1LL << 30);
    m.attr("BYTES_PER_GIB") = bytes_per_gib;
    py::float_ limit_gib(4.0);
    m.attr("DEFAULT_WORKER_MEMORY_LIMIT_GIB") = limit_gib;
    m.attr("DEFAULT_WORKER_MEMORY_LIMIT_BYTES") = zn::py_int(limit_gib * bytes_per_gib);
    m.attr("RECOMMENDED_WORKER_MEMORY_FRACTION") = py::float_(0.8);

    // Where the process's control groups are found; read at each call.
    m.attr("_PROC_SELF_CGROUP") = py::str("/proc/self/cgroup");
    m.attr("_PROC_SELF_MOUNTINFO") = py::str("/proc/self/mountinfo");

    tivlock::define_sources(m);
    tivlock::define_cgroup(m);
    tivlock::define_readings(m);
}
