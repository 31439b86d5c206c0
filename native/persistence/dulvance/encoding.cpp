// The body of one upload: canonical JSON carrying every stored envelope
// unchanged, re-proven against its stored digest, then one zstd frame.
#include "dulvance.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dulvance {
using namespace zn;

namespace {

// Envelopes at least this long are validated and hashed without the GIL.
constexpr size_t kReleaseGilBytes = 64 * 1024;

// Length of the strict UTF-8 sequence starting at p[0] (a byte >= 0x80), or 0
// when it is not one: no overlong forms, no surrogates, nothing past U+10FFFF.
inline size_t utf8_sequence(const unsigned char* p, size_t left) {
    unsigned char c = p[0];
    auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 2) return 0;
        unsigned char c1 = p[1];
        if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
        if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 2) return 0;
        unsigned char c1 = p[1];
        if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
        if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Appends the bytes as the inside of a JSON string: only the quotation mark,
// the backslash and U+0000..U+001F are escaped, everything else (UTF-8
// sequences included) is copied. Returns false when the bytes are not strict
// UTF-8.
bool append_json_text(const unsigned char* p, size_t n, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    size_t start = 0;
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c >= 0x80) {
            size_t len = utf8_sequence(p + i, n - i);
            if (len == 0) return false;
            i += len;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p + start), i - start);
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
            char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(esc, 6);
        }
        }
        start = ++i;
    }
    out.append(reinterpret_cast<const char*>(p + start), n - start);
    return true;
}

// Whether the bytes are strict UTF-8, without writing anything.
bool valid_utf8(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        size_t len = utf8_sequence(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Whether `size` is above the bound `limit` (a module constant, read now and
// compared as Python compares numbers).
bool above(Py_ssize_t size, py::handle limit) {
    if (PyLong_CheckExact(limit.ptr())) {
        int overflow = 0;
        long long bound = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (overflow) return overflow < 0;
        if (bound == -1 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<long long>(size) > bound;
    }
    return py_compare(py::int_(size), limit, Py_GT);
}

bool digest_matches(py::handle stored, const std::string& hex) {
    if (!PyUnicode_Check(stored.ptr())) return false;
    PyObject* s = stored.ptr();
    return PyUnicode_GET_LENGTH(s) == static_cast<Py_ssize_t>(hex.size()) && PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND &&
           std::memcmp(PyUnicode_DATA(s), hex.data(), hex.size()) == 0;
}

[[noreturn]] void refuse_not_utf8(const char* data, Py_ssize_t size) {
    PyObject* decoded = PyUnicode_DecodeUTF8(data, size, "strict");
    if (decoded) {
        Py_DECREF(decoded);
        throw std::logic_error("envelope validation disagrees with the UTF-8 decoder");
    }
    py::object cause = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    refuse_from("stored final contributor envelope is not UTF-8", cause);
}

py::object encode_request(py::handle events_arg) {
    py::tuple events = steal<py::tuple>(PySequence_Tuple(events_arg.ptr()));
    Py_ssize_t count = PyTuple_GET_SIZE(events.ptr());
    if (count < 1 || above(count, current("MAX_UPLOAD_EVENTS")))
        refuse("contributor event request must contain 1-128 events");

    py::object max_bytes = current("MAX_UPLOAD_BYTES");
    py::str bytes_name("final_envelope_bytes");
    py::str digest_name("final_envelope_sha256");
    std::string body;
    body.reserve(64 + static_cast<size_t>(count) * 160);
    body.append("{\"events\":[");
    Py_ssize_t total = 0;
    for (Py_ssize_t k = 0; k < count; ++k) {
        py::handle event = PyTuple_GET_ITEM(events.ptr(), k);
        py::object envelope = event.attr(bytes_name);
        py::object stored_digest = event.attr(digest_name);
        if (!PyBytes_Check(envelope.ptr())) refuse("stored final contributor envelope must be bytes");
        const char* data = PyBytes_AS_STRING(envelope.ptr());
        Py_ssize_t size = PyBytes_GET_SIZE(envelope.ptr());

        if (k) body.push_back(',');
        body.append("{\"final_envelope_bytes\":\"");
        bool valid;
        std::string hex;
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        // An envelope that crosses the bound is refused after its own checks:
        // it is validated and hashed, but not escaped into the body.
        const bool crossing = above(total + size, max_bytes);
        auto examine = [&] {
            valid = crossing ? valid_utf8(bytes, static_cast<size_t>(size))
                             : append_json_text(bytes, static_cast<size_t>(size), body);
            if (valid) hex = sha256_hex(data, static_cast<size_t>(size));
        };
        if (static_cast<size_t>(size) >= kReleaseGilBytes) {
            // `envelope` keeps the immutable buffer alive meanwhile.
            nogil release;
            examine();
        } else {
            examine();
        }
        if (!valid) refuse_not_utf8(data, size);
        if (!digest_matches(stored_digest, hex)) refuse("stored final contributor envelope digest mismatch");
        total += size;
        if (above(total, max_bytes)) refuse("contributor event request exceeds 256 KiB of envelopes");
        body.append("\",\"final_envelope_sha256\":\"");
        body.append(hex);
        body.append("\"}");
    }
    body.append("]}");
    if (above(static_cast<Py_ssize_t>(body.size()), max_bytes))
        refuse("contributor event request exceeds 256 KiB uncompressed");
    return py::bytes(body.data(), body.size());
}

// Making a compressor costs about as much as compressing a small body with
// it, so finished ones wait in one small pool of the process as (class,
// compressor) pairs until a later compression of any thread takes one.
// Taking and returning happen under the GIL; a compressor is used by one
// compression at a time. One made from another class (the module's
// `zstandard` rebound) is not reused, and one whose compression failed is
// dropped. The pool holds its references for the life of the process, as
// interned names are; a fixed array, so taking and returning allocate
// nothing.
constexpr Py_ssize_t kIdleCompressors = 8;

struct IdleCompressor {
    PyObject* cls;
    PyObject* compressor;
};
IdleCompressor idle_compressors[kIdleCompressors];
Py_ssize_t idle_count = 0;

py::object compress_request(py::handle uncompressed) {
    if (!PyBytes_Check(uncompressed.ptr()) || PyBytes_GET_SIZE(uncompressed.ptr()) == 0)
        refuse("contributor event request body must be nonempty bytes");
    py::object max_bytes = current(interned<"MAX_UPLOAD_BYTES">());
    if (above(PyBytes_GET_SIZE(uncompressed.ptr()), max_bytes))
        refuse("contributor event request exceeds 256 KiB uncompressed");
    py::object cls = attr<"ZstdCompressor">(current(interned<"zstandard">()));
    py::object compressor;
    while (!compressor && idle_count > 0) {
        // Out of the pool before any reference is dropped: a destructor
        // that compresses again finds the pool consistent.
        IdleCompressor taken = idle_compressors[--idle_count];
        py::object taken_cls = steal(taken.cls);
        py::object taken_compressor = steal(taken.compressor);
        if (taken_cls.ptr() == cls.ptr()) compressor = std::move(taken_compressor);
    }
    if (!compressor) {
        // cls(level=1)
        py::object level = steal(PyLong_FromLong(1));
        py::object names = steal(PyTuple_Pack(1, interned<"level">().ptr()));
        PyObject* argv[] = {level.ptr()};
        compressor = steal(PyObject_Vectorcall(cls.ptr(), argv, 0, names.ptr()));
    }
    // The library releases the GIL while it compresses.
    py::object compressed =
        steal(PyObject_CallMethodOneArg(compressor.ptr(), interned<"compress">().ptr(), uncompressed.ptr()));
    if (idle_count < kIdleCompressors) idle_compressors[idle_count++] = {cls.release().ptr(), compressor.release().ptr()};
    if (above(py::len(compressed), max_bytes)) refuse("contributor event request exceeds 256 KiB compressed");
    return compressed;
}

}  // namespace

void define_encoding(py::module_& m) {
    const Annotations t(m, {"typing"});
    def(m, "encode_contributor_event_request",
        Signature{arg("events").annotated(t("typing.Iterable[typing.Any]"))}.returns(t("bytes")),
        [](Args& a) { return encode_request(a[0]); },
        "The canonical JSON upload body of one claimed batch, carrying each stored\n"
        "envelope unchanged after checking it against its stored digest.");
    def(m, "compress_contributor_event_request", Signature{arg("uncompressed").annotated(t("bytes"))}.returns(t("bytes")),
        [](Args& a) { return compress_request(a[0]); },
        "The upload body as one zstd frame of compression level 1.");
}

}  // namespace dulvance
