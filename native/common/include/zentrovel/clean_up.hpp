// A clean-up that must not hide the error it cleans up after, beside
// `try_finally` (finally.hpp).
//
//     try:
//         return body()
//     finally:
//         final_step()
//
// except that when both fail the body's error is the one raised: the
// clean-up's error joins it as the last link of its __context__ chain, so a
// traceback still shows it, and the caller sees what the call itself met.
#pragma once

#include "zentrovel/finally.hpp"

#include <pybind11/pybind11.h>

#include <functional>

namespace zn {
namespace py = pybind11;

namespace detail {
// Runs `cleanup`; an error of it is appended to the context chain of
// `pending` and goes no further.
void cleanup_keeping(const py::error_already_set& pending, const std::function<void()>& cleanup);
}  // namespace detail

template <typename Body, typename Final>
auto try_finally_keeping_error(Body&& body, Final&& final_step) -> decltype(body()) {
    return detail::run_then(body, final_step, detail::cleanup_keeping);
}

}  // namespace zn
