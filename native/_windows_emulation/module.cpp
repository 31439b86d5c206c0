// Test aid zentrovel._windows_emulation: the Windows native file interface
// emulated over POSIX, for the tests of kestrane's Windows classes; no part
// of the package. `_WindowsNativeEmulation` is the Python face of the
// emulation. An instance holds its emulation as one attribute, `_native`
// (the seam's binding capsule); every boundary it makes is a kestrane
// `_WindowsHandleFileSystem` bound to the same emulation, so all of them
// share its handle table. Dropping the instance and its boundaries closes
// every descriptor the emulation holds.
#include "emulation.hpp"
#include "windows/native.hpp"

#include "zentrovel/native.hpp"

#include <cstdint>
#include <cstring>

namespace kestrane::windows::emulation {
// Handed to ZN_MODULE at the end of the file and read by calls(), which looks up the record class
// through it each time it runs. It sits outside the unnamed namespace, so it has external linkage,
// unlike the helpers below.
zn::ModuleNamespace current;
}  // namespace kestrane::windows::emulation

namespace {

namespace py = pybind11;
namespace windows = kestrane::windows;
namespace emu = kestrane::windows::emulation;
using zn::arg;
using zn::kwonly;
using zn::Operation;
constexpr auto Method = Operation::Method;

// Used both to create the record class and to find it again in calls(), so the two uses cannot
// drift apart.
constexpr const char* kCallRecord = "_WindowsNativeCall";

// The entries that calls() and inject() name.
constexpr const char* kEntries[] = {
    "CreateFileW",          "CloseHandle",          "DuplicateHandle",      "GetCurrentProcess",
    "GetFileInformationByHandle", "GetFileInformationByHandleEx", "NtCreateFile", "NtQueryDirectoryFile",
    "NtSetInformationFile", "RtlNtStatusToDosError", "msvcrt",               "open_osfhandle",
};

// The match is exact and case-sensitive. inject() and calls() both refuse a name that is not in
// kEntries, so a newly emulated entry can be neither injected nor filtered on until it is added
// there.
bool known_entry(const std::string& name) {
    for (const char* e : kEntries)
        if (name == e) return true;
    return false;
}

// The dynamic cast yields null when the object is bound to some other implementation of the native
// interface, and that becomes a TypeError. The caller gets a shared owner, which keeps the
// emulation alive while the operation runs Python code.
std::shared_ptr<emu::Emulation> emulation_of(py::handle self) {
    auto calls = windows::binding_of(self);
    auto out = std::dynamic_pointer_cast<emu::Emulation>(calls);
    if (!out) zn::raise(PyExc_TypeError, "object is not a Windows native emulation");
    return out;
}

// An int (or __index__) within [low, high], else ValueError `message`.
std::uint64_t bounded(py::handle value, long long low, std::uint64_t high, const char* message) {
    // The range is compared on Python ints, before any conversion to a C++ type. A value such as
    // 2**70 therefore gets the caller's ValueError message instead of a failed cast.
    py::object v = zn::steal(PyNumber_Index(value.ptr()));
    const bool below = zn::py_compare(v, py::int_(low), Py_LT);
    const bool above = zn::py_compare(v, py::int_(high), Py_GT);
    if (below || above) zn::raise(PyExc_ValueError, message);
    // A negative lower bound means the value may be negative, so it goes through a signed type and
    // wraps: -1 returns as 2**64 - 1. This needs `high` to fit in a long long, which holds for the
    // one such caller, the status in inject().
    if (low < 0) return static_cast<std::uint64_t>(py::cast<long long>(v));
    return py::cast<std::uint64_t>(v);
}

// The explicit little-endian codec writes no byte order mark, so each two bytes are one unit: "A"
// gives one unit, and a character above U+FFFF gives two. Lone surrogates pass through, as Windows
// names may hold them. The memcpy relies on the host being little-endian too.
std::u16string utf16_of(py::handle text) {
    py::object encoded = zn::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-16-le", "surrogatepass"));
    const std::string bytes = py::cast<std::string>(py::bytes(encoded));
    std::u16string out(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

py::object text_of(const std::u16string& units) {
    // The length is counted in bytes, twice the number of units. An unpaired surrogate is decoded
    // rather than raised as an error, matching utf16_of().
    return zn::steal(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(units.data()),
                                           static_cast<Py_ssize_t>(units.size() * 2), "surrogatepass", nullptr));
}

py::object to_python(const emu::Value& v) {
    switch (v.kind) {
        case emu::Value::None: return py::none();
        case emu::Value::Signed: return py::int_(v.s);
        case emu::Value::Unsigned: return py::int_(v.u);
        case emu::Value::Text: return text_of(v.text);
        case emu::Value::Bool: return py::bool_(v.u != 0);
        case emu::Value::Tuple: {
            py::tuple t(v.items.size());
            // Nested tuples are converted by recursion. The new tuple starts with empty slots, so
            // each one must be filled before it is returned.
            for (std::size_t i = 0; i < v.items.size(); ++i) t[i] = to_python(v.items[i]);
            return t;
        }
    }
    return py::none();
}

// ---------------------------------------------------------------- operations
// The two wide operations read their arguments by the names of their
// signatures (define_native_emulation), checked when the class is built.
using InitArgs =
    zn::Named<"self", "volumes", "first_handle", "listing_batch", "listing_order", "record_calls">;
using InjectArgs = zn::Named<"self", "entry", "status", "last_error", "null_handle", "records", "information",
                             "name", "times">;

py::object init(const InitArgs& a) {
    py::handle self = a.get<"self">(), volumes = a.get<"volumes">();
    emu::Options options;
    if (!zn::is_mapping(volumes)) zn::raise(PyExc_TypeError, "volumes must map drive letters to host directories");
    py::object os = py::module_::import("os");
    py::object realpath = py::module_::import("os.path").attr("realpath");
    for (auto item : py::reinterpret_borrow<py::object>(volumes).attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::handle key = pair[0];
        // Stays -1 for a key that is not a str, is not exactly one character long or is not an
        // ASCII letter, so one check below covers all three cases.
        int drive = -1;
        if (zn::is_str(key) && PyUnicode_GetLength(key.ptr()) == 1) {
            const Py_UCS4 c = PyUnicode_ReadChar(key.ptr(), 0);
            if (c >= 'A' && c <= 'Z') drive = static_cast<int>(c - 'A');
            if (c >= 'a' && c <= 'z') drive = static_cast<int>(c - 'a');
        }
        if (drive < 0)
            zn::raise(PyExc_ValueError,
                      zn::concat({zn::text("volume drive must be one letter from A to Z: "), zn::py_repr(key)}));
        // "C" and "c" are distinct mapping keys but both give index 2, so the second one is
        // refused here. An empty slot means unset, which works because an empty host directory is
        // rejected below.
        if (!options.volumes[drive].empty())
            zn::raise(PyExc_ValueError, zn::concat({zn::text("volume drive given twice: "), zn::py_repr(key)}));
        py::object path = os.attr("fspath")(pair[1]);
        // The path is kept as file system bytes, so a host name that is not valid UTF-8 survives.
        // str, bytes and os.PathLike values are all accepted.
        const std::string host = py::cast<std::string>(py::bytes(os.attr("fsencode")(path)));
        if (host.empty()) zn::raise(PyExc_ValueError, "volume directory must not be empty");
        // A relative directory is the one it names now: a later change of
        // the working directory must not move the volume (nor its bounds).
        options.volumes[drive] =
            host[0] == '/' ? host
                           : py::cast<std::string>(py::bytes(os.attr("fsencode")(
                                 os.attr("path").attr("join")(os.attr("getcwdb")(), os.attr("fsencode")(path)))));
        // Kept beside the path above, which is only joined and not normalized: with the working
        // directory /t/a, "../x" is stored there as /t/a/../x, while this form has the ".." and
        // any symbolic links resolved. The default realpath does not require the directory to
        // exist.
        options.resolved[drive] = py::cast<std::string>(py::bytes(os.attr("fsencode")(realpath(path))));
    }
    // The upper limit, 2**64 - 4, is the largest multiple of 4 that fits in 64 bits. The range
    // check alone would let 6 through, so divisibility is tested separately with the same message.
    options.first_handle =
        bounded(a.get<"first_handle">(), 4, ~std::uint64_t{0} - 3, "first handle must be a multiple of 4 from 4 to 2**64 - 4");
    if (options.first_handle % 4 != 0)
        zn::raise(PyExc_ValueError, "first handle must be a multiple of 4 from 4 to 2**64 - 4");
    // None keeps the default of Options, while 0 is refused.
    if (!a.get<"listing_batch">().is_none())
        options.listing_batch = bounded(a.get<"listing_batch">(), 1, ~std::uint64_t{0}, "listing batch must be None or a positive int");
    const py::handle order = a.get<"listing_order">();
    if (zn::py_equal(order, py::str("reverse"))) options.listing_order = emu::ListingOrder::Reverse;
    else if (zn::py_equal(order, py::str("sorted"))) options.listing_order = emu::ListingOrder::Sorted;
    else if (zn::py_equal(order, py::str("host"))) options.listing_order = emu::ListingOrder::Host;
    else zn::raise(PyExc_ValueError, R"(listing order must be "reverse", "sorted" or "host")");
    options.record_calls = zn::truthy(a.get<"record_calls">());
    // The emulation is built and attached only after every argument has passed, so a rejected
    // argument leaves the instance's binding attribute as it was.
    auto emulation = std::make_shared<emu::Emulation>(std::move(options));
    py::setattr(self, windows::kBindingAttribute, windows::make_binding(emulation));
    return py::none();
}

// A kestrane handle file system made without its constructor, bound to
// this emulation. The class is read from kestrane when the call runs.
py::object boundary(zn::Args& a) {
    auto emulation = emulation_of(a[0]);
    py::object cls = zn::import_attr("zentrovel.distribution.kestrane", "_WindowsHandleFileSystem");
    // Since `__init__` does not run, the binding set on the next line is the only state this
    // function gives the object.
    py::object out = cls.attr("__new__")(cls);
    py::setattr(out, windows::kBindingAttribute, windows::make_binding(emulation));
    return out;
}

py::object inject(const InjectArgs& a) {
    auto emulation = emulation_of(a.get<"self">());
    // Filled in locally and handed over only at the end, so a bad argument raises without adding a
    // fault. An argument of None skips its assignment, whereas 0 is assigned like any other
    // number.
    emu::Fault fault;
    if (!zn::is_str(a.get<"entry">()) || !known_entry(zn::utf8(a.get<"entry">())))
        zn::raise(PyExc_ValueError, zn::concat({zn::text("unknown native entry: "), zn::py_repr(a.get<"entry">())}));
    fault.entry = zn::utf8(a.get<"entry">());
    if (!a.get<"status">().is_none())
        fault.status = static_cast<std::uint32_t>(
            bounded(a.get<"status">(), -(1LL << 31), 0xFFFFFFFFULL, "status must be a 32-bit status in either form"));
    if (!a.get<"last_error">().is_none())
        fault.last_error = static_cast<std::uint32_t>(
            bounded(a.get<"last_error">(), 0, 0xFFFFFFFFULL, "last error must be a 32-bit unsigned code"));
    fault.null_handle = zn::truthy(a.get<"null_handle">());
    if (!a.get<"records">().is_none()) {
        if (!PyBytes_Check(a.get<"records">().ptr())) zn::raise(PyExc_TypeError, "records must be bytes");
        // Copied with its length, so zero bytes inside the records are kept.
        fault.records = py::cast<std::string>(py::reinterpret_borrow<py::bytes>(a.get<"records">()));
    }
    if (!a.get<"information">().is_none())
        fault.information = bounded(a.get<"information">(), 0, ~std::uint64_t{0}, "information must be an unsigned 64-bit count");
    if (!a.get<"name">().is_none()) {
        if (!zn::is_str(a.get<"name">())) zn::raise(PyExc_TypeError, "name must be a str");
        fault.name = utf16_of(a.get<"name">());
    }
    // The limit of 2**62 keeps the count within a signed long long.
    fault.times = static_cast<long long>(bounded(a.get<"times">(), 1, 1ULL << 62, "times must be a positive int"));
    emulation->inject(std::move(fault));
    return py::none();
}

py::object clear_faults(zn::Args& a) {
    emulation_of(a[0])->clear_faults();
    return py::none();
}

py::object calls(zn::Args& a) {
    auto emulation = emulation_of(a[0]);
    std::string only;
    // An unknown name raises instead of returning an empty tuple, so a misspelt entry cannot pass
    // for one that was never called. `only` stays empty for None, which turns the filter off.
    if (!a[1].is_none()) {
        if (!zn::is_str(a[1]) || !known_entry(zn::utf8(a[1])))
            zn::raise(PyExc_ValueError, zn::concat({zn::text("unknown native entry: "), zn::py_repr(a[1])}));
        only = zn::utf8(a[1]);
    }
    py::object record = emu::current(kCallRecord);
    py::list out;
    for (const auto& call : emulation->calls()) {
        if (!only.empty() && call.entry != only) continue;
        py::tuple arguments(call.arguments.size());
        for (std::size_t i = 0; i < call.arguments.size(); ++i) arguments[i] = to_python(call.arguments[i]);
        // None marks a call with no recorded last error, as distinct from a recorded 0. Both
        // branches are wrapped as py::object because the conditional needs one common type.
        py::object last_error = call.last_error ? py::object(py::int_(*call.last_error)) : py::object(py::none());
        // The values are passed by position, so they must follow the field order given in
        // define_native_emulation().
        out.append(record(py::str(call.entry), arguments, to_python(call.result), last_error));
    }
    return py::tuple(out);
}

py::object open_handles(zn::Args& a) {
    py::dict out;
    // The description is decoded with the file system encoding and its error handler, so
    // undecodable host bytes in it do not raise.
    for (const auto& [handle, text] : emulation_of(a[0])->open_handles())
        out[py::int_(handle)] = zn::steal(PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return out;
}

// _WindowsNativeCall, then _WindowsNativeEmulation.
void define_native_emulation(py::module_& m) {
    std::vector<zn::Field> fields;
    // The order is part of the contract with calls(), which fills the record by position.
    for (const char* name : {"entry", "arguments", "result", "last_error"}) fields.push_back(zn::Field{name});
    zn::RecordOptions record_options;
    record_options.doc = "One call that reached the native emulation: its entry, arguments, result and last error.";
    zn::make_record(m, kCallRecord, fields, record_options);

    // This is 4294967300, a multiple of 4 as init() demands. It lies above the 32-bit range, so
    // code that cuts a handle to 32 bits would be left with 4 and not the real handle.
    py::object first_handle = py::int_((std::uint64_t{1} << 32) + 4);
    zn::ClassBuilder cb(m, "_WindowsNativeEmulation", py::tuple(),
                        "The Windows native file interface emulated over host directories, one per drive letter.");
    // boundary, clear_faults, calls and open_handles read their arguments by index, so the order
    // listed here matters: a[1] in calls() is `entry`. The defaults pass through the same checks
    // as given values.
    cb.operations({
        {Method, "__init__",
         {arg("self"), arg("volumes"), kwonly("first_handle", first_handle), kwonly("listing_batch", py::none()),
          kwonly("listing_order", py::str("reverse")), kwonly("record_calls", py::bool_(true))},
         init},
        {Method, "boundary", {arg("self")}, boundary,
         "A new handle file system bound to this emulation; all of them share its handle table."},
        {Method, "inject",
         {arg("self"), arg("entry"), kwonly("status", py::none()), kwonly("last_error", py::none()),
          kwonly("null_handle", py::bool_(false)), kwonly("records", py::none()), kwonly("information", py::none()),
          kwonly("name", py::none()), kwonly("times", py::int_(1))},
         inject, "Make the next calls of one entry fail or answer as given, changing nothing."},
        {Method, "clear_faults", {arg("self")}, clear_faults, "Drop every pending injected fault."},
        {Method, "calls", {arg("self"), arg("entry", py::none())}, calls,
         "The calls that reached the emulation, oldest first."},
        {Method, "open_handles", {arg("self")}, open_handles, "Each open handle with a short description."},
    });
    cb.finish();
}

}  // namespace

ZN_MODULE(_windows_emulation, m, emu::current) {
    m.doc() = "The Windows native file interface emulated over POSIX, for the tests of kestrane's Windows classes.";
    define_native_emulation(m);
}
