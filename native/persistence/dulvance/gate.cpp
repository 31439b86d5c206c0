// The consent gate loader and the local artifact paths: approval candidates,
// receipt-trust artifact paths and signature files.
#include "dulvance.hpp"

#include "zentrovel/readfile.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace dulvance {
using namespace zn;

namespace {

// `value` taken as a path, "~" expanded, and put under the "~"-expanded data
// directory when it is still relative.
py::object under_data_dir(py::handle data_dir, py::handle value) {
    py::object path = current("Path")(value).attr("expanduser")();
    if (truthy(path.attr("is_absolute")())) return path;
    return current("Path")(data_dir).attr("expanduser")().attr("__truediv__")(path);
}

py::object candidate_artifacts(py::handle data_dir) {
    py::object configured = current("_setting_value")(current("_B2_APPROVAL_ARTIFACT_SETTING"));
    py::list candidates;
    if (truthy(configured)) candidates.append(under_data_dir(data_dir, py_str(configured)));
    py::object base = current("Path")(data_dir).attr("expanduser")();
    for (py::handle name : current("_B2_APPROVAL_FILENAMES")) candidates.append(base.attr("__truediv__")(name));
    return py::tuple(candidates);
}

py::object receipt_trust_artifact_path(py::handle data_dir, py::handle setting_name) {
    py::object value = current("_setting_value")(setting_name);
    // Unlike the approval setting, a configured False or 0 counts as set.
    py::object name = (value.is_none() || py_equal(value, py::str("")))
                          ? py::object(current("_RECEIPT_TRUST_DEFAULT_ARTIFACTS")[setting_name])
                          : py::object(py_str(value));
    return under_data_dir(data_dir, name);
}

[[noreturn]] void refuse_artifact(py::handle path, const char* what, py::handle cause = {}) {
    py::str message = concat_str({py::str("contributor receipt trust artifact "), current("Path")(path).attr("name"),
                                  py::str(what)});
    py::object error = current("ContributorEventUploadError")(message);
    raise_exception(error, cause, cause);
}

py::object strict_b64url_artifact(py::handle path, py::handle expected_bytes) {
    py::object decoded;
    try {
        std::string raw = read_trust_artifact(path);
        py::object text = steal(PyUnicode_DecodeASCII(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
        py::object stripped = text.attr("strip")();
        Py_ssize_t pad = (4 - PyUnicode_GET_LENGTH(stripped.ptr()) % 4) % 4;
        // The host's URL-safe decoder, lenient as it is: characters outside
        // the alphabet are skipped; the root signature check decides trust.
        decoded = current("base64").attr("urlsafe_b64decode")(concat({stripped, py::str(std::string(pad, '='))}));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        py::object cause = e.value();
        refuse_artifact(path, " is unreadable", cause);
    }
    if (!py_equal(py::int_(py::len(decoded)), expected_bytes)) refuse_artifact(path, " has invalid length");
    return decoded;
}

// The candidate's bytes, at most `limit` of them (a FIFO or a directory is
// refused as an OS error, never waited on). Returns false when nothing exists
// at the path.
bool read_candidate(py::handle path, size_t limit, std::string& out) {
    py::object text = steal<py::object>(PyOS_FSPath(path.ptr()));
    std::string name;
    if (PyBytes_Check(text.ptr())) {
        name.assign(PyBytes_AS_STRING(text.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(text.ptr())));
    } else {
        PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
        if (!encoded) {
            // A path the file system cannot encode names nothing.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        name.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
        Py_DECREF(encoded);
    }
    // Nor does one with a NUL byte (the text before it is another path).
    if (name.find('\0') != std::string::npos) return false;
    std::optional<std::string> data = read_regular_file_if_present(name, limit, path);
    if (!data) return false;
    out = std::move(*data);
    return true;
}

py::object quenlow_gate(py::object data_dir) {
    for (py::handle candidate : current("_candidate_b2_approval_artifacts")(data_dir)) {
        py::object maximum = current("MAX_MANIFEST_BYTES");
        py::object document;
        try {
            std::string data;
            // One byte past the bound is enough for the reader to refuse it.
            if (!read_candidate(candidate, manifest_limit() + 1, data)) continue;
            document = current("strict_json_object")(py::bytes(data), "maximum"_a = maximum);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(current("ReceiptTrustValidationError"))) throw;
            py::object cause = e.value();
            refuse_from("contributor event approval artifact is unreadable", cause);
        }
        if (!py_contains(document, py::str("event_protocol_version"))) continue;
        py::object consent = current("validate_contributor_event_approval_payload")(document);
        // The opt-out is read afresh on every question, for `data_dir` as given.
        py::object opted_out = make_function(
            FunctionInfo{"opted_out", "quenlow_gate.<locals>.opted_out", py::cast<std::string>(current("__name__")),
                         ""},
            Signature{}, [data_dir](Args&) -> py::object {
                return current("load_rotation_settings")(data_dir).attr("contributor_stats_upload_opt_out");
            });
        return current("QuenlowGate")(consent, "opted_out"_a = opted_out);
    }
    return py::none();
}

}  // namespace

size_t manifest_limit() {
    size_t limit = PyLong_AsSize_t(py_int(current("MAX_MANIFEST_BYTES")).ptr());
    if (limit == static_cast<size_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return limit;
}

std::string read_trust_artifact(py::handle path) {
    const size_t limit = manifest_limit();
    std::string raw = read_regular_file(path, limit + 1);
    if (raw.size() > limit) {
        PyErr_Format(PyExc_ValueError, "receipt trust artifact is larger than %zu bytes", limit);
        throw py::error_already_set();
    }
    return raw;
}

void define_gate(py::module_& m) {
    const Annotations t(m);
    py::object path_t = t("Path");
    py::object data_dir_t = t("str | Path");
    def(m, "quenlow_gate", Signature{arg("data_dir").annotated(data_dir_t)}.returns(t("QuenlowGate | None")),
        [](Args& a) { return quenlow_gate(py::reinterpret_borrow<py::object>(a[0])); },
        "The consent gate of the first qualifying approval artifact of the data\n"
        "directory, bound to its upload opt-out; None when no artifact qualifies.");
    def(m, "_candidate_b2_approval_artifacts",
        Signature{arg("data_dir").annotated(data_dir_t)}.returns(t("tuple[Path, ...]")),
        [](Args& a) { return candidate_artifacts(a[0]); },
        "The approval artifact locations to try: the configured one first, then the\n"
        "fixed names in the data directory.");
    def(m, "_receipt_trust_artifact_path",
        Signature{arg("data_dir").annotated(data_dir_t), arg("setting_name").annotated(t("str"))}.returns(path_t),
        [](Args& a) { return receipt_trust_artifact_path(a[0], a[1]); },
        "The path of one receipt-trust artifact: the configured setting, else its\n"
        "default name, under the data directory.");
    def(m, "_strict_b64url_artifact",
        Signature{arg("path").annotated(path_t), kwonly("expected_bytes").annotated(t("int"))}.returns(t("bytes")),
        [](Args& a) { return strict_b64url_artifact(a[0], a[1]); },
        "The decoded bytes of a base64url text file, exactly `expected_bytes` of them.");
}

}  // namespace dulvance
