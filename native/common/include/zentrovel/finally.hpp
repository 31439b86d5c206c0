// `try: body() finally: cleanup()` from C++, with the statement's chaining:
// while the cleanup runs after a failed body, the body's exception is the
// one being handled, so an exception the cleanup raises gets it as
// __context__ and replaces it; a cleanup that succeeds lets the body's
// exception go on unchanged.
#pragma once

#include "zentrovel/handling.hpp"

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace zn {
namespace py = pybind11;

template <typename Body, typename Cleanup>
auto with_finally(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
        } else {
            auto result = body();
            cleanup();
            return result;
        }
    } catch (py::error_already_set& e) {
        {
            Handling handling(e.value());
            cleanup();
        }
        throw;
    }
    if constexpr (std::is_void_v<decltype(body())>) cleanup();
}

// Leaves a scope entered by hand (`manager.__enter__()` done by the
// caller): calls type(manager).__exit__ with `exc` (None for a normal exit)
// while `exc` is the exception being handled. Returns whether __exit__
// asked to suppress `exc`.
bool exit_scope(py::handle manager, py::handle exc);

}  // namespace zn
