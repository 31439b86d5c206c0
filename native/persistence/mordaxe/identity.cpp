// Stable identifiers and digests: name-based UUIDs over the text forms of
// their parts, and the canonical JSON digest of an expression graph.
#include "mordaxe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <unordered_set>
#include <string_view>
#include <vector>

namespace mordaxe {
namespace {

// The 16 bytes of the identifier namespace 708c0223-4a7d-4ffc-bb32-ad35b860b9f3.
constexpr unsigned char kNamespace[16] = {0x70, 0x8c, 0x02, 0x23, 0x4a, 0x7d, 0x4f, 0xfc,
                                          0xbb, 0x32, 0xad, 0x35, 0xb8, 0x60, 0xb9, 0xf3};

// Appends the decimal digits of an exact int when it fits in 64 bits.
bool append_small_int(std::string& out, PyObject* v) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) return false;
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
    return true;
}

// One rendered part: ASCII text written directly, or a str object.
struct Part {
    std::string ascii;
    py::object text;
};

void render(PyObject* p, Part& part) {
    if (PyUnicode_CheckExact(p)) {
        part.text = py::reinterpret_borrow<py::object>(p);
    } else if (p == Py_None) {
        part.ascii = "None";
    } else if (PyBool_Check(p)) {
        part.ascii = p == Py_True ? "True" : "False";
    } else if (PyLong_CheckExact(p)) {
        // Beyond 64 bits the host's own conversion, with its digit limit.
        if (!append_small_int(part.ascii, p)) part.text = zn::py_str(p);
    } else if (PyFloat_CheckExact(p)) {
        zn::append_float_repr(part.ascii, PyFloat_AS_DOUBLE(p));
    } else {
        part.text = zn::py_str(p);
    }
}

py::object as_str(const Part& part) {
    if (part.text) return part.text;
    return zn::text(part.ascii);
}

}  // namespace

py::object stable_id(PyObject* const* parts, size_t count) {
    // Every part is rendered before any is encoded, so a failing str() wins
    // over an encoding error.
    std::vector<Part> rendered(count);
    for (size_t i = 0; i < count; ++i) render(parts[i], rendered[i]);
    std::string name;
    bool encodable = true;
    for (size_t i = 0; i < count && encodable; ++i) {
        if (i) name.push_back('\x1f');
        if (!rendered[i].text) {
            name += rendered[i].ascii;
            continue;
        }
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(rendered[i].text.ptr(), &n);
        if (!s) {
            PyErr_Clear();
            encodable = false;
        } else {
            name.append(s, static_cast<size_t>(n));
        }
    }
    if (!encodable) {
        // The joined name has no UTF-8 form: raise the encoder's own error
        // for the whole name, as encoding it in one piece reports it.
        py::list texts;
        for (const Part& part : rendered) texts.append(as_str(part));
        py::object joined = zn::join(zn::interned<"\x1f">(), texts);
        name = zn::utf8(joined);
    }
    std::string id = zn::uuid5_text(kNamespace, name.data(), name.size());
    return zn::text(id);
}

py::object text_sha256(py::handle text) {
    std::string bytes = zn::utf8(text);
    std::string hex = zn::sha256_hex(bytes.data(), bytes.size());
    return zn::text(hex);
}

namespace {

// Nesting beyond this is left to the canonical tree below, which counts
// every level against the interpreter's recursion limit (RecursionError,
// never an exhausted C stack) and finds cycles.
constexpr int kMaxNativeDepth = 256;

// The text of an object key that needs no Python object of its own: the
// literals and finite floats and ints as the host's serialiser renders keys.
// False for anything else (a str is read in place; big ints, non-finite
// floats and other types are the canonical tree's to render or refuse).
bool ascii_key_text(PyObject* k, std::string& out) {
    if (k == Py_True) {
        out = "true";
    } else if (k == Py_False) {
        out = "false";
    } else if (k == Py_None) {
        out = "null";
    } else if (PyFloat_Check(k)) {
        double d = PyFloat_AS_DOUBLE(k);
        if (!std::isfinite(d)) return false;
        zn::append_float_repr(out, d);
    } else if (PyLong_Check(k)) {
        if (!append_small_int(out, k)) return false;
    } else {
        return false;
    }
    return true;
}

// Canonical JSON of exact dicts, lists, tuples, str, int, float, bool and
// None, with keys of every type the serialiser accepts, written without
// running any Python code (so the graph cannot change while it is read).
// Returns false, with no error pending, for anything it does not write
// itself (subclass values, a refusal of any kind, two keys giving one
// text): the caller then builds the whole graph's canonical tree, whose
// result or refusal is the answer.
class CanonicalWriter {
public:
    std::string out;

    bool value(PyObject* v, int depth) {
        if (v == Py_None) {
            out += "null";
        } else if (v == Py_True) {
            out += "true";
        } else if (v == Py_False) {
            out += "false";
        } else if (PyUnicode_CheckExact(v)) {
            return text(v);
        } else if (PyLong_CheckExact(v)) {
            if (!append_small_int(out, v)) {
                PyObject* digits = PyObject_Str(v);
                if (!digits) return clear();
                bool ok = text_raw(digits);
                Py_DECREF(digits);
                return ok;
            }
        } else if (PyFloat_CheckExact(v)) {
            double d = PyFloat_AS_DOUBLE(v);
            if (!std::isfinite(d)) return false;
            zn::append_float_repr(out, d);
        } else if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
            return array(v, depth + 1);
        } else if (PyDict_CheckExact(v)) {
            return object(v, depth + 1);
        } else {
            return false;
        }
        return true;
    }

private:
    // Texts of keys that are no str, kept while the object is written
    // (a deque never moves what it holds).
    std::deque<std::string> key_texts_;

    static bool clear() {
        PyErr_Clear();
        return false;
    }

    // The UTF-8 of an ASCII-only str (the digits of an int).
    bool text_raw(PyObject* s) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (!p) return clear();
        out.append(p, static_cast<size_t>(n));
        return true;
    }

    bool text(PyObject* s) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (!p) return clear();  // a lone surrogate
        quote(std::string_view(p, static_cast<size_t>(n)));
        return true;
    }

    void quote(std::string_view s) {
        static const char hex[] = "0123456789abcdef";
        out.push_back('"');
        size_t start = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out.append(s.data() + start, i - start);
            start = i + 1;
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xf]);
            }
        }
        out.append(s.data() + start, s.size() - start);
        out.push_back('"');
    }

    bool enter(int depth) {
        if (depth > kMaxNativeDepth) return false;
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) return clear();
        return true;
    }

    bool array(PyObject* v, int depth) {
        if (!enter(depth)) return false;
        bool ok = true;
        out.push_back('[');
        Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (Py_ssize_t i = 0; i < n && ok; ++i) {
            if (i) out.push_back(',');
            ok = value(items[i], depth);
        }
        out.push_back(']');
        Py_LeaveRecursiveCall();
        return ok;
    }

    bool object(PyObject* v, int depth) {
        if (!enter(depth)) return false;
        struct Member {
            std::string_view key;
            PyObject* value;
        };
        std::vector<Member> members;
        members.reserve(static_cast<size_t>(PyDict_GET_SIZE(v)));
        Py_ssize_t pos = 0;
        PyObject *k, *item;
        bool ok = true;
        while (ok && PyDict_Next(v, &pos, &k, &item)) {
            if (PyUnicode_Check(k)) {
                // A str subclass is written as its characters, whatever
                // its own str() or ordering.
                Py_ssize_t n = 0;
                const char* p = PyUnicode_AsUTF8AndSize(k, &n);
                if (!p) {
                    ok = clear();
                    break;
                }
                members.push_back(Member{std::string_view(p, static_cast<size_t>(n)), item});
            } else {
                std::string& owned = key_texts_.emplace_back();
                if (!ascii_key_text(k, owned)) {
                    ok = false;
                    break;
                }
                members.push_back(Member{owned, item});
            }
        }
        if (ok) {
            // UTF-8 byte order is code-point order; two keys of one text
            // are the canonical tree's to refuse.
            std::sort(members.begin(), members.end(),
                      [](const Member& a, const Member& b) { return a.key < b.key; });
            out.push_back('{');
            for (size_t i = 0; i < members.size() && ok; ++i) {
                if (i) {
                    if (members[i].key == members[i - 1].key) {
                        ok = false;
                        break;
                    }
                    out.push_back(',');
                }
                quote(members[i].key);
                out.push_back(':');
                ok = value(members[i].value, depth);
            }
            out.push_back('}');
        }
        Py_LeaveRecursiveCall();
        return ok;
    }
};

// The text an object key is written as, rendered as the host's serialiser
// renders keys: a str as its characters, a float and an int by their own
// repr, the three literals; a non-finite float and other types refused.
py::object key_text(PyObject* k) {
    if (PyUnicode_Check(k)) return zn::steal(PyUnicode_FromObject(k));
    if (PyFloat_Check(k)) {
        py::object text = zn::steal(PyFloat_Type.tp_repr(k));
        if (!std::isfinite(PyFloat_AS_DOUBLE(k)))
            zn::raise(PyExc_ValueError,
                      py::object(zn::concat({zn::interned<"canonical JSON refuses a non-finite object key: ">(), text})));
        return text;
    }
    if (k == Py_True) return py::reinterpret_borrow<py::object>(zn::interned<"true">());
    if (k == Py_False) return py::reinterpret_borrow<py::object>(zn::interned<"false">());
    if (k == Py_None) return py::reinterpret_borrow<py::object>(zn::interned<"null">());
    if (PyLong_Check(k)) return zn::steal(PyLong_Type.tp_repr(k));
    py::object name = py::type::handle_of(k).attr("__name__");
    zn::raise(PyExc_TypeError,
              py::object(zn::concat({zn::interned<"keys must be str, int, float, bool or None, not ">(), zn::py_str(name)})));
}

// The graph with every object's keys replaced by their texts, members in
// code-point order of those texts, and every sequence a new list: what the
// host's serialiser then writes in order. Each mapping's and sequence's
// items are taken once, before anything of them is read, so code that runs
// meanwhile (a subclass's items(), another thread) cannot make a key be
// seen twice; two keys of one object that give one text are refused.
class CanonicalTree {
public:
    py::object build(PyObject* v) {
        if (PyDict_Check(v)) return object(v);
        if (PyList_Check(v) || PyTuple_Check(v)) return array(v);
        return py::reinterpret_borrow<py::object>(v);
    }

private:
    std::unordered_set<PyObject*> open_;

    // Marks a container as being built for as long as it is.
    class Open {
    public:
        Open(std::unordered_set<PyObject*>& open, PyObject* v) : open_(open), v_(v) {
            if (!open_.insert(v).second) zn::raise(PyExc_ValueError, "Circular reference detected");
        }
        ~Open() { open_.erase(v_); }
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;

    private:
        std::unordered_set<PyObject*>& open_;
        PyObject* v_;
    };

    py::object object(PyObject* v) {
        zn::RecursionGuard level(" while encoding a JSON object");
        Open open(open_, v);
        py::object items = zn::steal(PyMapping_Items(v));
        py::dict members;
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::vector<py::object> pair = zn::unpack_exact(PyList_GET_ITEM(items.ptr(), i), 2);
            py::object text = key_text(pair[0].ptr());
            if (zn::check(PyDict_Contains(members.ptr(), text.ptr())))
                zn::raise(PyExc_ValueError,
                          py::object(zn::concat({zn::interned<"canonical JSON object has two keys that give the text: ">(),
                                                     zn::py_repr(text)})));
            members[text] = pair[1];
        }
        py::object order = zn::steal(PyDict_Keys(members.ptr()));
        if (PyList_Sort(order.ptr()) < 0) throw py::error_already_set();
        py::dict result;
        for (py::handle text : order) result[text] = build(PyDict_GetItem(members.ptr(), text.ptr()));
        return std::move(result);
    }

    py::object array(PyObject* v) {
        zn::RecursionGuard level(" while encoding a JSON object");
        Open open(open_, v);
        py::object items = zn::steal(PySequence_Tuple(v));
        Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        py::list result(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object item = build(PyTuple_GET_ITEM(items.ptr(), i));
            PyList_SET_ITEM(result.ptr(), i, item.release().ptr());
        }
        return std::move(result);
    }
};

}  // namespace

py::object graph_digest(py::handle graph) {
    std::string hex;
    CanonicalWriter writer;
    if (writer.value(graph.ptr(), 0)) {
        hex = zn::sha256_hex(writer.out.data(), writer.out.size());
    } else {
        // Whatever the writer left alone: the canonical tree of the whole
        // graph, written in its order by the host's serialiser, decides,
        // with its text or its refusal.
        py::object tree = CanonicalTree().build(graph.ptr());
        py::object text = zn::import_attr("json", "dumps")(tree, "separators"_a = py::make_tuple(",", ":"),
                                                           "ensure_ascii"_a = false, "allow_nan"_a = false);
        std::string bytes = zn::utf8(text);
        hex = zn::sha256_hex(bytes.data(), bytes.size());
    }
    return zn::text(hex);
}

void define_identity(py::module_& m) {
    zn::def(m, "stable_source_id", zn::Signature{zn::varargs("parts")},
            [](zn::Args& a) -> py::object {
                PyObject* parts = a[0].ptr();
                return stable_id(PySequence_Fast_ITEMS(parts), static_cast<size_t>(PyTuple_GET_SIZE(parts)));
            },
            "The version-5 UUID text of the parts' text forms joined by U+001F.");
    zn::def(m, "graph_identity", zn::Signature{zn::arg("graph")},
            [](zn::Args& a) -> py::object { return graph_digest(a[0]); },
            "SHA-256 of the graph's canonical JSON (members in code-point order of their key texts,\n"
            "no white space, UTF-8).");
}

}  // namespace mordaxe
