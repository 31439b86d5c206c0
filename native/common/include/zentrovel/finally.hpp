// try/except/finally from C++ with Python's context chaining, beside
// `with_scope` (scope.hpp).
//
// The clean-up runs while the body's exception is the one being handled
// (handling.hpp), so anything it raises gets that exception as __context__,
// exactly as a raise inside `except:` or `finally:` does; the clean-up's
// error then replaces the body's.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <type_traits>

namespace zn {
namespace py = pybind11;

// `later` (raised while `earlier` was being handled) gets `earlier` as its
// __context__, unless it already has a context or is `earlier` itself.
void chain_context(py::handle later, py::handle earlier);

namespace detail {
// Runs `cleanup` as the handler of `pending`; an error of the clean-up
// propagates, chained to `pending`.
void cleanup_while_handling(const py::error_already_set& pending, const std::function<void()>& cleanup);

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
    return detail::run_then(body, final_step, detail::cleanup_while_handling);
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

// Leaves a scope entered by hand (`type(manager).__enter__(manager)` done by
// the caller), as a `with` statement ends: type(manager).__exit__ is called
// with `exc` (None for a normal end) while `exc` is the exception being
// handled. Returns whether __exit__ asked to suppress `exc`.
bool exit_scope(py::handle manager, py::handle exc);

}  // namespace zn
