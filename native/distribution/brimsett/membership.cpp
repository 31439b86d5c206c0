// Manifest-backed membership: a generation holds only what its manifest
// declares (plus proven runtime snapshots), with the declared identities, and
// every artifact the running client requires.
#include "brimsett.hpp"

namespace brimsett {
namespace {

// The enrolled size as the comparisons read it: a missing one is -1.
py::object enrolled_size(py::handle identity) {
    py::str key("size_bytes");
    if (!zn::is_mapping(identity) || !zn::py_contains(identity, key)) return py::int_(-1);
    return zn::py_get(identity, key);
}

}  // namespace

// Starts from the declared files, drops runtime modules that do not apply to this process, and
// keeps what a control pointer names or is_mandatory_manifest_artifact accepts. The result is a
// set of text paths, which validate_manifest_backed_membership compares with the members.
py::object required_manifest_relative_paths(py::handle manifest) {
    py::object files = manifest_files(manifest);
    // Control pointers: non-empty text names one "files" entry.
    py::set pointers;
    // A value that is not text, or is empty, is passed over without an error. If both names hold
    // the same path, the set keeps it once.
    for (const char* name : {"functions", "signals_index"}) {
        py::object value = zn::py_get(manifest, name);
        if (zn::is_str(value) && PyUnicode_GET_LENGTH(value.ptr()) > 0) pointers.add(value);
    }

    py::object suffix = current("RUNTIME_MODULE_KIND_SUFFIX");
    py::set required;
    for (py::handle path : keys_of(files)) {
        py::object entry = zn::py_get(files, path);
        if (!zn::is_mapping(entry)) fail(prefixed("manifest file declaration must be an object: ", path));
        py::object kind_value = zn::py_get(entry, "kind");
        py::str kind = zn::text_or_empty(kind_value);
        // Only a text kind can name a module.
        bool module_kind = zn::is_str(kind_value) && zn::ends_with(kind, suffix);
        // A module is skipped when its kind is not accepted or its platform is named and differs
        // from CURRENT_PLATFORM; an empty platform fits everywhere. This runs before the pointer
        // test, so a skipped module is not required even if a pointer names it.
        if (module_kind) {
            if (!zn::truthy(current("is_runtime_module_kind")(kind))) continue;
            py::str platform = zn::text_or_empty(zn::py_get(entry, "platform"));
            if (PyUnicode_GET_LENGTH(platform.ptr()) > 0 && !zn::py_equal(platform, current("CURRENT_PLATFORM")))
                continue;
        }
        py::str text = zn::py_str(path);
        if (zn::py_contains(pointers, text) || zn::truthy(current("is_mandatory_manifest_artifact")(text, entry)))
            required.add(text);
    }

    // Pointers are checked against the declared files, not against `required`, so one naming a
    // module skipped above still counts as declared. All undeclared ones are gathered first, to be
    // reported in one message.
    py::list undeclared;
    for (py::handle pointer : pointers)
        if (!zn::py_contains(files, pointer)) undeclared.append(pointer);
    if (!undeclared.empty()) fail(prefixed("manifest control pointer is undeclared: ", sorted_joined(undeclared)));
    return required;
}

// Membership is checked in both directions: each member outside `derived` must be declared with
// the same identity, and each required path must be among those members. Derived paths are only
// set aside here; normalize_derived_artifacts is what proves them.
void validate_manifest_backed_membership(py::handle manifest, py::handle identities, py::handle derived) {
    py::object files = manifest_files(manifest);
    py::list backed;
    for (py::handle path : keys_of(identities))
        if (!zn::py_contains(derived, path)) backed.append(path);
    // Sorting makes the first mismatch reported below independent of the mapping's own order.
    zn::check(PyList_Sort(backed.ptr()));

    // This must come before the identity loop, which looks up a declaration for every path and
    // would otherwise report an undeclared member as a malformed declaration.
    py::list self_attested;
    for (py::handle path : backed)
        if (!zn::py_contains(files, path)) self_attested.append(zn::py_str(path));
    if (!self_attested.empty())
        fail(prefixed("cohort membership contains self-attested non-manifest artifact(s): ",
                      sorted_joined(self_attested)));

    for (py::handle path : backed) {
        py::object declaration = zn::py_get(files, path);
        if (!zn::is_mapping(declaration)) fail(prefixed("manifest file declaration must be an object: ", path));
        // The manifest's digest and size are checked for form before any comparison, so the same
        // malformed value on both sides cannot pass as a match.
        py::str digest = require_sha256(zn::py_get(declaration, "sha256"), path);
        py::object size = nonnegative_int(zn::py_get(declaration, "size_bytes"), labelled(path, " size_bytes"));
        py::object identity = zn::py_get(identities, path);
        // An identity that is not a mapping yields None here and -1 from enrolled_size, so it
        // fails as a difference with its path named.
        py::object enrolled_digest = zn::is_mapping(identity) ? zn::py_get(identity, "sha256") : py::none();
        if (!zn::py_equal(enrolled_digest, digest) || !zn::py_equal(enrolled_size(identity), size))
            fail(prefixed("cohort identity differs from manifest: ", path));
    }

    // A required path that is enrolled only as derived counts as missing. With members a and b, b
    // derived and both required, the backed set is just a, so b is reported.
    py::set backed_set(backed);
    py::list missing;
    for (py::handle path : required_manifest_relative_paths(manifest))
        if (!zn::py_contains(backed_set, path)) missing.append(path);
    if (!missing.empty())
        fail(prefixed("cohort membership is missing required manifest artifact(s): ", sorted_joined(missing)));
}

// Each snapshot is tied to its own member identity, and its source to both the manifest and the
// members. The input is left unmodified; the result is a new dict with text keys in sorted order,
// empty when there are no snapshots.
py::object normalize_derived_artifacts(py::handle derived, py::handle manifest, py::handle identities) {
    if (!zn::is_mapping(derived)) fail("cohort derived artifacts must be an object");
    py::object files = manifest_files(manifest);
    py::list paths = keys_of(derived);
    zn::check(PyList_Sort(paths.ptr()));

    py::dict out;
    for (py::handle key : paths) {
        py::str path = zn::py_str(key);
        py::object record;
        try {
            // From here on the record returned by the validator is used, not the raw entry. The
            // three error kinds caught below become one failure naming the path; others pass
            // through.
            record = current("validate_snapshot_record")(path, zn::py_get(derived, key));
        } catch (py::error_already_set& e) {
            if (!error_matches(e, current("RuntimeGorrimetError")) && !e.matches(PyExc_TypeError) &&
                !e.matches(PyExc_ValueError))
                throw;
            fail_from(prefixed("invalid cohort derived artifact: ", path), e.value());
        }

        py::object identity = zn::py_get(identities, path);
        if (!zn::is_mapping(identity)) fail(prefixed("derived artifact is outside cohort membership: ", path));
        py::object digest = zn::py_get(record, "sha256");
        py::object size = zn::py_get(record, "size_bytes");
        if (!zn::py_equal(zn::py_get(identity, "sha256"), digest) || !zn::py_equal(enrolled_size(identity), size))
            fail(prefixed("derived artifact identity differs from completion: ", path));

        // The source must be declared in the manifest and also be a member itself; a declared file
        // that was not enrolled is refused.
        py::object source = zn::py_get(record, "source_relative_path");
        py::object declaration = zn::py_get(files, source);
        py::object source_identity = zn::py_get(identities, source);
        if (!zn::is_mapping(declaration) || !zn::is_mapping(source_identity))
            fail(prefixed("derived artifact source is not an enrolled manifest file: ", source));
        py::object manifest_size =
            nonnegative_int(zn::py_get(declaration, "size_bytes"), labelled(source, " size_bytes"));
        py::object source_digest = zn::py_get(record, "source_sha256");
        // The manifest and the source's member entry must both carry the digest recorded as
        // source_sha256, and three sizes must agree. With 100 bytes declared, a source enrolled at
        // 100 and a snapshot of 96 fails on the last test.
        if (!zn::py_equal(zn::py_get(declaration, "sha256"), source_digest) ||
            !zn::py_equal(zn::py_get(source_identity, "sha256"), source_digest) ||
            !zn::py_equal(enrolled_size(source_identity), manifest_size) || !zn::py_equal(size, manifest_size))
            fail(prefixed("derived artifact source identity differs from manifest: ", source));
        // A record is stored only after all its checks, and any failure throws, so callers never
        // receive a partly proven mapping.
        out[path] = record;
    }
    return out;
}

void define_membership(py::module_& m) {
    zn::def(m, "_normalize_derived_artifacts",
            Signature{arg("derived_artifacts"), kwonly("manifest"), kwonly("artifact_identities")},
            [](Args& a) -> py::object { return normalize_derived_artifacts(a[0], a[1], a[2]); },
            "The runtime snapshot records, each proven against the members and its source's manifest entry.");
    // All three are keyword-only, so a Python caller cannot swap these similar mappings by
    // position. The indexes below follow the order in this Signature and must change with it.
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
