/*
 * Evaluates annotation expressions given as Python source: the constructor collects the imported
 * names as globals, and each call looks names up in the module's own dictionary before those.
 */
#include "zentrovel/annotations.hpp"

#include "zentrovel/refs.hpp"

#include <string>

namespace zn {

Annotations::Annotations(py::handle module, std::initializer_list<const char*> imports)
    : locals_(module.attr("__dict__")) {
    globals_["__builtins__"] = py::module_::import("builtins");
    for (const char* name : imports) {
        py::module_::import(name);
        std::string dotted(name);
        std::string top = dotted.substr(0, dotted.find('.'));
        // A dotted name binds its top package, as an import statement does: "collections.abc"
        // gives "collections".
        globals_[py::str(top)] = py::module_::import(top.c_str());
    }
}

py::object Annotations::operator()(const char* expression) const {
    py::object code = steal(Py_CompileString(expression, "<annotation>", Py_eval_input));
    return steal(PyEval_EvalCode(code.ptr(), globals_.ptr(), locals_.ptr()));
}

}  // namespace zn
