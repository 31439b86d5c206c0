// Manifest-backed membership: a generation holds only what its manifest
// declares (plus proven runtime snapshots), with the declared identities, and
// every artifact the running client requires.
#include "brimsett.hpp"

namespace brimsett {
namespace {

// A declaration member read as text: a false value is the empty text.
py::str text_or_empty(py::handle value) {
    if (!zn::truthy(value)) return py::str("");
    return zn::py_str(value);
}

bool ends_with(py::handle text, py::handle suffix) {
    return zn::check(static_cast<int>(PyUnicode_Tailmatch(text.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, +1))) == 1;
}

// The enrolled size as the comparisons read it: a missing one is -1.
py::object enrolled_size(py::handle identity) {
    py::str key("size_bytes");
    if (!is_object(identity) || !holds(identity, key)) return py::int_(-1);
    return member(identity, key);
}

}  // namespace

py::object required_manifest_relative_paths(py::handle manifest) {
    py::object files = manifest_files(manifest);
    // Control pointers: non-empty text names one "files" entry.
    py::set pointers;
    for (const char* name : {"functions", "signals_index"}) {
        py::object value = member(manifest, name);
        if (zn::is_str(value) && PyUnicode_GET_LENGTH(value.ptr()) > 0) pointers.add(value);
    }

    py::object suffix = current("RUNTIME_MODULE_KIND_SUFFIX");
    py::set required;
    for (py::handle path : keys_of(files)) {
        py::object entry = member(files, path);
        if (!is_object(entry)) fail(prefixed("manifest file declaration must be an object: ", path));
        py::object kind_value = member(entry, "kind");
        py::str kind = text_or_empty(kind_value);
        // Only a text kind can name a module.
        bool module_kind = zn::is_str(kind_value) && ends_with(kind, suffix);
        if (module_kind) {
            if (!zn::truthy(current("is_runtime_module_kind")(kind))) continue;
            py::str platform = text_or_empty(member(entry, "platform"));
            if (PyUnicode_GET_LENGTH(platform.ptr()) > 0 && !zn::py_equal(platform, current("CURRENT_PLATFORM")))
                continue;
        }
        py::str text = zn::py_str(path);
        if (holds(pointers, text) || zn::truthy(current("is_mandatory_manifest_artifact")(text, entry)))
            required.add(text);
    }

    py::list undeclared;
    for (py::handle pointer : pointers)
        if (!holds(files, pointer)) undeclared.append(pointer);
    if (!undeclared.empty()) fail(prefixed("manifest control pointer is undeclared: ", sorted_joined(undeclared)));
    return required;
}

void validate_manifest_backed_membership(py::handle manifest, py::handle identities, py::handle derived) {
    py::object files = manifest_files(manifest);
    py::list backed;
    for (py::handle path : keys_of(identities))
        if (!holds(derived, path)) backed.append(path);
    zn::check(PyList_Sort(backed.ptr()));

    py::list self_attested;
    for (py::handle path : backed)
        if (!holds(files, path)) self_attested.append(zn::py_str(path));
    if (!self_attested.empty())
        fail(prefixed("cohort membership contains self-attested non-manifest artifact(s): ",
                      sorted_joined(self_attested)));

    for (py::handle path : backed) {
        py::object declaration = member(files, path);
        if (!is_object(declaration)) fail(prefixed("manifest file declaration must be an object: ", path));
        py::str digest = require_sha256(member(declaration, "sha256"), path);
        py::object size = nonnegative_int(member(declaration, "size_bytes"), labelled(path, " size_bytes"));
        py::object identity = member(identities, path);
        py::object enrolled_digest = is_object(identity) ? member(identity, "sha256") : py::none();
        if (!zn::py_equal(enrolled_digest, digest) || !zn::py_equal(enrolled_size(identity), size))
            fail(prefixed("cohort identity differs from manifest: ", path));
    }

    py::set backed_set(backed);
    py::list missing;
    for (py::handle path : required_manifest_relative_paths(manifest))
        if (!holds(backed_set, path)) missing.append(path);
    if (!missing.empty())
        fail(prefixed("cohort membership is missing required manifest artifact(s): ", sorted_joined(missing)));
}

py::object normalize_derived_artifacts(py::handle derived, py::handle manifest, py::handle identities) {
    if (!is_object(derived)) fail("cohort derived artifacts must be an object");
    py::object files = manifest_files(manifest);
    py::list paths = keys_of(derived);
    zn::check(PyList_Sort(paths.ptr()));

    py::dict out;
    for (py::handle key : paths) {
        py::str path = zn::py_str(key);
        py::object record;
        try {
            record = current("validate_snapshot_record")(path, member(derived, key));
        } catch (py::error_already_set& e) {
            if (!error_matches(e, current("RuntimeGorrimetError")) && !e.matches(PyExc_TypeError) &&
                !e.matches(PyExc_ValueError))
                throw;
            fail_from(prefixed("invalid cohort derived artifact: ", path), e.value());
        }

        py::object identity = member(identities, path);
        if (!is_object(identity)) fail(prefixed("derived artifact is outside cohort membership: ", path));
        py::object digest = member(record, "sha256");
        py::object size = member(record, "size_bytes");
        if (!zn::py_equal(member(identity, "sha256"), digest) || !zn::py_equal(enrolled_size(identity), size))
            fail(prefixed("derived artifact identity differs from completion: ", path));

        py::object source = member(record, "source_relative_path");
        py::object declaration = member(files, source);
        py::object source_identity = member(identities, source);
        if (!is_object(declaration) || !is_object(source_identity))
            fail(prefixed("derived artifact source is not an enrolled manifest file: ", source));
        py::object manifest_size =
            nonnegative_int(member(declaration, "size_bytes"), labelled(source, " size_bytes"));
        py::object source_digest = member(record, "source_sha256");
        if (!zn::py_equal(member(declaration, "sha256"), source_digest) ||
            !zn::py_equal(member(source_identity, "sha256"), source_digest) ||
            !zn::py_equal(enrolled_size(source_identity), manifest_size) || !zn::py_equal(size, manifest_size))
            fail(prefixed("derived artifact source identity differs from manifest: ", source));
        out[path] = record;
    }
    return out;
}

void define_membership(py::module_& m) {
    zn::def(m, "_normalize_derived_artifacts",
            Signature{arg("derived_artifacts"), kwonly("manifest"), kwonly("artifact_identities")},
            [](Args& a) -> py::object { return normalize_derived_artifacts(a[0], a[1], a[2]); },
            "The runtime snapshot records, each proven against the members and its source's manifest entry.");
    zn::def(m, "_validate_manifest_backed_membership",
            Signature{kwonly("manifest"), kwonly("artifact_identities"), kwonly("derived_artifacts")},
            [](Args& a) -> py::object {
                validate_manifest_backed_membership(a[0], a[1], a[2]);
                return py::none();
            },
            "Every member is declared with the manifest's identity, and every required artifact is a member.");
    zn::def(m, "_required_manifest_relative_paths", Signature{arg("manifest")},
            [](Args& a) -> py::object { return required_manifest_relative_paths(a[0]); },
            "The manifest file paths that a generation must hold.");
}

}  // namespace brimsett
