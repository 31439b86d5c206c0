// The accepted distribution set: a manifest, its one content-addressed
// signals-index sidecar and the member files the sidecar lists, proven
// against each other in memory or, under one pinned root, on disk.
#include "load_and_classes.hpp"
#include "kestrane.hpp"
#include "manifest.hpp"
#include "posix/ops.hpp"

#include "zentrovel/scope.hpp"

namespace kestrane {
namespace {

// Proves the set from the outside in: the sidecar against its manifest entry, the two identities
// against each other, then each member's entry. Member contents are compared only when payloads
// are given; with None the result vouches for the declarations alone, and load_accepted hashes the
// files itself.
py::object validate_accepted(py::handle manifest, py::handle sidecar_bytes, py::handle payloads) {
    py::object sidecar_path = current("validate_signals_index_manifest_declaration")(manifest);
    py::object files = manifest.attr("get")("files", py::none());
    py::object files_get = files.attr("get");
    py::object validate_entry_bytes = current("_validate_entry_bytes");
    // The sidecar bytes are checked against the manifest entry before they are parsed, so the
    // document below comes from the bytes the manifest advertises.
    validate_entry_bytes(files_get(sidecar_path, py::none()), py::arg("relative_path") = sidecar_path,
                         py::arg("payload") = sidecar_bytes, py::arg("label") = "signals_index sidecar");
    py::object document =
        current("parse_canonical_signals_index_bytes")(sidecar_bytes, py::arg("label") = sidecar_path);

    py::object require_positive = current("_require_positive_identity");
    py::object manifest_get = manifest.attr("get");
    // A manifest id must pass the positive rule before it is compared, so a missing one, read as
    // None, is handed to that rule and not simply reported as a mismatch.
    py::object manifest_market = require_positive(manifest_get("market_id", py::none()),
                                                  py::arg("label") = "manifest market_id");
    if (differs(manifest_market, document[py::str("market_id")]))
        zn::raise(PyExc_ValueError, text("signals_index sidecar market_id must match manifest market_id"));
    py::object manifest_era = require_positive(manifest_get("era_number", py::none()),
                                               py::arg("label") = "manifest era_number");
    if (differs(manifest_era, document[py::str("era_number")]))
        zn::raise(PyExc_ValueError, text("signals_index sidecar era_number must match manifest era_number"));

    py::object references = current("_membership_references")(document);
    py::list path_list;
    std::vector<std::pair<py::object, py::object>> pairs;
    // Each reference must unpack to exactly two values, a path and its section. The path list
    // becomes the returned tuple, in the order of the references, while the pairs keep the section
    // for the entry checks.
    for (py::handle reference : references) {
        std::vector<py::object> kv = zn::unpack_exact(reference, 2);
        path_list.append(kv[0]);
        pairs.emplace_back(kv[0], kv[1]);
    }
    py::object membership_paths = zn::steal(PyList_AsTuple(path_list.ptr()));

    py::object found_pnl_section = current("_found_pnl_path_section");
    py::object require_sha256 = current("_require_sha256");
    py::object require_size = current("_require_nonnegative_size");
    py::str found_signals("found_signals"), found_strategies("found_strategies");
    for (auto& [path, section] : pairs) {
        py::object entry = files_get(path, py::none());
        // A path absent from the manifest reads as None, so this one test refuses both a missing
        // entry and an entry that is not a dict.
        if (!PyDict_Check(entry.ptr()))
            zn::raise(PyExc_ValueError,
                      zn::concat_str({text("signals_index references a path not advertised in manifest: "), path}));
        py::object entry_get = entry.attr("get");
        // The entry repeats its own key. An entry stored under "a/x" that says "a/y" is refused,
        // so a member cannot be known by two paths.
        if (differs(entry_get("relative_path", py::none()), path))
            zn::raise(PyExc_ValueError, zn::concat_str({entry_reference(path), text(".relative_path must be "), path}));
        bool is_found_signals = zn::py_equal(section, found_signals);
        if (is_found_signals || zn::py_equal(section, found_strategies)) {
            // The section derived from the path applies only to these two memberships; None means
            // the path puts no demand on kind. Otherwise both the section and the kind must agree.
            // A path listed under found_strategies with kind "found_signal_is_pnl" is refused,
            // with "found_strategy_is_epoch_pnl" named as the expected kind. A path whose own
            // section is the other one gets the same message, even if its kind is the expected
            // one.
            py::object own_section = found_pnl_section(path);
            if (!own_section.is_none()) {
                py::str expected(is_found_signals ? "found_signal_is_pnl" : "found_strategy_is_epoch_pnl");
                if (differs(own_section, section) || differs(entry_get("kind", py::none()), expected))
                    zn::raise(PyExc_ValueError, zn::concat_str({entry_reference(path), text(".kind must be "), expected,
                                                             text(" for "), section, text(" membership")}));
            }
        }
        // Digest and size are checked here as declared values only, with no content at hand. This
        // runs for each member even when no payloads follow.
        require_sha256(entry_get("sha256", py::none()), py::arg("relative_path") = path);
        require_size(entry_get("size_bytes", py::none()), py::arg("relative_path") = path);
    }

    if (!payloads.is_none()) {
        if (!zn::is_mapping(payloads))
            zn::raise(PyExc_TypeError, text("membership_payloads must be a mapping"));
        // The set serves the reverse lookup, from payload key to accepted path. The payload keys
        // must match the membership exactly: with members a and b and payloads b and c, missing is
        // [a] and extra is [c], and the error names a because missing paths are reported first.
        py::set accepted = zn::steal(PySet_New(membership_paths.ptr()));
        py::list missing, extra;
        for (py::handle path : membership_paths)
            if (!zn::py_contains(payloads, path)) missing.append(path);
        for (py::handle key : payloads)
            if (!zn::py_contains(accepted, key)) extra.append(key);
        // Sorting makes the message independent of mapping order. Both lists are sorted before
        // either is reported, so extra keys that cannot be ordered against each other, such as 1
        // and "x", raise TypeError even when a member is missing.
        if (PyList_Sort(missing.ptr()) < 0) throw py::error_already_set();
        if (PyList_Sort(extra.ptr()) < 0) throw py::error_already_set();
        if (py::len(missing) > 0)
            zn::raise(PyExc_ValueError, zn::concat_str({text("manifest/signals_index membership payload is missing: "),
                                                     py::str(", ").attr("join")(missing)}));
        if (py::len(extra) > 0)
            zn::raise(PyExc_ValueError,
                      zn::concat_str({text("membership payloads contain paths outside the accepted set: "),
                                   py::str(", ").attr("join")(extra)}));
        // Each member is known to have a payload by now, so the subscript finds one. The walk
        // follows membership order, and the first mismatch ends it.
        for (py::handle path : membership_paths)
            validate_entry_bytes(files_get(path, py::none()), py::arg("relative_path") = path,
                                 py::arg("payload") = payloads[path], py::arg("label") = "membership file");
    }

    return current("AcceptedDistributionSet")(py::arg("signals_index_path") = sidecar_path,
                                              py::arg("signals_index_document") = document,
                                              py::arg("membership_paths") = membership_paths);
}

// Reads the manifest, the sidecar and the members through a single pinned root, so the pieces are
// compared within one directory. The in-memory validation runs first and supplies the list of
// paths to hash.
py::object load_accepted(py::handle root_path, py::handle supplied_manifest) {
    py::object pinned = current("PinnedRoot")(root_path);
    return zn::with_scope(pinned, [&](py::handle root) -> py::object {
        // manifest_bytes stays None when the caller supplies the manifest, and the result carries
        // that None; it must not be taken for an empty file.
        py::object manifest, manifest_bytes = py::none();
        if (supplied_manifest.is_none()) {
            manifest_bytes = root.attr("read_regular_file")("manifest.json", py::arg("label") = "manifest.json");
            manifest = current("parse_distribution_manifest_bytes")(manifest_bytes, py::arg("label") = "manifest.json");
        } else {
            if (!PyDict_Check(supplied_manifest.ptr())) zn::raise(PyExc_TypeError, text("manifest must be a dict"));
            // A supplied manifest is used as the caller's own object, without the strict parse,
            // and manifest.json is not read at all. The checks below still apply to it.
            manifest = py::reinterpret_borrow<py::object>(supplied_manifest);
        }
        py::object legacy = root.attr("read_regular_file_if_present")(current("_LEGACY_SIGNALS_INDEX_PATH"),
                                                                      py::arg("label") = "legacy signals_index.json");
        // Presence alone is refused, whatever the file holds: an empty legacy file reads as empty
        // bytes, which is not None.
        if (!legacy.is_none()) zn::raise(PyExc_ValueError, text(kLegacySidecarMessage));
        // The path is needed here to read the sidecar. The validator called below derives it again
        // from the same manifest.
        py::object sidecar_path = current("validate_signals_index_manifest_declaration")(manifest);
        py::object sidecar_bytes =
            root.attr("read_regular_file")(sidecar_path, py::arg("label") = "signals_index sidecar");
        // No payloads are passed, so this proves the declarations only. The hashing loop below has
        // to follow before the files on disk count as matched.
        py::object accepted = current("validate_accepted_distribution_set")(manifest, sidecar_bytes);

        py::object files_get = manifest.attr("get")("files", py::none()).attr("get");
        py::object hash_file = root.attr("hash_regular_file");
        py::object validate_digest = current("_validate_entry_digest");
        // The class's own hash_regular_file runs directly, with its default chunk size.
        const bool own_hash = is_own_method(hash_file, root, Own::HashRegularFile);
        py::str label("membership file");
        py::int_ chunk_bytes(kChunkBytes);
        for (py::handle path : accepted.attr("membership_paths")) {
            py::object identity = own_hash ? hash_regular(root, path, label, chunk_bytes)
                                           : hash_file(path, py::arg("label") = label);
            // Size and digest are taken from the same identity object, so both describe one
            // hashing of the file.
            validate_digest(files_get(path, py::none()), py::arg("relative_path") = path,
                            py::arg("actual_size") = zn::attr<"size_bytes">(identity),
                            py::arg("actual_sha") = zn::attr<"sha256">(identity), py::arg("label") = label);
        }
        // This has to stay after the last read: a root exchanged during the hashing would go
        // unnoticed if the proof came earlier.
        root.attr("assert_root_unchanged")();
        return current("LoadedAcceptedDistributionSet")(
            py::arg("manifest") = manifest, py::arg("manifest_bytes") = manifest_bytes,
            py::arg("signals_index_bytes") = sidecar_bytes, py::arg("accepted") = accepted);
    });
}

}  // namespace

void define_validate_accepted(py::module_& m) {
    const DeclaredTypes t(m);
    def_entry_point(
        m, "validate_accepted_distribution_set",
        Signature{arg("manifest").annotated(t.mapping), arg("signals_index_bytes").annotated(t.bytes),
                  kwonly("membership_payloads", py::none()).annotated(t("collections.abc.Mapping[str, bytes] | None"))}
            .returns(t("AcceptedDistributionSet")),
        [](Args& a) { return validate_accepted(a[0], a[1], a[2]); },
        "Validate the one SDK accepted set without reading or repairing paths.");
}

void define_load_accepted(py::module_& m) {
    const DeclaredTypes t(m);
    def_entry_point(
        m, "load_accepted_distribution_set",
        Signature{arg("root").annotated(t.path),
                  kwonly("manifest", py::none()).annotated(t("collections.abc.Mapping[str, typing.Any] | None"))}
            .returns(t("LoadedAcceptedDistributionSet")),
        [](Args& a) { return load_accepted(a[0], a[1]); },
        "Authenticate manifest, sidecar, and membership streams under one root pin.");
}

}  // namespace kestrane
