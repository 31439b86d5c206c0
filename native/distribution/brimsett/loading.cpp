// Loading a generation: the open-generation proof, the selection record, and
// the loads and the peek of the active generation.
#include "brimsett.hpp"

#include "zentrovel/finally.hpp"

namespace brimsett {
namespace {

// PyObject_GetItem hands back a new reference, so it is stolen here; borrowing it would leak one
// reference on each lookup. A missing key comes out as the mapping's own Python error, which
// callers rely on to stop at an incomplete record.
py::object item(py::handle mapping, const char* key) {
    PyObject* v = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// dict(value): a new mapping with the same entries.
py::object new_mapping(py::handle value) {
    // Calling the dict type copies only the outer mapping. The values are shared with the source,
    // so a nested identity entry is still the same object in both.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(value);
}

// Both sides go through zn::py_int before they are compared, so a size is judged as an integer
// whatever numeric type it arrived in. A value that cannot be converted raises instead of counting
// as a difference.
bool differs_as_integers(py::handle a, py::handle b) { return !zn::py_equal(zn::py_int(a), zn::py_int(b)); }

// The callers take None to mean that the file is absent; every other failure reaches them as a
// Python exception.
py::object read_if_present(py::handle root, const char* relative_path, const char* label) {
    return root.attr("read_regular_file_if_present")(relative_path, py::arg("label") = label);
}

}  // namespace

// The proof runs from cheap to costly: the served manifest against the caller's bytes, the
// completion record against the same bytes, then the members if asked. Any mismatch raises, so a
// returned record has passed every step requested. The root stays the caller's to close.
py::dict validate_open_generation(py::handle root, py::handle manifest_bytes, bool verify_all_members,
                                  py::handle manifest) {
    py::object served = read_file(root, py::str(kServedManifestFile), "cohort served manifest");
    // This compares raw bytes, not decoded content, so a served manifest that differs only in
    // whitespace is refused too.
    if (!zn::py_equal(served, manifest_bytes)) fail("cohort served manifest bytes do not match selector");
    py::str label("cohort completion record");
    py::object record = decode_object(read_file(root, py::str(kCompletionFile), "cohort completion record"), label);
    py::dict validated = validate_completion(record, manifest_bytes, manifest);
    // load_generation_through asks for this pass and load_active_cohort does not, so an active
    // load proves the manifest and the record but does not hash the members' contents.
    if (verify_all_members) {
        for (auto entry : py::reinterpret_borrow<py::dict>(validated["artifact_identities"])) {
            py::object found = root.attr("hash_regular_file")(entry.first, py::arg("label") = "completed cohort artifact");
            // The digest is tested first and the size only when the digests agree. Equal digests
            // with sizes 10 and 12 still fail, and the first bad member ends the loop with its
            // path in the message.
            if (!zn::py_equal(found.attr("sha256"), item(entry.second, "sha256")) ||
                differs_as_integers(found.attr("size_bytes"), item(entry.second, "size_bytes")))
                fail(prefixed("completed cohort artifact identity mismatch: ", entry.first));
        }
    }
    // This has to follow the last read and hash; placed earlier, it would say nothing about a
    // change made while the members were being read.
    assert_unchanged(root);
    return validated;
}

// Both `manifest` and `root_dir` may be null or None, and are then worked out from the bytes.
// `trusted` affects only where the relative root comes from: a manifest object that was handed in
// becomes a field of the selection either way.
py::object selection_from_validated(py::handle base_dir, py::handle manifest_bytes, py::handle validated,
                                    py::handle manifest, py::handle root_dir, bool trusted) {
    // The manifest and the generation directory first, when not given; then
    // the fields in their order. A decoded manifest handed in by this
    // module's own callers is the decoding of these very bytes, so the
    // relative root is taken from it without parsing the bytes again; one
    // from an outside caller is not trusted to be that decoding.
    bool given = manifest && !manifest.is_none();
    // The null test in `given` is needed beside is_none(), which answers false for a null handle
    // and would let one through as a manifest.
    py::object decoded = given ? py::reinterpret_borrow<py::object>(manifest) : decode_manifest(manifest_bytes);
    py::object generation = root_dir && !root_dir.is_none() ? py::reinterpret_borrow<py::object>(root_dir)
                                                            : generation_root(base_dir, manifest_bytes);
    py::object base = absolute_data_root(base_dir);
    // Only a manifest that was given and is not trusted takes the first branch. One decoded just
    // above, or one given as trusted, already matches the bytes and goes to relative_root_of.
    py::str relative_root = given && !trusted ? generation_relative_root(manifest_bytes)
                                              : relative_root_of(decoded, manifest_bytes);
    // One statement per field: the arguments of a single call would be
    // evaluated in no set order.
    py::list fields;
    // BrimsettSelection receives everything by position, so this order is part of its contract:
    // five values here, four looked up by key, then one tuple and two mappings, twelve in all.
    // Adding or moving a field means changing the class to match.
    for (py::handle value : {py::handle(base), py::handle(generation), py::handle(relative_root), manifest_bytes,
                             py::handle(decoded)})
        fields.append(value);
    for (const char* key : {"manifest_sha256", "version", "era_number", "market_id"})
        fields.append(item(validated, key));
    // The tuple and the two new mappings keep the selection's containers apart from those in
    // `validated`, so entries later added to or removed from that record do not show up in the
    // selection.
    fields.append(py::tuple(item(validated, "active_relative_paths")));
    fields.append(new_mapping(item(validated, "artifact_identities")));
    fields.append(new_mapping(item(validated, "derived_artifacts")));
    return current("BrimsettSelection")(*fields);
}

// The caller keeps `data` open and closes it; this function opens and closes only the generation.
// `manifest` must be the decoding of `manifest_bytes`, because it is passed on below as trusted.
py::object load_generation_through(py::handle data, py::handle base_dir, py::handle manifest_bytes,
                                   py::handle manifest) {
    py::str relative_root = relative_root_of(manifest, manifest_bytes);
    py::object root_dir = join_root(absolute_data_root(base_dir), relative_root);
    py::object generation =
        data.attr("open_contained_root")(relative_root, py::arg("label") = "manifest-selected brimsett");
    py::object validated;
    // The generation is closed whether the proof succeeds or throws. `validated` is declared
    // outside the body because the selection is built from it after the close.
    zn::try_finally(
        [&] {
            validated = validate_open_generation(generation, manifest_bytes, true, manifest);
            // validate_open_generation checks only the generation's own root; the data root it was
            // opened through needs this second check.
            assert_unchanged(data);
        },
        [&] { zn::call_method(generation, "close"); });
    return selection_from_validated(base_dir, manifest_bytes, validated, manifest, root_dir, true);
}

namespace {

// Decoding comes before pinning, so malformed bytes fail before the data root is opened. The scope
// then keeps `data` open until the whole load has returned.
py::object load_generation(py::handle base_dir, py::handle manifest_bytes) {
    py::object manifest = decode_manifest(manifest_bytes);
    return zn::with_scope(pin_root(base_dir), [&](py::handle data) -> py::object {
        return load_generation_through(data, base_dir, manifest_bytes, manifest);
    });
}

// Selector, generation and selection are all handled under one pinned data root. `required`
// decides only what an absent manifest.json means, None or a failure; a manifest that names a
// missing generation fails in both cases.
py::object load_active_cohort(py::handle base_dir, bool required) {
    return zn::with_scope(pin_root(base_dir), [&](py::handle data) -> py::object {
        py::object manifest_bytes = read_if_present(data, "manifest.json", "active manifest.json");
        if (manifest_bytes.is_none()) {
            if (required) fail("active manifest.json is missing");
            return py::none();
        }
        py::object manifest = decode_manifest(manifest_bytes);
        py::str relative_root = relative_root_of(manifest, manifest_bytes);
        py::object generation;
        try {
            generation = data.attr("open_contained_root")(relative_root,
                                                          py::arg("label") = "active manifest-selected brimsett");
        } catch (py::error_already_set& e) {
            // Only a missing directory is reworded as an unresolved manifest; a permission error,
            // for instance, goes on unchanged.
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            fail_from(py::str("active manifest.json does not resolve a complete brimsett"), e.value());
        }
        return zn::try_finally(
            [&] {
                py::dict validated = validate_open_generation(generation, manifest_bytes, false, manifest);
                // Placed after validation, this covers the whole span from reading manifest.json
                // to the end of the proof.
                assert_unchanged(data);
                py::object root_dir = join_root(absolute_data_root(base_dir), relative_root);
                return selection_from_validated(base_dir, manifest_bytes, validated, manifest, root_dir, true);
            },
            [&] { zn::call_method(generation, "close"); });
    });
}

py::object peek_active_cohort_identity(py::handle base_dir) {
    // This stands outside the try, so a base directory that cannot be made absolute raises even
    // when the error is an OSError.
    py::object base = absolute_data_root(base_dir);
    try {
        return zn::with_scope(pin_root(base), [&](py::handle data) -> py::object {
            py::object manifest_bytes;
            try {
                manifest_bytes = read_if_present(data, "manifest.json", "active manifest.json");
            } catch (py::error_already_set& e) {
                // The read needs a handler of its own because the outer one lets ValueError
                // through: a ValueError means "nothing active" here, but an error when it comes
                // from pinning the root.
                if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)) return py::none();
                throw;
            }
            if (manifest_bytes.is_none()) return py::none();
            py::object root_dir;
            try {
                root_dir = generation_root(base, manifest_bytes);
            } catch (py::error_already_set& e) {
                // TypeError joins the list at this step only, so a manifest that cannot name a
                // generation is also answered with None.
                if (e.matches(PyExc_OSError) || e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))
                    return py::none();
                throw;
            }
            // Neither inner handler covers this check, so a failure here becomes None only if it
            // is an OSError; otherwise it reaches the caller.
            assert_unchanged(data);
            return py::make_tuple(base, facilities().path_abspath(root_dir), manifest_bytes);
        });
    } catch (py::error_already_set& e) {
        // Only an OS error reads as "nothing active": an unsafe data root is refused.
        if (e.matches(PyExc_OSError)) return py::none();
        throw;
    }
}

}  // namespace

void define_loading(py::module_& m) {
    zn::def(m, "load_generation", Signature{arg("base_dir"), arg("manifest_bytes")},
            [](Args& a) -> py::object { return load_generation(a[0], a[1]); },
            "The fully verified selection of the generation that the manifest bytes name.");
    zn::def(m, "load_active_cohort", Signature{arg("base_dir"), kwonly("required", py::bool_(false))},
            [](Args& a) -> py::object { return load_active_cohort(a[0], zn::truthy(a[1])); },
            "The selection named by the data root's manifest.json, members not re-hashed; None when it is absent.");
    zn::def(m, "peek_active_cohort_identity", Signature{arg("base_dir")},
            [](Args& a) -> py::object { return peek_active_cohort_identity(a[0]); },
            "(data root, generation root, root manifest bytes) without validating the generation, or None.");
    zn::def(m, "_validate_open_generation",
            Signature{arg("root"), kwonly("manifest_bytes"), kwonly("verify_all_members", py::bool_(false))},
            [](Args& a) -> py::object { return validate_open_generation(a[0], a[1], zn::truthy(a[2])); },
            "The validated completion record of an opened generation.");
    // Python callers may pass any object as `manifest`, hence the final false: the relative root
    // is then derived from the bytes.
    zn::def(m, "_selection_from_validated",
            Signature{arg("base_dir"), arg("manifest_bytes"), arg("validated"), kwonly("manifest", py::none()),
                      kwonly("root_dir", py::none())},
            [](const zn::Named<"base_dir", "manifest_bytes", "validated", "manifest", "root_dir">& a) -> py::object {
                return selection_from_validated(a.get<"base_dir">(), a.get<"manifest_bytes">(), a.get<"validated">(),
                                                a.get<"manifest">(), a.get<"root_dir">(), false);
            },
            "The selection built from a validated completion record.");
}

}  // namespace brimsett
