// The public readings, each trying its sources in order, and the worker
// count recommended from host memory and processor count.
#include "tivlock.hpp"

namespace tivlock {
using namespace zn;

namespace {

// max(1, value) and min(a, b) as Python computes them.
py::object at_least_one(py::object value) {
    py::int_ one(1);
    return value > one ? value : py::object(one);
}
// b is chosen just when it is strictly less, so a tie returns a.
py::object smaller(py::object a, py::object b) { return b < a ? b : a; }

// The attribute is read inside the guarded body, so a record without the field gives None, as does
// a value that does not convert.
py::object int_or_none(py::handle record, const char* field) {
    return none_on({PyExc_AttributeError, PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError},
                   [&] { return py_int(record.attr(field)); });
}

py::object worker_memory_gib_to_bytes(py::handle value) {
    py::object gib = py_float(value);
    // 4.0 becomes 4294967296. A tiny ceiling such as 1e-10 gives about 0.107, which truncates to 0
    // and is raised to 1; the result can therefore serve as a divisor. Conversion errors are left
    // to the caller.
    return at_least_one(py_int(gib * current("BYTES_PER_GIB")));
}

// The host's reading, unless the process's control groups leave it less:
// a reading of None stays None.
py::object within_cgroup(py::object reading, const char* cgroup_reading) {
    if (reading.is_none()) return reading;
    py::object bound = current(cgroup_reading)();
    // With a host reading of 16 GiB, a bound of 2 GiB gives 2 GiB and a bound of 64 GiB leaves 16
    // GiB.
    return bound.is_none() ? reading : smaller(reading, bound);
}

py::object host_total_memory_bytes() {
    py::object reading = current("_meminfo_bytes")("MemTotal");
    if (!reading.is_none()) return reading;
    reading = current("_sysconf_total_memory_bytes")();
    if (!reading.is_none()) return reading;
    // psutil comes last, so its import is attempted just when neither the kernel file nor sysconf
    // gave a total.
    py::object memory = current("_psutil_virtual_memory")();
    if (memory.is_none()) return memory;
    return int_or_none(memory, "total");
}

py::object host_available_memory_bytes() {
    py::object reading = current("_meminfo_bytes")("MemAvailable");
    if (!reading.is_none()) return reading;
    // sysconf is not tried here: its source supplies total memory, which says nothing about how
    // much is free.
    py::object memory = current("_psutil_virtual_memory")();
    if (memory.is_none()) return memory;
    return int_or_none(memory, "available");
}

py::object total_memory_bytes() { return within_cgroup(host_total_memory_bytes(), "_cgroup_memory_limit_bytes"); }

// Available memory is bounded by the room left, not by the limit: a group limited to 4 GiB that
// uses 3 GiB caps the reading at 1 GiB.
py::object available_memory_bytes() {
    return within_cgroup(host_available_memory_bytes(), "_cgroup_memory_available_bytes");
}

py::object process_rss_bytes(py::handle pid) {
    // A pid that is no integer raises here; the None result is kept for a valid pid without a
    // reading.
    py::object target = pid.is_none() ? current("os").attr("getpid")() : py_int(pid);
    py::object reading = current("_proc_status_rss_bytes")(target);
    if (!reading.is_none()) return reading;
    return current("_psutil_rss_bytes")(target);
}

py::object recommended_worker_count(py::handle limit_gib, py::handle total_bytes,
                                    py::handle cpu_count, py::handle memory_fraction) {
    // A total given by the caller is used as it stands, without the control-group bound. If it
    // does not convert, the error propagates, whereas a bad limit or fraction gives None.
    py::object total = total_bytes.is_none() ? current("total_memory_bytes")() : py_int(total_bytes);
    py::int_ zero(0);
    if (total.is_none() || total <= zero) return py::none();
    // The conversion yields at least 1, which keeps the floor division below from dividing by
    // zero.
    py::object limit = none_on({PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError},
                               [&] { return current("worker_memory_gib_to_bytes")(limit_gib); });
    if (limit.is_none()) return limit;
    py::object fraction = none_on({PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError},
                                  [&] { return py_float(memory_fraction); });
    if (fraction.is_none()) return fraction;
    // NaN passes this test and fails the integer conversion below.
    if (fraction <= zero) return py::none();
    // With 16 GiB, a fraction of 0.8 and a 4 GiB limit, 12.8 // 4 gives 3.0, made the integer 3
    // below. Eight processors then leave 3 workers, and two processors leave 2.
    py::object quotient = zn::steal(PyNumber_FloorDivide((total * fraction).ptr(), limit.ptr()));
    py::object memory_workers = py_int(quotient);

    py::object cpus = cpu_count.is_none() ? current("os").attr("cpu_count")() : py_int(cpu_count);
    // os.cpu_count() may return None, which must be tested first because None cannot be compared
    // with an integer. An unknown or non-positive count is taken as one processor.
    if (cpus.is_none() || cpus < py::int_(1)) cpus = py::int_(1);
    // The lower bound is applied last: 1 GiB under the same fraction and limit gives 0 memory
    // workers, yet the answer is 1.
    return at_least_one(smaller(memory_workers, cpus));
}

}  // namespace

void define_readings(py::module_& m) {
    const zn::Annotations t(m);
    py::object none = py::none();

    def(m, "worker_memory_gib_to_bytes", Signature{arg("value").annotated(t("float"))}.returns(t("int")),
        [](Args& a) { return worker_memory_gib_to_bytes(a[0]); },
        "A per-worker memory ceiling in gibibytes as whole bytes, at least 1.");

    def(m, "total_memory_bytes", Signature{}.returns(t("int | None")),
        [](Args&) { return total_memory_bytes(); },
        "Total memory in bytes (the host's, or the process's control-group limit\n"
        "when that is lower), or None when it cannot be read.");

    def(m, "available_memory_bytes", Signature{}.returns(t("int | None")),
        [](Args&) { return available_memory_bytes(); },
        "Currently available memory in bytes (the host's, or the room left under\n"
        "the process's control-group limit when that is less), or None when it\n"
        "cannot be read.");

    def(m, "process_rss_bytes", Signature{arg("pid", none).annotated(t("int | None"))}.returns(t("int | None")),
        [](Args& a) { return process_rss_bytes(a[0]); },
        "Resident memory of process ``pid`` (the calling process when None) in\n"
        "bytes; None when no reading can be taken, also when the process has exited.");

    // Two defaults are taken from module attributes while the function is being defined, so those
    // constants must be set before define_readings runs.
    def(m, "recommended_worker_count",
        Signature{kwonly("worker_memory_limit_gib", m.attr("DEFAULT_WORKER_MEMORY_LIMIT_GIB")).annotated(t("float")),
                  kwonly("total_bytes", none).annotated(t("int | None")),
                  kwonly("cpu_count", none).annotated(t("int | None")),
                  kwonly("memory_fraction", m.attr("RECOMMENDED_WORKER_MEMORY_FRACTION")).annotated(t("float"))}
            .returns(t("int | None")),
        [](Args& a) { return recommended_worker_count(a[0], a[1], a[2], a[3]); },
        "The number of search workers that the host's memory and processors\n"
        "suggest; never below 1 once total memory is known, None when it is not.");
}

}  // namespace tivlock
