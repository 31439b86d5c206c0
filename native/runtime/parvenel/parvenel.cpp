// Manifest artifact kinds that name runtime modules, and their import names.
#include "zentrovel/native.hpp"

namespace py = pybind11;
using namespace zn;

namespace {
// The module's namespace, bound first at load: the operations read its
// names from it when they run, so a rebinding takes effect on the next call.
zn::ModuleNamespace current;
}  // namespace

ZN_MODULE(parvenel, m, current) {
    m.attr("RUNTIME_MODULE_KIND_SUFFIX") = py::str("_module");
    py::dict kinds;
    kinds["era_data_module"] = "era_data";
    kinds["vault_module"] = "era_data";
    m.attr("RUNTIME_MODULE_KIND_TO_NAME") = kinds;

    def(m, "runtime_module_name_from_kind", Signature{arg("kind"), arg("relative_path", py::none())},
        [](Args& a) -> py::object {
            if (!is_str(a[0])) raise(PyExc_TypeError, "runtime module kind must be a string");
            // The table is read by name on every call so that a rebinding counts.
            return current("RUNTIME_MODULE_KIND_TO_NAME").attr("get")(a[0]);
        },
        "Return the runtime import name for a runtime-module artifact kind, else None.");

    def(m, "is_runtime_module_kind", Signature{arg("kind")},
        [](Args& a) -> py::object {
            py::object name = current("runtime_module_name_from_kind")(a[0]);
            return py::bool_(!name.is_none());
        },
        "Whether an artifact kind denotes a runtime module.");
}
