// The delivery runtime service: starts the store's contributor persistence
// and the three workers in a fixed order, tears down what a failed start
// began, stops everything in the reverse order and records precisely what
// is left when a clean-up does not finish.
#include "dulvance.hpp"

#include <utility>

namespace dulvance {
using namespace zn;

namespace {

// The time-out is handed to each stop call and is no total: with three workers and the store's
// persistence to stop, a failed start can pass it four times, 20 seconds in all.
constexpr double kFailedStartDrainSeconds = 5.0;

// The key selects the flag in _component_active and the field names the service attribute that
// holds the worker. A key used here must also be among those construct puts into that dict, or
// drain's look-up raises KeyError.
struct Component {
    const char* key;
    const char* field;
};
// The stop order; the start order is its reverse.
constexpr Component kStopOrder[] = {
    {"uploader", "uploader_thread"},
    {"trust", "trust_refresh_worker"},
    {"backfill", "backfill_worker"},
};
// The order in which health is asked.
constexpr const char* kHealthOrder[] = {"trust_refresh_worker", "uploader_thread", "backfill_worker"};

// start, stop and check_health run their bodies under this lock, so a health check waits while a
// stop is draining. The lock is re-entrant: a body may call another of the three on the same
// thread. drain and close_owned_store take no lock themselves and rely on their caller holding it.
py::object lifecycle(py::handle self, const std::function<py::object()>& body) {
    return with_scope(self.attr("_lifecycle_lock"), [&](py::handle) { return body(); });
}

void set_active(py::handle self, const char* key, bool value) {
    self.attr("_component_active")[py::str(key)] = py::bool_(value);
}

bool any_component_active(py::handle self) {
    return truthy(builtin("any")(self.attr("_component_active").attr("values")()));
}

// The members must not be empty, since Python refuses an exception group without any. start puts
// its own failure in first, and stop checks the length before it calls this.
py::object group(const char* message, const py::list& members) {
    // An ExceptionGroup whenever every member is an ordinary error; an
    // interrupt among them keeps the base form.
    return builtin("BaseExceptionGroup")(py::str(message), members);
}

// The error carries the service itself. When start raises inside start_dulvance no service is
// returned, so this reference is what lets a host call stop again.
py::object pending_error(py::handle self, const char* message) {
    return current("ContributorRuntimeCleanupPendingError")(py::str(message), "runtime_service"_a = self);
}

// __init__'s parameters, in its signature's order (checked when the class is built).
using ServiceArgs = zn::Named<"self", "store", "uploader_thread", "backfill_worker", "trust_refresh_worker",
                              "owns_store">;

// Nothing is started here. The flags set below are the whole state of the life cycle:
// start_sequence raises them, drain lowers them one by one as parts finish, and _cleanup_pending
// is derived from them after each drain.
py::object construct(const ServiceArgs& a) {
    py::handle self = a.get<"self">();
    self.attr("store") = a.get<"store">();
    self.attr("uploader_thread") = a.get<"uploader_thread">();
    self.attr("backfill_worker") = a.get<"backfill_worker">();
    self.attr("trust_refresh_worker") = a.get<"trust_refresh_worker">();
    self.attr("owns_store") = py::bool_(truthy(a.get<"owns_store">()));
    self.attr("_started") = py::bool_(false);
    self.attr("_store_closed") = py::bool_(false);
    self.attr("_persistence_active") = py::bool_(false);
    py::dict active;
    for (const char* key : {"backfill", "trust", "uploader"}) active[key] = py::bool_(false);
    self.attr("_component_active") = active;
    self.attr("_cleanup_pending") = py::bool_(false);
    self.attr("_lifecycle_lock") = current("threading").attr("RLock")();
    return py::none();
}

// Persistence comes up before the workers and goes down after them. If the trust worker's start
// raises, the flags of persistence, backfill and trust are set and the uploader's is not, so drain
// stops trust, then backfill, then persistence, and skips the uploader.
void start_sequence(py::handle self) {
    py::object store = self.attr("store");
    // Each flag is set before the call it guards, so a call failing part-way
    // is still torn down.
    self.attr("_persistence_active") = py::bool_(true);
    store.attr("start_contributor_persistence")();
    store.attr("capture_instance_registration")();
    // Walking the stop table backwards gives backfill, trust, uploader: the last to start is the
    // first to stop, and one table keeps both orders in step.
    for (auto it = std::rbegin(kStopOrder); it != std::rend(kStopOrder); ++it) {
        set_active(self, it->key, true);
        self.attr(it->field).attr("start")();
    }
}

py::object start(py::handle self) {
    return lifecycle(self, [&]() -> py::object {
        if (truthy(self.attr("_started"))) return py::none();
        // A drain closes an owned store, so a service that owns its store cannot be started again
        // after a complete stop.
        if (truthy(self.attr("_store_closed"))) refuse("dulvance store is already closed");
        if (truthy(self.attr("_cleanup_pending")))
            raise_exception(pending_error(self, "dulvance cleanup must finish before restart"));
        try {
            start_sequence(self);
        } catch (py::error_already_set& e) {
            // Any exception whatever, interrupts included.
            py::object failure = e.value();
            Handling handling(failure);
            self.attr("_started") = py::bool_(false);
            py::list failures(
                self.attr("_drain_active_components")("drain_timeout"_a = py::float_(kFailedStartDrainSeconds)));
            // A clean tear-down adds nothing to report, so the start's own error propagates
            // unchanged.
            if (py::len(failures) == 0) throw;
            py::list members;
            members.append(failure);
            for (py::handle f : failures) members.append(f);
            py::object cause = group("dulvance start and cleanup failures", members);
            // Failures do not imply leftovers. If the trust worker's stop raises for a stored
            // fatal error, it has already set shutdown_complete, so drain clears its flag and can
            // finish the rest: nothing is pending and the plain upload error is raised. If
            // something is left, the error carries the service instead.
            py::object error = truthy(self.attr("_cleanup_pending"))
                                   ? pending_error(self, "dulvance start failed and cleanup was incomplete")
                                   : current("ContributorEventUploadError")(py::str(
                                         "dulvance start failed and completed teardown reported fatal health"));
            raise_exception(error, cause, failure);
        }
        self.attr("_started") = py::bool_(true);
        self.attr("_cleanup_pending") = py::bool_(false);
        return py::none();
    });
}

// Failures are collected and returned, interrupts included, so that one failing component does not
// keep the others from being stopped. The flags remember what is done: a repeated call touches
// only what is still active. The three stages depend on each other: workers first, persistence
// only when no worker is active, the owned store only when persistence is down.
py::object drain(py::handle self, py::handle drain_timeout) {
    py::list failures;
    for (const Component& c : kStopOrder) {
        if (!truthy(self.attr("_component_active")[py::str(c.key)])) continue;
        py::object component = self.attr(c.field);
        try {
            component.attr("stop")("drain_timeout"_a = drain_timeout);
        } catch (py::error_already_set& e) {
            py::object error = e.value();
            Handling handling(error);
            failures.append(error);
            // A component that reports its shutdown finished is done with,
            // whatever its stop reported.
            py::object complete = getattr_or(component, "shutdown_complete", py::bool_(false));
            // Only the Python object True counts, not another truthy value. A component without
            // the attribute gets false, so after a failed stop it stays active and is stopped
            // again by the next drain.
            if (complete.ptr() == Py_True) set_active(self, c.key, false);
            continue;
        }
        set_active(self, c.key, false);
    }
    bool components_active = any_component_active(self);
    // A worker that did not stop may still be using the store, so persistence and the store are
    // left alone until a later drain finds every worker inactive.
    if (!components_active && truthy(self.attr("_persistence_active"))) {
        try {
            self.attr("store").attr("stop_contributor_persistence")("drain_timeout"_a = drain_timeout);
            // Cleared only once the call has returned: a failure leaves the flag set, which also
            // keeps the store open below.
            self.attr("_persistence_active") = py::bool_(false);
        } catch (py::error_already_set& e) {
            failures.append(e.value());
        }
    }
    if (!components_active && !truthy(self.attr("_persistence_active")) && truthy(self.attr("owns_store")) &&
        !truthy(self.attr("_store_closed"))) {
        try {
            self.attr("_close_owned_store")();
        } catch (py::error_already_set& e) {
            failures.append(e.value());
        }
    }
    // The flags are read afresh, after the stages above changed them. If only the uploader fails
    // to stop, its flag, persistence and an owned store all remain, so the clean-up is pending and
    // _started keeps its value. A store the host supplied never counts as left over.
    bool pending = any_component_active(self) || truthy(self.attr("_persistence_active")) ||
                   (truthy(self.attr("owns_store")) && !truthy(self.attr("_store_closed")));
    self.attr("_cleanup_pending") = py::bool_(pending);
    if (!pending) self.attr("_started") = py::bool_(false);
    return failures;
}

// This raises whenever a failure was collected, even if everything was in fact shut down; the
// group in the cause holds the single errors in stop order. A service that was never started still
// has its owned store closed, and a stop after a complete one finds nothing to do.
py::object stop(py::handle self, py::handle drain_timeout) {
    return lifecycle(self, [&]() -> py::object {
        py::list failures(self.attr("_drain_active_components")("drain_timeout"_a = drain_timeout));
        if (py::len(failures) != 0)
            raise_exception(current("ContributorEventUploadError")(py::str("dulvance did not stop cleanly")),
                            group("dulvance cleanup failures", failures));
        return py::none();
    });
}

py::object check_health(py::handle self) {
    return lifecycle(self, [&]() -> py::object {
        // Asked before _started, because a failed start leaves that flag false and the unfinished
        // clean-up is the more telling answer.
        if (truthy(self.attr("_cleanup_pending"))) refuse("dulvance cleanup is incomplete");
        if (!truthy(self.attr("_started"))) refuse("dulvance is not started");
        // The first component to raise ends the check, so the later ones are not asked.
        for (const char* field : kHealthOrder) self.attr(field).attr("check_health")();
        return py::none();
    });
}

py::object close_owned_store(py::handle self) {
    if (!truthy(self.attr("owns_store")) || truthy(self.attr("_store_closed"))) return py::none();
    self.attr("store").attr("close")();
    // Only after close returned: a failing close is tried again by a later drain.
    self.attr("_store_closed") = py::bool_(true);
    return py::none();
}

}  // namespace

void define_service(py::module_& m) {
    const Annotations t(m, {"typing"});
    py::object none = t("None");
    py::object any = t("typing.Any");
    ClassBuilder service(m, "DulvanceService", py::tuple(),
                         "Canonical package-lifecycle owner for coordinator and uploader threads.");
    service.def("__init__",
                Signature{arg("self"), kwonly("store").annotated(any),
                          kwonly("uploader_thread").annotated(t("ContributorEventUploaderThread")),
                          kwonly("backfill_worker").annotated(any),
                          kwonly("trust_refresh_worker").annotated(t("ReceiptTrustManifestRefreshWorker")),
                          kwonly("owns_store").annotated(t("bool"))}
                    .returns(none),
                construct);
    service.def("start", Signature{arg("self")}.returns(none), gated([](Args& a) { return start(a[0]); }),
                "Starts store persistence and the workers; refuses a restart while clean-up is pending.");
    service.def("stop", Signature{arg("self"), kwonly("drain_timeout", py::float_(5.0)).annotated(t("float"))}.returns(none),
                gated([](Args& a) { return stop(a[0], a[1]); }),
                "Stops every component and closes an owned store.");
    service.def("check_health", Signature{arg("self")}.returns(none), gated([](Args& a) { return check_health(a[0]); }),
                "Refuses when the service is not started, its clean-up is incomplete or a component\n"
                "is unhealthy.");
    // start and stop reach this method, and drain reaches _close_owned_store, through the
    // instance's attributes, so both must stay registered under exactly these names.
    service.def("_drain_active_components",
                Signature{arg("self"), kwonly("drain_timeout").annotated(t("float"))}.returns(t("list[BaseException]")),
                gated([](Args& a) { return drain(a[0], a[1]); }),
                "Stops the active components and collects their failures.");
    service.def("_close_owned_store", Signature{arg("self")}.returns(none), gated([](Args& a) { return close_owned_store(a[0]); }),
                "Closes the store once when the service owns it.");
    service.finish();
}

}  // namespace dulvance
