// The module-level entry points' declared types and documentation texts.
#include "kestrane.hpp"

namespace kestrane {

DeclaredTypes::DeclaredTypes(const py::module_& m) : locals_(m.attr("__dict__")) {
    py::module_::import("collections.abc");
    globals_["os"] = py::module_::import("os");
    globals_["collections"] = py::module_::import("collections");
    globals_["typing"] = py::module_::import("typing");
    path = (*this)("str | os.PathLike[str]");
    relative_path = (*this)("str");
    str = (*this)("str");
    bytes = (*this)("bytes");
    integer = (*this)("int");
    truth = (*this)("bool");
    mapping = (*this)("collections.abc.Mapping[str, typing.Any]");
    stat_record = (*this)("os.stat_result");
    none = py::none();
}

py::object DeclaredTypes::operator()(const char* expression) const {
    return py::module_::import("builtins").attr("eval")(expression, globals_, locals_);
}

py::object def_entry_point(py::module_& m, const char* name, Signature sig, zn::Impl impl, const char* summary) {
    py::object function = zn::def(m, name, std::move(sig), std::move(impl));
    py::object signature = py::module_::import("inspect").attr("signature")(function);
    py::str doc = join_text({py::str(name), signature});
    if (summary) doc = join_text({doc, py::str("\n\n"), py::str(summary)});
    function.attr("__doc__") = doc;
    return function;
}

}  // namespace kestrane
