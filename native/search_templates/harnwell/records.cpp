// HarnwellDiagnostic, HarnwellError and the metadata dict of a diagnostic.
#include "harnwell.hpp"

#include <memory>

namespace harnwell {
using namespace zn;

namespace {

// Sets the key order of the dict form. Keep it in step with the fields in define_records: a field
// left out here is missing from the dict, and a name the record lacks raises AttributeError.
// `extra` is absent because its entries are merged in instead.
const char* const kFieldNames[] = {"requested",       "applied",         "skipped", "failed",
                                   "changed",         "pid",             "platform_system",
                                   "platform_family", "native_value",    "failure_detail",
                                   "reason"};

// Goes to the builtins module itself, so a module global named `dict` or `super` has no effect
// here.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Gives the caller a new dict in each case, so adding or removing keys leaves the source alone;
// the values themselves are shared with it.
py::object diagnostic_dict(py::handle diagnostic) {
    if (diagnostic.is_none()) return py::dict();
    // Tests against the class bound now; an instance of any other class takes the dict() path
    // below.
    if (py_isinstance(diagnostic, current("HarnwellDiagnostic"))) {
        py::dict payload;
        for (const char* name : kFieldNames) payload[name] = diagnostic.attr(name);
        // Extra entries sit beside the fields; one named like a field
        // replaces that field's value in its place.
        payload.attr("update")(diagnostic.attr("extra"));
        return payload;
    }
    // Accepts what dict() accepts, a mapping or an iterable of pairs, and raises as dict() does
    // for the rest, such as TypeError for an int.
    return builtin("dict")(diagnostic);
}

}  // namespace

// The three flags are plain bools side by side, so a swapped pair still compiles: the order is
// skipped, failed, changed, and a failure passes false, true, false. Their consistency is left to
// the caller.
py::object build_diagnostic(py::handle requested, py::handle applied, bool skipped,
                            bool failed, bool changed, py::handle pid, py::handle platform_system,
                            py::handle platform_family, py::handle native_value, py::handle failure_detail,
                            py::handle reason) {
    return current("HarnwellDiagnostic")("requested"_a = requested, "applied"_a = applied, "skipped"_a = skipped,
                                         "failed"_a = failed, "changed"_a = changed, "pid"_a = pid,
                                         "platform_system"_a = platform_system, "platform_family"_a = platform_family,
                                         "native_value"_a = native_value, "failure_detail"_a = failure_detail,
                                         "reason"_a = reason);
}

// Reads `field` from the module, so the module must have bound it before this runs.
void define_records(py::module_& m) {
    const zn::Annotations t(m);
    py::object none = py::none();
    // A factory gives each record its own dict; a single dict as the default would be shared by
    // all records, and dataclasses reject one.
    py::object extra_default = m.attr("field")("default_factory"_a = builtin("dict"));

    RecordOptions options;
    options.doc = "What one priority request decided and did.";
    // Fields with {} have no default and come first, because a dataclass allows no field without a
    // default after one that has it.
    make_record(m, "HarnwellDiagnostic",
                {Field{"requested", t("str"), {}}, Field{"applied", t("str | None"), {}}, Field{"skipped", t("bool"), {}},
                 Field{"failed", t("bool"), {}}, Field{"changed", t("bool"), {}}, Field{"pid", t("int"), {}},
                 Field{"platform_system", t("str"), {}}, Field{"platform_family", t("str"), {}},
                 Field{"native_value", t("Any"), none}, Field{"failure_detail", t("str | None"), none},
                 Field{"reason", t("str | None"), none}, Field{"extra", t("Mapping[str, Any]"), extra_default}},
                options);

    def(m, "_diagnostic_dict",
        Signature{arg("diagnostic").annotated(t("Mapping[str, Any] | HarnwellDiagnostic | None"))}.returns(t("dict[str, Any]")),
        [](Args& a) { return diagnostic_dict(a[0]); });

    // HarnwellError.__init__ calls the base initialiser of the class itself,
    // as super() does, whatever the module's name is later bound to.
    auto cls_holder = std::make_shared<py::object>();
    ClassBuilder error(m, "HarnwellError", py::make_tuple(py::handle(PyExc_RuntimeError)),
                       "Raised when a requested non-normal worker priority cannot be applied.");
    // The initialiser needs the class that finish() has yet to make, so it captures a shared
    // holder that is filled afterwards; capturing the object by value here would keep a null one.
    error.def("__init__",
              Signature{arg("self"), arg("message").annotated(t("str")),
                        kwonly("metadata", none).annotated(t("Mapping[str, Any] | HarnwellDiagnostic | None"))}
                  .returns(t("None")),
              [cls_holder](Args& a) {
                  py::handle self = a[0];
                  py::handle metadata = a[2];
                  // Metadata is stored as a dict whichever form was passed, so a handler can read
                  // error.metadata["reason"] after a record was given. If the conversion fails,
                  // its exception replaces the HarnwellError.
                  self.attr("metadata") =
                      metadata.is_none() ? py::object(py::dict()) : current("_diagnostic_dict")(metadata);
                  // Only the message goes to the base class, so str(error) is the message alone.
                  // Class and instance are named because there is no Python method body for a bare
                  // super() to take them from.
                  builtin("super")(*cls_holder, self).attr("__init__")(a[1]);
                  return py::none();
              });
    *cls_holder = error.finish();
}

}  // namespace harnwell
