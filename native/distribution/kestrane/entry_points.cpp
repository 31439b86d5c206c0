// The module-level entry points' declared types and documentation texts.
#include "kestrane.hpp"

namespace kestrane {

// Annotation texts are evaluated once per DeclaredTypes object, and def_entry_point uses the
// finished function to write its documentation, so the text follows the signature.
DeclaredTypes::DeclaredTypes(const py::module_& m) : zn::Annotations(m, {"os", "collections.abc", "typing"}) {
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

py::object def_entry_point(py::module_& m, const char* name, Signature sig, zn::Impl impl, const char* summary) {
    py::object function = zn::def(m, name, std::move(sig), std::move(impl));
    py::object signature = py::module_::import("inspect").attr("signature")(function);
    // For a function `f` this reads like "f(path: str) -> bool". The function must already be
    // defined, because inspect reads the signature from it.
    py::str doc = zn::concat_str({py::str(name), signature});
    if (summary) doc = zn::concat_str({doc, py::str("\n\n"), py::str(summary)});
    function.attr("__doc__") = doc;
    return function;
}

}  // namespace kestrane
