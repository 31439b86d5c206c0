// The long-lived HTTP/2 transport to the service's API endpoint: one client
// shared by every request of every tick, each request turned into a JSON
// object or a ContributorEventUploadHttpError.
#include "dulvance.hpp"

#include <initializer_list>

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

// A whole request (waiting for a pooled connection, connecting, sending and
// reading the answer) ends by this many seconds after it began; each network
// wait also keeps the client's own limit (15 seconds for the transport's own
// client). The class holds it as _REQUEST_DEADLINE_SECONDS, read at call time.
constexpr double kRequestDeadlineSeconds = 30.0;
// The most bytes of answer body (after the client has undone any content
// encoding) that a request keeps; a larger answer is refused without being
// parsed. The class holds it as _MAX_ANSWER_BYTES, read at call time.
constexpr long long kMaxAnswerBytes = 8LL * 1024 * 1024;
// The shortest wait a request past its deadline is given: a positive time, so
// the client reports a time-out of the phase it was in.
constexpr double kExpiredWaitSeconds = 0.001;

double monotonic() { return to_double(current("time").attr("monotonic")()); }

// The client's per-phase limits for one request ("connect", "read",
// "write", "pool"), each cut to what is left of the request's deadline when
// the client asks for it: the client reads them before every network wait.
py::object request_timeouts(py::handle timeouts_cls, py::handle client, double deadline) {
    py::object timeouts = timeouts_cls(client.attr("timeout").attr("as_dict")());
    timeouts.attr("_deadline") = py::float_(deadline);
    return timeouts;
}

py::object timeouts_get(py::handle self, py::handle key, py::handle default_value) {
    PyObject* found = PyDict_GetItemWithError(self.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::handle limit = found ? py::handle(found) : default_value;
    double left = to_double(self.attr("_deadline")) - monotonic();
    if (left < kExpiredWaitSeconds) left = kExpiredWaitSeconds;
    if (limit.is_none() || to_double(limit) > left) return py::float_(left);
    return py::reinterpret_borrow<py::object>(limit);
}

[[noreturn]] void raise_http(py::handle status, py::handle error_code, py::handle retry_after,
                             py::handle cause = {});

// An answer above the bound is refused as one that is not a JSON object.
[[noreturn]] void refuse_large_answer(py::handle response, long long bound) {
    py::object cause = py::handle(PyExc_ValueError)(
        py::str("contributor event answer is larger than " + std::to_string(bound) + " bytes"));
    raise_http(response.attr("status_code"), py::str("invalid_json_response"), {}, cause);
}

// The body of a streamed answer, read within the deadline and the bound. The
// rest of an answer found too large is still read, and dropped, until it ends
// or the deadline comes: an HTTP/2 connection whose answer was left unread
// would keep the unread bytes charged to its flow-control window, and the
// connection would stall the requests that share it.
py::object read_answer_body(py::handle self, py::handle request, py::handle response, double deadline) {
    long long bound = PyLong_AsLongLong(py_int(self.attr("_MAX_ANSWER_BYTES")).ptr());
    if (bound == -1 && PyErr_Occurred()) throw py::error_already_set();
    bool too_large = false;
    py::object declared = response.attr("headers").attr("get")("content-length");
    if (!declared.is_none()) {
        try {
            py::object length = py_int(declared);
            too_large = check(PyObject_RichCompareBool(length.ptr(), py::int_(bound).ptr(), Py_GT)) != 0;
        } catch (py::error_already_set& e) {
            // A length that is not a number is the client's to refuse; the
            // bytes are counted as they come either way.
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    py::list chunks;
    long long received = 0;
    auto in_time = [&] {
        if (monotonic() < deadline) return;
        if (too_large) refuse_large_answer(response, bound);
        raise_exception(current("httpx").attr("ReadTimeout")("contributor event request passed its deadline",
                                                             "request"_a = request));
    };
    in_time();
    for (py::handle chunk : response.attr("iter_bytes")()) {
        received += static_cast<long long>(py::len(chunk));
        if (received > bound && !too_large) {
            too_large = true;
            chunks = py::list();
        }
        if (!too_large) chunks.append(chunk);
        in_time();
    }
    if (too_large) refuse_large_answer(response, bound);
    return py::bytes("").attr("join")(chunks);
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
    py::object httpx = current("httpx");
    py::object response = client.attr("send")(request, "auth"_a = httpx.attr("Auth")(), "stream"_a = true);
    py::object body = try_finally([&] { return read_answer_body(self, request, response, deadline); },
                                 [&] { response.attr("close")(); });
    // The answer as received, its body already decoded.
    py::object headers = response.attr("headers").attr("copy")();
    if (truthy(headers.attr("__contains__")("content-encoding"))) headers.attr("__delitem__")("content-encoding");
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
    int failed = check(PyObject_RichCompareBool(status.ptr(), py::int_(400).ptr(), Py_GE));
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
                  [timeouts_cls](Args& a) {
                      return get_status(timeouts_cls, a[0], a[1], a[2], a[3], a[4], a[5]);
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
