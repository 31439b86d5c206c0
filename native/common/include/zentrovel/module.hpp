// The entry point of an extension module whose load-time errors reach the
// importer unchanged.
//
// PYBIND11_MODULE turns every error raised while the module loads into
// ImportError("initialization failed") with the real error as its cause, so
// `except ModuleNotFoundError` or the ImportError of a missing name never
// sees what a Python module would raise. ZN_MODULE(name, m) is used the same
// way but lets the error itself propagate; a C++ exception that is not a
// Python error becomes ImportError with its message, as before.
//
// A module whose operations read its names at call time names its
// namespace holder as the third argument; the holder is bound to the module
// before the body runs, so no operation defined there can see it unbound:
//
//     ZN_MODULE(rostamik, m) { ... }                    // no namespace
//     ZN_MODULE(kestrane, m, kestrane::current) { ... }  // binds it first
#pragma once

#include <pybind11/pybind11.h>

#include "zentrovel/module_namespace.hpp"

// ZN_MODULE repeats pybind11's own module-init body (PYBIND11_MODULE's
// exec function in pybind11/detail/common.h) and calls the helpers it uses
// from pybind11::detail, which are not its public API: ensure_internals,
// get_cached_module, cache_completed_module and the PYINIT macro. After an
// upgrade, compare the new PYBIND11_MODULE with the macro below and move
// the pin with it.
static_assert(PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 1 && PYBIND11_VERSION_MICRO == 0,
              "ZN_MODULE copies the module init of pybind11 3.1.0 and uses its internal helpers: "
              "check it against this pybind11's PYBIND11_MODULE before moving the version");

// ZN_MODULE(name, m) or ZN_MODULE(name, m, holder): the third argument, when
// given, picks the form that binds the holder (a zn::ModuleNamespace).
#define ZN_MODULE(...) ZN_MODULE_FORM(__VA_ARGS__, ZN_MODULE_BOUND, ZN_MODULE_PLAIN, )(__VA_ARGS__)
#define ZN_MODULE_FORM(name, variable, holder, form, ...) form
#define ZN_MODULE_PLAIN(name, variable) ZN_MODULE_ENTRY(name, variable, )
#define ZN_MODULE_BOUND(name, variable, holder) \
    ZN_MODULE_ENTRY(name, variable, static_cast<::zn::ModuleNamespace&>(holder).bind(m);)

#define ZN_MODULE_ENTRY(name, variable, bind_namespace)                                            \
    PYBIND11_MODULE_PYINIT(name)                                                                   \
    static void PYBIND11_CONCAT(zn_init_, name)(::pybind11::module_ &);                            \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                     \
        try {                                                                                      \
            pybind11::detail::ensure_internals();                                                  \
            auto m = pybind11::reinterpret_borrow<::pybind11::module_>(pm);                        \
            if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {           \
                bind_namespace                                                                     \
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
