// Checks of manifest file entries, of the manifest's signals-index
// declaration and of the signals-index membership. Nothing here reads a
// file: callers hand in parsed documents, payload bytes or hashed sizes and
// digests.
#include "load_and_classes.hpp"
#include "kestrane.hpp"
#include "manifest.hpp"

namespace kestrane {
namespace {

// The name a membership path gives the file it names: the bytes the pinned
// root will open. Two texts can name one file (a surrogate-escaped byte
// beside the character it encodes, such as "\udcc3\udca9" and "\u00e9"), so
// memberships are told apart by these bytes, never by the text alone. A
// text with no such bytes (a surrogate that is no escaped byte) names no
// file the root can open and is told apart by its text.
py::object membership_key(py::handle path) {
    // The key is a bytes object when the path has a name to open and a str otherwise. Python never
    // treats bytes and str as equal, so the two kinds can share one dict without a false match.
    if (std::optional<std::string> name = opened_name(path, NameForm::Bytes)) return py::bytes(*name);
    // A str subclass is copied into a plain str here, so hashing and comparing the key use str's
    // own rules and not ones the subclass overrides.
    return zn::steal(PyUnicode_FromObject(path.ptr()));
}

// Both tests look at the whole text on their own, so prefix and suffix may share characters and
// nothing is required between them. For example "found_signals/signal_is/pnl.arrow" passes for
// "found_signals/" and "/signal_is/pnl.arrow", with one slash serving both.
bool text_has_prefix_and_suffix(py::handle text_value, const char* prefix, const char* suffix) {
    return zn::starts_with(text_value, py::str(prefix)) && zn::ends_with(text_value, py::str(suffix));
}

}  // namespace

// The bytes check measures and hashes its payload, then leaves every comparison to the digest
// check, so both report a mismatch in the same words. It finds the digest check by name when
// called, which is why it can be defined first.
void define_entry_checks(py::module_& m) {
    const DeclaredTypes t(m);
    def_entry_point(
        m, "_validate_entry_bytes",
        Signature{arg("entry").annotated(t.mapping), kwonly("relative_path").annotated(t.str),
                  kwonly("payload").annotated(t.bytes), kwonly("label").annotated(t.str)}
            .returns(t.none),
        [](Args& a) -> py::object {
            // Arguments are numbered in the order of the signature, so 0 is the entry, 1 the path,
            // 2 the payload and 3 the label. Reordering the signature means renumbering these.
            py::handle payload = a[2];
            // This must come before hashing, because bytes_sha256_hex reads the object through
            // unchecked bytes macros. Subclasses of bytes pass, while bytearray and memoryview are
            // refused.
            if (!PyBytes_Check(payload.ptr()))
                zn::raise(PyExc_TypeError, zn::concat_str({a[3], text(" bytes must be bytes")}));
            // The payload is hashed before the entry is looked at, so an entry with the wrong size
            // still costs a full hash. Payloads of 65536 bytes or more are hashed without the GIL.
            std::string digest = bytes_sha256_hex(payload);
            // Size and digest come from the same immutable object, so they describe the same
            // bytes.
            current("_validate_entry_digest")(a[0], py::arg("relative_path") = a[1],
                                              py::arg("actual_size") = py::int_(PyBytes_GET_SIZE(payload.ptr())),
                                              py::arg("actual_sha") = py::str(digest), py::arg("label") = a[3]);
            return py::none();
        });

    // Takes a size and digest measured elsewhere, so a caller that streamed a file can use it
    // without holding the bytes. Size is settled before digest, and the first mismatch raises.
    def_entry_point(
        m, "_validate_entry_digest",
        Signature{arg("entry").annotated(t.mapping), kwonly("relative_path").annotated(t.str),
                  kwonly("actual_size").annotated(t.integer), kwonly("actual_sha").annotated(t.str),
                  kwonly("label").annotated(t.str)}
            .returns(t.none),
        [](const zn::Named<"entry", "relative_path", "actual_size", "actual_sha", "label">& a) -> py::object {
            py::handle entry = a.get<"entry">(), relative_path = a.get<"relative_path">(),
                       actual_size = a.get<"actual_size">(), actual_sha = a.get<"actual_sha">(), label = a.get<"label">();
            py::object get = entry.attr("get");
            // Each entry value is read before the check that takes it is looked up.
            py::object size_value = get("size_bytes", py::none());
            // A missing size_bytes reaches the check as None, so absence and an explicit null are
            // treated alike. The value the check returns, not the raw entry value, is what gets
            // compared.
            py::object expected_size =
                current("_require_nonnegative_size")(size_value, py::arg("relative_path") = relative_path);
            // With an advertised size of 10 and an actual size of 12 the message ends "size 10,
            // but <path> is 12 bytes", and the digest is not read at all.
            if (differs(expected_size, actual_size))
                zn::raise(PyExc_ValueError,
                          zn::concat_str({text("manifest advertises "), label, text(" size "), expected_size,
                                       text(", but "), relative_path, text(" is "), actual_size, text(" bytes")}));
            py::object sha_value = get("sha256", py::none());
            py::object expected_sha = current("_require_sha256")(sha_value, py::arg("relative_path") = relative_path);
            // The digests are compared as given, with no case folding here, so actual_sha should
            // be lowercase hex such as bytes_sha256_hex produces.
            if (differs(expected_sha, actual_sha))
                zn::raise(PyExc_ValueError, zn::concat_str({text("manifest advertises "), label, text(" sha256 "),
                                                         expected_sha, text(", but "), relative_path, text(" is "),
                                                         actual_sha}));
            return py::none();
        });
}

// The check follows one chain: the declared path must fit the pattern, name a dict entry in files,
// and carry in its own name the digest that the entry advertises. A scan of files in between makes
// sure no second entry claims the same role.
void define_declaration_check(py::module_& m) {
    const DeclaredTypes t(m);
    def_entry_point(
        m, "validate_signals_index_manifest_declaration", Signature{arg("manifest").annotated(t.mapping)}.returns(t.str),
        [](Args& a) -> py::object {
            py::handle manifest = a[0];
            // Although the annotation says mapping, a dict or dict subclass is required. This is a
            // TypeError, while the faults of content raised below are ValueErrors.
            if (!PyDict_Check(manifest.ptr())) zn::raise(PyExc_TypeError, text("manifest must be a dict"));
            py::object get = manifest.attr("get");
            py::object declaration = get("signals_index", py::none());
            py::object files = get("files", py::none());
            py::object legacy = current("_LEGACY_SIGNALS_INDEX_PATH");
            // A missing key and an explicit null both arrive as None and end here.
            if (declaration.is_none()) zn::raise(PyExc_ValueError, text("manifest signals_index is required"));
            // Tested before the path pattern, which the legacy name would fail too, so that an old
            // manifest gets the message about the sidecar and not the one about the expected path
            // form.
            if (zn::py_equal(declaration, legacy)) zn::raise(PyExc_ValueError, text(kLegacySidecarMessage));
            // All inline sections are gathered before raising, so the message names each one in
            // section order, for example "found_signals, useful_signals". The presence of the key
            // is enough, even with an empty value.
            py::list inline_sections;
            for (py::handle section : current("_SIGNALS_INDEX_SECTIONS"))
                if (zn::py_contains(manifest, section)) inline_sections.append(section);
            if (py::len(inline_sections) > 0)
                zn::raise(PyExc_ValueError,
                          zn::concat_str({text("manifest contains legacy inline signals_index membership: "),
                                       py::str(", ").attr("join")(inline_sections)}));
            py::object validate_path = current("validate_manifest_relative_path");
            py::object declared = validate_path(declaration);
            // In Python "$" also matches just before a final newline. Using fullmatch closes that
            // gap, so a path ending in ".json" plus a newline is refused.
            py::object match = current("_SIGNALS_INDEX_PATH_RE").attr("fullmatch")(declared);
            if (match.is_none())
                zn::raise(PyExc_ValueError,
                          text("manifest signals_index must reference _control/signals_index.<sha256>.json"));
            py::object path_digest = match.attr("group")(1);
            if (!PyDict_Check(files.ptr()))
                zn::raise(PyExc_ValueError, text("manifest files must contain the signals_index entry"));
            py::object entry = files.attr("get")(declared, py::none());
            // An absent entry and one that is not a dict get the same message.
            if (!PyDict_Check(entry.ptr()))
                zn::raise(PyExc_ValueError,
                          zn::concat_str({text("manifest files missing signals_index entry: "), declared}));
            py::object entry_get = entry.attr("get");
            py::str kind_signals_index("signals_index");
            if (differs(entry_get("kind", py::none()), kind_signals_index))
                zn::raise(PyExc_ValueError,
                          zn::concat_str({entry_reference(declared), text(".kind must be signals_index")}));
            // The declared entry passed its kind check just above, so it counts itself in the
            // scan. One is therefore the expected total, and a second entry of this kind makes it
            // 2 and fails.
            Py_ssize_t candidates = 0;
            py::object items = zn::steal(PyObject_CallMethod(files.ptr(), "items", nullptr));
            for (py::handle item : items) {
                std::vector<py::object> kv = zn::unpack_exact(item, 2);
                py::handle key = kv[0], value = kv[1];
                // Called for its refusal alone, with the result dropped. It runs before the dict
                // test below, so a bad key is caught whatever its value is.
                validate_path(key);
                if (zn::py_equal(key, legacy)) zn::raise(PyExc_ValueError, text(kLegacySidecarMessage));
                // An entry that is not a dict is passed over without an error here, since it has
                // no kind to count. Its key has already been checked.
                if (!PyDict_Check(value.ptr())) continue;
                py::object value_get = value.attr("get");
                // The legacy path is refused inside an entry as well as in the key, so it cannot
                // sit under another name.
                if (zn::py_equal(value_get("relative_path", py::none()), legacy))
                    zn::raise(PyExc_ValueError, text(kLegacySidecarMessage));
                if (zn::py_equal(value_get("kind", py::none()), kind_signals_index)) ++candidates;
            }
            if (candidates != 1)
                zn::raise(PyExc_ValueError, text("manifest must declare exactly one signals_index file entry"));
            if (differs(entry_get("relative_path", py::none()), declared))
                zn::raise(PyExc_ValueError,
                          zn::concat_str({entry_reference(declared), text(".relative_path must be "), declared}));
            // Each entry value is read before the check that takes it is looked up.
            py::object sha_value = entry_get("sha256", py::none());
            py::object digest = current("_require_sha256")(sha_value, py::arg("relative_path") = declared);
            // This ties the file name to the entry: the 64 hex digits in the path must equal the
            // entry's sha256. Bytes later checked against the entry's digest are thereby held to
            // the name too.
            if (differs(digest, path_digest))
                zn::raise(PyExc_ValueError, text("manifest signals_index path digest must match entry sha256"));
            py::object size_value = entry_get("size_bytes", py::none());
            // The returned size is not needed; the call is made so that a bad size is refused
            // before the declaration is accepted.
            current("_require_nonnegative_size")(size_value, py::arg("relative_path") = declared);
            // The result is the value as it stood in the manifest, not the validator's return
            // value used for the lookups above.
            return declaration;
        },
        "Return the sole canonical content-addressed sidecar declaration.");
}

void define_membership(py::module_& m) {
    const DeclaredTypes t(m);
    def_entry_point(
        m, "_found_pnl_path_section", Signature{arg("relative_path").annotated(t.str)}.returns(t("str | None")),
        [](Args& a) -> py::object {
            py::handle p = a[0];
            if (text_has_prefix_and_suffix(p, "found_signals/", "/signal_is/pnl.arrow")) return py::str("found_signals");
            if (text_has_prefix_and_suffix(p, "found_strategies/", "/strategy_is/pnl.arrow"))
                return py::str("found_strategies");
            // This section accepts two endings, unlike the other two. So
            // "useful_signals/x/strategy_is/pnl.arrow" gives "useful_signals", while
            // "found_signals/x/signal_os/pnl.arrow" fits no rule and gives None.
            if (zn::starts_with(p, py::str("useful_signals/")) &&
                (zn::ends_with(p, py::str("/signal_os/pnl.arrow")) || zn::ends_with(p, py::str("/strategy_is/pnl.arrow"))))
                return py::str("useful_signals");
            return py::none();
        });

    def_entry_point(
        m, "_membership_references",
        Signature{arg("document").annotated(t.mapping)}.returns(t("collections.abc.Sequence[tuple[str, str]]")),
        [](Args& a) -> py::object {
            py::handle document = a[0];
            py::object get = document.attr("get");
            py::object validate_path = current("validate_manifest_relative_path");
            py::list pairs;
            // Maps each membership key to the "section.identifier" that first listed it. It spans
            // all sections, so a path may appear once in the whole document.
            py::dict owners;
            for (py::handle section : current("_SIGNALS_INDEX_SECTIONS")) {
                py::object members = get(section, py::none());
                // A section that is absent arrives as None and is refused here, so every section
                // must be present, if only as an empty object.
                if (!zn::is_mapping(members))
                    zn::raise(PyExc_ValueError,
                              zn::concat_str({text("signals_index "), section, text(" must be an object")}));
                py::object items = zn::steal(PyObject_CallMethod(members.ptr(), "items", nullptr));
                for (py::handle item : items) {
                    std::vector<py::object> kv = zn::unpack_exact(item, 2);
                    py::object identifier = kv[0], value = kv[1];
                    py::str owner = zn::concat_str({section, text("."), identifier});
                    if (!zn::is_mapping(value))
                        zn::raise(PyExc_ValueError,
                                  zn::concat_str({text("signals_index "), owner, text(" must be an object")}));
                    py::object files = value.attr("get")("files", py::none());
                    // A list is required, so a tuple is refused. An empty list passes and adds no
                    // pairs.
                    if (!PyList_Check(files.ptr()))
                        zn::raise(PyExc_ValueError,
                                  zn::concat_str({text("signals_index "), owner, text(".files must be a list")}));
                    for (py::handle element : files) {
                        py::object path = validate_path(element);
                        py::object key = membership_key(path);
                        PyObject* earlier = PyDict_GetItemWithError(owners.ptr(), key.ptr());
                        // A path listed twice under one member is caught as well, and the message
                        // then names the same owner on both sides of "and".
                        if (earlier)
                            zn::raise(PyExc_ValueError,
                                      zn::concat_str({text("signals_index contains duplicate membership path "),
                                                   zn::py_repr(path), text(" in "), earlier, text(" and "), owner}));
                        // A null result means either that the key is absent or that the lookup
                        // failed, and the error indicator tells them apart. Without this test a
                        // failed lookup would pass for a new path.
                        if (PyErr_Occurred()) throw py::error_already_set();
                        owners[key] = owner;
                        pairs.append(py::make_tuple(path, section));
                    }
                }
            }
            // Tuples sort by path first, and equal paths were refused above, so the section never
            // decides the order. The result does not depend on the order in which the document
            // lists its members.
            if (PyList_Sort(pairs.ptr()) < 0) throw py::error_already_set();
            return zn::steal(PyList_AsTuple(pairs.ptr()));
        });
}

}  // namespace kestrane
