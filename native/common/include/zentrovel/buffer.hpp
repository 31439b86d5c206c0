// One owner for a buffer view of a bytes-like object.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace zn {
namespace py = pybind11;

// A read-only, contiguous view (PyBUF_SIMPLE) of `obj`, released when the
// owner ends. Raises the TypeError of an object without the buffer protocol.
class BufferView {
public:
    explicit BufferView(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    const void* data() const { return view_.buf; }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace zn
