// Releases the GIL for the life of the guard: around blocking system calls,
// hashing of large buffers, compression, sleeps and joins. Never touch a
// Python object while it is released.
//
// The thread must hold the GIL when the guard is made (every native entry
// point does). It saves and restores the thread state directly, as the
// interpreter's own Py_BEGIN_ALLOW_THREADS does, without the bookkeeping of
// pybind11's gil_scoped_release, which costs a measurable share of a short
// system call.
#pragma once

#include <Python.h>

namespace zn {

class nogil {
public:
    nogil() : state_(PyEval_SaveThread()) {}
    ~nogil() { PyEval_RestoreThread(state_); }
    nogil(const nogil&) = delete;
    nogil& operator=(const nogil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace zn
