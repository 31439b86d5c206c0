// Native callables with Python's own argument binding.
//
// A function made here is called like a `def` with the declared parameters:
// calls that do not fit raise exactly the TypeError text CPython gives for
// the equivalent `def`, `inspect.signature` sees the declared parameters and
// defaults, and inside a class body the function binds to instances like a
// plain Python function does.
#pragma once

#include "zentrovel/interned.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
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
    // A read at or past size() is a fault of the reading code: it raises
    // SystemError naming the index and the size.
    py::handle operator[](size_t i) const {
        if (i >= size_) [[unlikely]] read_past_bound(i, size_);
        return data_[i];
    }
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

    [[noreturn]] static void read_past_bound(size_t i, size_t size);

public:
    Args() = default;
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
};

// The bound arguments read by name. An implementation declares the names
// of its parameters once, in the signature's order,
//     using OpenArgs = zn::Named<"self", "relative_path", "label">;
//     py::object open(const OpenArgs& a) { ... a.get<"label">() ... }
// and reads each argument by its name: the index is resolved when the code
// is compiled, so a name the list does not hold fails to build, and binding
// the implementation to a signature whose parameters are not exactly that
// list (def, ClassBuilder, an operation table) fails when the function is
// made, at the module's load.
struct ParamNames {
    const char* const* names;
    size_t count;
};

namespace detail {
template <Literal A, Literal B>
consteval bool same_text() {
    if (sizeof(A.text) != sizeof(B.text)) return false;
    for (size_t i = 0; i < sizeof(A.text); ++i)
        if (A.text[i] != B.text[i]) return false;
    return true;
}
inline constexpr size_t kNoParam = static_cast<size_t>(-1);
template <Literal L, Literal... Names>
consteval size_t param_index() {
    size_t i = 0, found = kNoParam;
    ((found = found == kNoParam && same_text<L, Names>() ? i : found, ++i), ...);
    return found;
}
// Each name's first place is its own place.
template <Literal... Names>
consteval bool distinct_names() {
    size_t i = 0;
    bool ok = true;
    ((ok = ok && param_index<Names, Names...>() == i, ++i), ...);
    return ok;
}
}  // namespace detail

template <Literal... Names>
class Named {
    static_assert(sizeof...(Names) > 0, "a named argument list names at least one parameter");
    static_assert(detail::distinct_names<Names...>(), "a parameter is named twice");

public:
    explicit Named(Args& a) : args_(a) {}

    template <Literal L>
    py::handle get() const {
        constexpr size_t i = detail::param_index<L, Names...>();
        static_assert(i != detail::kNoParam, "the signature declares no parameter of that name");
        return args_[i];
    }

    static constexpr const char* kTexts[] = {Names.text...};
    static constexpr ParamNames kNames{kTexts, sizeof...(Names)};

private:
    Args& args_;
};

namespace detail {
template <class T>
struct named_view_of {};
template <class C, class R, Literal... N>
struct named_view_of<R (C::*)(const Named<N...>&) const> {
    using type = Named<N...>;
};
template <class F>
concept named_callable = requires { typename named_view_of<decltype(&F::operator())>::type; };
}  // namespace detail

// The C++ that runs a native function: a callable handed the bound
// arguments (`Args&`, read by position where the signature stands beside
// the reads), or one that reads them by name (`const Named<...>&`), whose
// list of names is checked against the signature when the function is made.
class Impl {
public:
    Impl() = default;
    template <class F>
        requires std::is_invocable_v<F&, Args&>
    Impl(F f) : run_(std::move(f)) {}
    template <Literal... N>
    Impl(py::object (*f)(const Named<N...>&))
        : run_([f](Args& a) { return f(Named<N...>(a)); }), names_(&Named<N...>::kNames) {}
    template <class F>
        requires(!std::is_invocable_v<F&, Args&> && detail::named_callable<F>)
    Impl(F f) : names_(&detail::named_view_of<decltype(&F::operator())>::type::kNames) {
        using View = typename detail::named_view_of<decltype(&F::operator())>::type;
        run_ = [f = std::move(f)](Args& a) -> py::object { return f(View(a)); };
    }

    py::object operator()(Args& a) const { return run_(a); }
    explicit operator bool() const { return static_cast<bool>(run_); }
    // The names the implementation reads its arguments by, or null.
    const ParamNames* names() const { return names_; }

    // `outer` (which runs this implementation) in its place, checked
    // against the same names.
    template <class F>
        requires std::is_invocable_v<F&, Args&>
    Impl around(F outer) const {
        Impl wrapped(std::move(outer));
        wrapped.names_ = names_;
        return wrapped;
    }

private:
    std::function<py::object(Args&)> run_;
    const ParamNames* names_ = nullptr;
};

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
