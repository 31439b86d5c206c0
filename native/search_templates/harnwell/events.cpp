// Telemetry of every priority decision, and the scrubbed failure detail.
#include "harnwell.hpp"

namespace harnwell {
using namespace zn;

namespace {

py::object sanitize_failure_detail(py::handle exc) {
    // The type name goes in front of the message, as in "ValueError: bad scope", and the scrubber
    // then sees the joined text.
    py::str text = py::str(py::type::handle_of(exc).attr("__name__")) + py::str(": ") + py_str(exc);
    return current("_scrub_log_detail")(text);
}

void emit_priority_event(py::handle event, py::handle diagnostic) {
    py::object metadata = current("_diagnostic_dict")(diagnostic);
    bool is_error = py_equal(event, py::str("error"));
    py::str message(is_error ? "harnwell failed" : "harnwell applied");
    py::object logger = current("_LOGGER");

    // This is the first of two reports of the same event; the record built further down goes to
    // the root logger's handlers.
    current("log_library_surface_event")("Local signal search", event, "sub_service"_a = "search",
                                         "component"_a = "harnwell", "information"_a = message,
                                         "metadata"_a = metadata, "logger"_a = logger, "stacklevel"_a = 3);

    py::object logging = current("logging");
    py::object root = logging.attr("getLogger")();
    if (!truthy(root.attr("handlers"))) return;

    // dict() makes a copy, so the defaults added below do not alter the metadata already given to
    // the first report. Converting to py::dict would share the same object.
    py::dict event_metadata = py::module_::import("builtins").attr("dict")(metadata);
    // setdefault lets an "event" or "surface" entry from the diagnostic keep its own value.
    event_metadata.attr("setdefault")("event", event);
    event_metadata.attr("setdefault")("surface", "local_signal_search");
    py::object level = logging.attr(is_error ? "ERROR" : "INFO");
    py::dict extra;
    // makeRecord sets these keys as attributes of the record and raises KeyError for a name the
    // record already has, so a new key needs an equally distinct name.
    extra["zentrovel_sub_service"] = "search";
    extra["zentrovel_component"] = "harnwell";
    extra["zentrovel_metadata"] = event_metadata;
    py::object record = logger.attr("makeRecord")(logger.attr("name"), level, current("__file__"), 0, message,
                                                  py::tuple(), py::none(), "func"_a = "_emit_priority_event",
                                                  "extra"_a = extra);
    // Straight to the root logger's handlers: its filters and disabled flag
    // apply, no logger level is consulted.
    root.attr("handle")(record);
}

}  // namespace

void define_events(py::module_& m) {
    const zn::Annotations t(m);

    def(m, "_sanitize_failure_detail", Signature{arg("exc").annotated(t("BaseException"))}.returns(t("str")),
        [](Args& a) { return sanitize_failure_detail(a[0]); });

    def(m, "_emit_priority_event",
        Signature{arg("event").annotated(t("str")), arg("diagnostic").annotated(t("HarnwellDiagnostic"))}.returns(t("None")),
        [](Args& a) {
            emit_priority_event(a[0], a[1]);
            return py::none();
        });
}

}  // namespace harnwell
