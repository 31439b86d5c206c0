/*
 * Raises the SystemError for a namespace that is read before it is bound, naming the entry when
 * one is known.
 */
#include "zentrovel/module_namespace.hpp"

#include <string>

#include "zentrovel/errors.hpp"

namespace zn {

namespace {
constexpr const char* kUnbound = "module namespace read before its module's load bound it";
}  // namespace

void ModuleNamespace::unbound(const char* name) {
    raise(PyExc_SystemError, std::string(kUnbound) + " (reading '" + name + "')");
}

void ModuleNamespace::unbound(py::handle name) {
    // Must come first, since the line below takes the repr of the name.
    if (!name) raise(PyExc_SystemError, kUnbound);
    raise(PyExc_SystemError, std::string(kUnbound) + " (reading " + py::repr(name).cast<std::string>() + ")");
}

}  // namespace zn
