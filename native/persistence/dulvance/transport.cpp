// The long-lived HTTP/2 transport to the service's API endpoint: one client
// shared by every request of every tick, each request turned into a JSON
// object or a ContributorEventUploadHttpError.
#include "dulvance.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>

namespace dulvance {
using namespace zn;

namespace {

py::str bearer(py::handle token) { return concat_str({py::str("Bearer "), token}); }

// Moves the named headers, in this order, behind the client's own ones, so
// they go out in exactly this order whatever the client's defaults hold.
void place_last(py::handle headers, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        py::object value = headers[py::str(name)];
        headers.attr("__delitem__")(name);
        headers.attr("__setitem__")(name, value);
    }
}

// A whole request (waiting to start, waiting for a pooled connection,
// connecting, sending, reading the answer and any resend) ends by this many
// seconds after it began, checked against the clock before every network
// wait, so frames that keep arriving cannot stretch it; each network wait
// also keeps the client's own limit (15 seconds for the transport's own
// client). The class holds it as _REQUEST_DEADLINE_SECONDS, read at call time.
constexpr double kRequestDeadlineSeconds = 30.0;
// The most bytes of answer body (after undoing its content encoding) that a
// request keeps; a larger answer is refused without being parsed, and no
// more than the bound is ever decoded. The class holds it as
// _MAX_ANSWER_BYTES, read at call time.
constexpr long long kMaxAnswerBytes = 8LL * 1024 * 1024;
// The most bytes one step of gzip decoding produces: the decoder is driven in
// steps of at most this size (and never past the bound), so a small answer
// that inflates without end never costs more than the bound.
constexpr long long kDecodeStepBytes = 256LL * 1024;
// The content encodings a request asks for: those decoded here within the
// bound (identity needs no decoding and is always acceptable).
constexpr const char* kAcceptedEncodings = "gzip";
// HTTP/2's REFUSED_STREAM error code: the peer did no processing of the stream.
constexpr long kRefusedStream = 0x7;

double monotonic() { return to_double(current("time").attr("monotonic")()); }

// The client's per-phase limits for one request ("connect", "read",
// "write", "pool"), each cut to what is left of the request's deadline when
// the client asks for it: the client reads them before every network wait.
py::object request_timeouts(py::handle timeouts_cls, py::handle client, double deadline) {
    py::object timeouts = timeouts_cls(client.attr("timeout").attr("as_dict")());
    timeouts.attr("_deadline") = py::float_(deadline);
    timeouts.attr("_request") = py::none();
    return timeouts;
}

// The client's time-out error of the phase `key` names, for a request past
// its deadline.
[[noreturn]] void raise_deadline_passed(py::handle key, py::handle request) {
    const char* kind = "TimeoutException";
    if (PyUnicode_Check(key.ptr())) {
        if (PyUnicode_CompareWithASCIIString(key.ptr(), "connect") == 0) kind = "ConnectTimeout";
        else if (PyUnicode_CompareWithASCIIString(key.ptr(), "read") == 0) kind = "ReadTimeout";
        else if (PyUnicode_CompareWithASCIIString(key.ptr(), "write") == 0) kind = "WriteTimeout";
        else if (PyUnicode_CompareWithASCIIString(key.ptr(), "pool") == 0) kind = "PoolTimeout";
    }
    raise_exception(current("httpx").attr(kind)("contributor event request passed its deadline",
                                                "request"_a = request));
}

// The limit of one wait: the client's own, cut to what is left of the
// deadline. Once the deadline has passed no wait starts: the phase's
// time-out is raised before the client touches the network, so the
// connection the request shares stays usable for the others.
py::object timeouts_get(py::handle self, py::handle key, py::handle default_value) {
    PyObject* found = PyDict_GetItemWithError(self.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::handle limit = found ? py::handle(found) : default_value;
    double left = to_double(self.attr("_deadline")) - monotonic();
    if (left <= 0.0) raise_deadline_passed(key, self.attr("_request"));
    if (limit.is_none() || to_double(limit) > left) return py::float_(left);
    return py::reinterpret_borrow<py::object>(limit);
}

[[noreturn]] void raise_http(py::handle status, py::handle error_code, py::handle retry_after,
                             py::handle cause = {});

// An answer refused before parsing (too large, or in an encoding not
// decoded here) is refused as one that is not JSON, the reason as its cause.
[[noreturn]] void refuse_answer(py::handle response, py::handle cause) {
    raise_http(response.attr("status_code"), py::str("invalid_json_response"), {}, cause);
}

py::object value_error(py::handle message) { return py::handle(PyExc_ValueError)(message); }
py::object value_error(const std::string& message) { return value_error(py::str(message)); }

py::object too_large(long long bound) {
    return value_error("contributor event answer is larger than " + std::to_string(bound) + " bytes");
}

// How the answer's body is decoded: as it is, through one gzip layer, or not
// at all (a stacked or unknown content encoding, refused).
struct AnswerEncoding {
    bool gzip = false;
    py::object refusal;  // set: the answer is refused with this cause
};

AnswerEncoding answer_encoding(py::handle response) {
    AnswerEncoding found;
    py::list codings;
    py::object listed = response.attr("headers").attr("get_list")("content-encoding", "split_commas"_a = true);
    for (py::handle value : listed) {
        py::object coding = value.attr("strip")().attr("lower")();
        if (truthy(coding)) codings.append(coding);
    }
    if (py::len(codings) == 0) return found;
    if (py::len(codings) == 1) {
        py::object only = codings[0];
        if (py_equal(only, py::str("identity"))) return found;
        if (py_equal(only, py::str("gzip")) || py_equal(only, py::str("x-gzip"))) {
            found.gzip = true;
            return found;
        }
    }
    found.refusal = value_error(concat_str({py::str("contributor event answer content encoding is not supported: "),
                                            py::str(", ").attr("join")(listed)}));
    return found;
}

// The answer's body, decoded within the bound. Received pieces are decoded
// as they come (gzip in steps that never produce more than the bound's
// remainder), so a refused answer costs no more memory than the bound. The
// rest of a refused answer is still read, and dropped, until it ends or the
// deadline comes: an HTTP/2 connection whose answer was left unread would
// keep the unread bytes charged to its flow-control window, and the
// connection would stall the requests that share it.
py::object read_answer_body(py::handle self, py::handle request, py::handle response, double deadline) {
    long long bound = PyLong_AsLongLong(py_int(self.attr("_MAX_ANSWER_BYTES")).ptr());
    if (bound == -1 && PyErr_Occurred()) throw py::error_already_set();
    AnswerEncoding encoding = answer_encoding(response);
    py::object refusal = encoding.refusal;
    if (!refusal && !encoding.gzip) {
        py::object declared = response.attr("headers").attr("get")("content-length");
        if (!declared.is_none()) {
            try {
                py::object length = py_int(declared);
                if (py_compare(length, py::int_(bound), Py_GT)) refusal = too_large(bound);
            } catch (py::error_already_set& e) {
                // A length that is not a number is the client's to refuse; the
                // bytes are counted as they come either way.
                if (!e.matches(PyExc_ValueError)) throw;
            }
        }
    }
    py::object decoder;
    if (encoding.gzip && !refusal) {
        // Window bits 16 + 15: gzip framing only, any window size.
        decoder = py::module_::import("zlib").attr("decompressobj")(py::int_(16 + 15));
    }
    py::list chunks;
    long long kept = 0;
    auto keep = [&](py::handle piece) {
        kept += static_cast<long long>(py::len(piece));
        if (kept > bound) {
            refusal = too_large(bound);
            chunks = py::list();
            decoder = py::object();
        } else if (py::len(piece) > 0) {
            chunks.append(piece);
        }
    };
    auto decode = [&](py::object data) {
        try {
            while (!refusal) {
                long long step = std::min(kDecodeStepBytes, bound - kept + 1);
                py::object out = decoder.attr("decompress")(data, py::int_(step));
                keep(out);
                if (refusal || static_cast<long long>(py::len(out)) < step) break;
                // The step was filled: more may be waiting, in the unused
                // input or inside the decoder.
                data = decoder.attr("unconsumed_tail");
            }
            if (!refusal && truthy(decoder.attr("eof")) && py::len(decoder.attr("unused_data")) > 0)
                refusal = value_error("contributor event answer has data after its gzip stream");
        } catch (py::error_already_set& e) {
            if (!e.matches(py::module_::import("zlib").attr("error"))) throw;
            refusal = e.value();
        }
        if (refusal) {
            chunks = py::list();
            decoder = py::object();
        }
    };
    auto in_time = [&] {
        if (monotonic() < deadline) return;
        if (refusal) refuse_answer(response, refusal);
        raise_deadline_passed(py::str("read"), request);
    };
    in_time();
    try {
        for (py::handle chunk : response.attr("iter_raw")()) {
            if (!refusal) {
                if (decoder) decode(py::reinterpret_borrow<py::object>(chunk));
                else keep(chunk);
            }
            in_time();
        }
    } catch (py::error_already_set& e) {
        // The deadline came while the rest of a refused answer was read.
        if (!refusal || !e.matches(current("httpx").attr("TimeoutException"))) throw;
        refuse_answer(response, refusal);
    }
    if (!refusal && decoder && !truthy(decoder.attr("eof")))
        refusal = value_error("contributor event answer ends inside its gzip stream");
    if (refusal) refuse_answer(response, refusal);
    return py::bytes("").attr("join")(chunks);
}

// One request's sends, as the client reports them through its trace hook.
// Requests on one connection start one at a time: the transport's start lock
// is taken before the client takes a stream for the request and given back
// once the stream's headers are written, so no stream id reaches the peer
// after a higher one (which the peer must treat as an error of the whole
// connection, failing every request it carries).
struct Sends {
    py::object start_lock;
    bool holding = false;
    int started = 0;           // header sends begun, over every attempt
    bool sent = false;         // this attempt's headers were written
    long long stream_id = -1;  // this attempt's HTTP/2 stream
    bool went_away = false;    // the connection went away before the peer took this attempt

    void release() {
        if (!holding) return;
        holding = false;
        start_lock.attr("release")();
    }
};

bool ends_with_text(py::handle name, const char* suffix) {
    return PyUnicode_Check(name.ptr()) && ends_with(name, py::str(suffix));
}

void on_trace(Sends& sends, py::handle name, py::handle info) {
    if (!PyUnicode_Check(name.ptr())) return;
    if (PyUnicode_CompareWithASCIIString(name.ptr(), "connection.start_tls.complete") == 0) {
        // A connection this request opened: before any other thread can use it.
        py::object stream = py_get(info, "return_value");
        if (!stream.is_none()) serialize_tls_stream(stream);
        return;
    }
    if (starts_with(name, py::str("http11."))) {
        // One request per HTTP/1.1 connection: nothing to keep in order.
        sends.release();
        if (ends_with_text(name, "send_request_headers.started")) ++sends.started;
        return;
    }
    if (ends_with_text(name, "send_request_headers.started")) {
        ++sends.started;
        py::object id = py_get(info, "stream_id");
        if (PyLong_Check(id.ptr())) sends.stream_id = PyLong_AsLongLong(id.ptr());
        if (sends.stream_id == -1 && PyErr_Occurred()) throw py::error_already_set();
    } else if (ends_with_text(name, "send_request_headers.complete")) {
        sends.sent = true;
        sends.release();
    } else if (ends_with_text(name, "send_request_headers.failed")) {
        sends.release();
    } else if (sends.sent && ends_with_text(name, ".failed")) {
        // The client found the connection gone below this stream (a GOAWAY
        // whose last stream id is lower) and would send the request again by
        // itself, without the start lock and without end; the transport
        // resends it instead, in order and at most once.
        py::object error = py_get(info, "exception");
        if (py_isinstance(error, py::module_::import("httpcore").attr("ConnectionNotAvailable"))) {
            sends.went_away = true;
            raise_exception(current("httpx").attr("RemoteProtocolError")(
                "contributor event request was not processed by the peer"));
        }
    }
}

// The peer did no processing of the attempt: it refused the stream
// (REFUSED_STREAM), or the connection went away (GOAWAY) below its stream or
// before its headers went out.
bool never_processed(const py::error_already_set& e, const Sends& sends) {
    if (sends.went_away) return true;
    py::object httpx = current("httpx");
    if (!e.matches(httpx.attr("RemoteProtocolError"))) return false;
    py::object cause = e.value().attr("__cause__");
    if (cause.is_none()) return false;
    py::object args = getattr_or(cause, "args", py::tuple());
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 1) return false;
    py::handle event = PyTuple_GET_ITEM(args.ptr(), 0);
    py::object events;
    try {
        events = py::module_::import("h2.events");
    } catch (py::error_already_set& missing) {
        // Without the HTTP/2 library no request went over HTTP/2.
        if (!missing.matches(PyExc_ImportError)) throw;
        return false;
    }
    if (py_isinstance(event, events.attr("StreamReset"))) {
        py::object code = event.attr("error_code");
        py::object stream = event.attr("stream_id");
        return sends.sent && PyLong_Check(code.ptr()) && PyLong_AsLong(code.ptr()) == kRefusedStream &&
               PyLong_Check(stream.ptr()) && PyLong_AsLongLong(stream.ptr()) == sends.stream_id;
    }
    if (py_isinstance(event, events.attr("ConnectionTerminated"))) {
        if (!sends.sent) return true;
        py::object last = event.attr("last_stream_id");
        return PyLong_Check(last.ptr()) && PyLong_AsLongLong(last.ptr()) < sends.stream_id;
    }
    return false;
}

// The answer of a built request, streamed: its headers are in, its body not
// yet read. Requests start one at a time (see Sends); a request the peer did
// no processing of is sent once more, through the pool (so on a new
// connection when the old one went away), within the same deadline.
py::object open_answer(py::handle self, py::handle client, py::handle request, double deadline) {
    auto sends = std::make_shared<Sends>();
    sends->start_lock = self.attr("_start_lock");
    FunctionInfo info{"_trace", "ContributorEventHttpTransport._trace", "zentrovel.persistence.dulvance", ""};
    request.attr("extensions")["trace"] = make_function(
        info, Signature{arg("name"), arg("info")}, [sends](Args& a) {
            on_trace(*sends, a[0], a[1]);
            return py::none();
        });
    py::object httpx = current("httpx");
    for (;;) {
        double left = deadline - monotonic();
        if (left <= 0.0 || !truthy(sends->start_lock.attr("acquire")("timeout"_a = left)))
            raise_deadline_passed(py::str("pool"), request);
        sends->holding = true;
        sends->sent = false;
        sends->stream_id = -1;
        sends->went_away = false;
        try {
            py::object response = client.attr("send")(request, "auth"_a = httpx.attr("Auth")(), "stream"_a = true);
            sends->release();
            return response;
        } catch (py::error_already_set& e) {
            sends->release();
            bool again = never_processed(e, *sends);
            if (sends->went_away) e.value().attr("request") = request;
            if (!again || sends->started >= 2 || monotonic() >= deadline) throw;
        } catch (...) {
            sends->release();
            throw;
        }
    }
}

// Sends a built request. The per-request Auth() leaves its headers untouched:
// neither user information in the URL nor the client's own auth replaces the
// bearer token, and URL credentials never leave the machine. The answer is
// streamed so that its size and the request's deadline are kept to.
py::object send(py::handle self, py::handle client, py::object request, double deadline) {
    // The URL's user information is never sent; the client logs each URL, so
    // it is dropped from the request's URL as well.
    py::object url = request.attr("url");
    if (truthy(url.attr("userinfo"))) {
        request.attr("url") = url.attr("copy_with")("userinfo"_a = py::bytes(""));
    }
    // Only encodings decoded within the bound are asked for.
    request.attr("headers")["Accept-Encoding"] = py::str(kAcceptedEncodings);
    request.attr("extensions")["timeout"].attr("_request") = request;
    py::object httpx = current("httpx");
    py::object response = open_answer(self, client, request, deadline);
    py::object body = try_finally([&] { return read_answer_body(self, request, response, deadline); },
                                 [&] { response.attr("close")(); });
    // The answer as received, its body already decoded.
    py::object headers = response.attr("headers").attr("copy")();
    if (py_contains(headers, py::str("content-encoding"))) headers.attr("__delitem__")("content-encoding");
    py::object answer = httpx.attr("Response")(response.attr("status_code"), "headers"_a = headers, "content"_a = body,
                                               "request"_a = request);
    return self.attr("_json_response")(answer);
}

// The request's deadline, counted from now.
double request_deadline(py::handle self) {
    return monotonic() + to_double(self.attr("_REQUEST_DEADLINE_SECONDS"));
}

py::object init(py::handle self, py::handle client) {
    bool owns = client.is_none();
    py::object used = py::reinterpret_borrow<py::object>(client);
    if (owns) {
        py::object httpx = current("httpx");
        // Plain http is only ever loopback development: it goes direct, so an
        // environment proxy never sees the bearer token in clear. https keeps
        // the environment's proxy and certificate settings.
        py::dict mounts;
        mounts["http://"] = httpx.attr("HTTPTransport")("http2"_a = true);
        used = httpx.attr("Client")("http2"_a = true, "timeout"_a = 15.0, "mounts"_a = mounts);
    }
    self.attr("_client") = used;
    self.attr("_owns_client") = py::bool_(owns);
    // Taken by each request from before the client takes its stream until
    // the stream's headers are written (see Sends).
    self.attr("_start_lock") = current("threading").attr("Lock")();
    mend_outgoing_drain();
    return py::none();
}

py::object post_batch(py::handle timeouts_cls, py::handle self, py::handle url, py::handle token,
                      py::handle body) {
    double deadline = request_deadline(self);
    py::object client = self.attr("_client");
    py::dict headers;
    headers["Authorization"] = bearer(token);
    headers["Content-Type"] = "application/json";
    headers["Content-Encoding"] = "zstd";
    headers["Accept"] = "application/json";
    py::dict extensions;
    extensions["timeout"] = request_timeouts(timeouts_cls, client, deadline);
    py::object request = client.attr("build_request")("POST", url, "content"_a = body, "headers"_a = headers,
                                                      "extensions"_a = extensions);
    place_last(request.attr("headers"), {"Authorization", "Content-Type", "Content-Encoding", "Accept"});
    return send(self, client, request, deadline);
}

py::object get_status(py::handle timeouts_cls, py::handle self, py::handle url, py::handle token,
                      py::handle instance_id, py::handle sequence_start, py::handle sequence_end) {
    double deadline = request_deadline(self);
    py::object client = self.attr("_client");
    py::list params;
    params.append(py::make_tuple("instance_id", instance_id));
    params.append(py::make_tuple("sequence_start", py_str(sequence_start)));
    params.append(py::make_tuple("sequence_end", py_str(sequence_end)));
    params.append(py::make_tuple("max_items", "512"));
    py::dict headers;
    headers["Authorization"] = bearer(token);
    headers["Accept"] = "application/json";
    py::dict extensions;
    extensions["timeout"] = request_timeouts(timeouts_cls, client, deadline);
    py::object request = client.attr("build_request")("GET", url, "params"_a = params, "headers"_a = headers,
                                                      "extensions"_a = extensions);
    place_last(request.attr("headers"), {"Authorization", "Accept"});
    return send(self, client, request, deadline);
}

[[noreturn]] void raise_http(py::handle status, py::handle error_code, py::handle retry_after,
                             py::handle cause) {
    py::object error = current("ContributorEventUploadHttpError")(
        "status_code"_a = status, "error_code"_a = error_code,
        "retry_after_seconds"_a = retry_after ? retry_after : py::handle(Py_None));
    raise_exception(error, cause, cause);
}

// The "retry-after" header as seconds, or None when missing or not a number.
py::object retry_after_seconds(py::handle response) {
    py::object header = response.attr("headers").attr("get")("retry-after");
    if (header.is_none()) return py::none();
    try {
        return py_float(header);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

py::object json_response(py::handle response) {
    py::object content = response.attr("content");
    py::object parsed;
    try {
        parsed = current("json").attr("loads")(content);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object cause = e.value();
        raise_http(response.attr("status_code"), py::str("invalid_json_response"), {}, cause);
    }
    py::object status = response.attr("status_code");
    bool failed = py_compare(status, py::int_(400), Py_GE);
    bool object = PyDict_Check(parsed.ptr());
    if (failed) {
        py::object code = py::str("http_error");
        if (object) {
            PyObject* member = PyDict_GetItemWithError(parsed.ptr(), py::str("error").ptr());
            if (member) code = py_str(member);
            else if (PyErr_Occurred()) throw py::error_already_set();
        }
        py::object retry = retry_after_seconds(response);
        raise_http(status, code, retry);
    }
    if (object) return parsed;
    raise_http(status, py::str("invalid_json_response"), {});
}

}  // namespace

void define_transport(py::module_& m) {
    py::object none = py::none();
    const Annotations t(m, {"typing"});
    py::object str_t = t("str");
    py::object int_t = t("int");
    py::object any = t("typing.Any");
    py::object json_object = t("typing.Mapping[str, typing.Any]");
    ClassBuilder timeouts(m, "_RequestTimeouts", py::make_tuple(builtin("dict")),
                          "The client's per-phase limits of one request, cut to the request's deadline.");
    timeouts.def("get", Signature{arg("self"), arg("key"), arg("default", none)},
                 [](Args& a) { return timeouts_get(a[0], a[1], a[2]); },
                 "The limit of one phase, at most what is left of the deadline.");
    py::object timeouts_cls = timeouts.build();
    ClassBuilder transport(m, "ContributorEventHttpTransport", py::tuple(),
                           "Long-lived HTTP/2 transport for uploads and for status reads without a cursor.");
    transport.def("__init__", Signature{arg("self"), arg("client", none).annotated(any)}.returns(t("None")),
                  [](Args& a) { return init(a[0], a[1]); });
    transport.def("post_batch",
                  Signature{arg("self"), arg("url").annotated(str_t), kwonly("token").annotated(str_t),
                            kwonly("compressed_body").annotated(t("bytes"))}
                      .returns(json_object),
                  [timeouts_cls](Args& a) { return post_batch(timeouts_cls, a[0], a[1], a[2], a[3]); },
                  "Posts one compressed upload body with the bearer token and returns the decoded answer.");
    transport.def("get_status",
                  Signature{arg("self"), arg("url").annotated(str_t), kwonly("token").annotated(str_t),
                            kwonly("instance_id").annotated(str_t), kwonly("sequence_start").annotated(int_t),
                            kwonly("sequence_end").annotated(int_t)}
                      .returns(json_object),
                  [timeouts_cls](
                      const zn::Named<"self", "url", "token", "instance_id", "sequence_start", "sequence_end">& a) {
                      return get_status(timeouts_cls, a.get<"self">(), a.get<"url">(), a.get<"token">(),
                                        a.get<"instance_id">(), a.get<"sequence_start">(), a.get<"sequence_end">());
                  },
                  "Reads the delivery statuses of one sequence range of an instance.");
    transport.def_static("_json_response", Signature{arg("response").annotated(any)}.returns(json_object),
                         [](Args& a) { return json_response(a[0]); },
                         "The answer's JSON object, or ContributorEventUploadHttpError for an error\n"
                         "status or an answer that is not a JSON object.");
    transport.attr("_REQUEST_DEADLINE_SECONDS", py::float_(kRequestDeadlineSeconds));
    transport.attr("_MAX_ANSWER_BYTES", py::int_(kMaxAnswerBytes));
    transport.def("close", Signature{arg("self")}.returns(t("None")),
                  [](Args& a) {
                      if (truthy(a[0].attr("_owns_client"))) a[0].attr("_client").attr("close")();
                      return py::none();
                  },
                  "Closes the client when the transport created it.");
    transport.finish();
}

}  // namespace dulvance
