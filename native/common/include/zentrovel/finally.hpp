// try/except/finally from C++ with Python's context chaining, beside
// `with_scope` (scope.hpp).
//
// A clean-up runs while the body's exception is the one being handled
// (handling.hpp), so anything it raises gets that exception as __context__,
// exactly as a raise inside `except:` or `finally:` does; the clean-up's
// error then replaces the body's. `try_finally_keeping_error` is the one
// exception: there the body's error stays the one raised.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace zn {
namespace py = pybind11;

// `later` (raised while `earlier` was being handled) gets `earlier` as its
// __context__, unless it already has a context or is `earlier` itself.
void chain_context(py::handle later, py::handle earlier);

// `later` (an error met while `exc` was already on its way out, which stays
// the one raised) joins the end of `exc`'s __context__ chain, so a traceback
// still shows it; nothing changes when either already stands in the other's
// chain.
void append_context(py::handle exc, py::handle later);

namespace detail {
// Runs `cleanup` as the handler of the exception `earlier`; an error of the
// clean-up propagates, chained to `earlier`.
void cleanup_while_handling(py::handle earlier, const std::function<void()>& cleanup);
inline void cleanup_while_handling(const py::error_already_set& pending, const std::function<void()>& cleanup) {
    cleanup_while_handling(pending.value(), cleanup);
}
// Runs `cleanup`; an error of it is appended to the context chain of
// `pending` and goes no further.
void cleanup_keeping(const py::error_already_set& pending, const std::function<void()>& cleanup);

// The body, then `final_step`; when the body fails, `on_pending(error,
// final_step)` runs the step instead and the body's error is re-raised
// unless the step's error propagates.
template <typename Body, typename Final, typename OnPending>
auto run_then(Body&& body, Final&& final_step, OnPending&& on_pending) -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (py::error_already_set& e) {
            on_pending(e, final_step);
            throw;
        }
        final_step();
    } else {
        Result result;
        try {
            result = body();
        } catch (py::error_already_set& e) {
            on_pending(e, final_step);
            throw;
        }
        final_step();
        return result;
    }
}

}  // namespace detail

//     try:
//         return body()
//     finally:
//         final_step()
template <typename Body, typename Final>
auto try_finally(Body&& body, Final&& final_step) -> decltype(body()) {
    return detail::run_then(body, final_step, [](const py::error_already_set& e, const std::function<void()>& step) {
        detail::cleanup_while_handling(e.value(), step);
    });
}

// The same, except that when both fail the body's error is the one raised:
// the clean-up's error joins it as the last link of its __context__ chain,
// so a traceback still shows it, and the caller sees what the call itself
// met.
template <typename Body, typename Final>
auto try_finally_keeping_error(Body&& body, Final&& final_step) -> decltype(body()) {
    return detail::run_then(body, final_step, detail::cleanup_keeping);
}

//     try:
//         return body()
//     except BaseException:
//         handler()
//         raise
template <typename Body, typename Handler>
auto on_error(Body&& body, Handler&& handler) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        detail::cleanup_while_handling(e, handler);
        throw;
    }
}

// The same, except that the body's error is the one raised: an error of the
// handler joins the end of its __context__ chain (as in
// `try_finally_keeping_error`). For a take-back whose failure must not hide
// what the call itself met.
template <typename Body, typename Handler>
auto on_error_keeping_error(Body&& body, Handler&& handler) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        detail::cleanup_keeping(e, handler);
        throw;
    }
}

//     try:
//         return body()
//     except Exception:
//         handler()
//         raise
//
// KeyboardInterrupt, SystemExit and the other BaseException-only errors
// pass without running the handler.
template <typename Body, typename Handler>
auto on_exception(Body&& body, Handler&& handler) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        detail::cleanup_while_handling(e, handler);
        throw;
    }
}

// Clean-up steps that all run, as nested `finally` blocks:
//
//     try:
//         step_1()
//     finally:
//         try:
//             step_2()
//         finally:
//             step_3()
//
// Each step after a failure runs while the latest failure is the exception
// being handled, so an error of the step carries it as __context__ and takes
// its place; the last error is the one that propagates. A chain may start
// with an error already on its way out (the body's), as the `finally` of a
// failed body does.
class CleanupChain {
public:
    CleanupChain() : pending_(py::none()) {}
    // `pending`: the exception on its way out, or None.
    explicit CleanupChain(py::object pending) : pending_(std::move(pending)) {}
    explicit CleanupChain(const py::error_already_set& pending) : pending_(pending.value()) {}

    // Runs one step; a Python error of it becomes the pending one.
    void run(const std::function<void()>& step);
    // Runs one step whose error never takes the place of a pending one: it
    // joins the end of that exception's __context__ chain instead. With
    // nothing pending it becomes the pending one, as with run().
    void run_keeping(const std::function<void()>& step);

    // The pending exception, or None.
    const py::object& pending() const { return pending_; }
    // Raises the pending exception, if there is one.
    void raise_pending();

private:
    py::object pending_;
};

// A chain of the given steps with nothing pending at its start.
void run_in_order(std::initializer_list<std::function<void()>> steps);
// The same chain over `run(item)` for each item of `items`, in order.
template <class Range, class Run>
void run_in_order(const Range& items, Run&& run) {
    CleanupChain chain;
    for (const auto& item : items) chain.run([&] { run(item); });
    chain.raise_pending();
}

// One step run while `pending` is the exception being handled, as inside
// `except ... as pending:`; an error of the step propagates, chained to
// `pending`.
inline void run_while_handling(const py::error_already_set& pending, const std::function<void()>& step) {
    detail::cleanup_while_handling(pending, step);
}

// Leaves a scope entered by hand (`type(manager).__enter__(manager)` done by
// the caller), as a `with` statement ends: type(manager).__exit__ is called
// with `exc` (None for a normal end) while `exc` is the exception being
// handled. Returns whether __exit__ asked to suppress `exc`.
bool exit_scope(py::handle manager, py::handle exc);

}  // namespace zn
