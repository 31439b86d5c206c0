// The error types of the strict JSON reader and the module's immutable
// records.
#include "load_and_classes.hpp"
#include "kestrane.hpp"

namespace kestrane {
namespace {

// A read-only property whose getter is native.
py::object native_property(py::module_& m, const std::string& owner, const std::string& name,
                           std::function<py::object(py::handle)> getter, const std::string& doc) {
    // The qualified name, as in "ContainedFileIdentity.stat_key", and the module name make the
    // getter appear in Python as a member of its record.
    zn::FunctionInfo info{name, owner + "." + name, py::cast<std::string>(m.attr("__name__")), doc};
    // The getter is captured by value, since the Python function lives on after this call.
    py::object fget = zn::make_function(std::move(info), Signature{arg("self")},
                                        [getter](Args& a) { return getter(a[0]); });
    // Calls the built-in property type with a getter alone, so assigning to the attribute raises
    // AttributeError.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(fget);
}

}  // namespace

// ManifestJsonError derives from StrictJsonError, so a handler for the latter catches both, and
// all three are ValueErrors. The base has to be created before the type derived from it.
void define_errors(py::module_& m) {
    py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
    // Not a StrictJsonError: the parser has to recognise it separately to name the repeated key in
    // its own message.
    zn::make_exception(m, "_DuplicateJsonObjectKeyError", value_error,
                       "Carry one repeated JSON object key out of the reader's object hook.");
    py::object strict = zn::make_exception(m, "StrictJsonError", value_error,
                                           "Untrusted JSON bytes are ambiguous, malformed, or of the wrong shape.");
    zn::make_exception(m, "ManifestJsonError", strict,
                       "The full bytes of a distribution manifest are ambiguous or malformed.");
}

// Builds the field types as Python objects first, then the records. AcceptedDistributionSet must
// come before LoadedAcceptedDistributionSet, which uses it as a field type.
void define_records(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    py::object any = py::module_::import("typing").attr("Any");
    py::object str_t = builtins.attr("str");
    py::object int_t = builtins.attr("int");
    py::object bytes_t = builtins.attr("bytes");
    py::object dict_t = builtins.attr("dict");
    py::object tuple_t = builtins.attr("tuple");
    // The subscripts build dict[str, Any] and, on the next line, tuple[str, ...]; the ellipsis
    // stands for any length.
    py::object json_mapping = dict_t[py::make_tuple(str_t, any)];
    py::object text_sequence = tuple_t[py::make_tuple(str_t, py::ellipsis())];
    // The `__or__` call builds the union bytes | None.
    py::object optional_bytes = bytes_t.attr("__or__")(py::none());

    // The two set records hold mappings: they are never hashable.
    py::dict accepted_ns;
    // A `__hash__` of None makes hash() raise TypeError, so an instance cannot be a set member or
    // a dict key.
    accepted_ns["__hash__"] = py::none();
    zn::RecordOptions accepted_options;
    accepted_options.doc = "One manifest and signals-index membership set proven by exact metadata.";
    accepted_options.namespace_ = accepted_ns;
    py::object accepted = zn::make_record(m, "AcceptedDistributionSet",
                                          {zn::Field{"signals_index_path", str_t},
                                           zn::Field{"signals_index_document", json_mapping},
                                           zn::Field{"membership_paths", text_sequence}},
                                          accepted_options);

    py::dict loaded_ns;
    loaded_ns["__hash__"] = py::none();
    // These three names are read from `accepted` on access and are not stored twice, so the outer
    // record cannot disagree with the inner one. A field added to the inner record needs its name
    // here to be reachable the same way.
    for (const char* name : {"signals_index_path", "signals_index_document", "membership_paths"}) {
        // A string copy for the getter to capture, which then depends on no loop variable.
        std::string field = name;
        loaded_ns[name] = native_property(
            m, "LoadedAcceptedDistributionSet", field,
            [field](py::handle self) { return self.attr("accepted").attr(field.c_str()); },
            "The " + field + " of the accepted set.");
    }
    zn::RecordOptions loaded_options;
    loaded_options.doc = "A distribution manifest closure authenticated under one pin of its directory.";
    loaded_options.namespace_ = loaded_ns;
    // manifest_bytes may be None; the other three fields are declared without that option.
    zn::make_record(m, "LoadedAcceptedDistributionSet",
                    {zn::Field{"manifest", json_mapping}, zn::Field{"manifest_bytes", optional_bytes},
                     zn::Field{"signals_index_bytes", bytes_t}, zn::Field{"accepted", accepted}},
                    loaded_options);

    py::dict identity_ns;
    // The key order is not the field order. Size 5, device 1, inode 9, mtime 100 and ctime 200
    // give (5, 100, 200, 1, 9). The identity proof compares this tuple with one made from a file
    // status, so both must change together. sha256 is left out because a status cannot supply it.
    identity_ns["stat_key"] = native_property(
        m, "ContainedFileIdentity", "stat_key",
        [](py::handle self) -> py::object {
            return py::make_tuple(self.attr("size_bytes"), self.attr("mtime_ns"), self.attr("ctime_ns"),
                                  self.attr("device"), self.attr("inode"));
        },
        "(size_bytes, mtime_ns, ctime_ns, device, inode): the file identity key order.");
    zn::RecordOptions identity_options;
    identity_options.doc = "Identity and SHA-256 of one contained regular file, proven through its descriptor.";
    identity_options.namespace_ = identity_ns;
    zn::make_record(m, "ContainedFileIdentity",
                    {zn::Field{"size_bytes", int_t}, zn::Field{"sha256", str_t}, zn::Field{"device", int_t},
                     zn::Field{"inode", int_t}, zn::Field{"mtime_ns", int_t}, zn::Field{"ctime_ns", int_t}},
                    identity_options);
}

}  // namespace kestrane
