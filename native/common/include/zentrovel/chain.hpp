// A clean-up chain of any number of steps with the semantics of nested
// `finally` blocks, beside `try_finally` (finally.hpp):
//
//     try:
//         step_1()
//     finally:
//         try:
//             step_2()
//         finally:
//             step_3()
//
// Every step runs. A step that follows a failed one runs while the earlier
// error is the one being handled, so its own error replaces that one and
// carries it as __context__; the last error wins and propagates once every
// step has run.
#pragma once

#include "zentrovel/finally.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

namespace zn {
namespace py = pybind11;

// One link of the chain: `step` runs while `pending` is the exception being
// handled, as inside `except ... as pending:`; an error of the step
// propagates, chained to `pending`.
inline void run_while_handling(const py::error_already_set& pending, const std::function<void()>& step) {
    detail::cleanup_while_handling(pending, step);
}

// run(step) for each of `steps` in order, as the chain above.
template <class Range, class Run>
void run_chain(const Range& steps, Run&& run) {
    std::optional<py::error_already_set> pending;
    for (const auto& step : steps) {
        try {
            if (pending) run_while_handling(*pending, [&] { run(step); });
            else run(step);
        } catch (py::error_already_set& e) {
            pending.emplace(std::move(e));
        }
    }
    if (pending) throw std::move(*pending);
}

// The chain of clean-up steps given in order.
inline void run_chain(std::initializer_list<std::function<void()>> steps) {
    run_chain(steps, [](const std::function<void()>& step) { step(); });
}

}  // namespace zn
