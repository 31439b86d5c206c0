// The delivery errors. ContributorEventUploadError is the base of them all.
#include "dulvance.hpp"

#include <memory>

namespace dulvance {
using namespace zn;

namespace {

// SQLite's primary result code for a database whose lock another
// connection holds (its extended codes keep it in the low byte).
constexpr long kSqliteBusy = 5;

}  // namespace

// The class check comes first, so only an sqlite3.OperationalError has its code read. An error
// without sqlite_errorcode yields None, which fails the integer test and counts as not busy.
// Masking with 0xff folds extended codes into the primary one: 517 is 0x205, whose low byte is 5,
// so it is busy; 6 is not.
bool database_busy(const py::error_already_set& e) {
    if (!e.matches(py::module_::import("sqlite3").attr("OperationalError"))) return false;
    py::object code = getattr_or(e.value(), "sqlite_errorcode", py::none());
    if (!is_int_not_bool(code)) return false;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    // -1 is also what an overflowing code returns, with no Python error set, so only -1 with an
    // error pending is thrown; overflow is ruled out in the return below.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow && (value & 0xff) == kSqliteBusy;
}

void refuse(const char* message) {
    raise(current("ContributorEventUploadError"), std::string(message));
}

void refuse_from(const char* message, py::handle cause) {
    raise_from(current("ContributorEventUploadError"), std::string(message), cause);
}

void refuse_caused_by(const char* message, py::handle cause) {
    raise_exception(current("ContributorEventUploadError")(py::str(message)), cause);
}

// This has to run before define_http_errors, which takes the base class from `m`.
void define_errors(py::module_& m) {
    py::object base = make_exception(m, "ContributorEventUploadError",
                                     py::reinterpret_borrow<py::object>(PyExc_RuntimeError),
                                     "Events of a contributor cannot be collected or uploaded.");

    // __init__ calls the base initialiser of the class itself, as super()
    // does, whatever the module's name is later bound to.
    const Annotations t(m);
    // The initialiser is written before its class exists, so it captures this shared cell, which
    // is filled once finish() returns the class.
    auto cls = std::make_shared<py::object>();
    ClassBuilder pending(m, "ContributorRuntimeCleanupPendingError", py::make_tuple(base),
                         "Expose a failed-start runtime whose incomplete cleanup is retryable.");
    // `runtime_service` is keyword-only without a default, so the error can't be constructed
    // without the service whose cleanup is still pending; whoever catches it reaches that service
    // through the attribute.
    pending.def("__init__",
                Signature{arg("self"), arg("message").annotated(t("str")), kwonly("runtime_service")}
                    .returns(t("None")),
                [cls](Args& a) {
                    builtin("super")(*cls, a[0]).attr("__init__")(a[1]);
                    a[0].attr("runtime_service") = a[2];
                    return py::none();
                });
    *cls = pending.finish();
}

void define_http_errors(py::module_& m) {
    const Annotations t(m);
    py::object base = m.attr("ContributorEventUploadError");
    auto cls = std::make_shared<py::object>();
    ClassBuilder http(m, "ContributorEventUploadHttpError", py::make_tuple(base),
                      "A typed HTTP failure of the service's API endpoint, kept as retry or quarantine state.");
    // The attributes hold the converted values, while the message formats the arguments as they
    // were passed. Status 503 with code "busy" reads "contributor event upload returned 503:
    // busy". `retry_after_seconds` is stored unconverted, and None when omitted.
    http.def("__init__",
             Signature{arg("self"), kwonly("status_code").annotated(t("int")), kwonly("error_code").annotated(t("str")),
                       kwonly("retry_after_seconds", py::none()).annotated(t("float | None"))}
                 .returns(t("None")),
             [cls](Args& a) {
                 py::handle self = a[0];
                 self.attr("status_code") = py_int(a[1]);
                 self.attr("error_code") = py_str(a[2]);
                 self.attr("retry_after_seconds") = a[3];
                 py::str message = concat({py::str("contributor event upload returned "), py_format(a[1]), py::str(": "),
                                           py_format(a[2])});
                 builtin("super")(*cls, self).attr("__init__")(message);
                 return py::none();
             });
    *cls = http.finish();

    // Derived from the base error and not from the HTTP one, so a handler for HTTP failures does
    // not catch a lost lease.
    make_exception(m, "ContributorUploaderLeaseLost", base,
                   "The uploader's durable lease epoch changed, or is no longer held, while work was in flight.");
}

}  // namespace dulvance
