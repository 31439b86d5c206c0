// The sources of each reading: kernel text files, the system configuration
// and psutil. Every source yields None when it cannot answer.
#include "tivlock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace tivlock {
using namespace zn;

// The text arrives in pieces, so a failed read can leave part of it in `out`; callers must test
// the result before they use the text.
bool read_whole_file(const std::string& path, std::string& out) {
    UniqueFd fd(posix::openat(AT_FDCWD, path.c_str(), O_RDONLY));
    if (!fd) return false;
    // Files under /proc report a size of 0, so the text is collected chunk by chunk until the read
    // ends, not sized beforehand.
    char buffer[8192];
    // `out` is plain memory: filling it needs no GIL.
    return posix::read_through(fd.get(), buffer, sizeof buffer,
                               [&](const void* data, size_t n) { out.append(static_cast<const char*>(data), n); }) == 0;
}

namespace {

bool is_utf8(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded) {
        Py_DECREF(decoded);
        return true;
    }
    // Just a decoding error means "not UTF-8"; another failure, such as lack of memory, is thrown.
    // The decoding error has to be cleared, or it would surface in a later Python call.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

}  // namespace

py::object kib_field_bytes(const std::string& path, py::handle prefix) {
    // A prefix that is no valid UTF-8 text (a lone surrogate) starts no line.
    PyObject* encoded = PyUnicode_AsUTF8String(prefix.ptr());
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        encoded = nullptr;
    }
    py::object prefix_bytes = py::reinterpret_steal<py::object>(encoded);

    std::string content;
    // The prefix must be tested before its bytes are accessed below, since it is null when
    // encoding failed. Checking the whole text here also lets a matching line become a py::str
    // without a decoding error: cutting at ASCII line ends keeps UTF-8 valid.
    if (!read_whole_file(path, content) || !is_utf8(content) || !prefix_bytes) return py::none();
    std::string_view want(PyBytes_AS_STRING(prefix_bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(prefix_bytes.ptr())));

    // Lines end at "\n", "\r" or "\r\n", as text files read them.
    std::string_view rest(content);
    while (!rest.empty()) {
        size_t end = rest.find_first_of("\r\n");
        // When no line end is left, `end` is npos and substr takes the whole rest, so an
        // unterminated last line is still examined.
        std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) {
            rest = {};
        } else {
            // In "a\r\nb" the end is found at 1 and 2 characters are skipped, which leaves "b".
            size_t skip = (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ? 2 : 1;
            rest.remove_prefix(end + skip);
        }
        // substr stops at the end of the line, so a line shorter than the prefix compares unequal
        // and nothing is read past it.
        if (line.substr(0, want.size()) != want) continue;
        py::str text(line.data(), line.size());
        // "MemTotal:   16384 kB" splits into three fields, and the second gives 16384 * 1024 =
        // 16777216 bytes. The unit itself is not checked.
        py::list fields = text.attr("split")();
        if (fields.size() < 2) continue;
        // The first matching line with two fields settles the answer: if its number is bad, the
        // result is None and later lines are not tried.
        return none_on({PyExc_ValueError, PyExc_TypeError},
                       [&] { return py::object(py_int(fields[1]) * py::int_(1024)); });
    }
    return py::none();
}

namespace {

py::object import_psutil() {
    try {
        return py::module_::import("psutil");
    } catch (py::error_already_set& e) {
        // An absent psutil is an ordinary case and gives None; an error of another kind during its
        // import propagates.
        if (e.matches(PyExc_ImportError)) return py::none();
        throw;
    }
}

}  // namespace

void define_sources(py::module_& m) {
    const zn::Annotations t(m);

    def(m, "_meminfo_bytes", Signature{arg("field_name").annotated(t("str"))}.returns(t("int | None")), [](Args& a) {
        // The colon makes the name match in full: "Active:" passes over the line "Active(anon):".
        py::str prefix = py_str(a[0]) + py::str(":");
        return kib_field_bytes("/proc/meminfo", prefix);
    });

    def(m, "_sysconf_total_memory_bytes", Signature{}.returns(t("int | None")), [](Args&) {
        py::object page_size, page_count;
        try {
            py::object sysconf = current("os").attr("sysconf");
            page_size = sysconf("SC_PAGE_SIZE");
            page_count = sysconf("SC_PHYS_PAGES");
        } catch (py::error_already_set& e) {
            // os.sysconf does not exist on Windows, which gives the AttributeError; a name unknown
            // to the system gives the ValueError.
            if (e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OSError))
                return py::object(py::none());
            throw;
        }
        py::object total = none_on({PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError},
                                   [&] { return py::object(py_int(page_size) * py_int(page_count)); });
        // os.sysconf can return -1 for a value it cannot determine. A page size of 4096 with a
        // count of -1 gives -4096, which must not pass as a memory size.
        if (total.is_none() || !(total > py::int_(0))) return py::object(py::none());
        return total;
    });

    def(m, "_psutil_virtual_memory", Signature{}, [](Args&) {
        py::object psutil = import_psutil();
        if (psutil.is_none()) return psutil;
        // psutil has its own exception classes, so the net is wide; KeyboardInterrupt is no
        // Exception and still gets through.
        return none_on({PyExc_Exception}, [&] { return psutil.attr("virtual_memory")(); });
    });

    def(m, "_proc_status_rss_bytes", Signature{arg("pid").annotated(t("int"))}.returns(t("int | None")), [](Args& a) {
        // Converting to an integer first keeps other text out of the path: 42 gives
        // /proc/42/status, while "self" raises.
        std::string path = "/proc/" + py::cast<std::string>(py_str(py_int(a[0]))) + "/status";
        // A process that has exited has no file to open, and a kernel thread's file has no such
        // line; both give None.
        return kib_field_bytes(path, py::str("VmRSS:"));
    });

    def(m, "_psutil_rss_bytes", Signature{arg("pid").annotated(t("int"))}.returns(t("int | None")), [](Args& a) {
        py::object psutil = import_psutil();
        if (psutil.is_none()) return psutil;
        py::handle pid = a[0];
        // The pid is converted inside the guarded body, so here a bad pid gives None as well.
        return none_on({PyExc_Exception}, [&] {
            return py_int(psutil.attr("Process")(py_int(pid)).attr("memory_info")().attr("rss"));
        });
    });
}

}  // namespace tivlock
