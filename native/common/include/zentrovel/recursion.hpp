// One level of a native walk counted against the interpreter's recursion
// limit, so a deep value raises RecursionError instead of exhausting the C
// stack.
#pragma once

#include <pybind11/pybind11.h>

namespace zn {
namespace py = pybind11;

class RecursionGuard {
public:
    // `where` completes the message: "maximum recursion depth exceeded" + where.
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace zn
