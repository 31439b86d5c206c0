#include "manifest.hpp"

namespace kestrane {

bool contains(py::handle container, py::handle item) {
    int r = zn::check(PySequence_Contains(container.ptr(), item.ptr()));
    return r != 0;
}

bool tail_match(py::handle text_value, const char* affix, int direction) {
    py::str piece(affix);
    if (PyUnicode_Check(text_value.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(text_value.ptr(), piece.ptr(), 0, PY_SSIZE_T_MAX, direction);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return zn::truthy(text_value.attr(direction < 0 ? "startswith" : "endswith")(piece));
}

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
