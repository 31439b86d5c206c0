// Generation names: the exact manifest bytes name one directory below the
// cohorts directory of a data root. Nothing here touches the file system.
#include "brimsett.hpp"

namespace brimsett {

// The digest covers the bytes as given, not the decoded fields, so two manifests that differ only
// in whitespace name two different generations.
py::str manifest_sha256(py::handle manifest_bytes) {
    // A str or bytearray is refused with TypeError rather than converted, since an encoding step
    // could change what is hashed.
    if (!PyBytes_Check(manifest_bytes.ptr()))
        zn::raise(py::reinterpret_borrow<py::object>(PyExc_TypeError), "manifest bytes must be bytes");
    return sha256_of_bytes(manifest_bytes);
}

// The caller must pass the decoded form of these same bytes; the pair is not compared here. Era 2
// and version 7 give "/generation-e2-v7-" and the 64-digit digest after the cohorts directory. A
// negative number would add a "-" that _GENERATION_RE does not match.
py::str relative_root_of(py::handle manifest, py::handle manifest_bytes) {
    py::object version = nonnegative_int(zn::py_get(manifest, "version"), py::str("manifest version"));
    py::object era = nonnegative_int(zn::py_get(manifest, "era_number"), py::str("manifest era_number"));
    py::str digest = manifest_sha256(manifest_bytes);
    return zn::concat_str({zn::text(kCohortDirectory), zn::text("/generation-e"), era, zn::text("-v"), version,
                           zn::text("-"), digest});
}

py::str generation_relative_root(py::handle manifest_bytes) {
    py::object manifest = decode_manifest(manifest_bytes);
    return relative_root_of(manifest, manifest_bytes);
}

// A relative base is resolved against the current working directory at the time of the call, and
// symbolic links are kept as they are. bind_facilities must have run first, because facilities()
// dereferences its pointer.
py::object absolute_data_root(py::handle base_dir) {
    return facilities().path_abspath(facilities().os_fspath(base_dir));
}

// The base is resolved before the manifest is decoded, so when both are bad the error about the
// base is the one raised.
py::object generation_root(py::handle base_dir, py::handle manifest_bytes) {
    py::object base = absolute_data_root(base_dir);
    return join_root(base, generation_relative_root(manifest_bytes));
}

void define_naming(py::module_& m) {
    zn::def(m, "manifest_sha256", Signature{arg("manifest_bytes")},
            [](Args& a) -> py::object { return manifest_sha256(a[0]); },
            "SHA-256 of the exact manifest bytes as 64 lowercase hexadecimal characters.");
    zn::def(m, "generation_relative_root", Signature{arg("manifest_bytes")},
            [](Args& a) -> py::object { return generation_relative_root(a[0]); },
            "The relative root of the generation that the manifest bytes name.");
    zn::def(m, "generation_root", Signature{arg("base_dir"), arg("manifest_bytes")},
            [](Args& a) -> py::object { return generation_root(a[0], a[1]); },
            "The absolute generation directory that the manifest bytes name under the data root.");
}

}  // namespace brimsett
