// The receipt-trust refresh worker: a daemon thread that keeps installing
// newer local manifests, backs off after failures and stops for good at the
// last allowed failure in a row.
#include "dulvance.hpp"

#include <initializer_list>
#include <utility>

namespace dulvance {
using namespace zn;

namespace {

bool positive(py::handle value) { return py_compare(value, py::int_(0), Py_GT); }

// __init__'s parameters, in its signature's order (checked when the class is built).
using RefreshWorkerArgs = zn::Named<"self", "trust_store", "source", "interval_seconds", "max_updates_per_refresh",
                                    "max_consecutive_failures", "max_backoff_seconds">;

py::object construct(const RefreshWorkerArgs& a) {
    py::handle self = a.get<"self">();
    const std::pair<py::handle, const char*> options[] = {
        {a.get<"interval_seconds">(), "interval_seconds must be positive"},
        {a.get<"max_updates_per_refresh">(), "max_updates_per_refresh must be positive"},
        {a.get<"max_consecutive_failures">(), "max_consecutive_failures must be positive"},
        {a.get<"max_backoff_seconds">(), "max_backoff_seconds must be positive"},
    };
    for (const auto& [value, message] : options)
        if (!positive(value)) raise(py::handle(PyExc_ValueError), std::string(message));
    self.attr("_trust_store") = a.get<"trust_store">();
    self.attr("_source") = a.get<"source">();
    self.attr("_interval") = py_float(a.get<"interval_seconds">());
    self.attr("_max_updates") = py_int(a.get<"max_updates_per_refresh">());
    self.attr("_max_failures") = py_int(a.get<"max_consecutive_failures">());
    self.attr("_max_backoff") = py_float(a.get<"max_backoff_seconds">());
    self.attr("_stop") = current("threading").attr("Event")();
    self.attr("_thread") = py::none();
    self.attr("_fatal_error") = py::none();
    self.attr("_shutdown_complete") = py::bool_(false);
    return py::none();
}

py::object check_trust_health(py::handle self) {
    try {
        self.attr("_trust_store").attr("check_health")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A database another writer holds says nothing about the evidence:
        // the worker's next pass asks again.
        if (database_busy(e)) return py::none();
        py::object cause = e.value();
        refuse_from("receipt trust has unresolved quarantined evidence", cause);
    }
    return py::none();
}

py::object check_health(py::handle self) {
    py::object fatal = self.attr("_fatal_error");
    if (!fatal.is_none()) refuse_caused_by("receipt trust manifest refresh has a fatal background error", fatal);
    self.attr("_check_trust_health")();
    if (worker_ended_unexpectedly(self)) refuse("receipt trust manifest refresh stopped unexpectedly");
    return py::none();
}

py::object start(py::handle self) {
    start_worker_thread(self, "zentrovel-receipt-trust-manifest-refresh",
                        "receipt trust manifest refresh cannot restart after stop");
    return py::none();
}

// One pass: install what the source offers above the installed version, then
// ask the store for its health.
void refresh_pass(py::handle self) {
    py::object store = self.attr("_trust_store");
    py::object installed = store.attr("latest_manifest_version")();
    py::object limit = self.attr("_max_updates");
    py::object updates =
        self.attr("_source").attr("load_updates")("installed_version"_a = installed, "limit"_a = limit);
    for (py::handle record : updates) install_manifest(store, record);
    store.attr("check_health")();
}

// The wait after a failed pass: the fatal path ends the thread here (false),
// otherwise the back-off after `failures` failures in a row, which then
// counts this one.
bool after_failure(py::handle self, py::error_already_set& e, long& failures, py::object& delay) {
    py::object error = e.value();
    bool ordinary = e.matches(PyExc_Exception);
    bool fatal = !ordinary;
    if (ordinary) {
        fatal = py_compare(py::int_(failures + 1), self.attr("_max_failures"), Py_GE);
    }
    if (fatal) {
        // The error is stored before the event is set: a reader that
        // sees the event set also sees the error.
        self.attr("_fatal_error") = error;
        self.attr("_stop").attr("set")();
        return false;
    }
    py::object backoff;
    try {
        backoff = py::object(self.attr("_interval")) * py::float_(2.0).attr("__pow__")(py::int_(failures));
    } catch (py::error_already_set& overflow) {
        // After a thousand failures in a row the power leaves the
        // floats; the bound applies.
        if (!overflow.matches(PyExc_OverflowError)) throw;
        backoff = self.attr("_max_backoff");
    }
    delay = builtin("min")(backoff, self.attr("_max_backoff"));
    ++failures;
    return true;
}

py::object run(py::handle self) {
    long failures = 0;
    py::object delay = self.attr("_interval");
    while (!truthy(self.attr("_stop").attr("is_set")())) {
        try {
            refresh_pass(self);
            failures = 0;
            delay = self.attr("_interval");
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception) && database_busy(e)) {
                // Another writer held the database past the store's busy
                // time-out: the pass is transient, counted neither way, and
                // the next one comes after the interval.
                delay = self.attr("_interval");
            } else if (!after_failure(self, e, failures, delay)) {
                return py::none();
            }
        }
        // Event.wait releases the GIL while it waits.
        self.attr("_stop").attr("wait")(delay);
    }
    return py::none();
}

py::object stop(py::handle self, py::handle drain_timeout) {
    stop_worker_thread(self, drain_timeout, "receipt trust manifest refresh did not stop");
    self.attr("_shutdown_complete") = py::bool_(true);
    py::object fatal = self.attr("_fatal_error");
    if (!fatal.is_none()) refuse_caused_by("receipt trust manifest refresh stopped after a fatal error", fatal);
    self.attr("_check_trust_health")();
    return py::none();
}

}  // namespace

void install_manifest(py::handle trust_store, py::handle record) {
    // The fields are read before the call: the order in which a call's
    // arguments are evaluated is left to the compiler.
    py::object manifest = record.attr("canonical_manifest_bytes");
    py::object signature = record.attr("root_signature");
    trust_store.attr("install_manifest")("canonical_manifest_bytes"_a = manifest, "root_signature"_a = signature);
}

void define_refresh_worker(py::module_& m) {
    const Annotations t(m, {"typing"});
    py::object none = t("None");
    py::object any = t("typing.Any");
    py::object float_t = t("float");
    py::object int_t = t("int");
    ClassBuilder worker(m, "ReceiptTrustManifestRefreshWorker", py::tuple(),
                        "Continuously install ordered local trust manifests with bounded retry.");
    worker.def("__init__",
               Signature{arg("self"), kwonly("trust_store").annotated(any),
                         kwonly("source").annotated(t("LocalReceiptTrustManifestSource")),
                         kwonly("interval_seconds", py::float_(30.0)).annotated(float_t),
                         kwonly("max_updates_per_refresh", py::int_(32)).annotated(int_t),
                         kwonly("max_consecutive_failures", py::int_(3)).annotated(int_t),
                         kwonly("max_backoff_seconds", py::float_(300.0)).annotated(float_t)}
                   .returns(none),
               construct);
    worker.def("start", Signature{arg("self")}.returns(none), gated([](Args& a) { return start(a[0]); }),
               "Starts the daemon thread \"zentrovel-receipt-trust-manifest-refresh\".");
    worker.def("_run", Signature{arg("self")}.returns(none), gated([](Args& a) { return run(a[0]); }),
               "The thread's loop: install newer manifests, check trust health, wait, back off\n"
               "after failures.");
    worker.def("stop", Signature{arg("self"), kwonly("drain_timeout", py::float_(5.0)).annotated(float_t)}.returns(none),
               gated([](Args& a) { return stop(a[0], a[1]); }), "Stops the thread within the drain time-out.");
    worker.def_property("shutdown_complete",
                        [](py::handle self) -> py::object { return self.attr("_shutdown_complete"); },
                        "Whether a stop found the thread ended.");
    worker.def("check_health", Signature{arg("self")}.returns(none), gated([](Args& a) { return check_health(a[0]); }),
               "Refuses after a fatal background error, an unhealthy trust store or a thread\n"
               "that stopped unexpectedly.");
    worker.def("_check_trust_health", Signature{arg("self")}.returns(none),
               gated([](Args& a) { return check_trust_health(a[0]); }),
               "Runs the trust store's health check; its failure becomes a delivery error.");
    worker.finish();
}

}  // namespace dulvance
