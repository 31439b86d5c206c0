// Threads sharing one HTTP/2 connection of the client library. The client
// runs each request on its caller's thread: one thread reads the connection
// for every stream while others write their own streams' frames. Two faults
// of the library stack break the whole connection when that happens, and
// every request it carries fails with it:
//
// - the protocol state's outgoing buffer is replaced when the client's
//   writer drains it, so a frame that another thread appends meanwhile is
//   lost or sent twice (a doubled HEADERS frame is a protocol error, a lost
//   one leaves the peer's header compression state behind ours);
// - a TLS socket is read by one thread while another writes it, and the TLS
//   library allows one thread at a time on a connection.
//
// The transport mends both for the connections its requests use; the mends
// keep each library call's result as it was for a single thread.
#include "dulvance.hpp"

namespace dulvance {
using namespace zn;

namespace {

// H2Connection.data_to_send, draining the buffer in place: reading and
// removing the bytes happen with no Python code between them, so a frame
// appended by another thread is either wholly in the bytes returned or wholly
// left for the next drain.
py::object drain_in_place(py::handle original, py::handle self, py::handle amount) {
    py::object buffer = self.attr("_data_to_send");
    if (!PyByteArray_CheckExact(buffer.ptr())) return original(self, amount);
    py::object taken;
    if (amount.is_none()) {
        taken = steal(PyBytes_FromObject(buffer.ptr()));
    } else {
        py::object end = py::reinterpret_borrow<py::object>(amount);
        py::object prefix = steal(PyObject_GetItem(buffer.ptr(), steal(PySlice_New(nullptr, end.ptr(), nullptr)).ptr()));
        taken = steal(PyBytes_FromObject(prefix.ptr()));
    }
    check(PySequence_DelSlice(buffer.ptr(), 0, PyBytes_GET_SIZE(taken.ptr())));
    return taken;
}

// The client library's time-out error `kind` ("ReadTimeout", "WriteTimeout")
// of its network layer, which the client maps to its own.
[[noreturn]] void raise_network_timeout(const char* kind) {
    raise(py::module_::import("httpcore").attr(kind), std::string("timed out"));
}

// Takes `lock` within `timeout` seconds (None: as long as it takes), else
// raises the network layer's time-out `kind`.
void take(py::handle lock, py::handle timeout, const char* kind) {
    py::object taken = timeout.is_none() ? lock.attr("acquire")()
                                         : lock.attr("acquire")("timeout"_a = std::max(0.0, to_double(timeout)));
    if (!truthy(taken)) raise_network_timeout(kind);
}

// A read of the TLS stream: waits for the socket to become readable
// without the stream's lock, so writers go on meanwhile, then reads under it.
// Bytes the TLS layer already holds are read at once (asking for them is a
// use of the TLS connection too, so it is made under the lock as well).
py::object locked_read(py::handle read, py::handle stream, py::handle sock, py::handle lock, py::handle max_bytes,
                       py::handle timeout) {
    auto read_locked = [&] {
        return try_finally([&] { return read(stream, max_bytes, timeout); }, [&] { lock.attr("release")(); });
    };
    take(lock, timeout, "ReadTimeout");
    bool held = false;
    try {
        held = truthy(sock.attr("pending")());
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    if (held) return read_locked();
    lock.attr("release")();
    py::list readers;
    readers.append(sock);
    py::object ready;
    try {
        ready = py::module_::import("select").attr("select")(readers, py::list(), py::list(), timeout);
    } catch (py::error_already_set& e) {
        // A socket closed meanwhile: the read fails as the stream's own would.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        raise_from(py::module_::import("httpcore").attr("ReadError"), py_str(e.value()), e.value());
    }
    if (py::len(py::object(ready[py::int_(0)])) == 0) raise_network_timeout("ReadTimeout");
    take(lock, timeout, "ReadTimeout");
    return read_locked();
}

py::object locked_write(py::handle write, py::handle stream, py::handle lock, py::handle buffer, py::handle timeout) {
    take(lock, timeout, "WriteTimeout");
    return try_finally([&] { return write(stream, buffer, timeout); }, [&] { lock.attr("release")(); });
}

}  // namespace

void mend_outgoing_drain() {
    static bool installed = false;
    if (installed) return;
    py::object cls;
    try {
        cls = py::module_::import("h2.connection").attr("H2Connection");
    } catch (py::error_already_set& e) {
        // Without the HTTP/2 library the client speaks HTTP/1.1 only.
        if (!e.matches(PyExc_ImportError)) throw;
        return;
    }
    py::object original = cls.attr("data_to_send");
    FunctionInfo info{"data_to_send", "H2Connection.data_to_send", "h2.connection",
                      "Returns the data waiting to be sent, removed from the buffer in place."};
    py::object mended = make_function(info, Signature{arg("self"), arg("amount", py::none())},
                                      [original](Args& a) { return drain_in_place(original, a[0], a[1]); });
    cls.attr("data_to_send") = mended;
    installed = true;
}

void serialize_tls_stream(py::handle stream) {
    py::object sock = stream.attr("get_extra_info")("socket");
    if (!py_isinstance(sock, py::module_::import("ssl").attr("SSLSocket"))) return;
    py::object lock = current("threading").attr("Lock")();
    // The class's own operations, called on the stream; the stream is held
    // weakly, so the operations it keeps make no cycle with it.
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(stream));
    py::object read = cls.attr("read");
    py::object write = cls.attr("write");
    py::object ref = py::module_::import("weakref").attr("ref")(stream);
    std::string module = "zentrovel.persistence.dulvance";
    stream.attr("read") = make_function(
        FunctionInfo{"read", "read", module, ""}, Signature{arg("max_bytes"), arg("timeout", py::none())},
        [read, ref, sock, lock](Args& a) { return locked_read(read, ref(), sock, lock, a[0], a[1]); });
    stream.attr("write") = make_function(
        FunctionInfo{"write", "write", module, ""}, Signature{arg("buffer"), arg("timeout", py::none())},
        [write, ref, lock](Args& a) { return locked_write(write, ref(), lock, a[0], a[1]); });
}

}  // namespace dulvance
