// The entry point of an extension module whose load-time errors reach the
// importer unchanged.
//
// PYBIND11_MODULE turns every error raised while the module loads into
// ImportError("initialization failed") with the real error as its cause, so
// `except ModuleNotFoundError` or the ImportError of a missing name never
// sees what a Python module would raise. ZN_MODULE(name, m) is used the same
// way but lets the error itself propagate; a C++ exception that is not a
// Python error becomes ImportError with its message, as before.
#pragma once

#include <pybind11/pybind11.h>

#define ZN_MODULE(name, variable)                                                                  \
    PYBIND11_MODULE_PYINIT(name)                                                                   \
    static void PYBIND11_CONCAT(zn_init_, name)(::pybind11::module_ &);                            \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                     \
        try {                                                                                      \
            pybind11::detail::ensure_internals();                                                  \
            auto m = pybind11::reinterpret_borrow<::pybind11::module_>(pm);                        \
            if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {           \
                PYBIND11_CONCAT(zn_init_, name)(m);                                                \
                pybind11::detail::cache_completed_module(m);                                       \
            }                                                                                      \
            return 0;                                                                              \
        } catch (pybind11::error_already_set & e) {                                                \
            e.restore();                                                                           \
        } catch (const std::exception &e) {                                                        \
            ::pybind11::set_error(PyExc_ImportError, e.what());                                    \
        }                                                                                          \
        return -1;                                                                                 \
    }                                                                                              \
    void PYBIND11_CONCAT(zn_init_, name)(::pybind11::module_ & variable)
