// The annotations of native signatures, stated as Python source states them.
//
//     const zn::Annotations t(m, {"os", "typing"});
//     Signature{arg("path").annotated(t("str | os.PathLike[str]"))}.returns(t("bool"))
//
// Each expression is evaluated as an annotation in the module would be: the
// module's own names (its records, its imports) as they are bound when the
// expression is evaluated, then the modules named at construction, then the
// builtins. The result is the object Python's annotation would hold, so
// `inspect.signature` shows exactly what a `def` with that annotation shows.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace zn {
namespace py = pybind11;

class Annotations {
public:
    // `imports` are dotted module names imported now; each binds its
    // top-level name, as `import a.b` does.
    explicit Annotations(py::handle module, std::initializer_list<const char*> imports = {});

    py::object operator()(const char* expression) const;

private:
    py::dict globals_;
    py::object locals_;
};

}  // namespace zn
