// Settings through the package's settings reader, and the delivery timestamps.
#include "dulvance.hpp"

namespace dulvance {
using namespace zn;

namespace {

// text.replace("+00:00", "Z")
py::object zulu(py::object text) { return text.attr("replace")("+00:00", "Z"); }

// For example, 0 gives "1970-01-01T00:00:00Z" and 1.5 gives "1970-01-01T00:00:01.500000Z". The
// explicit UTC zone is needed: without it the result would be local time with no offset for zulu
// to replace.
py::object iso_timestamp(py::handle seconds) {
    py::object value = seconds.is_none() ? current("time").attr("time")() : py_float(seconds);
    py::object instant = current("datetime").attr("fromtimestamp")(value, "tz"_a = current("timezone").attr("utc"));
    return zulu(instant.attr("isoformat")());
}

// An input of 12:00 at +02:00 ends in "T10:00:00.000000Z". Python takes a value without a zone as
// local time. The fraction is always written, so the texts have one width and sort in time order.
py::object canonical_utc_datetime(py::handle value) {
    py::object utc = value.attr("astimezone")(current("timezone").attr("utc"));
    return zulu(utc.attr("isoformat")("timespec"_a = "microseconds"));
}

}  // namespace

void define_settings(py::module_& m) {
    const Annotations t(m, {"typing"});
    def(m, "_iso_timestamp", Signature{arg("seconds").annotated(t("float | int | None"))}.returns(t("str")),
        [](Args& a) { return iso_timestamp(a[0]); },
        "UTC time in ISO 8601 form with \"Z\" for the given seconds since the epoch, or\n"
        "for now when None; the fraction is written only when it is not zero.");
    // The reader is looked up on each call, not once at registration, and an error it raises
    // reaches the caller as it is.
    def(m, "_setting_value",
        Signature{arg("setting_name").annotated(t("str"))}.returns(t("typing.Any")),
        [](Args& a) { return current("_settings_value")(a[0]); },
        "The value the package's settings reader gives for one setting, unchanged.");
}

void define_timestamps(py::module_& m) {
    const Annotations t(m);
    def(m, "_canonical_utc_datetime", Signature{arg("value").annotated(t("datetime"))}.returns(t("str")),
        [](Args& a) { return canonical_utc_datetime(a[0]); },
        "The date-time converted to UTC in ISO 8601 form with six fractional digits and\n"
        "\"Z\" in place of \"+00:00\".");
}

}  // namespace dulvance
