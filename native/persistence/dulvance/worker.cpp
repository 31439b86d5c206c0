// The shape the two background workers of delivery share: a stop event set
// by stop and by the fatal path and never cleared, a daemon thread started
// after a passing health check, and a stop that joins the thread for at most
// the drain time-out.
#include "dulvance.hpp"

namespace dulvance {
using namespace zn;

void start_worker_thread(py::handle mod, py::handle self, const char* thread_name, const char* refusal) {
    self.attr("check_health")();
    py::object current = self.attr("_thread");
    if (!current.is_none() && truthy(current.attr("is_alive")())) return;
    // A stopped worker's stop event stays set, so a new thread would end at
    // once while its health check reports nothing: a restart is refused
    // instead, also after a stop that timed out and whose work has ended since.
    if (truthy(self.attr("_shutdown_complete")) || truthy(self.attr("_stop").attr("is_set")())) refuse(mod, refusal);
    py::dict kw;
    kw["target"] = self.attr("_run");
    kw["name"] = thread_name;
    kw["daemon"] = true;
    py::object thread = mod.attr("threading").attr("Thread")(**kw);
    self.attr("_thread") = thread;
    try {
        thread.attr("start")();
    } catch (py::error_already_set& e) {
        // A thread the system could not create never runs: it is not kept,
        // so a later stop has nothing to join and can finish the shutdown.
        // An interrupt may come after the thread was created, so after one
        // the thread is kept and joined.
        if (e.matches(PyExc_Exception)) self.attr("_thread") = current;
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

bool worker_ended_unexpectedly(py::handle self) {
    py::object thread = self.attr("_thread");
    return !thread.is_none() && !truthy(thread.attr("is_alive")()) && !truthy(self.attr("_stop").attr("is_set")());
}

}  // namespace dulvance
