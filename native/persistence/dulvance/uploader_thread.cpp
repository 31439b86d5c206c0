// The uploader thread: a daemon thread that runs the uploader's tick over and
// over with a pause between ticks, keeps a failing tick as its fatal error
// and closes the uploader once when it stops.
#include "dulvance.hpp"

namespace dulvance {
using namespace zn;

namespace {

constexpr const char* kThreadName = "zentrovel-contributor-event-uploader";

bool is_set(py::handle event) { return truthy(event.attr("is_set")()); }

// __init__'s parameters, in its signature's order (checked when the class is built).
using UploaderThreadArgs = zn::Named<"self", "uploader", "interval_seconds">;

py::object construct(const UploaderThreadArgs& a) {
    py::handle self = a.get<"self">();
    py::handle interval = a.get<"interval_seconds">();
    if (py_compare(interval, py::int_(0), Py_LE))
        raise(py::handle(PyExc_ValueError), std::string("interval_seconds must be positive"));
    self.attr("_uploader") = a.get<"uploader">();
    self.attr("_interval") = py_float(interval);
    self.attr("_stop") = current("threading").attr("Event")();
    self.attr("_thread") = py::none();
    self.attr("_fatal_error") = py::none();
    self.attr("_shutdown_complete") = py::bool_(false);
    return py::none();
}

py::object check_health(py::handle self) {
    py::object fatal = self.attr("_fatal_error");
    if (!fatal.is_none()) refuse_caused_by("contributor event uploader has a fatal background error", fatal);
    if (worker_ended_unexpectedly(self)) refuse("contributor event uploader stopped unexpectedly");
    return py::none();
}

py::object start(py::handle self) {
    start_worker_thread(self, kThreadName, "contributor event uploader cannot restart after stop");
    return py::none();
}

py::object run(py::handle self) {
    // Every field is read from the instance on each round.
    while (!is_set(self.attr("_stop"))) {
        try {
            self.attr("_uploader").attr("tick")();
        } catch (py::error_already_set& e) {
            // Whatever the exception: it is kept, not logged and not raised
            // here. It is stored before the event is set, so whoever sees
            // the event set also sees the error.
            py::object error = e.value();
            self.attr("_fatal_error") = error;
            self.attr("_stop").attr("set")();
            return py::none();
        }
        // Event.wait releases the GIL while it waits; stop ends it at once.
        self.attr("_stop").attr("wait")(self.attr("_interval"));
    }
    return py::none();
}

py::object stop(py::handle self, py::handle drain_timeout) {
    stop_worker_thread(self, drain_timeout, "contributor event uploader did not stop");
    if (!truthy(self.attr("_shutdown_complete"))) {
        self.attr("_uploader").attr("close")();
        self.attr("_shutdown_complete") = py::bool_(true);
    }
    py::object fatal = self.attr("_fatal_error");
    if (!fatal.is_none()) refuse_caused_by("contributor event uploader stopped after a fatal error", fatal);
    return py::none();
}

}  // namespace

void define_uploader_thread(py::module_& m) {
    const Annotations t(m);
    py::object none = t("None");
    ClassBuilder thread(m, "ContributorEventUploaderThread", py::tuple(),
                        "Package-lifecycle wrapper shared by CLI, agent, and local-server hosts.");
    thread.def("__init__",
               Signature{arg("self"), arg("uploader").annotated(t("ContributorEventUploader")),
                         kwonly("interval_seconds", m.attr("UPLOADER_INTERVAL_SECONDS")).annotated(t("float"))}
                   .returns(none),
               construct);
    thread.def("start", Signature{arg("self")}.returns(none), gated([](Args& a) { return start(a[0]); }),
               "Starts the daemon thread \"zentrovel-contributor-event-uploader\" unless it runs.");
    thread.def("_run", Signature{arg("self")}.returns(none), gated([](Args& a) { return run(a[0]); }),
               "The thread's loop: tick, then wait the interval, until stopped or failed.");
    thread.def("stop", Signature{arg("self"), kwonly("drain_timeout", py::float_(5.0)).annotated(t("float"))}.returns(none),
               gated([](Args& a) { return stop(a[0], a[1]); }),
               "Stops the thread within the drain time-out and closes the uploader once.");
    thread.def_property("shutdown_complete",
                        [](py::handle self) -> py::object { return self.attr("_shutdown_complete"); },
                        "Whether a stop has closed the uploader.");
    thread.def("check_health", Signature{arg("self")}.returns(none), gated([](Args& a) { return check_health(a[0]); }),
               "Refuses when the thread has failed or stopped unexpectedly.");
    thread.finish();
}

}  // namespace dulvance
