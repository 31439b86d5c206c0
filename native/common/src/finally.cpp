/*
 * Gives native clean-up code the exception behaviour of Python's finally and with blocks.
 * CleanupChain holds one pending exception while its steps run, and a Python error in one step
 * doesn't keep the next from running; raise_pending throws what is left at the end. Other C++
 * exceptions aren't caught and leave at once.
 */
#include "zentrovel/finally.hpp"

#include "zentrovel/handling.hpp"
#include "zentrovel/pysem.hpp"

namespace zn {

void chain_context(py::handle later, py::handle earlier) {
    if (!later || !earlier || later.is(earlier)) return;
    PyObject* existing = PyException_GetContext(later.ptr());
    // A context that is already there, such as one set when the error was raised, is kept; only
    // its presence matters, so the new reference is dropped.
    if (existing) {
        Py_DECREF(existing);
        return;
    }
    PyException_SetContext(later.ptr(), Py_NewRef(earlier.ptr()));
}

namespace detail {
void cleanup_while_handling(py::handle earlier, const std::function<void()>& cleanup) {
    try {
        Handling handling(earlier);
        cleanup();
    } catch (py::error_already_set& later) {
        chain_context(later.value(), earlier);
        throw;
    }
}

namespace {

// Whether `target` is `start` or stands in its context chain (bounded, so a
// cycle someone else made cannot hold the walk).
bool in_chain(PyObject* start, PyObject* target) {
    PyObject* current = start;
    Py_XINCREF(current);
    for (int steps = 0; current && steps < 1000; ++steps) {
        if (current == target) {
            Py_DECREF(current);
            return true;
        }
        PyObject* next = PyException_GetContext(current);  // new reference or null
        Py_DECREF(current);
        current = next;
    }
    Py_XDECREF(current);
    return false;
}

}  // namespace

void cleanup_keeping(const py::error_already_set& pending, const std::function<void()>& cleanup) {
    try {
        cleanup();
    } catch (py::error_already_set& failed) {
        // The clean-up's error ends here and lives on only in the pending exception's context
        // chain.
        append_context(pending.value(), failed.value());
    }
}

}  // namespace detail

void append_context(py::handle exc, py::handle later) {
    PyObject* earlier = exc.ptr();
    PyObject* joining = later.ptr();
    // If either exception already reaches the other, the link exists or would close a loop.
    // Otherwise, with A having context B, adding C gives A, B, C.
    if (!earlier || !joining || detail::in_chain(earlier, joining) || detail::in_chain(joining, earlier)) return;
    // The last exception of the chain gets `later`.
    PyObject* tail = earlier;
    Py_INCREF(tail);
    for (int steps = 0; steps < 1000; ++steps) {
        PyObject* next = PyException_GetContext(tail);
        if (!next) break;
        Py_DECREF(tail);
        tail = next;
    }
    Py_INCREF(joining);
    PyException_SetContext(tail, joining);  // steals `joining`
    Py_DECREF(tail);
}

void CleanupChain::run_keeping(const std::function<void()>& step) {
    // With nothing pending there is nothing to keep, so a failure of this step becomes the pending
    // exception.
    if (pending_.is_none()) {
        run(step);
        return;
    }
    try {
        step();
    } catch (py::error_already_set& e) {
        append_context(pending_, e.value());
    }
}

void CleanupChain::run(const std::function<void()>& step) {
    try {
        if (pending_.is_none())
            step();
        else
            detail::cleanup_while_handling(pending_, step);
    } catch (py::error_already_set& e) {
        // The newer error takes over, as in nested finally blocks: if A is pending and the step
        // raises B without a context, B becomes pending with A as its context.
        pending_ = e.value();
    }
}

void CleanupChain::raise_pending() {
    if (pending_.is_none()) return;
    // PyErr_SetRaisedException steals a reference, so it gets one from a copy and pending_ keeps
    // its own.
    PyErr_SetRaisedException(py::object(pending_).release().ptr());
    throw py::error_already_set();
}

void run_in_order(std::initializer_list<std::function<void()>> steps) {
    CleanupChain chain;
    for (const auto& step : steps) chain.run(step);
    chain.raise_pending();
}

bool exit_scope(py::handle manager, py::handle exc) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr()));
    // Taken from the type, as the with statement does, so the manager is passed explicitly as
    // self.
    py::object exit = type.attr("__exit__");
    if (!exc || exc.is_none()) return truthy(exit(manager, py::none(), py::none(), py::none()));
    py::object exc_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
    py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
    if (!tb) tb = py::none();
    Handling handling(exc);
    return truthy(exit(manager, exc_type, exc, tb));
}

}  // namespace zn
