// Test aid: native functions and classes with signatures chosen at run
// time, so the binder can be compared call by call with an equivalent def;
// and the shared clean-up chain, to be compared with nested finally blocks.
#include "zentrovel/listing.hpp"
#include "zentrovel/native.hpp"

namespace py = pybind11;
using namespace zn;

namespace {

// The probe's own module namespace, bound first thing in its load: the
// classes make_class builds are bound into the module it names.
ModuleNamespace current;

Signature signature_from(py::handle params) {
    std::vector<Param> out;
    py::object missing = py::module_::import("inspect").attr("Parameter").attr("empty");
    for (py::handle item : params) {
        auto t = py::reinterpret_borrow<py::tuple>(item);
        std::string name = py::cast<std::string>(t[0]);
        std::string kind = py::cast<std::string>(t[1]);
        py::object dflt = t.size() > 2 ? py::reinterpret_borrow<py::object>(t[2]) : missing;
        Param p;
        if (kind == "posonly") p = posonly(name);
        else if (kind == "arg") p = arg(name);
        else if (kind == "varargs") p = varargs(name);
        else if (kind == "kwonly") p = kwonly(name);
        else if (kind == "varkw") p = varkwargs(name);
        else throw py::value_error("unknown parameter kind: " + kind);
        if (!dflt.is(missing)) p.default_value = dflt;
        out.push_back(std::move(p));
    }
    return Signature(std::move(out));
}

Impl echo(Signature sig) {
    std::vector<std::string> names;
    for (const Param& p : sig.params) names.push_back(p.name);
    return [names](Args& a) -> py::object {
        py::dict d;
        for (size_t i = 0; i < names.size(); ++i) d[py::str(names[i])] = a[i];
        return d;
    };
}

// The parameters read by name: one of each kind, in the order of
//     def named(a, /, b, c=3, *rest, k, m=5, **extra)
using ProbeArgs = Named<"a", "b", "c", "rest", "k", "m", "extra">;

py::object named_reads(const ProbeArgs& a) {
    py::dict d;
    d["a"] = a.get<"a">();
    d["b"] = a.get<"b">();
    d["c"] = a.get<"c">();
    d["rest"] = a.get<"rest">();
    d["k"] = a.get<"k">();
    d["m"] = a.get<"m">();
    d["extra"] = a.get<"extra">();
    return d;
}

}  // namespace

ZN_MODULE(_binder_probe, m, current) {
    def(m, "make_function", Signature{arg("name"), arg("params")}, [](Args& a) {
        Signature sig = signature_from(a[1]);
        Impl impl = echo(sig);
        std::string name = py::cast<std::string>(a[0]);
        return make_function(FunctionInfo{name, name, "zentrovel._binder_probe", ""}, std::move(sig), std::move(impl));
    });
    def(m, "make_class", Signature{arg("name"), arg("method"), arg("params")}, [](Args& a) {
        Signature sig = signature_from(a[2]);
        Impl impl = echo(sig);
        ClassBuilder cb(py::reinterpret_borrow<py::module_>(current.module()), py::cast<std::string>(a[0]));
        cb.def(py::cast<std::string>(a[1]), std::move(sig), std::move(impl));
        return cb.finish();
    });
    // A namespace holder that no module load bound, read by a C name, by a
    // str name ("str") or for its module ("module").
    def(m, "read_unbound_namespace", Signature{arg("read")}, [](Args& a) -> py::object {
        static const ModuleNamespace unbound;
        const std::string read = py::cast<std::string>(a[0]);
        if (read == "module") return py::reinterpret_borrow<py::object>(unbound.module());
        if (read == "str") return unbound(py::str("PinnedRoot"));
        return unbound("PinnedRoot");
    });
    // A read past the bound arguments (a fault of ours) raises SystemError.
    def(m, "read_past_bound", Signature{arg("value")}, [](Args& a) -> py::object { return py::reinterpret_borrow<py::object>(a[1]); });
    // Named reads, bound to their own signature through def ...
    def(m, "named", Signature{posonly("a"), arg("b"), arg("c", py::int_(3)), varargs("rest"), kwonly("k"),
                              kwonly("m", py::int_(5)), varkwargs("extra")},
        [](const ProbeArgs& a) { return named_reads(a); });
    // ... and to a signature chosen at run time, through make_function and
    // through a class's operation table: one that does not declare exactly
    // the names read fails when the function is made.
    def(m, "make_named_function", Signature{arg("name"), arg("params")}, [](Args& a) {
        std::string name = py::cast<std::string>(a[0]);
        return make_function(FunctionInfo{name, name, "zentrovel._binder_probe", ""}, signature_from(a[1]),
                             [](const ProbeArgs& named) { return named_reads(named); });
    });
    def(m, "make_named_class", Signature{arg("name"), arg("method"), arg("params")}, [](Args& a) {
        ClassBuilder cb(py::reinterpret_borrow<py::module_>(current.module()), py::cast<std::string>(a[0]));
        std::string method = py::cast<std::string>(a[1]);
        cb.operations({{Operation::Method, method.c_str(), signature_from(a[2]), named_reads}});
        return cb.finish();
    });
    // The shared open of a path (the caller closes the descriptor returned).
    def(m, "open_at", Signature{arg("path"), arg("flags")}, [](Args& a) -> py::object {
        UniqueFd fd = open_at(AT_FDCWD, fs_bytes(a[0]), py::cast<int>(a[1]), 0, a[0]);
        return py::int_(fd.release());
    });
    // The shared clean-up chain over Python callables: each step runs, and
    // the last error propagates as nested finally blocks would raise it.
    def(m, "run_cleanup_chain", Signature{arg("steps")}, [](Args& a) -> py::object {
        CleanupChain chain;
        for (py::handle step : a[0]) chain.run([&] { step(); });
        chain.raise_pending();
        return py::none();
    });
    // The shared listing through a lent descriptor (which stays open): the
    // names as bytes, in listing order.
    def(m, "list_names_at", Signature{arg("fd")}, [](Args& a) -> py::object {
        std::vector<std::string> names;
        if (int err = list_names_at(py::cast<int>(a[0]), names)) raise_errno(err);
        py::list out;
        for (const std::string& name : names) out.append(py::bytes(name));
        return out;
    });
}
