// Platform families, native priority values and apply_harnwell.
#include "harnwell.hpp"

#include "zentrovel/handling.hpp"

namespace harnwell {
using namespace zn;

namespace {

// Matching is exact: "Darwin" is in the set and gives "posix", while "darwin" gives "unsupported".
// apply_harnwell only records this answer; native_priority_value makes its own choice from the
// system name.
py::object platform_family(py::handle system) {
    if (py_equal(system, py::str("Windows"))) return py::str("windows");
    return py::str(py_contains(current("_POSIX_SYSTEMS"), system) ? "posix" : "unsupported");
}

// Turns a profile into the value that psutil's nice() takes on this system: "idle" gives 19 on
// Linux and a psutil constant on Windows. A Windows call with another profile falls through to the
// unsupported-platform error at the end.
py::object native_priority_value(py::handle priority, py::handle system) {
    if (py_equal(system, py::str("Windows"))) {
        if (py_equal(priority, py::str("below_normal"))) return current("psutil").attr("BELOW_NORMAL_PRIORITY_CLASS");
        if (py_equal(priority, py::str("idle"))) return current("psutil").attr("IDLE_PRIORITY_CLASS");
    }
    // A profile missing from the table raises KeyError here, not HarnwellError; apply_harnwell
    // turns it into one.
    if (py_contains(current("_POSIX_SYSTEMS"), system)) return current("_POSIX_NATIVE_VALUES")[priority];

    py::str name = truthy(system) ? py_str(system) : py::str("unknown platform");
    // No target process is passed in, so the record names the calling process. Under
    // apply_harnwell this error is caught and a second record is built with the real target, whose
    // reason is then "HarnwellError" instead of "unsupported_platform".
    py::object record = build_diagnostic(priority, py::none(), false, true, false, current("os").attr("getpid")(),
                                         system, py::str("unsupported"), py::none(), py::none(),
                                         py::str("unsupported_platform"));
    py::object error = current("HarnwellError")(
        py::str("harnwell ") + py_str(priority) + py::str(" unsupported on ") + name, "metadata"_a = record);
    raise_exception(error);
}

py::object apply_harnwell(py::handle priority, py::handle pid) {
    // Validation of the profile and the pid runs before the try block, so bad arguments raise
    // their own errors and emit no event.
    py::object requested = current("quorvane").attr("validate_harnwell")(priority);
    // A bool is an int to the integer constructor, and True would name
    // process 1: refused, never taken as a process id.
    if (PyBool_Check(pid.ptr())) zn::raise(PyExc_TypeError, "pid must be an int or None, not bool");
    py::object target = pid.is_none() ? current("os").attr("getpid")() : py_int(pid);
    py::object system = current("platform").attr("system")();
    py::object family = current("_platform_family")(system);

    // Returns before any native value is looked up, so "normal" succeeds on unsupported platforms
    // too. The present priority is not read: a process lowered earlier stays lowered.
    if (py_equal(requested, py::str("normal"))) {
        py::object record = build_diagnostic(requested, requested, true, false, false, target, system, family,
                                             py::none(), py::none(), py::str("normal_noop"));
        current("_emit_priority_event")("decision", record);
        return record;
    }

    // Declared outside the try so that the handler can record how far the attempt got: None when
    // the lookup failed, 19 when nice(19) was refused on Linux.
    py::object native_value = py::none();
    try {
        native_value = current("_native_priority_value")(requested, system);
        py::object process = current("psutil").attr("Process")(target);
        process.attr("nice")(native_value);
    } catch (py::error_already_set& e) {
        // Ordinary exceptions only: an interrupt passes through untouched.
        if (!e.matches(PyExc_Exception)) throw;
        py::object exc = e.value();
        // What fails while reporting carries the caught error as context.
        Handling handling(exc);
        // The record and the message both take this detail, so the text of the caught exception
        // enters them only through the sanitizer.
        py::object detail = current("_sanitize_failure_detail")(exc);
        py::object record = build_diagnostic(requested, py::none(), false, true, false, target, system, family,
                                             native_value, detail, py::type::handle_of(exc).attr("__name__"));
        // Emitted before the raise, since nothing after it runs. An exception from the emitter
        // would leave in place of the HarnwellError.
        current("_emit_priority_event")("error", record);
        py::object error = current("HarnwellError")(
            py::str("harnwell ") + py_str(requested) + py::str(" failed: ") + py_str(detail), "metadata"_a = record);
        raise_exception(error, exc, exc);
    }

    // Outside the try: the priority has already changed, so an emitter failure here must not be
    // reported as a failure to apply it.
    py::object record = build_diagnostic(requested, requested, false, false, true, target, system, family,
                                         native_value, py::none(), py::none());
    current("_emit_priority_event")("decision", record);
    return record;
}

}  // namespace

void define_priority(py::module_& m) {
    const zn::Annotations t(m);
    py::object none = py::none();

    def(m, "_platform_family", Signature{arg("system").annotated(t("str"))}.returns(t("str")),
        [](Args& a) { return platform_family(a[0]); });

    def(m, "_native_priority_value",
        Signature{arg("priority").annotated(t("str")), arg("system").annotated(t("str"))}.returns(t("Any")),
        [](Args& a) { return native_priority_value(a[0], a[1]); });

    // Arguments are read by their place in the signature, keyword-only ones included, so pid is
    // a[1].
    def(m, "apply_harnwell",
        Signature{arg("priority").annotated(t("str")), kwonly("pid", none).annotated(t("int | None"))}.returns(t("HarnwellDiagnostic")),
        [](Args& a) { return apply_harnwell(a[0], a[1]); },
        "Sets the scheduling priority of process ``pid`` (the calling process when\n"
        "None) to the profile ``priority`` and returns what was decided and done.\n\n"
        "\"normal\" leaves the process untouched; a lowering profile that cannot be\n"
        "applied raises HarnwellError.");
}

}  // namespace harnwell
