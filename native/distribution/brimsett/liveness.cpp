// Owner liveness: reading one marker, probing its owner, reclaiming a dead
// owner's marker, and the inspection that tells retention whether a
// generation is pinned.
//
// The probe never guesses: only "no such process" proves an owner dead, and
// a live process with the marker's id but other start ticks is refused. An
// unreaped zombie still exists and so counts as alive. Liveness means
// nothing across pid namespaces or machines sharing a data root; such a
// layout is not supported.
#include "brimsett.hpp"

#include <cerrno>
#include <cstring>

namespace brimsett {
namespace {

enum class Owner { Dead, Alive };

bool positive_exact_int(py::handle value) {
    return zn::is_int_not_bool(value) && zn::py_compare(value, py::int_(0), Py_GT);
}

py::str cannot_prove(py::handle name, py::handle error) {
    return zn::concat_str({zn::text("cannot prove brimsett pin owner is dead for marker "), name, zn::text(": "),
                           error});
}

py::str eperm(py::handle pid, py::handle name) {
    return zn::concat_str({zn::text("cannot prove brimsett pin owner is dead; pid "), pid,
                           zn::text(" returned EPERM for marker "), name});
}

// kill(pid, 0) as the host's os.kill makes it (its OverflowError for a pid
// beyond pid_t, its OSError with errno).
Owner probe_posix(py::handle pid, py::handle name) {
    try {
        zn::import_attr("os", "kill")(pid, 0);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OverflowError))
            fail_from(prefixed("cannot probe brimsett pin owner for marker ", name), e.value());
        if (!e.matches(PyExc_OSError)) throw;
        py::object errno_value = e.value().attr("errno");
        if (zn::py_equal(errno_value, py::int_(ESRCH))) return Owner::Dead;
        if (zn::py_equal(errno_value, py::int_(EPERM))) fail_from(eperm(pid, name), e.value());
        fail_from(cannot_prove(name, e.value()), e.value());
    }
    return Owner::Alive;
}

constexpr long kErrorAccessDenied = 5;
constexpr long kErrorInvalidParameter = 87;
constexpr long kWaitObject0 = 0;
constexpr long kWaitTimeout = 258;
constexpr long long kDwordMax = 0xFFFFFFFFLL;

// The Windows probe, over the process-query layer bound as
// brimsett._WINDOWS_PROCESS_QUERY: open the process for limited query
// information and wait on it with a zero timeout. It never signals the
// process and never judges by an exit code.
Owner probe_windows(py::handle pid, py::handle name) {
    long long value = PyLong_AsLongLong(pid.ptr());
    if (value == -1 && PyErr_Occurred()) {
        py::error_already_set e;
        if (!e.matches(PyExc_OverflowError)) throw e;
        fail_from(prefixed("cannot probe brimsett pin owner for marker ", name), e.value());
    }
    if (value < 0 || value > kDwordMax) {
        py::object overflow = py::reinterpret_borrow<py::object>(PyExc_OverflowError)(
            zn::text("process id does not fit a DWORD"));
        fail_from(prefixed("cannot probe brimsett pin owner for marker ", name), overflow);
    }
    py::object query = current("_WINDOWS_PROCESS_QUERY");
    py::object handle;
    try {
        handle = query.attr("open_limited")(pid);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object code = zn::getattr_or(e.value(), "winerror", py::none());
        if (zn::py_equal(code, py::int_(kErrorInvalidParameter))) return Owner::Dead;
        if (zn::py_equal(code, py::int_(kErrorAccessDenied))) fail_from(eperm(pid, name), e.value());
        fail_from(cannot_prove(name, e.value()), e.value());
    }
    py::object waited;
    zn::try_finally(
        [&] {
            try {
                waited = query.attr("wait")(handle, 0);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                fail_from(cannot_prove(name, e.value()), e.value());
            }
        },
        [&] { query.attr("close")(handle); });
    if (zn::py_equal(waited, py::int_(kWaitTimeout))) return Owner::Alive;
    if (zn::py_equal(waited, py::int_(kWaitObject0))) return Owner::Dead;
    py::object unexpected = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        zn::concat_str({zn::text("unexpected wait result "), waited}));
    fail_from(cannot_prove(name, unexpected), unexpected);
}

Owner probe(py::handle pid, py::handle name) {
    return on_windows() ? probe_windows(pid, name) : probe_posix(pid, name);
}

std::pair<py::object, py::object> marker_identity(py::handle root, py::handle name) {
    py::str label("brimsett pin marker");
    py::object payload;
    try {
        payload = decode_object(read_file(root, name, "brimsett pin marker"), label);
    } catch (py::error_already_set& e) {
        if (!os_type_or_value(e)) throw;
        fail_from(prefixed("brimsett pin marker is unreadable: ", name), e.value());
    }
    py::set expected;
    for (const char* key : {"schema_version", "pid", "start_ticks"}) expected.add(zn::text(key));
    if (!zn::py_equal(py::set(keys_of(payload)), expected))
        fail(prefixed("brimsett pin marker has ambiguous fields: ", name));
    py::object schema = zn::py_get(payload, "schema_version");
    if (!zn::is_int_not_bool(schema) || !zn::py_equal(schema, py::int_(kPinMarkerSchemaVersion)))
        fail(prefixed("brimsett pin marker has an unsupported schema: ", name));
    py::object pid = zn::py_get(payload, "pid");
    if (!positive_exact_int(pid)) fail(prefixed("brimsett pin marker has an invalid pid: ", name));
    py::object ticks = zn::py_get(payload, "start_ticks");
    if (!positive_exact_int(ticks)) fail(prefixed("brimsett pin marker has invalid start-ticks: ", name));
    return {pid, ticks};
}

}  // namespace

void reclaim_dead_marker(py::handle root, py::handle name) {
    py::object removed;
    try {
        removed = root.attr("remove_regular_file")(name, py::arg("missing_ok") = false);
    } catch (py::error_already_set& e) {
        if (!os_type_or_value(e)) throw;
        fail_from(prefixed("cannot reclaim proven-dead brimsett pin marker: ", name), e.value());
    }
    if (!zn::truthy(removed)) fail(prefixed("proven-dead brimsett pin marker was not removed: ", name));
    assert_unchanged(root);
}

bool owners_proven_dead(py::handle root, py::handle names) {
    for (py::handle name : names) {
        try {
            auto [pid, ticks] = marker_identity(root, name);
            if (probe(pid, name) != Owner::Dead) return false;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    }
    return true;
}

bool inspect_pin_markers(py::handle root) {
    py::tuple names = marker_names(root);
    if (names.size() == 0) return false;
    if (names.size() > 1) {
        // Markers of owners that are all proven gone are reclaimed together;
        // every other state with several markers is refused, and nothing on
        // disk is touched before every owner has been judged.
        if (!owners_proven_dead(root, names))
            fail(prefixed("brimsett pin marker state is ambiguous: ", zn::join(", ", names)));
        for (py::handle name : names) reclaim_dead_marker(root, name);
        return false;
    }
    py::object name = names[0];
    auto [pid, recorded] = marker_identity(root, name);
    if (probe(pid, name) == Owner::Dead) {
        reclaim_dead_marker(root, name);
        return false;
    }
    py::object now;
    try {
        now = current("_read_process_start_ticks")(pid);
    } catch (py::error_already_set& e) {
        if (!error_matches(e, current("BrimsettError"))) throw;
        fail_from(prefixed("cannot prove brimsett pin owner identity for marker ", name), e.value());
    }
    if (!zn::py_equal(now, recorded))
        fail(prefixed("brimsett pin marker owner identity changed; PID reuse is ambiguous for marker ", name));
    return true;
}

void define_liveness(py::module_& m) {
    // The stand-in for the Windows process calls (open for limited query
    // information, a zero-timeout wait, close). This build has no Windows
    // form of its own; a host or a test binds one here.
    zn::ClassBuilder query(m, "_UnavailableProcessQuery", py::tuple(),
                           "The Windows process query, not available on this platform.");
    auto unavailable = [](Args&) -> py::object {
        zn::raise(py::reinterpret_borrow<py::object>(PyExc_NotImplementedError),
                  "the Windows process query is not available on this platform");
    };
    query.def("open_limited", Signature{arg("self"), arg("pid")}, unavailable);
    query.def("wait", Signature{arg("self"), arg("handle"), arg("timeout_ms")}, unavailable);
    query.def("close", Signature{arg("self"), arg("handle")}, unavailable);
    m.attr("_WINDOWS_PROCESS_QUERY") = query.finish()();

    zn::def(m, "_marker_identity", Signature{arg("root"), arg("marker_name")},
            [](Args& a) -> py::object {
                auto [pid, ticks] = marker_identity(a[0], a[1]);
                return py::make_tuple(pid, ticks);
            },
            "The owner identity (pid, start ticks) of one marker.");
    zn::def(m, "_reclaim_dead_marker", Signature{arg("root"), arg("marker_name")},
            [](Args& a) -> py::object {
                reclaim_dead_marker(a[0], a[1]);
                return py::none();
            },
            "Removes a marker whose owner is proven dead.");
    zn::def(m, "_inspect_pin_markers", Signature{arg("root")},
            [](Args& a) -> py::object { return py::bool_(inspect_pin_markers(a[0])); },
            "Whether a generation must be retained for its markers.");
}

}  // namespace brimsett
