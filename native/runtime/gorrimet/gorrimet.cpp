// Names and records of byte-identical snapshots of native runtime modules
// inside a distribution generation. Nothing here reads or writes a file.
#include "text.hpp"
#include "zentrovel/imports.hpp"
#include "zentrovel/native.hpp"

#include <algorithm>
#include <vector>

namespace py = pybind11;
// Keyword arguments are passed as "name"_a = value.
using namespace pybind11::literals;
using namespace zn;

namespace {

// The module's namespace, bound first at load: the operations read its
// names from it when they run, so a rebinding takes effect on the next call.
zn::ModuleNamespace current;

// a != b
bool differs(py::handle a, py::handle b) { return py_compare(a, b, Py_NE); }

// The candidate suffixes: text entries that are not empty, as plain text, each
// once, longest first and then in code-point order.
std::vector<py::str> ordered_candidates(py::handle suffixes) {
    std::vector<py::str> out;
    for (py::handle entry : py::iter(py::reinterpret_borrow<py::object>(suffixes))) {
        // An empty suffix would match every path, so it must not become a candidate.
        if (!PyUnicode_Check(entry.ptr()) || PyUnicode_GET_LENGTH(entry.ptr()) == 0) continue;
        // Converted to text before the duplicate test, so the later comparisons and the returned
        // suffix work on that form.
        py::str text = py_str(entry);
        bool seen = std::any_of(out.begin(), out.end(), [&](const py::str& s) {
            return PyUnicode_Compare(s.ptr(), text.ptr()) == 0;
        });
        if (!seen) out.push_back(std::move(text));
    }
    // Longest first matters because extension_suffix returns the first match. With ".so" and
    // ".abi3.so", the path "core.abi3.so" ends with both; sorting puts the 8-character one ahead,
    // so the full suffix is kept. The code-point tie-break makes the order independent of the
    // input order.
    std::sort(out.begin(), out.end(), [](const py::str& a, const py::str& b) {
        Py_ssize_t la = PyUnicode_GET_LENGTH(a.ptr()), lb = PyUnicode_GET_LENGTH(b.ptr());
        if (la != lb) return la > lb;
        return PyUnicode_Compare(a.ptr(), b.ptr()) < 0;
    });
    return out;
}

}  // namespace

ZN_MODULE(gorrimet, m, current) {
    py::object compile = import_attr("re", "compile");
    m.attr("validate_manifest_relative_path") =
        from_import("zentrovel.distribution.kestrane", "validate_manifest_relative_path");
    m.attr("RUNTIME_GORRIMET_KIND") = py::str("runtime_gorrimet");
    // \Z matches at the very end, whereas $ would also accept a trailing newline.
    m.attr("_SHA256_RE") = compile(py::str("[0-9a-f]{64}\\Z"));
    m.attr("_MODULE_NAME_RE") = compile(py::str("[A-Za-z_][A-Za-z0-9_.]*\\Z"));
    make_exception(m, "RuntimeGorrimetError", py::reinterpret_borrow<py::object>(PyExc_ValueError),
                   "A runtime module cannot have a safe derived snapshot.");

    // Looks the validator up on each call and returns its result; the operations below carry on
    // with that returned path, not with the raw argument.
    auto validate = [](py::handle path) { return current("validate_manifest_relative_path")(path); };
    auto fail = [](py::handle message) -> void {
        raise(current("RuntimeGorrimetError"), py::reinterpret_borrow<py::object>(message));
    };

    def(m, "extension_suffix", Signature{arg("relative_path"), kwonly("suffixes", py::none())},
        [validate, fail](Args& a) -> py::object {
            py::object path = validate(a[0]);
            // The interpreter's list is read afresh so a record is judged by the
            // interpreter that looks at it.
            py::object suffixes = a[1].is_none() ? import_attr("importlib.machinery", "EXTENSION_SUFFIXES")
                                                 : py::reinterpret_borrow<py::object>(a[1]);
            for (const py::str& candidate : ordered_candidates(suffixes)) {
                if (ends_with(path, candidate)) return candidate;
            }
            fail(zn::concat({py::str("runtime module path does not end with an interpreter-supported extension suffix: "),
                       path}));
            // Satisfies the return type: fail is declared void, so the compiler cannot tell that
            // it raises.
            return py::none();
        },
        "The native extension suffix that a runtime module path ends with.");

    // Derives the name from the module name, the digest and the source's suffix, so the same
    // inputs give the same path. For "pkg.core" and "lib/pkg/core.abi3.so" the result is
    // "lib/pkg/.zentrovel-runtime-pkg-core-", then the digest, then ".abi3.so".
    def(m, "snapshot_relative_path",
        Signature{arg("module_name"), arg("source_relative_path"), arg("source_sha256"),
                  kwonly("suffixes", py::none())},
        [validate, fail](Args& a) -> py::object {
            py::str name = text_or_empty(a[0]);
            // This check also keeps "/" out of the name, so the leaf built below stays a single
            // path segment.
            if (!gorrimet::is_module_name_text(name))
                fail(zn::concat({py::str("invalid runtime extension module name: "), py_repr(name)}));
            py::str digest = text_or_empty(a[2]);
            if (!gorrimet::is_sha256_text(digest))
                fail(py::str("runtime extension source sha256 must be 64 lowercase hex characters"));
            py::object source = validate(a[1]);
            // Uses the validated source, and fails here if the path has no accepted suffix.
            // Passing None on lets extension_suffix choose the interpreter's own list.
            py::object suffix = current("extension_suffix")(source, "suffixes"_a = a[3]);

            // A valid module name cannot contain "-", so replacing the dots keeps different names
            // apart: "a.b" becomes "a-b" while "a_b" is unchanged.
            py::object dashed = name.attr("replace")(".", "-");
            py::str leaf = zn::concat({py::str(".zentrovel-runtime-"), dashed, py::str("-"), digest, suffix});
            Py_ssize_t length = PyUnicode_GET_LENGTH(source.ptr());
            // Direction -1 searches from the end and finds the last slash. The result is -1 when
            // there is none and -2 on error, so -2 has to be handled before the test for a
            // negative value.
            Py_ssize_t slash = PyUnicode_FindChar(source.ptr(), '/', 0, length, -1);
            if (slash == -2) throw py::error_already_set();
            // A source at the top level has no directory part, so the leaf alone is the path.
            if (slash < 0) return validate(leaf);
            py::object directory = zn::steal(PyUnicode_Substring(source.ptr(), 0, slash));
            return validate(zn::concat({directory, py::str("/"), leaf}));
        },
        "The relative path of a runtime module's snapshot, beside its source.");

    def(m, "snapshot_record",
        Signature{kwonly("module_name"), kwonly("source_relative_path"), kwonly("source_sha256"),
                  kwonly("size_bytes"), kwonly("suffixes", py::none())},
        [validate, fail](const zn::Named<"module_name", "source_relative_path", "source_sha256", "size_bytes",
                                          "suffixes">& a) -> py::object {
            // Computing the path first puts the name, digest, source path and suffix through their
            // checks before any record is built.
            py::object path = current("snapshot_relative_path")(a.get<"module_name">(), a.get<"source_relative_path">(),
                                                                a.get<"source_sha256">(), "suffixes"_a = a.get<"suffixes">());
            py::object size = py_int(a.get<"size_bytes">());
            // Checked after the conversion to int, so the sign test sees the number that is
            // stored. Zero is accepted.
            if (py_compare(size, py::int_(0), Py_LT)) fail(py::str("runtime gorrimet size must be nonnegative"));
            py::str digest = py_str(a.get<"source_sha256">());
            py::dict record;
            record["kind"] = current("RUNTIME_GORRIMET_KIND");
            record["module_name"] = py_str(a.get<"module_name">());
            record["source_relative_path"] = validate(a.get<"source_relative_path">());
            record["source_sha256"] = digest;
            // Both digest fields hold one value because a snapshot is byte-identical to its
            // source; validate_snapshot_record relies on that equality.
            record["sha256"] = digest;
            record["size_bytes"] = size;
            return py::make_tuple(path, record);
        },
        "The snapshot path and the record describing one runtime module snapshot.");

    // Rebuilds the record from its stored fields and compares the derived path with the given one,
    // so a changed name, digest or source directory shows up as a path mismatch.
    def(m, "validate_snapshot_record",
        Signature{arg("snapshot_path"), arg("record"), kwonly("suffixes", py::none())},
        [validate, fail](Args& a) -> py::object {
            py::object path = validate(a[0]);
            py::handle record = a[1];
            if (!PyDict_Check(record.ptr())) fail(zn::concat({py::str("runtime gorrimet record must be an object: "), path}));
            py::object get = record.attr("get");
            // A record without a kind yields None here, which differs from the expected text and
            // is refused.
            if (differs(get("kind"), current("RUNTIME_GORRIMET_KIND")))
                fail(zn::concat({py::str("invalid runtime gorrimet kind: "), path}));
            py::str name = text_or_empty(get("module_name"));
            py::object source = validate(text_or_empty(get("source_relative_path")));
            py::str source_digest = text_or_empty(get("source_sha256"));
            py::str digest = text_or_empty(get("sha256"));
            // Compared here because the rebuild below takes source_sha256 alone and would
            // otherwise hide a differing sha256.
            if (differs(digest, source_digest))
                fail(zn::concat({py::str("runtime gorrimet/source digest mismatch: "), path}));

            // The record's size is read before snapshot_record is looked up.
            py::object size_bytes = get("size_bytes");
            py::tuple rebuilt = py::tuple(py::reinterpret_borrow<py::object>(current("snapshot_record")(
                "module_name"_a = name, "source_relative_path"_a = source, "source_sha256"_a = source_digest,
                "size_bytes"_a = size_bytes, "suffixes"_a = a[2])));
            if (differs(path, rebuilt[0])) fail(zn::concat({py::str("runtime gorrimet path is not deterministic: "), path}));
            // Returns the rebuilt record, not the caller's dict, so extra keys are dropped and the
            // size is in its converted form.
            return rebuilt[1];
        },
        "The normalized snapshot record, after proving it matches its stored path.");

    def(m, "snapshot_absolute_path", Signature{arg("generation_root"), arg("relative_path")},
        [validate](Args& a) -> py::object {
            py::object relative = validate(a[1]);
            py::module_ os = py::module_::import("os");
            py::object path = os.attr("path");
            // fspath accepts a str or a path object, and abspath resolves a relative root against
            // the current directory.
            py::object root = path.attr("abspath")(os.attr("fspath")(a[0]));
            // Manifest paths use "/" on every host, so the path is split there and joined again
            // with the host's own separator. Root "/srv/gen" with "lib/a.so" is joined from three
            // parts into "/srv/gen/lib/a.so".
            py::list segments = zn::steal<py::list>(PyUnicode_Split(relative.ptr(), py::str("/").ptr(), -1));
            py::list args;
            args.append(root);
            for (py::handle s : segments) args.append(s);
            return path.attr("join")(*py::tuple(args));
        },
        "The absolute host path of a relative path inside a generation root.");
}
