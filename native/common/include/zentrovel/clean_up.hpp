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

#include <pybind11/pybind11.h>

#include <functional>
#include <type_traits>

namespace zn {
namespace py = pybind11;

namespace detail {
// Runs `cleanup`; an error of it is appended to the context chain of
// `pending` and goes no further.
void cleanup_keeping(const py::error_already_set& pending, const std::function<void()>& cleanup);
}  // namespace detail

template <typename Body, typename Final>
auto try_finally_keeping_error(Body&& body, Final&& final_step) -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (py::error_already_set& e) {
            detail::cleanup_keeping(e, final_step);
            throw;
        }
        final_step();
    } else {
        Result result;
        try {
            result = body();
        } catch (py::error_already_set& e) {
            detail::cleanup_keeping(e, final_step);
            throw;
        }
        final_step();
        return result;
    }
}

}  // namespace zn
