// Canonical vocabulary of the aggregation-matrix checks.
#include "zentrovel/native.hpp"

namespace py = pybind11;
using namespace zn;

// Fills the module at load with check ids, a string enum of modes and the set of JSON values read
// from that enum. The class must be finished before its members can be iterated.
ZN_MODULE(wexolith, m) {
    py::object Enum = from_import("enum", "Enum");
    m.attr("Enum") = Enum;

    m.attr("AGGREGATION_MATRIX_CHECK_IDS") = py::make_tuple("no_infinities", "row_std", "description", "nan_count");

    // str comes before Enum in the bases, as Enum requires of a mixed-in data type; members are
    // then strings too, so HARD == "hard".
    ClassBuilder mode(m, "AggregationMatrixEvaluationMode",
                      py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                                     Enum),
                      "JSON vocabulary for one authored aggregation-matrix check mode.");
    mode.attr("HARD", py::str("hard")).attr("INFORMATIONAL", py::str("informational")).attr("SKIPPED", py::str("skipped"));
    py::object cls = mode.finish();

    py::list values;
    // Iterating the class yields its members, so a mode added above reaches this set by itself:
    // now "hard", "informational" and "skipped".
    for (py::handle member : cls) values.append(member.attr("value"));
    m.attr("AGGREGATION_MATRIX_EVALUATION_MODE_JSON_VALUES") = py::frozenset(values);
    m.attr("ERA_PREPARATION_ADMIN_CAPABILITY") = py::str("zentrovel_era_preparation_admin");
    py::list all;
    for (const char* name : {"AGGREGATION_MATRIX_CHECK_IDS", "AGGREGATION_MATRIX_EVALUATION_MODE_JSON_VALUES",
                             "AggregationMatrixEvaluationMode", "ERA_PREPARATION_ADMIN_CAPABILITY"})
        all.append(name);
    m.attr("__all__") = all;
}
