// A handler for ordinary exceptions only, beside `on_error` (finally.hpp).
//
//     try:
//         return body()
//     except Exception:
//         handler()
//         raise
//
// KeyboardInterrupt, SystemExit and the other BaseException-only errors pass
// without running the handler. The handler runs while the body's exception
// is the one being handled, so an error it raises replaces the body's and
// carries it as __context__.
#pragma once

#include "zentrovel/finally.hpp"

#include <pybind11/pybind11.h>

namespace zn {
namespace py = pybind11;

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

}  // namespace zn
