// The writer's road: creating a generation under a construction marker,
// completing it with its completion record, and publishing it through the
// data root's manifest.json.
#include "brimsett.hpp"

#include "zentrovel/finally.hpp"
#include "zentrovel/scope.hpp"

#include <optional>

namespace brimsett {
namespace {

// Everything after the naming goes through one pinned data root: the
// generation is created, opened and marked beneath the directory that was
// proven, and the data root is proven again once the marker is in place,
// and once more as its scope ends. A data root swapped meanwhile is
// refused, and a marker this call placed is taken back through the
// generation's own descriptor (held open until then) before the refusal
// leaves; a take-back that fails joins the refusal's context.
py::object create_generation_root(py::handle base_dir, py::handle manifest_bytes) {
    py::str relative_root = generation_relative_root(manifest_bytes);
    py::object generation = py::none();
    std::optional<ConstructionClaim> claim;
    zn::try_finally(
        [&] {
            zn::on_error_keeping_error(
                [&] {
                    zn::with_scope(pin_root(base_dir), [&](py::handle data) -> py::object {
                        data.attr("ensure_directory")(relative_root);
                        assert_unchanged(data);
                        generation = data.attr("open_contained_root")(
                            relative_root, py::arg("label") = "candidate brimsett generation");
                        py::object served = generation.attr("read_regular_file_if_present")(
                            kServedManifestFile, py::arg("label") = "candidate served manifest");
                        if (!served.is_none() && !zn::py_equal(served, manifest_bytes))
                            fail("deterministic generation contains a different served manifest");
                        claim = claim_construction_marker(generation);
                        assert_unchanged(generation);
                        assert_unchanged(data);
                        return py::none();
                    });
                },
                [&] {
                    if (claim) release_construction_claim(generation, *claim);
                });
        },
        [&] {
            if (!generation.is_none()) zn::call_method(generation, "close");
        });
    return generation_root(base_dir, manifest_bytes);
}

// The bytes the completion record is stored as, proven to read back as a
// record that validates: a value the strict reader refuses (a non-finite
// number in a member the rules do not name) or one JSON cannot hold is
// refused here, before anything is written.
py::bytes stored_completion(py::handle completion, py::handle manifest_bytes) {
    py::bytes stored = canonical_json_bytes(completion);
    py::object decoded = decode_object(stored, py::str("cohort completion record"));
    validate_completion(decoded, manifest_bytes);
    return stored;
}

void complete_generation(py::handle root_dir, py::handle manifest_bytes, py::handle completion) {
    py::dict validated = validate_completion(completion, manifest_bytes);
    py::bytes stored = stored_completion(completion, manifest_bytes);
    py::dict identities = validated["artifact_identities"];
    zn::with_scope(pin_root(root_dir), [&](py::handle generation) -> py::object {
        for (py::handle path : validated["active_relative_paths"]) {
            py::object found = generation.attr("hash_regular_file")(path, py::arg("label") = "candidate cohort artifact");
            py::object expected = identities[path];
            if (!zn::py_equal(found.attr("sha256"), expected["sha256"]) ||
                !zn::py_equal(zn::py_int(found.attr("size_bytes")), expected["size_bytes"]))
                fail(prefixed("candidate cohort artifact identity changed: ", path));
        }
        generation.attr("write_atomic")(kServedManifestFile, manifest_bytes, py::arg("allow_replace") = true);
        generation.attr("write_atomic")(kCompletionFile, stored, py::arg("allow_replace") = true);
        remove_construction_marker(generation);
        assert_unchanged(generation);
        return py::none();
    });
}

// The generation is proven through the same pinned data root that the root
// manifest is then written through, so a data root swapped between the
// proof and the write is refused by the root's re-proof, and the other
// directory is never written.
py::object publish_manifest(py::handle base_dir, py::handle manifest_bytes) {
    py::object manifest = decode_manifest(manifest_bytes);
    py::object proven;
    zn::with_scope(pin_root(base_dir), [&](py::handle data) -> py::object {
        proven = load_generation_through(data, base_dir, manifest_bytes, manifest);
        data.attr("write_atomic")("manifest.json", manifest_bytes, py::arg("allow_replace") = true);
        py::object back = read_file(data, py::str("manifest.json"), "published manifest.json");
        if (!zn::py_equal(back, manifest_bytes)) fail("published manifest.json exact-byte readback mismatch");
        assert_unchanged(data);
        return py::none();
    });
    py::object reloaded = current("load_active_cohort")(base_dir, py::arg("required") = true);
    if (!zn::py_equal(reloaded.attr("manifest_sha256"), proven.attr("manifest_sha256")) ||
        !zn::py_equal(reloaded.attr("root_dir"), proven.attr("root_dir")))
        fail("published manifest selected a different brimsett");
    return reloaded;
}

}  // namespace

void define_writing(py::module_& m) {
    zn::def(m, "create_generation_root", Signature{arg("base_dir"), arg("manifest_bytes")},
            [](Args& a) -> py::object { return create_generation_root(a[0], a[1]); },
            "Creates or re-enters the generation the manifest bytes name, under this process's construction "
            "marker; returns the generation root.");
    zn::def(m, "complete_generation", Signature{arg("root_dir"), kwonly("manifest_bytes"), kwonly("completion")},
            [](Args& a) -> py::object {
                complete_generation(a[0], a[1], a[2]);
                return py::none();
            },
            "Re-hashes every member, writes the served manifest and then the completion record, and removes "
            "the construction marker.");
    zn::def(m, "publish_manifest", Signature{arg("base_dir"), arg("manifest_bytes")},
            [](Args& a) -> py::object { return publish_manifest(a[0], a[1]); },
            "Verifies the whole generation, replaces the data root's manifest.json and returns the reloaded "
            "active selection.");
}

}  // namespace brimsett
