// Pin markers: the process identity they carry, their names and payload,
// writing this process's marker, listing a generation's markers and removing
// this process's construction marker.
#include "brimsett.hpp"

#include "zentrovel/finally.hpp"
#include "zentrovel/listing.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace brimsett {
namespace {

bool is_linux() {
    py::object platform = zn::import_attr("sys", "platform");
    return zn::starts_with(platform, py::str("linux"));
}

// The whole of /proc/<pid>/stat; errno on failure.
int read_stat_record(const std::string& path, std::string& out) {
    zn::UniqueFd fd(zn::posix::openat(AT_FDCWD, path.c_str(), O_RDONLY));
    if (!fd) return errno;
    char buffer[4096];
    return zn::posix::read_through(fd.get(), buffer, sizeof buffer, [&](const void* data, size_t n) {
        out.append(static_cast<const char*>(data), n);
    });
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

py::object linux_start_ticks(py::handle pid) {
    py::object number;
    std::string record;
    try {
        number = zn::py_int(pid);
        std::string path = "/proc/" + zn::utf8(zn::py_str(number)) + "/stat";
        if (int err = read_stat_record(path, record)) zn::raise_errno(err, py::str(path));
    } catch (py::error_already_set& e) {
        if (!os_type_or_value(e)) throw;
        fail_from(prefixed("cannot read process start-ticks for pid ", pid), e.value());
    }
    size_t close = record.rfind(')');
    if (close == std::string::npos) fail(prefixed("process stat record has no closing name for pid ", pid));
    std::vector<std::string> fields;
    size_t i = close + 2;
    while (i < record.size()) {
        while (i < record.size() && ascii_space(record[i])) ++i;
        size_t start = i;
        while (i < record.size() && !ascii_space(record[i])) ++i;
        if (i > start) fields.emplace_back(record, start, i - start);
    }
    if (fields.size() < 20) fail(prefixed("process stat record has no start-ticks field for pid ", pid));
    py::object ticks;
    try {
        ticks = zn::py_int(py::bytes(fields[19]));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        fail_from(prefixed("process start-ticks are malformed for pid ", pid), e.value());
    }
    if (zn::py_compare(ticks, py::int_(0), Py_LE)) fail(prefixed("process start-ticks are invalid for pid ", pid));
    return ticks;
}

py::object created_start_ticks(py::handle pid) {
    py::object psutil = current("psutil");
    double created = 0;
    try {
        py::object process = psutil.attr("Process")(zn::py_int(pid));
        created = PyFloat_AsDouble(zn::py_float(process.attr("create_time")()).ptr());
    } catch (py::error_already_set& e) {
        if (!os_type_or_value(e) && !error_matches(e, psutil.attr("AccessDenied")) &&
            !error_matches(e, psutil.attr("NoSuchProcess")) && !error_matches(e, psutil.attr("ZombieProcess")))
            throw;
        fail_from(prefixed("cannot read process start-ticks for pid ", pid), e.value());
    }
    py::str invalid = prefixed("process start-ticks are invalid for pid ", pid);
    if (!std::isfinite(created) || created <= 0) fail(invalid);
    // Microseconds, the halves to even as round() takes them.
    double product = created * 1000000.0;
    if (!std::isfinite(product)) fail(invalid);
    double rounded = std::nearbyint(product);
    if (rounded <= 0) fail(invalid);
    return zn::steal(PyLong_FromDouble(rounded));
}

bool has_prefix(const std::string& name) { return name.rfind(kPinMarkerPrefix, 0) == 0; }

py::list listed_through_descriptor(py::handle root) {
    zn::UniqueFd fd = duplicate_root_descriptor(root);
    // A description of the listing's own: never the root's descriptor or a
    // duplicate, whose offset another listing of the root may be moving.
    std::vector<std::string> all;
    int err = zn::list_names_at(fd.get(), all);
    fd.reset();
    if (err) zn::raise_errno(err);
    std::vector<std::string> kept;
    for (std::string& name : all)
        if (has_prefix(name)) kept.push_back(std::move(name));
    py::list names;
    for (const std::string& name : kept) {
        names.append(zn::steal(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
    }
    return names;
}

py::list listed_by_path(py::handle root) {
    zn::call_method(root, "_require_descriptor");
    py::object path = zn::import_attr("os", "fspath")(root.attr("path"));
    py::list names;
    py::str prefix(kPinMarkerPrefix);
    for (py::handle name : zn::import_attr("os", "listdir")(path))
        if (zn::starts_with(name, prefix)) names.append(name);
    return names;
}

py::bytes marker_payload(py::handle pid, py::handle ticks) {
    py::dict payload;
    payload["pid"] = pid;
    payload["schema_version"] = py::int_(kPinMarkerSchemaVersion);
    payload["start_ticks"] = ticks;
    return canonical_json_bytes(payload);
}

}  // namespace

py::object read_process_start_ticks(py::handle pid) {
    return is_linux() ? linux_start_ticks(pid) : created_start_ticks(pid);
}

std::pair<py::object, py::object> current_process_identity() {
    py::object pid = py::int_(static_cast<long>(::getpid()));
    py::object ticks = current("_read_process_start_ticks")(pid);
    return {pid, ticks};
}

py::str pin_marker_name(py::handle pid, py::handle start_ticks, bool construction) {
    py::object suffix;
    if (construction)
        suffix = py::str("construction");
    else
        suffix = zn::py_str(zn::import_attr("builtins", "next")(current("_PIN_MARKER_COUNTER")));
    return zn::concat_str({zn::text(kPinMarkerPrefix), pid, zn::text("-"), start_ticks, zn::text("-"), suffix,
                           zn::text(".json")});
}

py::tuple marker_names(py::handle root) {
    py::list names;
    try {
        names = on_windows() ? listed_by_path(root) : listed_through_descriptor(root);
        if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (!os_type_or_value(e)) throw;
        fail_from(py::str("cannot enumerate brimsett pin markers"), e.value());
    }
    assert_unchanged(root);
    return py::tuple(names);
}

namespace {

constexpr const char* kAmbiguousConstruction =
    "existing brimsett construction marker state is ambiguous or belongs to another process";

// Takes back this process's marker after `refused` (the call's own
// failure, which stays the one raised; a failed take-back joins its context).
void take_back_keeping(py::handle root, py::handle name, const py::error_already_set& refused) {
    try {
        take_back_marker(root, name);
    } catch (py::error_already_set& e) {
        zn::append_context(refused.value(), e.value());
    }
}

// What stands at the marker's name, or null when it cannot be read.
py::object read_if_readable(py::handle root, py::handle name) {
    try {
        return read_file(root, name, "existing brimsett construction marker");
    } catch (py::error_already_set& e) {
        if (!os_type_or_value(e)) throw;
        return {};
    }
}

// Publishes this process's construction marker, never over an existing
// entry. Answers whether this call created it; an existing marker of the
// same name is accepted only when it holds exactly `payload`.
bool place_construction_marker(py::handle root, py::handle name, py::handle payload) {
    try {
        root.attr("write_atomic")(name, payload, py::arg("allow_replace") = false);
        return true;
    } catch (py::error_already_set& refused) {
        // A regular file of that name is refused as existing; any other kind
        // of entry as a destination that is not a regular file.
        const bool exists = refused.matches(PyExc_FileExistsError);
        if (!exists && !refused.matches(PyExc_ValueError)) {
            // The write failed on its own, possibly after its rename: a
            // regular file holding exactly this process's marker, where the
            // write found no entry, was published by it.
            py::object found = read_if_readable(root, name);
            if (found && zn::py_equal(found, payload)) take_back_keeping(root, name, refused);
            throw;
        }
        py::object found;
        try {
            found = read_file(root, name, "existing brimsett construction marker");
        } catch (py::error_already_set& e) {
            if (!os_type_or_value(e)) throw;
            if (exists || !e.matches(PyExc_FileNotFoundError))
                fail_from(prefixed("existing brimsett construction marker is unreadable: ", name), e.value());
        }
        // No entry of that name, or a regular file after all: the write
        // failed for a reason of its own (a regular file holding this
        // process's marker was published by it, and is taken back).
        if (!exists) {
            if (found && zn::py_equal(found, payload)) take_back_keeping(root, name, refused);
            throw;
        }
        if (!zn::py_equal(found, payload))
            fail(prefixed("existing brimsett construction marker does not match the current process identity: ",
                          name));
        return false;
    }
}

}  // namespace

ConstructionClaim claim_construction_marker(py::handle root) {
    auto [pid, ticks] = current_process_identity();
    py::str name = pin_marker_name(pid, ticks, true);
    py::bytes payload = marker_payload(pid, ticks);
    // The marker first, the listing after: of several writers that list
    // after each has placed its own marker, every later one sees the earlier
    // ones, so at most one finds itself alone.
    ConstructionClaim claim{name, place_construction_marker(root, name, payload)};
    zn::on_error_keeping_error(
        [&] {
            py::list others;
            for (py::handle listed : marker_names(root))
                if (!zn::py_equal(listed, name)) others.append(listed);
            if (others.size() != 0) {
                // Markers left by owners proven dead are reclaimed, all of
                // them or none; anything else is another owner's claim.
                if (!owners_proven_dead(root, others)) fail(kAmbiguousConstruction);
                for (py::handle other : others) reclaim_dead_marker(root, other);
            }
            assert_unchanged(root);
        },
        [&] { release_construction_claim(root, claim); });
    return claim;
}

void release_construction_claim(py::handle root, const ConstructionClaim& claim) {
    if (claim.created) take_back_marker(root, claim.name);
}

void take_back_marker(py::handle root, py::handle name) {
    root.attr("remove_regular_file")(name, py::arg("missing_ok") = true);
}

py::str write_pin_marker(py::handle root, bool construction) {
    if (construction) return claim_construction_marker(root).name;
    auto [pid, ticks] = current_process_identity();
    py::str name = pin_marker_name(pid, ticks, false);
    py::bytes payload = marker_payload(pid, ticks);
    // A reader marker's name is drawn once and never again, so whatever
    // stands under it after a failed write or proof is this call's marker,
    // unless the write refused the name as taken before it published.
    bool taken = false;
    zn::on_error_keeping_error(
        [&] {
            try {
                root.attr("write_atomic")(name, payload, py::arg("allow_replace") = false);
            } catch (py::error_already_set& e) {
                taken = e.matches(PyExc_FileExistsError);
                throw;
            }
            assert_unchanged(root);
        },
        [&] {
            if (!taken) take_back_marker(root, name);
        });
    return name;
}

void remove_construction_marker(py::handle root) {
    py::tuple names = marker_names(root);
    if (names.size() == 0) return;
    auto [pid, ticks] = current_process_identity();
    py::str name = pin_marker_name(pid, ticks, true);
    if (!zn::py_contains(names, name)) return;
    py::object removed;
    try {
        removed = root.attr("remove_regular_file")(name, py::arg("missing_ok") = false);
    } catch (py::error_already_set& e) {
        if (!os_type_or_value(e)) throw;
        fail_from(prefixed("cannot remove completed brimsett construction marker: ", name), e.value());
    }
    if (!zn::truthy(removed)) fail(prefixed("completed brimsett construction marker was not removed: ", name));
    assert_unchanged(root);
}

void define_markers(py::module_& m) {
    zn::def(m, "_read_process_start_ticks", Signature{arg("pid")},
            [](Args& a) -> py::object { return read_process_start_ticks(a[0]); },
            "One positive value that identifies when the process started.");
    zn::def(m, "_current_process_identity", Signature{},
            [](Args&) -> py::object {
                auto [pid, ticks] = current_process_identity();
                return py::make_tuple(pid, ticks);
            },
            "This process's id and its start ticks.");
    zn::def(m, "_pin_marker_name", Signature{arg("pid"), arg("start_ticks"), kwonly("construction", py::bool_(false))},
            [](Args& a) -> py::object { return pin_marker_name(a[0], a[1], zn::truthy(a[2])); },
            "A marker file name; a reader marker's name takes the counter's next value.");
    zn::def(m, "_write_pin_marker", Signature{arg("root"), kwonly("construction", py::bool_(false))},
            [](Args& a) -> py::object { return write_pin_marker(a[0], zn::truthy(a[1])); },
            "Writes this process's reader or construction marker into a pinned generation.");
    zn::def(m, "_marker_names", Signature{arg("root")},
            [](Args& a) -> py::object { return marker_names(a[0]); },
            "The marker-shaped entry names of a pinned generation, sorted.");
    zn::def(m, "_remove_construction_marker", Signature{arg("root")},
            [](Args& a) -> py::object {
                remove_construction_marker(a[0]);
                return py::none();
            },
            "Removes this process's construction marker from a completed generation.");
}

}  // namespace brimsett
