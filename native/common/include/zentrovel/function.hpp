// Native callables with Python's own argument binding.
//
// A function made here is called like a `def` with the declared parameters:
// calls that do not fit raise exactly the TypeError text CPython gives for
// the equivalent `def`, `inspect.signature` sees the declared parameters and
// defaults, and inside a class body the function binds to instances like a
// plain Python function does.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace zn {
namespace py = pybind11;

enum class ParamKind {
    PositionalOnly,
    PositionalOrKeyword,
    VarPositional,
    KeywordOnly,
    VarKeyword,
};

struct Param {
    std::string name;
    ParamKind kind = ParamKind::PositionalOrKeyword;
    py::object default_value;  // empty handle: the parameter is required
    py::object annotation;     // empty handle: no annotation

    Param annotated(py::object ann) const {
        Param p = *this;
        p.annotation = std::move(ann);
        return p;
    }
    bool has_default() const { return static_cast<bool>(default_value); }
};

// Parameter builders, named after how Python spells them.
Param arg(std::string name);
Param arg(std::string name, py::object default_value);
Param posonly(std::string name);
Param posonly(std::string name, py::object default_value);
Param kwonly(std::string name);
Param kwonly(std::string name, py::object default_value);
Param varargs(std::string name = "args");
Param varkwargs(std::string name = "kwargs");

class Signature {
public:
    Signature() = default;
    Signature(std::initializer_list<Param> params);
    explicit Signature(std::vector<Param> params);

    Signature& returns(py::object annotation) {
        return_annotation = std::move(annotation);
        return *this;
    }

    std::vector<Param> params;
    py::object return_annotation;

    // Derived layout, in declaration order: positional-only, then
    // positional-or-keyword ("argcount" of them together), then keyword-only.
    Py_ssize_t posonly_count = 0;
    Py_ssize_t argcount = 0;
    Py_ssize_t kwonly_count = 0;
    Py_ssize_t positional_default_count = 0;
    int varargs_index = -1;  // index into params, or -1
    int varkw_index = -1;
    std::vector<int> named_index;  // named slot -> index into params

private:
    void layout();
};

// The bound arguments of one call, one slot per declared parameter in
// declaration order; *args arrive as a tuple and **kwargs as a dict.
class Args {
public:
    py::handle operator[](size_t i) const { return data_[i]; }
    size_t size() const { return size_; }

    // Makes n empty slots (the binder's use).
    void reset(size_t n) {
        if (n > kInline) {
            heap_.assign(n, py::object());
            data_ = heap_.data();
        }
        size_ = n;
    }
    py::object& slot(size_t i) { return data_[i]; }

private:
    // Most signatures are short: their arguments live here, not on the heap.
    static constexpr size_t kInline = 12;
    py::object inline_[kInline];
    std::vector<py::object> heap_;
    py::object* data_ = inline_;
    size_t size_ = 0;

public:
    Args() = default;
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
};

using Impl = std::function<py::object(Args&)>;

struct FunctionInfo {
    std::string name;
    std::string qualname;  // defaults to name
    std::string module;    // the __module__ value
    std::string doc;       // empty: __doc__ is None
};

// Creates a native function object.
py::object make_function(FunctionInfo info, Signature sig, Impl impl);

// Creates `name` in module `m` and returns it.
py::object def(py::module_& m, const std::string& name, Signature sig, Impl impl,
               const std::string& doc = "");

// Marks a function so that inspect.iscoroutinefunction() reports it as one
// (it must return an awaitable).
py::object mark_coroutine_function(py::object fn);

}  // namespace zn
