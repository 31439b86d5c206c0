// The one structured warning for a refused function-state restore.
#include "zentrovel/native.hpp"

namespace py = pybind11;
// Keyword arguments are passed as "name"_a = value.
using namespace pybind11::literals;
using namespace zn;

namespace {
// The module's namespace, bound first at load: the operations read its
// names from it when they run, so a rebinding takes effect on the next call.
zn::ModuleNamespace current;
}  // namespace

ZN_MODULE(_nimbrosk, m, current) {
    py::module_ structlog = py::module_::import("structlog");
    m.attr("structlog") = structlog;
    py::object error_type = from_import("zentrovel.functions._sorvane", "InvalidFunctionStateError");
    m.attr("InvalidFunctionStateError") = error_type;
    m.attr("_restore_logger") = structlog.attr("get_logger")("component"_a = "function_state_restore");
    py::list all;
    all.append("log_function_state_restore_rejected");
    m.attr("__all__") = all;

    def(m, "log_function_state_restore_rejected",
        Signature{arg("error").annotated(error_type)}.returns(py::none()), [](Args& a) {
            py::handle error = a[0];
            py::object function_name = error.attr("function_name");
            py::object expected_function_version = error.attr("expected_function_version");
            py::object state_type = error.attr("state_type");
            py::object reason = error.attr("reason");
            py::str message = py_str(error);
            current("_restore_logger").attr("warning")(
                "function_state_restore_rejected", "function_name"_a = function_name,
                "expected_function_version"_a = expected_function_version, "state_type"_a = state_type,
                "reason"_a = reason, "message"_a = message);
            return py::none();
        });
}
