// The completion record: built by the writer over the identities it
// supplies, and validated field by field against the manifest bytes by both
// the writer and every reader.
#include "brimsett.hpp"

namespace brimsett {
namespace {

// Builds and checks completion records along one shared path: identities are normalised, derived
// artifacts are normalised against them, membership is proven, and only then is the digest
// material assembled and its canonical JSON hashed into cohort_sha256. The builder takes version,
// era and market from the manifest, while the validator compares the stored ones with the manifest
// and hashes material it has rebuilt itself. The digest is added after hashing, so it is not part
// of its own input. No state is kept between calls, and the first broken rule raises.
py::dict normalized_identity(py::handle identity, py::handle path) {
    py::dict out;
    // Just two fields are copied, so extra keys in a supplied identity reach neither the record
    // nor its digest.
    out["sha256"] = require_sha256(zn::py_get(identity, "sha256"), path);
    out["size_bytes"] = nonnegative_int(zn::py_get(identity, "size_bytes"), labelled(path, " size_bytes"));
    return out;
}

// The nine members of the digest material, in their stored order.
py::dict digest_material(py::handle relative_root, py::handle digest, py::handle version, py::handle era,
                         py::handle market, py::handle paths, py::handle identities, py::handle derived) {
    py::dict material;
    material["schema_version"] = py::int_(kSchemaVersion);
    material["relative_root"] = relative_root;
    material["manifest_sha256"] = digest;
    material["version"] = version;
    material["era_number"] = era;
    material["market_id"] = market;
    material["active_relative_paths"] = paths;
    material["artifact_identities"] = identities;
    material["derived_artifacts"] = derived;
    return material;
}

}  // namespace

// Returns a newly built dict, not the caller's object. When given_manifest is a null handle the
// manifest is decoded here. A caller that passes one must pass the decoding of these same bytes,
// because version, era and market are read from it while the digest is taken from the bytes.
py::dict validate_completion(py::handle completion, py::handle manifest_bytes, py::handle given_manifest) {
    // 1-2. An object of the current schema.
    if (!zn::is_mapping(completion)) fail("cohort completion record must be an object");
    // Tested before the other members, so a record of another schema is reported as such and not
    // as a bad field.
    if (!zn::py_equal(zn::py_get(completion, "schema_version"), py::int_(kSchemaVersion)))
        fail("unsupported cohort completion schema");
    // 3-5. The generation the manifest bytes name.
    py::object manifest = given_manifest ? py::reinterpret_borrow<py::object>(given_manifest)
                                         : decode_manifest(manifest_bytes);
    py::str expected_root = relative_root_of(manifest, manifest_bytes);
    py::str expected_digest = manifest_sha256(manifest_bytes);
    if (!zn::py_equal(zn::py_get(completion, "relative_root"), expected_root))
        fail("cohort completion root does not match manifest");
    if (!zn::py_equal(zn::py_get(completion, "manifest_sha256"), expected_digest))
        fail("cohort completion manifest digest mismatch");
    // 6-9. Version, era and market, each equal to the manifest's.
    py::str market_label("market_id");
    // All three record values are parsed before the first comparison, so a malformed market_id is
    // reported even when the version also differs.
    py::object version = nonnegative_int(zn::py_get(completion, "version"), py::str("completion version"));
    py::object era = nonnegative_int(zn::py_get(completion, "era_number"), py::str("completion era_number"));
    py::object market = optional_positive_int(zn::py_get(completion, "market_id"), market_label);
    // The manifest's value goes through the same parser as the record's, so like is compared with
    // like.
    if (!zn::py_equal(version, nonnegative_int(zn::py_get(manifest, "version"), py::str("manifest version"))))
        fail("cohort completion version does not match manifest");
    if (!zn::py_equal(era, nonnegative_int(zn::py_get(manifest, "era_number"), py::str("manifest era_number"))))
        fail("cohort completion era does not match manifest");
    if (!zn::py_equal(market, optional_positive_int(zn::py_get(manifest, "market_id"), market_label)))
        fail("cohort completion market does not match manifest");
    // 10. The three collections.
    py::object listed = zn::py_get(completion, "active_relative_paths");
    py::object identities = zn::py_get(completion, "artifact_identities");
    py::object derived = zn::py_get(completion, "derived_artifacts");
    // The paths must be a real list. A plain string would otherwise be walked character by
    // character in the loop below.
    if (!PyList_Check(listed.ptr()) || !zn::is_mapping(identities) || !zn::is_mapping(derived))
        fail("cohort completion membership must be collections");
    // 11. Paths as text, strictly ascending.
    py::list paths;
    for (py::handle element : listed) paths.append(zn::py_str(element));
    // Strict less-than between neighbours catches disorder and duplicates in one pass: for a, b, b
    // it fails at i = 2, since b < b is false. Lists of zero or one path pass without a
    // comparison.
    for (size_t i = 1; i < paths.size(); ++i)
        if (!zn::py_compare(paths[i - 1], paths[i], Py_LT)) fail("cohort completion paths must be unique and sorted");
    // 12. Exactly the identities' keys.
    py::set path_set(paths);
    py::set key_set(keys_of(identities));
    // Uniqueness is already proven, so equal sets mean one identity for each listed path, whatever
    // order the mapping has.
    if (!zn::py_equal(path_set, key_set)) fail("cohort paths and identity membership differ");
    // 13. Each identity normalised.
    py::dict normalized;
    // Walking the paths and not the mapping fills normalized in ascending path order.
    for (py::handle path : paths) {
        py::object identity = zn::py_get(identities, path);
        if (!zn::is_mapping(identity)) fail(prefixed("invalid cohort identity: ", path));
        normalized[path] = normalized_identity(identity, path);
    }
    // 14-15. Snapshots and manifest-backed membership.
    py::object snapshots = normalize_derived_artifacts(derived, manifest, normalized);
    validate_manifest_backed_membership(manifest, normalized, snapshots);
    // 16. The digest of the rebuilt material.
    py::dict material =
        digest_material(expected_root, expected_digest, version, era, market, paths, normalized, snapshots);
    py::object stored = zn::py_get(completion, "cohort_sha256");
    // The hash covers the normalised values, so a record passes only if its writer hashed that
    // same form.
    if (!zn::py_equal(stored, sha256_of_bytes(canonical_json_bytes(material))))
        fail("cohort completion digest mismatch");
    material["cohort_sha256"] = stored;
    return material;
}

// Handlers read arguments by position in the Signature, so a[0] to a[3] must change together with
// its order.
void define_completion(py::module_& m) {
    zn::def(m, "build_completion_payload",
            Signature{kwonly("manifest_bytes"), kwonly("active_relative_paths"), kwonly("artifact_identities"),
                      kwonly("derived_artifacts", py::none())},
            [](Args& a) -> py::object {
                py::handle manifest_bytes = a[0];
                py::object manifest = decode_manifest(manifest_bytes);
                py::str relative_root = relative_root_of(manifest, manifest_bytes);

                // The set folds duplicates and the sort fixes the order, as the validator's
                // ascending check demands: b, a, b becomes a, b.
                py::set unique;
                for (py::handle element : py::iter(py::reinterpret_borrow<py::object>(a[1])))
                    unique.add(zn::py_str(element));
                py::list paths(unique);
                zn::check(PyList_Sort(paths.ptr()));

                py::dict identities;
                for (py::handle path : paths) {
                    // Lookup runs from path to identity, so identities supplied for paths that are
                    // not listed are never read.
                    py::object identity = zn::py_get(a[2], path);
                    if (!zn::is_mapping(identity)) fail(prefixed("candidate cohort is missing identity proof for ", path));
                    identities[path] = normalized_identity(identity, path);
                }
                // None and an empty mapping both become a fresh dict, so the normaliser is handed
                // a mapping either way.
                py::object given = zn::truthy(a[3]) ? py::reinterpret_borrow<py::object>(a[3]) : py::dict();
                py::object derived = normalize_derived_artifacts(given, manifest, identities);
                validate_manifest_backed_membership(manifest, identities, derived);

                py::dict payload = digest_material(
                    relative_root, manifest_sha256(manifest_bytes),
                    nonnegative_int(zn::py_get(manifest, "version"), py::str("manifest version")),
                    nonnegative_int(zn::py_get(manifest, "era_number"), py::str("manifest era_number")),
                    optional_positive_int(zn::py_get(manifest, "market_id"), py::str("market_id")), paths, identities,
                    derived);
                py::str digest = sha256_of_bytes(canonical_json_bytes(payload));
                // This is a second reference to the same Python dict, not a copy, so the key set
                // next appears in payload too. The digest must therefore be computed before it.
                py::dict record(payload);
                record["cohort_sha256"] = digest;
                return record;
            },
            "The completion record of a candidate generation, its membership proven against the manifest.");
    // No decoded manifest is passed on, so this entry point decodes it from the bytes.
    zn::def(m, "_validate_completion", Signature{arg("completion"), kwonly("manifest_bytes")},
            [](Args& a) -> py::object { return validate_completion(a[0], a[1]); },
            "The normalised completion record, after every rule against the manifest bytes.");
}

}  // namespace brimsett
