// Refusals and the text forms of member values.
#include "quenlow.hpp"

namespace quenlow {

void refuse(py::handle message) {
    zn::raise(current("ContributorStatsConsentError"), py::reinterpret_borrow<py::object>(message));
}

void refuse(const std::string& message) { refuse(py::str(message)); }

void refuse_from(const std::string& message, py::handle cause) {
    zn::raise_from(current("ContributorStatsConsentError"), message, cause);
}

py::object member(py::handle payload, const char* key) {
    // Giving None for a non-mapping lets callers test one result for both a bad container and an
    // absent key.
    if (!zn::is_mapping(payload)) return py::none();
    return payload.attr("get")(py::str(key));
}

py::str stripped_text(py::handle value) { return zn::py_str(value).attr("strip")(); }

py::str member_text(py::handle value) {
    // Truth is tested before conversion; otherwise None would become the text "None" and pass for
    // a real value.
    if (!zn::truthy(value)) return py::str("");
    return stripped_text(value);
}

// Reads the length without a type check, so callers must pass a str.
bool is_empty_text(py::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

}  // namespace quenlow
