// Helpers shared by the manifest, accepted-set, metadata and transfer code of
// the kestrane module.
#pragma once

#include "kestrane.hpp"
#include "posix/files.hpp"

#include <string>

namespace kestrane {

inline constexpr const char* kLegacySidecarMessage = "legacy signals_index.json sidecar is not supported";

// 'manifest files["' + path + '"]'
py::str entry_reference(py::handle relative_path);
// SHA-256 of a bytes object in lowercase hex (the GIL released for large ones).
std::string bytes_sha256_hex(py::handle payload);

}  // namespace kestrane
