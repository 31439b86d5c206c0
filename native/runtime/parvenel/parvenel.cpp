// Manifest artifact kinds that name runtime modules, and their import names.
#include "zentrovel/native.hpp"

namespace py = pybind11;
using namespace zn;

PYBIND11_MODULE(parvenel, m) {
    m.attr("RUNTIME_MODULE_KIND_SUFFIX") = py::str("_module");
    py::dict kinds;
    kinds["era_data_module"] = "era_data";
    kinds["vault_module"] = "era_data";
    m.attr("RUNTIME_MODULE_KIND_TO_NAME") = kinds;

    py::module_ mod = m;
    def(m, "runtime_module_name_from_kind", Signature{arg("kind"), arg("relative_path", py::none())},
        [mod](Args& a) -> py::object {
            if (!is_str(a[0])) raise(PyExc_TypeError, "runtime module kind must be a string");
            // The table is read by name on every call so that a rebinding counts.
            return mod.attr("RUNTIME_MODULE_KIND_TO_NAME").attr("get")(a[0]);
        },
        "Return the runtime import name for a runtime-module artifact kind, else None.");

    def(m, "is_runtime_module_kind", Signature{arg("kind")},
        [mod](Args& a) -> py::object {
            py::object name = mod.attr("runtime_module_name_from_kind")(a[0]);
            return py::bool_(!name.is_none());
        },
        "Whether an artifact kind denotes a runtime module.");
}
