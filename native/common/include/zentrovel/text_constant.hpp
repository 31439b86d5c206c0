// Constant texts made once: ZN_TEXT("name") is an interned str, created the
// first time that line runs (with the GIL held) and kept for the life of the
// process, as a borrowed handle. For dictionary keys, keyword names and fixed
// results on hot paths.
#pragma once

#include <pybind11/pybind11.h>

#define ZN_TEXT(literal)                                                        \
    (::pybind11::handle([]() -> PyObject* {                                     \
        static PyObject* interned_text = nullptr;                               \
        if (!interned_text) {                                                   \
            interned_text = PyUnicode_InternFromString(literal);                \
            if (!interned_text) throw ::pybind11::error_already_set();          \
        }                                                                       \
        return interned_text;                                                   \
    }()))
