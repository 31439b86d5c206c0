// Classes that behave as plain Python classes.
//
// The class is assembled at load by calling the metaclass of its bases with
// a namespace of native functions, just as a `class` statement would. An
// instance keeps all of its state as attributes in its __dict__; methods
// take `self` as their first declared parameter and reach other operations
// through attribute lookup on `self`, so a subclass override is the one
// that runs and an instance made by `cls.__new__(cls)` and filled attribute
// by attribute works.
#pragma once

#include "zentrovel/function.hpp"

#include <initializer_list>
#include <string>

namespace zn {

// One entry of a class body written as a table: how the operation binds,
// its name and signature, the C++ that runs it (handed the bound arguments;
// the names it reads at call time come from its module's own namespace,
// zentrovel/module_namespace.hpp; it may read them by name, function.hpp)
// and its docstring.
struct Operation {
    enum Kind { Method, Static, ClassMethod };
    Kind kind;
    const char* name;
    Signature signature;
    Impl run;
    const char* doc = nullptr;
};

class ClassBuilder {
public:
    ClassBuilder(py::module_ m, std::string name, py::tuple bases = py::tuple(), std::string doc = "");

    // An instance method; `sig` declares `self` first.
    ClassBuilder& def(const std::string& name, Signature sig, Impl impl, const std::string& doc = "");
    // A method that inspect reports as a coroutine function; `impl` returns an awaitable.
    ClassBuilder& def_coroutine(const std::string& name, Signature sig, Impl impl, const std::string& doc = "");
    ClassBuilder& def_static(const std::string& name, Signature sig, Impl impl, const std::string& doc = "");
    ClassBuilder& def_classmethod(const std::string& name, Signature sig, Impl impl, const std::string& doc = "");
    // A read-only property computed from `self`.
    ClassBuilder& def_property(const std::string& name, std::function<py::object(py::handle)> getter,
                               const std::string& doc = "");
    ClassBuilder& attr(const std::string& name, py::object value);
    // For a class whose instances own descriptors or handles (or objects
    // that do): refuses copying and pickling, as Python's own owners of
    // descriptors do. __reduce_ex__, which copy.copy, copy.deepcopy and
    // pickle all go through, raises TypeError "cannot pickle '<name>'
    // object" with the instance's class name: a copy, or an instance
    // unpickled in another process, would hold the same numbers, and two
    // objects would own one descriptor.
    ClassBuilder& refuse_copies();
    // Each operation of `body`, in order, as the class body defines them.
    ClassBuilder& operations(std::initializer_list<Operation> body);

    // Creates the class, binds it in the module and returns it.
    py::object finish();
    // Creates the class without binding it anywhere: a helper type that only
    // the module's own code hands out.
    py::object build();

    const std::string& name() const { return name_; }

private:
    py::object method(const std::string& name, Signature sig, Impl impl, const std::string& doc);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// getattr(self, name)(*args) -- the call always goes through attribute
// lookup so that overrides run.
template <typename... A>
py::object call_method(py::handle self, const char* name, A&&... args) {
    return self.attr(name)(std::forward<A>(args)...);
}

}  // namespace zn
