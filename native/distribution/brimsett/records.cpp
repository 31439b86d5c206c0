// The constants, the marker counter, the generation-name pattern, the error
// type and the two records.
#include "brimsett.hpp"

#include <pybind11/eval.h>

namespace brimsett {

void define_constants(py::module_& m) {
    m.attr("COHORT_DIRECTORY") = py::str(kCohortDirectory);
    m.attr("COHORT_COMPLETION_FILE") = py::str(kCompletionFile);
    m.attr("COHORT_MANIFEST_FILE") = py::str(kServedManifestFile);
    m.attr("COHORT_SCHEMA_VERSION") = py::int_(kSchemaVersion);
    m.attr("COHORT_PIN_MARKER_PREFIX") = py::str(kPinMarkerPrefix);
    m.attr("COHORT_PIN_MARKER_SCHEMA_VERSION") = py::int_(kPinMarkerSchemaVersion);
    // The process's reader-marker numbers: first draw 0, each draw atomic
    // (itertools.count advances under the interpreter lock).
    m.attr("_PIN_MARKER_COUNTER") = zn::import_attr("itertools", "count")();
    // Reads back the names relative_root_of builds: "generation-e2-v7-" plus 64 lowercase hex
    // digits yields era "2" and version "7", both as text. \Z, unlike $, also refuses a name with
    // a trailing newline.
    m.attr("_GENERATION_RE") = zn::import_attr("re", "compile")(
        py::str(R"(generation-e(?P<era>[0-9]+)-v(?P<version>[0-9]+)-(?P<digest>[0-9a-f]{64})\Z)"));
}

// BrimsettError derives from ValueError, so a handler for ValueError catches it too; prune
// therefore tests for BrimsettError first and rethrows it unwrapped. BrimsettSelection has to be
// made before PinnedBrimsett, whose first field takes its type from the module attribute.
void define_records(py::module_& m) {
    zn::make_exception(m, "BrimsettError", py::reinterpret_borrow<py::object>(PyExc_ValueError),
                       "Raised when a manifest-selected local generation is unsafe or incomplete");

    // The builtins serve as globals for the evaluation, so "int | None" becomes a real union
    // object instead of a string, and an expression can use builtin names only.
    py::dict builtins = py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
    auto type = [&](const char* expression) { return py::eval(expression, builtins); };
    py::object str = type("str"), integer = type("int"), dict = type("dict");
    zn::make_record(m, "BrimsettSelection",
                    {
                        {"base_dir", str},
                        {"root_dir", str},
                        {"relative_root", str},
                        {"manifest_bytes", type("bytes")},
                        {"manifest", dict},
                        {"manifest_sha256", str},
                        {"version", integer},
                        {"era_number", integer},
                        {"market_id", type("int | None")},
                        {"active_relative_paths", type("tuple[str, ...]")},
                        {"artifact_identities", dict},
                        {"derived_artifacts", dict},
                    });

    // The methods from pinned_brimsett_namespace read self.selection and self.root, and attempt
    // passes those two by position, so both the names and the order of the fields matter.
    zn::RecordOptions pinned;
    pinned.frozen = false;
    pinned.namespace_ = pinned_brimsett_namespace(m);
    zn::make_record(m, "PinnedBrimsett", {{"selection", m.attr("BrimsettSelection")}, {"root"}}, pinned);
}

}  // namespace brimsett
