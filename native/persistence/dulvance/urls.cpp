// The rules every statistics URL passes before a request is made: an http or
// https URL with an authority, plain http only towards a loopback host.
#include "dulvance.hpp"

#include <arpa/inet.h>

#include <string>

namespace dulvance {
using namespace zn;

namespace {

py::object call0(py::handle obj, const char* method) { return obj.attr(method)(); }

py::object substring(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    return steal(PyUnicode_Substring(text.ptr(), start, end));
}

Py_UCS4 char_at(py::handle text, Py_ssize_t i) { return PyUnicode_READ_CHAR(text.ptr(), i); }

bool is_ascii_alpha(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

bool equals_ascii(py::handle text, const char* ascii) {
    return PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

// "127." followed only by digits and dots names an address only when the
// system's resolver reads it as one (one to four parts, each in range, a
// leading 0 meaning octal); otherwise it would be looked up as a name.
bool is_loopback_ipv4(py::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n < 4 || !starts_with(text, py::str("127."))) return false;
    std::string ascii;
    ascii.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = char_at(text, i);
        if (!is_ascii_digit(c) && c != '.') return false;
        ascii.push_back(static_cast<char>(c));
    }
    struct in_addr address;
    return inet_aton(ascii.c_str(), &address) != 0;
}

bool is_loopback_hostname(py::handle hostname) {
    py::object text = call0(call0(hostname, "strip"), "lower");
    if (!PyUnicode_Check(text.ptr())) return false;
    if (equals_ascii(text, "localhost") || equals_ascii(text, "::1") || equals_ascii(text, "[::1]")) return true;
    return is_loopback_ipv4(text);
}

// The host of an authority: without user information, port and the brackets
// of an IPv6 literal; empty when it names none.
py::object authority_host(py::handle authority) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(authority.ptr());
    Py_ssize_t at = PyUnicode_FindChar(authority.ptr(), '@', 0, n, -1);
    if (at == -2) throw py::error_already_set();
    py::object hostport = at >= 0 ? substring(authority, at + 1, n) : py::reinterpret_borrow<py::object>(authority);
    Py_ssize_t len = PyUnicode_GET_LENGTH(hostport.ptr());
    if (len > 0 && char_at(hostport, 0) == '[') {
        Py_ssize_t close = PyUnicode_FindChar(hostport.ptr(), ']', 1, len, 1);
        if (close == -2) throw py::error_already_set();
        // An unclosed literal names no host.
        if (close < 0) return py::str("");
        return substring(hostport, 1, close);
    }
    Py_ssize_t colon = PyUnicode_FindChar(hostport.ptr(), ':', 0, len, 1);
    if (colon == -2) throw py::error_already_set();
    return colon >= 0 ? substring(hostport, 0, colon) : hostport;
}

py::object validate_stats_api_url(py::handle url) {
    py::object value = truthy(url) ? py::object(py_str(url)) : py::object(py::str(""));
    py::object text = value.attr("strip")().attr("rstrip")("/");
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());

    // scheme ":" "//" authority, by the generic URL syntax.
    Py_ssize_t colon = PyUnicode_FindChar(text.ptr(), ':', 0, n, 1);
    if (colon == -2) throw py::error_already_set();
    bool scheme_ok = colon > 0 && is_ascii_alpha(char_at(text, 0));
    for (Py_ssize_t i = 1; scheme_ok && i < colon; ++i) {
        Py_UCS4 c = char_at(text, i);
        scheme_ok = is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    }
    py::object scheme = scheme_ok ? call0(substring(text, 0, colon), "lower") : py::object(py::str(""));
    bool https = equals_ascii(scheme, "https");
    bool web = https || equals_ascii(scheme, "http");
    py::object authority = py::str("");
    if (web && n - colon - 1 >= 2 && char_at(text, colon + 1) == '/' &&
        char_at(text, colon + 2) == '/') {
        Py_ssize_t start = colon + 3;
        Py_ssize_t end = start;
        while (end < n) {
            Py_UCS4 c = char_at(text, end);
            if (c == '/' || c == '?' || c == '#') break;
            ++end;
        }
        authority = substring(text, start, end);
    }
    if (!web || PyUnicode_GET_LENGTH(authority.ptr()) == 0)
        refuse("contributor event upload URL must be an http(s) URL");

    py::object host = call0(authority_host(authority), "lower");
    // The loopback test trims white space, but inside a URL the client sends
    // a host with white space around it to the resolver as a name.
    if (!https && (!py_equal(host, call0(host, "strip")) || !truthy(current("_is_loopback_hostname")(host))))
        refuse("contributor event upload URL must use https outside loopback development");
    if (!https && py_equal(host, current("_PRODUCTION_CONTRIBUTOR_STATS_HOST")))
        refuse("production contributor event upload URL must use https");
    return text;
}

}  // namespace

void define_urls(py::module_& m) {
    const Annotations t(m);
    def(m, "_is_loopback_hostname", Signature{arg("hostname").annotated(t("str"))}.returns(t("bool")),
        [](Args& a) { return py::bool_(is_loopback_hostname(a[0])); },
        "Whether the host name is the loopback name, the IPv6 loopback address or an IPv4\n"
        "address in 127.0.0.0/8.");
    def(m, "_validate_stats_api_url", Signature{arg("url").annotated(t("str"))}.returns(t("str")),
        [](Args& a) { return validate_stats_api_url(a[0]); },
        "Checks the base URL of the service's API endpoint and returns it without\n"
        "surrounding white space and trailing slashes.");
}

}  // namespace dulvance
