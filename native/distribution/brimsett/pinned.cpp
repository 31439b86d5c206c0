// The reader pin: pin_active_cohort's scope and the member reads of
// PinnedBrimsett, each re-proving the member's size and SHA-256.
#include "brimsett.hpp"

#include "zentrovel/finally.hpp"

namespace brimsett {
namespace {

py::str message(py::handle label, const char* middle, py::handle relative_path) {
    return zn::concat_str({label, zn::text(middle), relative_path});
}

py::object integer_of(py::handle mapping, const char* key, long missing) {
    py::str name(key);
    if (!zn::py_contains(mapping, name)) return py::int_(missing);
    return zn::py_int(zn::py_get(mapping, name));
}

py::object expected_identity(py::handle self, py::handle relative_path, py::handle label) {
    py::object selection = self.attr("selection");
    py::object enrolled = zn::py_get(selection.attr("artifact_identities"), relative_path);
    if (!zn::is_mapping(enrolled)) fail(message(label, " is outside active brimsett membership: ", relative_path));
    py::object manifest = selection.attr("manifest");
    py::object files = zn::py_contains(manifest, py::str("files")) ? zn::py_get(manifest, "files") : py::dict();
    py::object entry = zn::is_mapping(files) ? zn::py_get(files, relative_path) : py::none();
    if (zn::is_mapping(entry)) {
        if (!zn::py_equal(zn::py_get(entry, "sha256"), zn::py_get(enrolled, "sha256")) ||
            !zn::py_equal(integer_of(entry, "size_bytes", -1), integer_of(enrolled, "size_bytes", -2)))
            fail(message(label, " completion identity differs from manifest: ", relative_path));
    }
    return py::make_tuple(zn::py_int(zn::py_get(enrolled, "size_bytes")), zn::py_get(enrolled, "sha256"));
}

void assert_identity(py::handle relative_path, py::handle label, py::handle expected, py::handle size,
                     py::handle digest) {
    std::vector<py::object> pair = zn::unpack_exact(expected, 2);
    if (!zn::py_equal(size, pair[0]) || !zn::py_equal(digest, pair[1]))
        fail(message(label, " identity changed after cohort completion: ", relative_path));
}

// self._assert_manifest_file_identity(...), through the instance so an override runs.
void call_assert(py::handle self, py::handle relative_path, py::handle label, py::handle expected,
                 py::handle size, py::handle digest) {
    self.attr("_assert_manifest_file_identity")(relative_path, py::arg("label") = label,
                                                 py::arg("expected_identity") = expected,
                                                 py::arg("size_bytes") = size, py::arg("sha256") = digest);
}

py::object call_expected(py::handle self, py::handle relative_path, py::handle label) {
    return self.attr("_expected_manifest_file_identity")(relative_path, py::arg("label") = label);
}

py::object method(const char* name, Signature sig, zn::Impl impl, const char* doc) {
    zn::FunctionInfo info{name, std::string("PinnedBrimsett.") + name, "zentrovel.distribution.brimsett", doc};
    return zn::make_function(std::move(info), std::move(sig), std::move(impl));
}

}  // namespace

py::dict pinned_brimsett_namespace(py::module_&) {
    py::dict ns;
    ns["_expected_manifest_file_identity"] = method(
        "_expected_manifest_file_identity", Signature{arg("self"), arg("relative_path"), kwonly("label")},
        [](Args& a) -> py::object { return expected_identity(a[0], a[1], a[2]); },
        "A member's completion identity (size, sha256), proven to match the manifest.");
    ns["_assert_manifest_file_identity"] = method(
        "_assert_manifest_file_identity",
        Signature{arg("self"), arg("relative_path"), kwonly("label"), kwonly("expected_identity"),
                  kwonly("size_bytes"), kwonly("sha256")},
        [](const zn::Named<"self", "relative_path", "label", "expected_identity", "size_bytes", "sha256">& a)
            -> py::object {
            assert_identity(a.get<"relative_path">(), a.get<"label">(), a.get<"expected_identity">(),
                            a.get<"size_bytes">(), a.get<"sha256">());
            return py::none();
        },
        "Compares an observed size and digest with the expected identity.");
    ns["read_manifest_file"] = method(
        "read_manifest_file", Signature{arg("self"), arg("relative_path"), kwonly("label")},
        [](Args& a) -> py::object {
            py::object expected = call_expected(a[0], a[1], a[2]);
            py::object data = a[0].attr("root").attr("read_regular_file")(a[1], py::arg("label") = a[2]);
            py::str digest = sha256_of_bytes(data);
            call_assert(a[0], a[1], a[2], expected, py::int_(PyBytes_GET_SIZE(data.ptr())), digest);
            return data;
        },
        "Reads one member through the pinned generation and re-proves its identity.");
    ns["verify_manifest_file_identity"] = method(
        "verify_manifest_file_identity", Signature{arg("self"), arg("relative_path"), kwonly("label")},
        [](Args& a) -> py::object {
            py::object expected = call_expected(a[0], a[1], a[2]);
            py::object identity = a[0].attr("root").attr("hash_regular_file")(
                a[1], py::arg("label") = a[2], py::arg("chunk_bytes") = 8388608);
            py::object digest = identity.attr("sha256");
            call_assert(a[0], a[1], a[2], expected, identity.attr("size_bytes"), digest);
            return digest;
        },
        "Re-hashes one member and returns its verified digest.");
    return ns;
}

namespace {

// The scope's state lives in the instance's attributes.
constexpr const char* kBase = "_base_dir";
constexpr const char* kData = "_data_root";
constexpr const char* kRoot = "_root";
constexpr const char* kMarker = "_marker_name";

// The end of a pin: the generation re-proven while this pin's marker still
// holds it (unless `proven`: the caller just did), the marker removed (when
// one was written), the generation always closed, and the data root's scope
// left. The re-proof comes before the marker goes: once it is gone a prune
// may remove the generation, and a block that read it soundly must not fail
// for that. `pending` is the exception the scope is ending with (None for a
// normal end); the result is the exception to raise instead of it, or None.
// `failed_pin`: the pin itself failed before handing anything out; a marker
// that cannot be taken back then joins that failure's context instead of
// taking its place (a failing block is replaced by it, as any clean-up error
// of a `with` statement replaces the block's).
py::object finish(py::handle self, py::object pending, bool proven = false, bool failed_pin = false) {
    zn::CleanupChain steps(std::move(pending));
    py::object root = zn::getattr_or(self, kRoot, py::none());
    if (!root.is_none()) {
        py::object marker = zn::getattr_or(self, kMarker, py::none());
        if (!proven) steps.run([&] { assert_unchanged(root); });
        if (!marker.is_none()) {
            auto take_back = [&] { take_back_marker(root, marker); };
            if (failed_pin)
                steps.run_keeping(take_back);
            else
                steps.run(take_back);
        }
        steps.run([&] { zn::call_method(root, "close"); });
    }
    py::object data = zn::getattr_or(self, kData, py::none());
    if (!data.is_none()) steps.run([&] { zn::exit_scope(data, steps.pending()); });
    return steps.pending();
}

[[noreturn]] void raise_again(const py::object& exc) {
    PyErr_SetRaisedException(py::object(exc).release().ptr());
    throw py::error_already_set();
}

// How many generations one pin tries before it gives up on a root manifest
// that keeps naming another one.
constexpr int kPinAttempts = 8;

// Leaves a generation the root manifest no longer names: this pin's marker
// is removed through the generation's own descriptor (wherever a prune may
// have moved the directory meanwhile) and the root is closed. It is not
// re-proven: nothing read from it is kept.
void abandon(py::handle self, py::handle root) {
    py::object marker = zn::getattr_or(self, kMarker, py::none());
    zn::try_finally(
        [&] {
            if (!marker.is_none()) take_back_marker(root, marker);
        },
        [&] {
            self.attr(kRoot) = py::none();
            self.attr(kMarker) = py::none();
            zn::call_method(root, "close");
        });
}

// One attempt: the generation the root manifest names, opened, proven and
// announced by a marker; then the root manifest again. The pinned
// generation is returned when the manifest still names it and the
// generation still sits at its path, so it was active after its marker
// existed and no later prune (under the distribution lock, after the
// publication that superseded it) can miss the marker. None when the
// manifest moved on meanwhile: the attempt is abandoned.
py::object attempt(py::handle self, py::handle data, py::handle base_dir) {
    py::object manifest_bytes = read_file(data, py::str("manifest.json"), "active manifest.json");
    py::object manifest = decode_manifest(manifest_bytes);
    py::str relative_root = relative_root_of(manifest, manifest_bytes);
    py::object root =
        data.attr("open_contained_root")(relative_root, py::arg("label") = "manifest-selected pinned brimsett");
    self.attr(kRoot) = root;
    py::dict validated = validate_open_generation(root, manifest_bytes, false, manifest);
    py::object root_dir = join_root(absolute_data_root(base_dir), relative_root);
    py::object selection = selection_from_validated(base_dir, manifest_bytes, validated, manifest, root_dir, true);
    assert_unchanged(data);
    // A marker that cannot be written or proven because the generation was
    // moved away for removal meanwhile is not this attempt's failure when
    // the manifest has moved on too.
    py::object marker_failure = py::none();
    try {
        self.attr(kMarker) = write_pin_marker(root, false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        marker_failure = e.value();
    }
    py::object now = read_file(data, py::str("manifest.json"), "active manifest.json");
    if (!zn::py_equal(now, manifest_bytes)) {
        abandon(self, root);
        return py::none();
    }
    if (!marker_failure.is_none()) raise_again(marker_failure);
    // Same bytes: a generation moved away and laid down again under its
    // name since it was opened is not the one this pin holds.
    try {
        assert_unchanged(root);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        abandon(self, root);
        return py::none();
    }
    py::object pinned = current("PinnedBrimsett")(selection, root);
    self.attr("_pinned") = pinned;
    return pinned;
}

py::object enter(py::handle self) {
    if (!zn::getattr_or(self, kData, py::none()).is_none())
        zn::raise(py::reinterpret_borrow<py::object>(PyExc_RuntimeError), "brimsett pin is already entered");
    py::object base_dir = self.attr(kBase);
    py::object data = pin_root(base_dir);
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(data.ptr()));
    type.attr("__enter__")(data);
    self.attr(kData) = data;
    self.attr(kRoot) = py::none();
    self.attr(kMarker) = py::none();
    try {
        for (int i = 0; i < kPinAttempts; ++i) {
            py::object pinned = attempt(self, data, base_dir);
            if (!pinned.is_none()) return pinned;
        }
        fail("active brimsett generation kept changing while it was pinned");
    } catch (py::error_already_set& e) {
        py::object failure = e.value();
        py::object replaced = finish(self, failure, false, true);
        self.attr(kData) = py::none();
        self.attr(kRoot) = py::none();
        if (replaced.is(failure)) throw;
        raise_again(replaced);
    }
}

py::object leave(py::handle self, py::handle exc) {
    py::object root = zn::getattr_or(self, kRoot, py::none());
    if (zn::getattr_or(self, kData, py::none()).is_none())
        zn::raise(py::reinterpret_borrow<py::object>(PyExc_RuntimeError), "brimsett pin is not entered");
    py::object pending = py::reinterpret_borrow<py::object>(exc);
    // A block that completed has its generation re-proven first; a failed
    // re-proof is what the scope then ends with.
    bool proven = false;
    if (pending.is_none()) {
        try {
            assert_unchanged(root);
            proven = true;
        } catch (py::error_already_set& e) {
            pending = e.value();
        }
    }
    py::object result = finish(self, pending, proven);
    self.attr(kData) = py::none();
    self.attr(kRoot) = py::none();
    if (result.is_none() || result.is(exc)) return py::bool_(false);
    raise_again(result);
}

}  // namespace

void define_pin(py::module_& m) {
    zn::ClassBuilder scope(m, "_ActiveCohortPin", py::tuple(),
                           "The scope of one pinned generation: entering pins it under a reader marker and "
                           "yields a PinnedBrimsett; leaving removes the marker and closes the roots.");
    scope.def("__init__", Signature{arg("self"), arg("base_dir")},
              [](Args& a) -> py::object {
                  a[0].attr(kBase) = a[1];
                  a[0].attr(kData) = py::none();
                  a[0].attr(kRoot) = py::none();
                  a[0].attr(kMarker) = py::none();
                  return py::none();
              });
    scope.def("__enter__", Signature{arg("self")}, [](Args& a) -> py::object { return enter(a[0]); });
    scope.def("__exit__", Signature{arg("self"), arg("exc_type"), arg("exc"), arg("tb")},
              [](Args& a) -> py::object { return leave(a[0], a[2]); });
    // It owns the pinned roots and the marker while entered.
    scope.refuse_copies();
    py::object cls = scope.finish();

    zn::def(m, "pin_active_cohort", Signature{arg("base_dir")},
            [cls](Args& a) -> py::object { return cls(a[0]); },
            "Pin one exact root-manifest-derived generation for an entire operation.");
}

}  // namespace brimsett
