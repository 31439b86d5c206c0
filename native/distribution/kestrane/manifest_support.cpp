#include "manifest.hpp"

namespace kestrane {

py::str entry_reference(py::handle relative_path) {
    return zn::concat_str({text("manifest files[\""), relative_path, text("\"]")});
}

std::string bytes_sha256_hex(py::handle payload) {
    const char* data = PyBytes_AS_STRING(payload.ptr());
    size_t size = static_cast<size_t>(PyBytes_GET_SIZE(payload.ptr()));
    if (size < (1u << 16)) return zn::sha256_hex(data, size);
    // The bytes object is immutable and held by the caller meanwhile.
    zn::nogil released;
    return zn::sha256_hex(data, size);
}

}  // namespace kestrane
