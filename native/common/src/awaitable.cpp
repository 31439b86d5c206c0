#include "zentrovel/awaitable.hpp"

#include <exception>
#include <memory>
#include <new>

namespace zn {
namespace {

using Start = std::function<py::object()>;

struct DeferredObject {
    PyObject_HEAD
    // The deferred start, until it runs or is given up (constructed in
    // make_deferred_awaitable, destroyed in d_dealloc; everything between
    // takes it out with take_start).
    std::unique_ptr<Start> start;
    PyObject* iter;                      // the inner awaitable's iterator
    bool keep_result;
    bool finished;
};

PyObject* get_await_iter(PyObject* awaitable) {
    PyTypeObject* t = Py_TYPE(awaitable);
    if (t->tp_as_async == nullptr || t->tp_as_async->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        return nullptr;
    }
    PyObject* it = t->tp_as_async->am_await(awaitable);
    if (it && !PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_CLEAR(it);
    }
    return it;
}

// The start, taken out so that it runs (or is dropped) at most once; what it
// holds is released when the returned owner goes.
std::unique_ptr<Start> take_start(DeferredObject* self) { return std::move(self->start); }

// Runs the deferred start on first use. Returns false with an error set.
bool ensure_started(DeferredObject* self) {
    if (self->iter) return true;
    if (self->finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    py::object awaitable;
    try {
        std::unique_ptr<Start> start = take_start(self);
        awaitable = (*start)();
    } catch (py::error_already_set& e) {
        self->finished = true;
        e.restore();
        return false;
    } catch (std::exception& e) {
        self->finished = true;
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return false;
    }
    self->iter = get_await_iter(awaitable.ptr());
    if (!self->iter) {
        self->finished = true;
        return false;
    }
    return true;
}

void finish(DeferredObject* self) {
    self->finished = true;
    Py_CLEAR(self->iter);
}

// Turns the inner step's outcome into ours: a yielded value passes out, a
// return ends us (PYGEN_RETURN with our own result), an error propagates.
PySendResult settle(DeferredObject* self, PySendResult r, PyObject* value, PyObject** presult) {
    if (r == PYGEN_NEXT) {
        *presult = value;
        return PYGEN_NEXT;
    }
    finish(self);
    if (r == PYGEN_RETURN) {
        if (self->keep_result) {
            *presult = value;
        } else {
            Py_DECREF(value);
            *presult = Py_NewRef(Py_None);
        }
        return PYGEN_RETURN;
    }
    *presult = nullptr;
    return PYGEN_ERROR;
}

PySendResult am_send(PyObject* o, PyObject* arg, PyObject** presult) {
    auto* self = reinterpret_cast<DeferredObject*>(o);
    if (!self->iter && !self->finished && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    if (!ensure_started(self)) {
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    PyObject* value = nullptr;
    PySendResult r = PyIter_Send(self->iter, arg, &value);
    return settle(self, r, value, presult);
}

// Converts an am_send outcome to the method-call convention.
PyObject* as_method_result(PySendResult r, PyObject* value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        if (value == Py_None) {
            Py_DECREF(value);
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
            Py_DECREF(value);
            if (exc) {
                PyErr_SetObject(PyExc_StopIteration, exc);
                Py_DECREF(exc);
            }
        }
    }
    return nullptr;
}

PyObject* d_send(PyObject* o, PyObject* arg) {
    PyObject* value = nullptr;
    PySendResult r = am_send(o, arg, &value);
    return as_method_result(r, value);
}

PyObject* d_iternext(PyObject* o) {
    PyObject* value = nullptr;
    PySendResult r = am_send(o, Py_None, &value);
    if (r == PYGEN_RETURN) {
        // tp_iternext signals a plain return by NULL without an error;
        // a kept result must travel in StopIteration.
        if (value == Py_None) {
            Py_DECREF(value);
            return nullptr;
        }
        return as_method_result(r, value);
    }
    return r == PYGEN_NEXT ? value : nullptr;
}

PyObject* d_throw(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<DeferredObject*>(o);
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (!self->iter) {
        // Not started (or already finished): the exception is raised here and
        // the start never runs.
        take_start(self);
        self->finished = true;
        PyObject* typ = args[0];
        PyObject* val = nargs > 1 ? args[1] : nullptr;
        if (PyExceptionInstance_Check(typ)) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
        } else if (PyExceptionClass_Check(typ)) {
            PyErr_SetObject(typ, val ? val : Py_None);
        } else {
            PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        }
        return nullptr;
    }
    PyObject* meth = PyObject_GetAttrString(self->iter, "throw");
    if (!meth) {
        PyErr_Clear();
        finish(self);
        PyObject* typ = args[0];
        if (PyExceptionInstance_Check(typ))
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
        else
            PyErr_SetObject(typ, nargs > 1 ? args[1] : Py_None);
        return nullptr;
    }
    PyObject* value = PyObject_Vectorcall(meth, args, static_cast<size_t>(nargs), nullptr);
    Py_DECREF(meth);
    if (value) return value;  // the inner awaitable yielded again
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* result = PyObject_GetAttrString(exc, "value");
        Py_DECREF(exc);
        if (!result) return nullptr;
        PySendResult r = settle(self, PYGEN_RETURN, result, &value);
        return as_method_result(r, value);
    }
    finish(self);
    return nullptr;
}

PyObject* d_close(PyObject* o, PyObject*) {
    auto* self = reinterpret_cast<DeferredObject*>(o);
    take_start(self);
    if (self->iter) {
        PyObject* meth = PyObject_GetAttrString(self->iter, "close");
        if (meth) {
            PyObject* r = PyObject_CallNoArgs(meth);
            Py_DECREF(meth);
            if (!r) {
                finish(self);
                return nullptr;
            }
            Py_DECREF(r);
        } else {
            PyErr_Clear();
        }
    }
    finish(self);
    Py_RETURN_NONE;
}

PyObject* am_await(PyObject* o) { return Py_NewRef(o); }
PyObject* d_await(PyObject* o, PyObject*) { return Py_NewRef(o); }

void d_dealloc(PyObject* o) {
    auto* self = reinterpret_cast<DeferredObject*>(o);
    PyObject_GC_UnTrack(o);
    self->start.~unique_ptr();
    Py_CLEAR(self->iter);
    Py_TYPE(o)->tp_free(o);
}

// The start is not visited: it is a closure whose captures cannot be
// enumerated, and it is released as soon as it runs or is given up.
int d_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<DeferredObject*>(o)->iter);
    return 0;
}

int d_clear(PyObject* o) {
    Py_CLEAR(reinterpret_cast<DeferredObject*>(o)->iter);
    return 0;
}

PyMethodDef d_methods[] = {
    {"send", d_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(d_throw)), METH_FASTCALL, nullptr},
    {"close", d_close, METH_NOARGS, nullptr},
    {"__await__", d_await, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods d_async = {am_await, nullptr, nullptr, am_send};

PyTypeObject* deferred_type() {
    static PyTypeObject* type = [] {
        static PyTypeObject t{};
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "zentrovel.native_coroutine";
        t.tp_basicsize = sizeof(DeferredObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_dealloc = d_dealloc;
        t.tp_traverse = d_traverse;
        t.tp_clear = d_clear;
        t.tp_as_async = &d_async;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = d_iternext;
        t.tp_methods = d_methods;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        // Registering makes isinstance(obj, collections.abc.Coroutine) true
        // without relying on the structural check.
        py::module_::import("collections.abc").attr("Coroutine").attr("register")(
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&t)));
        return &t;
    }();
    return type;
}

}  // namespace

py::object make_deferred_awaitable(std::function<py::object()> start, bool keep_result) {
    PyTypeObject* tp = deferred_type();
    auto owned = std::make_unique<Start>(std::move(start));
    auto* self = PyObject_GC_New(DeferredObject, tp);
    if (!self) throw py::error_already_set();
    new (&self->start) std::unique_ptr<Start>(std::move(owned));
    self->iter = nullptr;
    self->keep_result = keep_result;
    self->finished = false;
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

}  // namespace zn
