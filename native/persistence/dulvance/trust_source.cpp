// The local receipt-trust manifest source: one manifest with its signature,
// or an archive of them, offered in strict version order from the installed
// version on.
#include "dulvance.hpp"

#include "zentrovel/readfile.hpp"

namespace dulvance {
using namespace zn;

namespace {

bool is_file(py::handle path) { return truthy(path.attr("is_file")()); }
bool is_dir(py::handle path) { return truthy(path.attr("is_dir")()); }

// Both paths are only wrapped here. The disk is first touched when artifacts are read, so each
// load_updates call sees the files as they are then.
py::object init(py::handle self, py::handle manifest_path, py::handle signature_path) {
    self.attr("_manifest_path") = current("Path")(manifest_path);
    self.attr("_signature_path") = current("Path")(signature_path);
    return py::none();
}

// The version is parsed from the same bytes that the artifact carries, read once, so the two
// cannot disagree if the file changes in between.
py::object read_artifact(py::handle manifest_path, py::handle signature_path) {
    py::object data;
    py::object version;
    try {
        // The open never waits (a FIFO in the archive is refused, not read).
        data = py::bytes(read_trust_artifact(manifest_path));
        py::object document = current("json").attr("loads")(data);
        // A document that is a JSON list raises TypeError here and an object without the member
        // raises KeyError. Both are turned into the unreadable refusal below.
        version = document[py::str("manifest_version")];
    } catch (py::error_already_set& e) {
        // A file that cannot be read or parsed, or holds no version member.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
            !e.matches(PyExc_KeyError))
            throw;
        py::object cause = e.value();
        refuse_from("contributor receipt trust manifest is unreadable", cause);
    }
    // Python counts True as the integer 1, so booleans are ruled out first. Versions therefore
    // start at 1, which leaves 0 free to be an installed version that no artifact matches.
    bool positive = is_int_not_bool(version) && py_compare(version, py::int_(0), Py_GT);
    if (!positive) refuse("contributor receipt trust manifest version is invalid");
    py::object signature = current("_strict_b64url_artifact")(signature_path, "expected_bytes"_a = 64);
    return current("ReceiptTrustManifestArtifact")("manifest_version"_a = version, "canonical_manifest_bytes"_a = data,
                                                   "root_signature"_a = signature);
}

// Accepts two files or two directories. A mix of the two, or a missing path, ends in the "not
// configured" error. Either layout yields a tuple in ascending version order, which load_updates
// relies on.
py::object read_artifacts(py::handle self) {
    py::object manifest = self.attr("_manifest_path");
    py::object signature = self.attr("_signature_path");
    if (is_file(manifest) && is_file(signature)) return py::make_tuple(self.attr("_read_artifact")(manifest, signature));
    if (!(is_dir(manifest) && is_dir(signature))) {
        py::str message = concat_str({py::str("contributor event rejection trust is not configured: "),
                                      manifest.attr("name"), py::str(", "), signature.attr("name")});
        raise(current("ContributorEventUploadError"), message);
    }
    py::list records;
    // Only the manifest directory is listed, so a signature without a manifest goes unnoticed,
    // while a manifest without a signature fails the whole read.
    for (py::handle entry : current("os").attr("listdir")(manifest)) {
        py::object name = py_str(entry);
        if (!ends_with(name, py::str(".json"))) continue;
        Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
        // Cuts the five characters of ".json": "7.json" has length 6, leaving "7", which pairs
        // with "7.sig.b64url". The file name serves only for pairing; the version comes from the
        // content.
        py::object stem = name[py::slice(0, n - 5, 1)];
        py::object pair = signature.attr("__truediv__")(stem + py::str(".sig.b64url"));
        if (!is_file(pair)) {
            py::str message = concat({py::str("local receipt trust archive has no matching signature for "), name});
            raise(current("ContributorEventUploadError"), message);
        }
        records.append(self.attr("_read_artifact")(manifest.attr("__truediv__")(name), pair));
    }
    if (py::len(records) == 0) refuse("local receipt trust archive is empty");
    py::object by_version = py::module_::import("operator").attr("attrgetter")("manifest_version");
    // Listing order is arbitrary, and the versions compare as integers, so 10 follows 9, which
    // sorting by name would not give.
    return py::tuple(builtin("sorted")(records, "key"_a = by_version));
}

bool exact_int_at_least(py::handle value, long floor) {
    return is_int_not_bool(value) && py_compare(value, py::int_(floor), Py_GE);
}

// With versions 2, 3, 4 and 5 on disk, installed 3 and limit 2, the selection is 3, 4, 5 and the
// result is 3, 4.
py::object load_updates(py::handle self, py::handle installed, py::handle limit) {
    if (!exact_int_at_least(installed, 0)) refuse("installed receipt trust version must be non-negative");
    if (!exact_int_at_least(limit, 1)) refuse("receipt trust refresh limit must be positive");
    py::tuple records = self.attr("_read_artifacts")();
    py::list versions;
    for (py::handle record : records) versions.append(record.attr("manifest_version"));
    // Checked over all records, so a duplicate below the installed version is refused too,
    // although the gap check further down would never see it.
    if (py::len(builtin("set")(versions)) != py::len(versions))
        refuse("local receipt trust archive contains duplicate versions");
    py::int_ zero(0);
    if (!py_equal(installed, zero) && py::len(versions) > 0) {
        // The order is ascending, so the last version is the highest: with 5 installed, an archive
        // ending at 4 is refused instead of giving an empty result.
        if (py_compare(versions[py::len(versions) - 1], installed, Py_LT))
            refuse("local receipt trust artifacts are older than installed trust");
    }
    py::list selected;
    for (py::handle record : records) {
        if (py_compare(record.attr("manifest_version"), installed, Py_GE)) selected.append(record);
    }
    if (py::len(selected) == 0) return py::tuple();
    // The run may begin at the installed version itself or at the one after it. With 3 installed,
    // a selection starting at 3 or 4 passes, and one starting at 5 is refused as a gap.
    py::object expected = py_equal(selected[0].attr("manifest_version"), installed)
                              ? py::reinterpret_borrow<py::object>(installed)
                              : py::reinterpret_borrow<py::object>(installed) + py::int_(1);
    for (py::handle record : selected) {
        if (!py_equal(record.attr("manifest_version"), expected))
            refuse("local receipt trust archive skips a manifest version");
        expected = expected + py::int_(1);
    }
    // The cut comes after the gap check, so a gap beyond the limit still refuses the whole load: 3
    // installed, versions 4 and 6, limit 1 gives an error, not 4.
    return py::tuple(selected.attr("__getitem__")(builtin("slice")(limit)));
}

}  // namespace

void define_trust_source(py::module_& m) {
    const Annotations t(m, {"os"});
    py::object none = t("None");
    py::object int_t = t("int");
    py::object path_like = t("str | os.PathLike[str]");
    py::object artifacts = t("tuple[ReceiptTrustManifestArtifact, ...]");
    ClassBuilder source(m, "LocalReceiptTrustManifestSource", py::tuple(),
                        "Read a single local trust artifact or an ordered local archive.");
    source.def("__init__",
               Signature{arg("self"), kwonly("manifest_path").annotated(path_like),
                         kwonly("signature_path").annotated(path_like)}
                   .returns(none),
               [](Args& a) { return init(a[0], a[1], a[2]); });
    source.def("load_updates",
               Signature{arg("self"), kwonly("installed_version").annotated(int_t), kwonly("limit").annotated(int_t)}
                   .returns(artifacts),
               [](Args& a) { return load_updates(a[0], a[1], a[2]); },
               "The artifacts to install next: from the installed version on (itself\n"
               "included while the files hold it), ascending, without gaps, at most `limit`.");
    source.def("_read_artifacts", Signature{arg("self")}.returns(artifacts),
               [](Args& a) { return read_artifacts(a[0]); },
               "Every artifact of the configuration, ordered by manifest version.");
    // Static, so the arguments start at the manifest path, and the calls made through self pass
    // just the two paths.
    source.def_static("_read_artifact",
                      Signature{arg("manifest_path").annotated(path_like), arg("signature_path").annotated(path_like)}
                          .returns(t("ReceiptTrustManifestArtifact")),
                      [](Args& a) { return read_artifact(a[0], a[1]); },
                      "Reads one manifest and its 64-byte signature.");
    source.finish();
}

}  // namespace dulvance
