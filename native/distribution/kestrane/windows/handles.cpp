// The Windows handle file system: set-up, root paths, the opens and the
// status mapping, with the helpers every operation of the class shares and
// the wrappers of the native entry points (`Native`).
//
// Every operation reaches the platform through the instance's native
// binding (windows/native.hpp), and only through `Native`, whose wrappers
// carry the GIL rule: an operation builds the records and arguments the
// native call takes, calls its wrapper, and decodes what comes back. Constants are read through the instance, and the
// operations call one another through attribute lookup, so a subclass or an
// instance can change either.
#include "load_and_classes.hpp"
#include "windows/handles.hpp"

#include <cstring>
#include <string>

namespace kestrane::windows {
namespace {

// Short texts of our own for the Windows error codes this boundary meets.
const char* error_text(std::uint32_t code) {
    // The text is just the message. The code itself travels in the exception's errno and winerror,
    // so a code that falls to the default still reaches the caller.
    switch (code) {
        case 2: return "file not found";
        case 3: return "path not found";
        case 4: return "too many open files";
        case 5: return "access denied";
        case 6: return "invalid handle";
        case 8: return "not enough memory";
        case 17: return "not the same device";
        case 18: return "no more files";
        case 19: return "medium is write protected";
        case 24: return "wrong length";
        case 31: return "device failure";
        case 32: return "sharing violation";
        case 50: return "not supported";
        case 80: return "file exists";
        case 87: return "invalid parameter";
        case 112: return "disk full";
        case 123: return "invalid name";
        case 145: return "directory not empty";
        case 183: return "already exists";
        case 234: return "more data is available";
        case 267: return "not a directory";
        case 317: return "status has no Windows error code";
        case 1117: return "I/O device error";
        default: return "Windows error";
    }
}

}  // namespace

// Reads the value in two stages, since 64-bit handles may exceed a signed long long. The signed
// conversion settles 0 to 2**63 - 1 and refuses negatives; larger values go on to the unsigned
// conversion.
Handle handle_argument(py::handle value) {
    py::object index = zn::steal(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // -1 is both a real result and the error mark, so it means failure only with an exception
    // pending. A plain -1 falls through and is refused as negative below.
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
        if (small < 0) zn::raise(PyExc_OverflowError, "Windows handle must be from 0 to 2**64 - 1");
        return static_cast<Handle>(small);
    }
    if (overflow < 0) zn::raise(PyExc_OverflowError, "Windows handle must be from 0 to 2**64 - 1");
    // Reached only above 2**63 - 1. The value 2**64 - 1 also equals the error mark but leaves no
    // exception, so it is accepted; 2**64 fails, and the host's own message is replaced by ours.
    const unsigned long long large = PyLong_AsUnsignedLongLong(index.ptr());
    if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        zn::raise(PyExc_OverflowError, "Windows handle must be from 0 to 2**64 - 1");
    }
    return static_cast<Handle>(large);
}

// Keeps the low 32 bits without a range check: -1 becomes 0xFFFFFFFF and 0x100000005 becomes 5.
// raise_status relies on this to carry a negative status through unchanged.
std::uint32_t dword_argument(py::handle value) {
    py::object index = zn::steal(PyNumber_Index(value.ptr()));
    const unsigned long long bits = PyLong_AsUnsignedLongLongMask(index.ptr());
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::uint32_t>(bits);
}

namespace {

// Whether `name` holds one of the first `count` characters of `chars`. A
// text is judged by its own characters; anything else by `in`, with the
// host's own errors.
bool holds_any(py::handle name, const char* chars, std::size_t count) {
    if (PyUnicode_Check(name.ptr())) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
        for (std::size_t i = 0; i < count; ++i) {
            // The search goes by `count` and not by a terminator, so a NUL can itself be among the
            // characters looked for. The result -1 means absent and -2 means an exception is
            // pending.
            const Py_ssize_t at = PyUnicode_FindChar(name.ptr(), static_cast<Py_UCS4>(chars[i]), 0, length, 1);
            if (at == -2) throw py::error_already_set();
            if (at >= 0) return true;
        }
        return false;
    }
    for (std::size_t i = 0; i < count; ++i)
        if (zn::py_contains(name, py::str(&chars[i], 1))) return true;
    return false;
}

}  // namespace

// A name passes when it is not empty and holds no separator: "a" passes, while "" and "a/b" do
// not. A text is empty by its length, anything else by its truth value.
bool one_segment(py::handle name, bool refuse_nul) {
    // The NUL must stay last: a count of 2 leaves it out of the search when `refuse_nul` is false.
    const char refused[] = {'\\', '/', '\0'};
    const bool empty = PyUnicode_Check(name.ptr()) ? PyUnicode_GET_LENGTH(name.ptr()) == 0 : !zn::truthy(name);
    return !empty && !holds_any(name, refused, refuse_nul ? 3 : 2);
}

// On Windows a colon separates a file from one of its streams, so "a.txt:s" would open something
// other than a plain child.
bool names_a_stream(py::handle name) { return holds_any(name, ":", 1); }

py::object constant(py::handle self, const char* name) { return self.attr(name); }

// Combines the named constants with the host's own `|`, so 1 and 4 give 5. An empty list would
// return a null object, so callers must pass at least one name.
py::object constants_or(py::handle self, std::initializer_list<const char*> names) {
    py::object combined;
    for (const char* name : names) {
        py::object value = constant(self, name);
        // This tests whether `combined` holds an object yet, not its truth value, so a first
        // constant of 0 is still combined with the next.
        combined = combined ? zn::steal(PyNumber_Or(combined.ptr(), value.ptr())) : value;
    }
    return combined;
}

// Zero becomes None because handle_value recognises a null handle by None and not by the number.
py::object handle_result(Handle value) {
    if (value == 0) return py::none();
    return zn::steal(PyLong_FromUnsignedLongLong(value));
}

// The type follows the Windows code: 2 and 3 give not-found, 80 and 183 give already-exists, and
// the rest, access denied included, stay a plain OSError. In either branch errno and winerror both
// hold the Windows code, so errno here is not a C error number.
py::object windows_error(std::uint32_t code, py::handle text) {
    py::int_ number(code);
    PyObject* type = nullptr;
    if (code == 2 || code == 3) type = PyExc_FileNotFoundError;
    if (code == 80 || code == 183) type = PyExc_FileExistsError;
    py::object error;
    if (type != nullptr) {
        error = py::reinterpret_borrow<py::object>(type)(number, text);
    } else {
        // Built from the text alone, so the host never reads the Windows
        // code as an error number of its own; the fields are then set.
        error = py::reinterpret_borrow<py::object>(PyExc_OSError)(text);
        // Passing the number to OSError itself would let the host choose a subclass: 17, "not the
        // same device" here, is its EEXIST and would come out as FileExistsError.
        error.attr("args") = py::make_tuple(number, text);
        error.attr("errno") = number;
        error.attr("strerror") = text;
    }
    error.attr("winerror") = number;
    return error;
}

void raise_last_error(std::uint32_t code) { zn::raise_exception(windows_error(code, py::str(error_text(code)))); }

// ---------------------------------------------------------------- the native entry points
template <typename Call>
void Native::kernel32(Call&& call) {
    // Runs a call that reports failure by returning zero. The callable runs without the GIL, so it
    // must not touch Python objects; arguments have to be converted beforehand.
    std::int32_t done;
    std::uint32_t error = 0;
    {
        zn::nogil released;
        done = call();
        // The last error belongs to the thread and a later system call may overwrite it, so it is
        // read before the GIL is taken back. The exception is built after the block, when the GIL
        // is held again.
        if (done == 0) error = calls_->last_error();
    }
    if (done == 0) raise_last_error(error);
}

// Raises when the close fails; close_unchecked serves error paths, where another exception is
// already on its way.
void Native::close_handle(Handle handle) {
    kernel32([&] { return calls_->close_handle(handle); });
}

// Source and target are both the current process. The copy has to be closed separately, but it
// refers to the same open file object, so a directory's listing position is shared with the
// source.
Handle Native::duplicate_handle(Handle source) {
    Handle copy = 0;
    kernel32([&] {
        const Handle process = calls_->current_process();
        return calls_->duplicate_handle(process, source, process, &copy, 0, 0, 2);
    });
    return copy;
}

// The buffer is fixed to FileIdRecord, so `information_class` must be one that fills that layout.
FileIdRecord Native::file_id_information(Handle handle, std::int32_t information_class) {
    FileIdRecord record{};
    kernel32([&] { return calls_->get_file_information_ex(handle, information_class, &record, sizeof record); });
    return record;
}

ByHandleRecord Native::file_information(Handle handle) {
    ByHandleRecord record{};
    kernel32([&] { return calls_->get_file_information(handle, &record); });
    return record;
}

// Failure here is the all-ones handle, not zero, so the kernel32 helper does not fit. The error is
// captured before the GIL returns and handed out instead of raised, leaving the caller to decide
// when to raise it.
Handle Native::create_file(const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                           std::uint32_t flags, std::uint32_t& error) {
    zn::nogil released;
    const Handle opened = calls_->create_file(path, access, share, nullptr, disposition, flags, 0);
    error = opened == kAllOnesHandle ? calls_->last_error() : 0;
    return opened;
}

// The result is ignored so that a failed close cannot replace the exception being handled.
void Native::close_unchecked(Handle handle) {
    zn::nogil released;
    calls_->close_handle(handle);
}

// Returns the raw status, negative on failure, and raises nothing; the caller maps it. The records
// passed in, and the name they point to, must stay alive until the call returns.
std::int32_t Native::nt_create_file(Handle& opened, std::uint32_t access, ObjectAttributes& attributes,
                                    IoStatusBlock& io_status, std::uint32_t file_attributes, std::uint32_t share,
                                    std::uint32_t disposition, std::uint32_t options) {
    zn::nogil released;
    return calls_->nt_create_file(&opened, access, &attributes, &io_status, nullptr, file_attributes, share,
                                  disposition, options, nullptr, 0);
}

// No event or completion routine is passed, so the buffer is complete on return only for a handle
// opened for synchronous I/O, as open_child opens its handles. `restart` begins the listing again
// from the first entry.
std::int32_t Native::nt_query_directory_file(Handle handle, IoStatusBlock& io_status, void* buffer,
                                             std::uint32_t length, std::uint32_t information_class, bool restart) {
    zn::nogil released;
    return calls_->nt_query_directory_file(handle, 0, nullptr, nullptr, &io_status, buffer, length, information_class,
                                           0, nullptr, restart ? 1 : 0);
}

// `length` counts bytes, and the buffer's layout must match `information_class`. The status comes
// back raw, as from the other two status calls above.
std::int32_t Native::nt_set_information_file(Handle handle, IoStatusBlock& io_status, void* buffer,
                                             std::uint32_t length, std::uint32_t information_class) {
    zn::nogil released;
    return calls_->nt_set_information_file(handle, &io_status, buffer, length, information_class);
}

std::uint32_t Native::rtl_nt_status_to_dos_error(std::int32_t status) {
    zn::nogil released;
    return calls_->rtl_nt_status_to_dos_error(status);
}

void Native::load_c_runtime() {
    if (calls_->load_c_runtime()) return;
    // As a failed import raises it.
    py::object error =
        py::reinterpret_borrow<py::object>(PyExc_ModuleNotFoundError)("No module named 'msvcrt'", "name"_a = "msvcrt");
    zn::raise_exception(error);
}

// The failure arrives as a C error number and not a Windows code, so it goes to raise_errno
// instead of windows_error. The GIL stays held throughout.
int Native::open_osfhandle(Handle handle, int flags) {
    int error = 0;
    const int fd = calls_->open_osfhandle(handle, flags, &error);
    if (fd < 0) zn::raise_errno(error);
    return fd;
}

}  // namespace kestrane::windows

namespace kestrane::windows_handle_file_system {
namespace {

using namespace kestrane::windows;

constexpr const char* kWindowsOnly = "the native Windows pinned-root boundary is available only on Windows";
constexpr const char* kNoKernel = "kernel32 cannot be loaded on this build";
constexpr const char* kLocalDriveOnly =
    "secure Windows pinned roots require a local drive path; UNC roots are unsupported";
constexpr const char* kOneSegment = "Windows handle-relative child name must be one segment";
constexpr const char* kNameTooLong = "Windows handle-relative child name is too long";
constexpr const char* kNoStream = "Windows handle-relative child name must not contain ':'";
constexpr const char* kNullHandle = "Windows returned an invalid null handle";
// Four characters once unescaped, which is the number split_root_path cuts off; the two must
// change together.
constexpr const char* kExtendedPrefix = "\\\\?\\";
// The largest name a 16-bit counted name can describe with its terminator.
constexpr Py_ssize_t kLongestChildName = 65532;

// `name` as a NUL-terminated UTF-16 text; `encoded` holds its UTF-16-LE bytes.
std::u16string wide_text(const py::bytes& encoded) {
    // The size is even because UTF-16 units take two bytes, and the string supplies its own
    // terminator after them. The copy keeps byte order, so it assumes a little-endian host: "a",
    // bytes 61 00, becomes 0x0061.
    const char* data = PyBytes_AS_STRING(encoded.ptr());
    const auto size = static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr()));
    std::u16string out(size / 2, u'\0');
    std::memcpy(out.data(), data, size);
    return out;
}

// The one native open every relative open reduces to. The name is checked
// and encoded before anything reaches the platform.
py::object open_child(py::handle self, py::handle parent, py::handle name, py::handle desired_access,
                      py::handle disposition, py::handle options) {
    // The order of the three checks decides the error. None is refused here as empty with
    // ValueError, while a list such as ["a"] passes both name checks and is refused by its type.
    if (!one_segment(name, true)) zn::raise(PyExc_ValueError, kOneSegment);
    if (names_a_stream(name)) zn::raise(PyExc_ValueError, kNoStream);
    if (!PyUnicode_Check(name.ptr())) zn::raise(PyExc_TypeError, "Windows handle-relative child name must be str");
    // Encoded from the text itself (strict: a lone surrogate fails here), so
    // the record's lengths always describe the buffer, whatever a str
    // subclass's own encode() would answer.
    py::bytes encoded = zn::steal<py::bytes>(PyUnicode_AsEncodedString(name.ptr(), "utf-16-le", "strict"));
    // This counts bytes, not characters. The limit of 65532 bytes is 32766 units, and two more for
    // the terminator make 65534, which still fits the record's 16-bit fields.
    const Py_ssize_t length = PyBytes_GET_SIZE(encoded.ptr());
    if (length > kLongestChildName) zn::raise(PyExc_ValueError, kNameTooLong);
    std::u16string buffer = wide_text(encoded);

    // The lengths are the name without and with its terminator: "log" gives 6 and 8. The record
    // points into `buffer`, which must be neither changed nor destroyed before the native call
    // returns.
    NameRecord record{static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(length + 2), buffer.c_str()};
    // With the parent's handle as the root, the platform resolves the name from that open
    // directory, so renaming a directory above it does not redirect the open.
    ObjectAttributes attributes{sizeof(ObjectAttributes), handle_argument(parent), &record,
                                dword_argument(constant(self, "_OBJ_CASE_INSENSITIVE")), nullptr, nullptr};
    IoStatusBlock io_status{};
    Handle opened = 0;
    // Constants are looked up and converted before the native call, since a lookup can run Python
    // code and raise; after the call, that would leave an open handle behind.
    const std::uint32_t access = dword_argument(desired_access);
    const std::uint32_t file_attributes = dword_argument(constant(self, "_FILE_ATTRIBUTE_NORMAL"));
    const std::uint32_t share = dword_argument(self.attr("_share_access"));
    const std::uint32_t create_disposition = dword_argument(disposition);
    // Added whatever the caller asks for. The first opens a link itself and not its target; the
    // second makes calls on the handle wait for completion, and needs the synchronize right that
    // the access sets below include.
    py::object all_options = zn::steal(PyNumber_Or(
        options.ptr(), constants_or(self, {"_FILE_OPEN_REPARSE_POINT", "_FILE_SYNCHRONOUS_IO_NONALERT"}).ptr()));
    const std::uint32_t create_options = dword_argument(all_options);

    Native native(self);
    const std::int32_t status = native.nt_create_file(opened, access, attributes, io_status, file_attributes, share,
                                                      create_disposition, create_options);
    // The platform writes the handle only on success; should the status
    // mapping refuse anyway, the handle does not outlive this call.
    zn::on_error([&] { self.attr("_raise_status")(status, name); },
                 [&] {
                     if (opened != 0) native.close_unchecked(opened);
                 });
    // Should the status report success with the handle still 0, handle_result gives None and
    // handle_value refuses it.
    return self.attr("_handle_value")(handle_result(opened));
}

py::object open_relative_by_name(py::handle self, py::handle parent, py::handle name, py::handle access,
                                 py::handle disposition, py::handle options) {
    // The last three go by keyword, so an override of `_open_relative` has to keep these parameter
    // names.
    return self.attr("_open_relative")(parent, name, "desired_access"_a = access, "disposition"_a = disposition,
                                       "options"_a = options);
}

py::object add_delete(py::handle self, py::object access, py::handle delete_) {
    // Deletion is requested on an open handle, so the right must be asked for when opening; it
    // cannot be added to the handle later.
    if (!zn::truthy(delete_)) return access;
    return zn::steal(PyNumber_Or(access.ptr(), constant(self, "_DELETE").ptr()));
}

py::object directory_access(py::handle self) {
    return constants_or(self, {"_FILE_LIST_DIRECTORY", "_FILE_TRAVERSE", "_FILE_READ_ATTRIBUTES", "_SYNCHRONIZE"});
}

}  // namespace

// ---------------------------------------------------------------- set-up
py::object init(const SelfArgs&) {
    if (!zn::py_equal(zn::import_attr("os", "name"), py::str("nt"))) zn::raise(PyExc_NotImplementedError, kWindowsOnly);
    // This build has no Windows system libraries to bind: it fails as a
    // loader that cannot find kernel32 would.
    zn::raise(PyExc_OSError, kNoKernel);
}

// ---------------------------------------------------------------- root paths
py::object split_root_path(const SplitRootPathArgs& a) {
    // On Windows, the extended form of C:\data\logs loses its prefix here, splits into "C:" and
    // "\data\logs", and returns the prefixed volume root with ("data", "logs"). The components can
    // then be opened one at a time from the volume.
    py::object text = zn::import_attr("os", "fspath")(a.get<"path">());
    if (zn::starts_with(text, py::str(kExtendedPrefix))) {
        text = text[py::slice(4, std::nullopt, std::nullopt)];
        // Without its prefix an extended UNC path begins with "UNC\", which abspath would take for
        // a relative path below the current directory. It is therefore refused first, in either
        // letter case.
        if (zn::starts_with(text.attr("upper")(), py::str("UNC\\"))) zn::raise(PyExc_ValueError, kLocalDriveOnly);
    }
    py::module_ ntpath = py::module_::import("ntpath");
    // Besides making the path absolute, this resolves "." and "..", so C:\a\..\b yields the single
    // component "b". That is done on the text, before any link is looked at.
    py::object absolute = ntpath.attr("abspath")(text);
    py::tuple split = ntpath.attr("splitdrive")(absolute);
    py::object drive = split[0];
    py::object tail = split[1];
    // A drive letter with its colon is two characters long. A share such as \\server\share comes
    // back from splitdrive as the drive and is refused here.
    if (!zn::truthy(drive) || zn::starts_with(drive, py::str("\\\\")) || py::len(drive) != 2)
        zn::raise(PyExc_ValueError, kLocalDriveOnly);
    py::list components;
    for (py::handle piece : tail.attr("replace")("/", "\\").attr("split")("\\"))
        if (zn::truthy(piece)) components.append(piece);
    py::object volume = py::str(kExtendedPrefix) + drive + py::str("\\");
    return py::make_tuple(volume, py::tuple(components));
}

// ---------------------------------------------------------------- volume root
py::object open_volume(const OpenVolumeArgs& a) {
    py::handle self = a.get<"self">();
    py::handle path = a.get<"volume_path">();
    if (!PyUnicode_Check(path.ptr())) zn::raise(PyExc_TypeError, "Windows volume path must be str");
    // The native call reads up to the first NUL, so an embedded one would silently shorten the
    // path and open something else.
    if (PyUnicode_FindChar(path.ptr(), 0, 0, PyUnicode_GET_LENGTH(path.ptr()), 1) >= 0)
        zn::raise(PyExc_ValueError, "embedded null character");
    // Unpaired surrogates are let through here, unlike in open_child, where the strict encoding
    // refuses them.
    std::u16string wide = wide_text(zn::steal<py::bytes>(PyUnicode_AsEncodedString(path.ptr(), "utf-16-le", "surrogatepass")));
    const std::uint32_t access = dword_argument(directory_access(self));
    const std::uint32_t share = dword_argument(self.attr("_share_access"));
    const std::uint32_t disposition = dword_argument(constant(self, "_OPEN_EXISTING"));
    // CreateFile opens a directory only with backup semantics; the other flag opens a reparse
    // point itself instead of following it.
    const std::uint32_t flags =
        dword_argument(constants_or(self, {"_FILE_FLAG_BACKUP_SEMANTICS", "_FILE_FLAG_OPEN_REPARSE_POINT"}));

    std::uint32_t error = 0;
    const Handle opened = Native(self).create_file(wide.c_str(), access, share, disposition, flags, error);
    // A null handle is refused here. The all-ones failure value passes as an ordinary number and
    // is caught on the next line, with the error saved by create_file, so this lookup cannot
    // disturb it.
    py::object value = self.attr("_handle_value")(handle_result(opened));
    if (opened == kAllOnesHandle) raise_last_error(error);
    return value;
}

py::object share_access(py::handle self) {
    // All three are shared so that a handle held here does not block other opens of the same
    // entry. Without delete sharing, a second open asking for delete access would meet a sharing
    // violation.
    return constants_or(self, {"_FILE_SHARE_READ", "_FILE_SHARE_WRITE", "_FILE_SHARE_DELETE"});
}

// ---------------------------------------------------------------- child opens
py::object open_directory(const OpenDirectoryArgs& a) {
    py::handle self = a.get<"self">();
    // With `create` an existing directory is opened and a missing one made; without it a missing
    // one is an error. The directory option passed below refuses an existing regular file either
    // way.
    py::object disposition = constant(self, zn::truthy(a.get<"create">()) ? "_FILE_OPEN_IF" : "_FILE_OPEN");
    py::object access = add_delete(self, directory_access(self), a.get<"delete">());
    return open_relative_by_name(self, a.get<"parent">(), a.get<"name">(), access, disposition,
                                 constant(self, "_FILE_DIRECTORY_FILE"));
}

py::object open_regular(const OpenRegularArgs& a) {
    py::handle self = a.get<"self">();
    py::object access = zn::truthy(a.get<"writable">())
                            ? constants_or(self, {"_FILE_READ_DATA", "_FILE_READ_ATTRIBUTES", "_SYNCHRONIZE",
                                                  "_FILE_WRITE_DATA", "_FILE_APPEND_DATA"})
                            : constants_or(self, {"_FILE_READ_DATA", "_FILE_READ_ATTRIBUTES", "_SYNCHRONIZE"});
    // `exclusive` counts only together with `create`: both give _FILE_CREATE, which fails on an
    // existing name, and `create` alone gives _FILE_OPEN_IF. None of the three choices truncates
    // an existing file.
    const char* disposition = "_FILE_OPEN";
    if (zn::truthy(a.get<"create">()))
        disposition = zn::truthy(a.get<"exclusive">()) ? "_FILE_CREATE" : "_FILE_OPEN_IF";
    access = add_delete(self, access, a.get<"delete">());
    return open_relative_by_name(self, a.get<"parent">(), a.get<"name">(), access, constant(self, disposition),
                                 constant(self, "_FILE_NON_DIRECTORY_FILE"));
}

// As a directory first; after any failure other than not-found, as a
// non-directory without data access.
py::object open_entry(const OpenEntryArgs& a) {
    py::handle self = a.get<"self">();
    const bool delete_ = zn::truthy(a.get<"delete">());
    py::object for_directory = directory_access(self);
    py::object for_file = constants_or(self, {"_FILE_READ_ATTRIBUTES", "_SYNCHRONIZE"});
    if (delete_) {
        for_directory = zn::steal(PyNumber_Or(for_directory.ptr(), constant(self, "_DELETE").ptr()));
        for_file = zn::steal(PyNumber_Or(for_file.ptr(), constant(self, "_DELETE").ptr()));
    }
    try {
        return open_relative_by_name(self, a.get<"parent">(), a.get<"name">(), for_directory,
                                     constant(self, "_FILE_OPEN"), constant(self, "_FILE_DIRECTORY_FILE"));
    } catch (py::error_already_set& e) {
        // FileNotFoundError is itself an OSError, so it has to be tested separately. A missing
        // name needs no second attempt, and errors such as ValueError for a bad name pass straight
        // out.
        if (e.matches(PyExc_FileNotFoundError) || !e.matches(PyExc_OSError)) throw;
    }
    // If this open fails as well, its error is the one the caller sees, not that of the directory
    // attempt.
    return open_relative_by_name(self, a.get<"parent">(), a.get<"name">(), for_file, constant(self, "_FILE_OPEN"),
                                 constant(self, "_FILE_NON_DIRECTORY_FILE"));
}

py::object open_relative(const OpenRelativeArgs& a) {
    return open_child(a.get<"self">(), a.get<"parent">(), a.get<"name">(), a.get<"desired_access">(),
                      a.get<"disposition">(), a.get<"options">());
}

// ---------------------------------------------------------------- statuses
py::object raise_status(const RaiseStatusArgs& a) {
    py::handle self = a.get<"self">();
    py::object status = zn::py_int(a.get<"status">());
    py::handle label = a.get<"label">();
    // Success is judged by sign, so the status must arrive signed: -1073741772 is a failure, while
    // the same bits given as 3221225524 would count as success.
    if (zn::py_compare(status, py::int_(0), Py_GE)) return py::none();
    // The mask turns the signed status into its unsigned form for comparison with the constants:
    // -1073741772 becomes 0xC0000034.
    py::object low = zn::steal(PyNumber_And(status.ptr(), py::int_(0xFFFFFFFFu).ptr()));
    // An entry whose deletion is pending counts as missing, like a name that is not there. These
    // errors carry the label but no Windows code.
    for (const char* missing : {"_STATUS_OBJECT_NAME_NOT_FOUND", "_STATUS_OBJECT_PATH_NOT_FOUND", "_STATUS_DELETE_PENDING"})
        if (zn::py_equal(low, constant(self, missing)))
            zn::raise(PyExc_FileNotFoundError, py::make_tuple(label));
    if (zn::py_equal(low, constant(self, "_STATUS_OBJECT_NAME_COLLISION")))
        zn::raise(PyExc_FileExistsError, py::make_tuple(label));
    // The remaining failures go through the platform's own mapping. windows_error still chooses
    // the type, so a status that maps to 2 or 183, for instance, becomes not-found or
    // already-exists here too.
    const auto signed_status = static_cast<std::int32_t>(dword_argument(status));
    const std::uint32_t error = Native(self).rtl_nt_status_to_dos_error(signed_status);
    py::str text = py::str("Windows handle-relative operation failed: ") + zn::py_str(label);
    zn::raise_exception(windows_error(error, text));
}

py::object handle_value(const HandleValueArgs& a) {
    // Takes either a plain number or an object holding it in `value`; without that attribute the
    // argument itself is used. Only None counts as null, and other values must convert to an
    // integer.
    py::object value = zn::getattr_or(a.get<"handle">(), "value",
                                      py::reinterpret_borrow<py::object>(a.get<"handle">()));
    if (value.is_none()) zn::raise(PyExc_OSError, kNullHandle);
    return zn::py_int(value);
}

}  // namespace kestrane::windows_handle_file_system
