// The shape the two background workers of delivery share: a stop event set
// by stop and by the fatal path and never cleared, a daemon thread started
// after a passing health check, and a stop that joins the thread for at most
// the drain time-out.
#include "dulvance.hpp"

namespace dulvance {
using namespace zn;

namespace {

// The interpreter ends daemon threads at exit wherever they next wait for
// the interpreter lock, and the C++ frames of a native call there would then
// be unwound, releasing Python objects, while the interpreter is being torn
// down. So nothing of the module may still run by then. Two hooks see to it:
// - At the start of the interpreter's shutdown, while it still runs every
//   thread normally, the first sets the stop event of each worker whose
//   thread runs and waits until the thread has ended. A worker in its pause
//   ends at once; one in a pass ends when the pass does, and an uploader's
//   tick stops at its next request boundary (each request ends within the
//   transport's deadline). From then on no worker starts.
// - After the host's non-daemon threads were joined, the second drains the
//   module's gate: it waits until no other thread (a host's daemon thread
//   inside `stop` or `start_dulvance`, say) is inside one of the module's
//   calls that wait, and a thread entering one later parks there for good.
// The host's exit status is left as it was.

// (worker, thread) of every worker thread started in this process that may
// still run. Never destroyed: static destructors run after the interpreter.
py::list& running_workers() {
    static py::list* workers = new py::list();
    return *workers;
}

bool exit_hook_registered = false;
bool drain_hook_registered = false;
// The first hook has run: no worker may start after it.
bool workers_stopped_for_exit = false;

ExitGate& delivery_gate() {
    static auto* gate = new ExitGate();
    return *gate;
}

py::object stop_workers_for_exit() {
    workers_stopped_for_exit = true;
    py::list& running = running_workers();
    py::object workers = running.attr("copy")();
    running.attr("clear")();
    for (py::handle entry : workers) {
        try {
            entry[py::int_(0)].attr("_stop").attr("set")();
        } catch (py::error_already_set& e) {
            // The interpreter's shutdown goes on whatever a worker does.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    py::object calling = py::module_::import("threading").attr("current_thread")();
    for (py::handle entry : workers) {
        py::object thread = entry[py::int_(1)];
        if (thread.is(calling)) continue;
        try {
            // Thread.join releases the interpreter lock while it waits.
            thread.attr("join")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::none();
}

// Registers the hook once, with the hooks the interpreter's shutdown runs
// before it ends the daemon threads.
void ensure_exit_hook() {
    if (workers_stopped_for_exit) refuse("contributor delivery workers cannot start while the interpreter exits");
    if (exit_hook_registered) return;
    FunctionInfo info{"_stop_workers_for_exit", "_stop_workers_for_exit", py::cast<std::string>(current("__name__")),
                      "Stops the delivery workers before the interpreter ends its threads."};
    py::object hook = make_function(info, Signature{}, [](Args&) { return stop_workers_for_exit(); });
    current("threading").attr("_register_atexit")(hook);
    exit_hook_registered = true;
}

py::object drain_for_exit() {
    // Workers started while the first hook ran are stopped as well.
    stop_workers_for_exit();
    delivery_gate().drain();
    return py::none();
}

// Registers the drain once, with the functions the interpreter calls at exit
// after the host's non-daemon threads have ended and before it ends the
// daemon ones.
ExitGate& registered_gate() {
    if (!drain_hook_registered) {
        FunctionInfo info{"_drain_for_exit", "_drain_for_exit", py::cast<std::string>(current("__name__")),
                          "Lets the delivery calls in progress finish before the interpreter ends its threads."};
        py::module_::import("atexit").attr("register")(
            make_function(info, Signature{}, [](Args&) { return drain_for_exit(); }));
        drain_hook_registered = true;
    }
    return delivery_gate();
}

// Keeps the entries of `running` for which `keep(thread)` holds.
void keep_running(const std::function<bool(py::handle thread)>& keep) {
    py::list& running = running_workers();
    py::list kept;
    for (py::handle entry : running)
        if (keep(py::object(entry[py::int_(1)]))) kept.append(entry);
    running.attr("clear")();
    running.attr("extend")(kept);
}

// `thread` of `self`, about to start; threads that have ended are dropped.
void track_running(py::handle self, py::handle thread) {
    if (workers_stopped_for_exit) {
        // It starts while the first hook runs: it stops at once.
        self.attr("_stop").attr("set")();
    }
    // A thread another start is still starting is not alive yet: only one
    // that has run and ended is dropped.
    keep_running([](py::handle t) {
        return !truthy(t.attr("_started").attr("is_set")()) || truthy(t.attr("is_alive")());
    });
    running_workers().append(py::make_tuple(self, thread));
}

void untrack(py::handle thread) {
    keep_running([thread](py::handle t) { return !t.is(thread); });
}

}  // namespace

void start_worker_thread(py::handle self, const char* thread_name, const char* refusal) {
    self.attr("check_health")();
    py::object existing = self.attr("_thread");
    if (!existing.is_none() && truthy(existing.attr("is_alive")())) return;
    // A stopped worker's stop event stays set, so a new thread would end at
    // once while its health check reports nothing: a restart is refused
    // instead, also after a stop that timed out and whose work has ended since.
    if (truthy(self.attr("_shutdown_complete")) || truthy(self.attr("_stop").attr("is_set")())) refuse(refusal);
    ensure_exit_hook();
    py::object thread =
        current("threading").attr("Thread")("target"_a = self.attr("_run"), "name"_a = thread_name, "daemon"_a = true);
    self.attr("_thread") = thread;
    // Tracked before it runs: its first tick may already ask whether its
    // worker was told to stop.
    track_running(self, thread);
    try {
        thread.attr("start")();
    } catch (py::error_already_set& e) {
        // A thread the system could not create never runs: it is not kept,
        // so a later stop has nothing to join and can finish the shutdown.
        // An interrupt may come after the thread was created, so after one
        // the thread is kept and joined.
        if (e.matches(PyExc_Exception)) {
            self.attr("_thread") = existing;
            untrack(thread);
        }
        throw;
    }
}

void stop_worker_thread(py::handle self, py::handle drain_timeout, const char* timeout_message) {
    self.attr("_stop").attr("set")();
    py::object thread = self.attr("_thread");
    if (thread.is_none()) return;
    // Thread.join releases the GIL while it waits.
    thread.attr("join")(drain_timeout);
    if (truthy(thread.attr("is_alive")())) raise(py::handle(PyExc_TimeoutError), std::string(timeout_message));
}

NativeCall::NativeCall() : call_(registered_gate()) {}

Impl gated(Impl impl) {
    return impl.around([impl](Args& a) -> py::object {
        NativeCall call;
        return impl(a);
    });
}

bool delivery_exiting() { return workers_stopped_for_exit || delivery_gate().closed(); }

bool uploader_stop_requested(py::handle uploader) {
    if (delivery_exiting()) return true;
    for (py::handle entry : running_workers()) {
        py::object worker = entry[py::int_(0)];
        py::object driven = getattr_or(worker, "_uploader", py::none());
        if (driven.is(uploader) && truthy(worker.attr("_stop").attr("is_set")())) return true;
    }
    return false;
}

bool worker_ended_unexpectedly(py::handle self) {
    py::object thread = self.attr("_thread");
    return !thread.is_none() && !truthy(thread.attr("is_alive")()) && !truthy(self.attr("_stop").attr("is_set")());
}

}  // namespace dulvance
