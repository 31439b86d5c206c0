// Canonical UTC text from epoch seconds, on the host's datetime.
#include "mordaxe.hpp"

#include <datetime.h>

#include <cstdio>

namespace mordaxe {
namespace {

PyObject* utc = nullptr;

// The extended ISO 8601 form with "Z": a fraction only when the microsecond
// is not zero, as isoformat() writes it with "+00:00" replaced.
py::object canonical_text(PyObject* dt) {
    char buf[48];
    int us = PyDateTime_DATE_GET_MICROSECOND(dt);
    int n = us ? std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", PyDateTime_GET_YEAR(dt),
                               PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt), PyDateTime_DATE_GET_HOUR(dt),
                               PyDateTime_DATE_GET_MINUTE(dt), PyDateTime_DATE_GET_SECOND(dt), us)
               : std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", PyDateTime_GET_YEAR(dt),
                               PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt), PyDateTime_DATE_GET_HOUR(dt),
                               PyDateTime_DATE_GET_MINUTE(dt), PyDateTime_DATE_GET_SECOND(dt));
    return zn::text(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

py::object utc_now_text() {
    py::handle type = reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType);
    py::object dt = type.attr("now")(py::handle(utc));
    return canonical_text(dt.ptr());
}

void define_time(py::module_& m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    utc = Py_NewRef(PyDateTime_TimeZone_UTC);
    zn::def(m, "utc_from_epoch", zn::Signature{zn::arg("value", py::none())},
            [](zn::Args& a) -> py::object {
                if (a[0].is_none()) return utc_now_text();
                // datetime.fromtimestamp(float(value), timezone.utc): its
                // rounding (half to even) and its range errors.
                py::handle type = reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType);
                py::object seconds = float_form(a[0]);
                py::tuple args = py::make_tuple(seconds, py::handle(utc));
                py::object dt = zn::steal(PyDateTimeAPI->DateTime_FromTimestamp(type.ptr(), args.ptr(), nullptr));
                return canonical_text(dt.ptr());
            },
            "Canonical UTC text (ISO 8601 with \"Z\") of epoch seconds, or of now.");
}

}  // namespace mordaxe
