// A native coroutine-like object.
//
// `make_deferred_awaitable(start)` returns an object that satisfies
// collections.abc.Coroutine. Nothing runs until it is first driven: then
// `start()` is called and must return an awaitable, which is awaited in
// turn; every value it yields goes out to the driver and every value or
// exception sent in goes to it. When it finishes, the object finishes with
// None (its result is discarded), or with the result when `keep_result`.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zn {
namespace py = pybind11;

py::object make_deferred_awaitable(std::function<py::object()> start, bool keep_result = false);

}  // namespace zn
