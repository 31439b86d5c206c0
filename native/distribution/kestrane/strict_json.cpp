// Strict JSON: untrusted bytes in, one JSON object out, with everything that
// could be read two ways refused (duplicate keys, non-finite literals, bytes
// that are not UTF-8, anything but one object). Also the manifest parser and
// the canonical signals-index sidecar parser built on it.
//
// The reader follows the host's own JSON scanner step for step (grammar,
// number forms, escapes, surrogate pairing, the moment each hook runs and
// the order in which errors are met), so it accepts and refuses exactly what
// `json.loads(text, object_pairs_hook=..., parse_constant=...)` does. It is
// iterative with a fixed nesting bound, so a deep document is refused as
// invalid JSON instead of exhausting the stack.
#include "load_and_classes.hpp"
#include "kestrane.hpp"
#include "manifest.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrane {
namespace {

// Containers nested deeper than this end the parse as invalid JSON. Below
// the depth at which the host's serialiser gives up, so every document this
// reader accepts can be written back.
constexpr int kMaxNestingDepth = 1000;

// Raises json.JSONDecodeError(message, text, position).
[[noreturn]] void raise_decode_error(const char* message, py::handle text, Py_ssize_t pos) {
    // The exception gets the whole text with the position, from which it works out line and column
    // for its message.
    py::object cls = zn::import_attr("json", "JSONDecodeError");
    zn::raise_exception(cls(py::str(message), text, py::int_(pos)));
}

// Just the four characters of the JSON grammar. Other Unicode spaces, such as U+00A0, are errors
// between tokens.
inline bool is_ws(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
// Gives -1 for anything that is not a hexadecimal digit, so the caller must test the sign before
// using the value.
inline int hex_value(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

template <typename C>
constexpr int kind_of() {
    if constexpr (sizeof(C) == 1) return PyUnicode_1BYTE_KIND;
    if constexpr (sizeof(C) == 2) return PyUnicode_2BYTE_KIND;
    return PyUnicode_4BYTE_KIND;
}

// A raw slice of the document, used to share one key object among equal
// keys (as the host's scanner memoises keys).
struct Slice {
    // Borrowed memory inside the document's character buffer, so the document must outlive each
    // slice.
    const void* data;
    size_t bytes;
    // Raw bytes are compared, which is valid just between slices of the same character width; one
    // reader has a single width.
    bool operator==(const Slice& o) const { return bytes == o.bytes && std::memcmp(data, o.data, bytes) == 0; }
};
struct SliceHash {
    // Hashes the same bytes that equality compares, so equal slices get equal hashes.
    size_t operator()(const Slice& s) const {
        return std::hash<std::string_view>()(std::string_view(static_cast<const char*>(s.data), s.bytes));
    }
};

// The pointers are owned references held without a guard. They are released either by close_top,
// which takes them over, or by the reader's destructor, so a frame must not be popped in any other
// way.
struct Frame {
    bool is_object;
    PyObject* container;  // dict (own duplicate check), list of pairs (caller's hook) or list
    PyObject* key;        // the member key awaiting its value
    PyObject* first_duplicate;  // first key met twice in this object (dict form only)
};

// A cursor moves forward over the text while an explicit stack holds the open containers, in place
// of recursion. C is the storage unit of the string, so characters are read from the Python
// object's buffer without a copy.
template <typename C>
class Reader {
public:
    // The handles are borrowed: the caller must keep the text, the hooks and the error type alive
    // for as long as the reader exists.
    Reader(const C* s, Py_ssize_t n, py::handle text, py::handle pairs_hook, py::handle constant_hook,
           py::handle duplicate_error)
        : s_(s), n_(n), text_(text), pairs_hook_(pairs_hook), constant_hook_(constant_hook),
          duplicate_error_(duplicate_error) {}

    // After a success the stack is empty and just the memo is released. After an exception the
    // containers still open are released here too.
    ~Reader() {
        for (Frame& f : stack_) {
            Py_XDECREF(f.container);
            Py_XDECREF(f.key);
            Py_XDECREF(f.first_duplicate);
        }
        for (auto& kv : memo_) Py_DECREF(kv.second);
    }

    // The document: one value, white space around it and nothing else.
    py::object read_document() {
        skip_ws();
        py::object value = read_value();
        skip_ws();
        if (i_ != n_) raise_decode_error("Extra data", text_, i_);
        return value;
    }

private:
    void skip_ws() {
        while (i_ < n_ && is_ws(s_[i_])) ++i_;
    }
    // The bounds test comes first, so a position past the end simply does not match.
    bool at(Py_ssize_t k, char c) const { return k < n_ && s_[k] == static_cast<C>(c); }
    bool literal_at(Py_ssize_t k, const char* lit) const {
        Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(lit));
        // A literal that would run past the end is refused before any character is compared.
        if (k + len > n_) return false;
        for (Py_ssize_t j = 0; j < len; ++j)
            if (s_[k + j] != static_cast<C>(lit[j])) return false;
        return true;
    }

    void push(bool is_object) {
        // Tested before the container is added: 1000 may be open at once, and the next one is
        // refused with the cursor still at its bracket.
        if (static_cast<int>(stack_.size()) >= kMaxNestingDepth)
            raise_decode_error("Maximum nesting depth exceeded", text_, i_);
        // Objects collect into a dict when duplicates are checked here, and into a list of pairs
        // when a hook wants to see them.
        PyObject* container = (is_object && !pairs_hook_) ? PyDict_New() : PyList_New(0);
        if (!container) throw py::error_already_set();
        stack_.push_back(Frame{is_object, container, nullptr, nullptr});
    }

    // Pops the innermost container and gives its finished value.
    py::object close_top() {
        // The three references move into guards before anything can throw, as the popped frame is
        // out of the destructor's reach.
        Frame f = stack_.back();
        stack_.pop_back();
        py::object container = py::reinterpret_steal<py::object>(f.container);
        py::object pending_key = py::reinterpret_steal<py::object>(f.key);
        py::object duplicate = py::reinterpret_steal<py::object>(f.first_duplicate);
        if (!f.is_object) return container;
        // What the hook returns stands in for the object, whatever its type.
        if (pairs_hook_) return steal(PyObject_CallOneArg(pairs_hook_.ptr(), container.ptr()));
        // Raised when the object closes and not at the repeated key, so a later syntax error in
        // the same object is met first: {"a":1,"a":2,} fails for its trailing comma.
        if (duplicate) zn::raise_exception(py::reinterpret_borrow<py::object>(duplicate_error_)(duplicate));
        return container;
    }

    // Adds a finished value to the innermost container.
    void add_to_top(py::object value) {
        Frame& f = stack_.back();
        if (!f.is_object) {
            if (PyList_Append(f.container, value.ptr()) < 0) throw py::error_already_set();
            return;
        }
        // Takes the key out of the frame and clears the field, or the destructor would release it
        // a second time.
        py::object key = py::reinterpret_steal<py::object>(f.key);
        f.key = nullptr;
        if (pairs_hook_) {
            py::object pair = steal(PyTuple_Pack(2, key.ptr(), value.ptr()));
            if (PyList_Append(f.container, pair.ptr()) < 0) throw py::error_already_set();
            return;
        }
        // The pairs are checked when the object closes, as a pairs hook
        // would see them: remember the first key that was already present.
        Py_ssize_t before = PyDict_GET_SIZE(f.container);
        // A repeated key overwrites the earlier value, which does no harm because the object is
        // refused when it closes.
        if (PyDict_SetItem(f.container, key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        // A size that did not grow means the key was present. For the keys a, b, a the sizes are
        // 1, 2, 2, so the second "a" is kept; a later repeat does not replace it. The release
        // hands the reference over to the frame.
        if (PyDict_GET_SIZE(f.container) == before && !f.first_duplicate) f.first_duplicate = key.release().ptr();
    }

    // The outer loop starts one value per turn, and the inner loop hands finished values upward.
    // For [1,[2]] the 1 joins the outer list, 2 joins the inner one, the first ']' turns the inner
    // list into a value that joins the outer, and the second ']' empties the stack and returns.
    py::object read_value() {
        for (;;) {
            // Stays empty unless a case below produces a value, which is how a failed literal
            // reaches read_number.
            py::object value;
            // A value starts at i_ (white space already skipped).
            if (i_ >= n_) raise_decode_error("Expecting value", text_, i_);
            Py_UCS4 c = s_[i_];
            bool opened = false;
            switch (c) {
            case '"':
                value = read_string(i_ + 1, false);
                break;
            case '{':
                push(true);
                ++i_;
                skip_ws();
                // An empty object is accepted just here. After a comma a key is required, so
                // {"a":1,} is refused.
                if (at(i_, '}')) {
                    ++i_;
                    value = close_top();
                } else {
                    read_member_key();
                    opened = true;
                }
                break;
            case '[':
                push(false);
                ++i_;
                skip_ws();
                // Likewise for arrays: in "[1,]" the bracket after the comma is read as the start
                // of a value and fails.
                if (at(i_, ']')) {
                    ++i_;
                    value = close_top();
                } else {
                    opened = true;
                }
                break;
            case 'n':
                if (literal_at(i_, "null")) {
                    i_ += 4;
                    value = py::none();
                }
                break;
            case 't':
                if (literal_at(i_, "true")) {
                    i_ += 4;
                    value = py::bool_(true);
                }
                break;
            case 'f':
                if (literal_at(i_, "false")) {
                    i_ += 5;
                    value = py::bool_(false);
                }
                break;
            case 'N':
                // The constants go through the hook, which decides whether to raise or to supply a
                // value.
                if (literal_at(i_, "NaN")) value = constant("NaN", 3);
                break;
            case 'I':
                if (literal_at(i_, "Infinity")) value = constant("Infinity", 8);
                break;
            case '-':
                if (literal_at(i_, "-Infinity")) value = constant("-Infinity", 9);
                break;
            default:
                break;
            }
            if (opened) continue;  // the container's first value or member value starts here
            // Takes numbers and whatever no case recognised: "nul" ends here and fails with
            // "Expecting value", while "-5" gets here because it is not "-Infinity".
            if (!value) value = read_number();

            // Hand the value to its container; close containers that end here.
            for (;;) {
                if (stack_.empty()) return value;
                // The move leaves `value` empty; it is filled again when the container closes.
                add_to_top(std::move(value));
                skip_ws();
                // This reference is good until close_top pops the frame, and it is not used after
                // that.
                Frame& f = stack_.back();
                char closer = f.is_object ? '}' : ']';
                if (at(i_, closer)) {
                    ++i_;
                    value = close_top();
                    continue;
                }
                if (!at(i_, ',')) raise_decode_error("Expecting ',' delimiter", text_, i_);
                ++i_;
                skip_ws();
                // An object must read its next key before the outer loop can read a value; an
                // array goes straight to the value.
                if (f.is_object) read_member_key();
                break;
            }
        }
    }

    // At i_: a member's key, its ':' and the white space before its value.
    void read_member_key() {
        // At the end of the text the error points to the last character: for a lone "{" the
        // position is 0 and not 1.
        if (!at(i_, '"'))
            raise_decode_error("Expecting property name enclosed in double quotes", text_, i_ < n_ ? i_ : n_ - 1);
        py::object key = read_string(i_ + 1, true);
        skip_ws();
        if (!at(i_, ':')) raise_decode_error("Expecting ':' delimiter", text_, i_);
        ++i_;
        skip_ws();
        // The frame owns the key while its value is read, even when that value is a container with
        // frames of its own above this one.
        stack_.back().key = key.release().ptr();
    }

    py::object constant(const char* literal, Py_ssize_t len) {
        // The module's own hook raises, so nothing comes back from it; with a rebound hook the
        // returned object becomes the value.
        py::object value = steal(PyObject_CallOneArg(constant_hook_.ptr(), py::str(literal).ptr()));
        i_ += len;
        return value;
    }

    // The string whose first character is at `begin` (after its quote).
    py::object read_string(Py_ssize_t begin, bool is_key) {
        // Looks for the closing quote first, so a string without escapes is built straight from
        // the document in one step. An escape switches to the buffer.
        Py_ssize_t k = begin;
        // Fast scan: no escape before the closing quote.
        while (k < n_) {
            C c = s_[k];
            if (c == '"' || c == '\\') break;
            // Raw control characters up to 0x1F are refused; they have to be written as escapes.
            if (c <= 0x1f) raise_decode_error("Invalid control character at", text_, k);
            ++k;
        }
        // An unterminated string is reported at its opening quote, begin - 1, and not at the end
        // of the text.
        if (k >= n_) raise_decode_error("Unterminated string starting at", text_, begin - 1);
        if (s_[k] == '"') {
            i_ = k + 1;
            if (is_key) return memo_key(begin, k - begin);
            return steal(PyUnicode_FromKindAndData(kind_of<C>(), s_ + begin, k - begin));
        }
        // Slow path with escapes.
        buf_.clear();
        // The part before the first escape has been checked already and is copied over. The buffer
        // holds full code points, since an escape may produce a character wider than C.
        for (Py_ssize_t j = begin; j < k; ++j) buf_.push_back(s_[j]);
        for (;;) {
            while (k < n_) {
                C c = s_[k];
                if (c == '"' || c == '\\') break;
                if (c <= 0x1f) raise_decode_error("Invalid control character at", text_, k);
                buf_.push_back(c);
                ++k;
            }
            if (k >= n_) raise_decode_error("Unterminated string starting at", text_, begin - 1);
            if (s_[k] == '"') break;
            // A backslash at k.
            ++k;
            // The text ended right after a backslash, which counts as an unterminated string and
            // not as a bad escape.
            if (k >= n_) raise_decode_error("Unterminated string starting at", text_, begin - 1);
            Py_UCS4 e = s_[k];
            if (e != 'u') {
                Py_UCS4 out;
                switch (e) {
                case '"': out = '"'; break;
                case '\\': out = '\\'; break;
                case '/': out = '/'; break;
                case 'b': out = '\b'; break;
                case 'f': out = '\f'; break;
                case 'n': out = '\n'; break;
                case 'r': out = '\r'; break;
                case 't': out = '\t'; break;
                // k is at the letter, so k - 1 reports the backslash.
                default: raise_decode_error("Invalid \\escape", text_, k - 1);
                }
                buf_.push_back(out);
                ++k;
                continue;
            }
            // \uXXXX; a high surrogate directly followed by a \u escape of a
            // low surrogate joins with it, anything else stays as it is.
            Py_UCS4 u = read_hex4(k + 1);
            // Steps over the 'u' and its four digits.
            k += 5;
            if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n_ && s_[k] == '\\' && s_[k + 1] == 'u') {
                // The second escape is decoded before it is known to be a low surrogate, so bad
                // digits in it fail here. If it is not a low surrogate, k stays put and the next
                // turn reads it as an escape of its own.
                Py_UCS4 u2 = read_hex4(k + 2);
                if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                    u = 0x10000 + (((u - 0xD800) << 10) | (u2 - 0xDC00));
                    k += 6;
                }
            }
            buf_.push_back(u);
        }
        i_ = k + 1;
        // Python picks the narrowest storage that fits, so a four-byte buffer with plain ASCII
        // still becomes a compact string.
        return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buf_.data(), static_cast<Py_ssize_t>(buf_.size())));
    }

    // Four hexadecimal digits at k (either case).
    Py_UCS4 read_hex4(Py_ssize_t k) {
        // The host requires a character after the four digits (the string
        // must still be closed); a shorter text is an invalid escape.
        if (k + 4 >= n_) raise_decode_error("Invalid \\uXXXX escape", text_, k - 1);
        // Collects four bits per digit, so "00e9" gives 0xE9. Errors are reported at k - 1, the
        // position of the 'u'.
        Py_UCS4 u = 0;
        for (Py_ssize_t j = k; j < k + 4; ++j) {
            int h = hex_value(s_[j]);
            if (h < 0) raise_decode_error("Invalid \\uXXXX escape", text_, k - 1);
            u = (u << 4) | static_cast<Py_UCS4>(h);
        }
        return u;
    }

    py::object memo_key(Py_ssize_t begin, Py_ssize_t len) {
        // The length is in characters and has to be scaled to bytes for hashing and comparing.
        Slice slice{s_ + begin, static_cast<size_t>(len) * sizeof(C)};
        auto it = memo_.find(slice);
        // A hit returns a new reference to the stored object, so an array of like objects keeps
        // one string per key name.
        if (it != memo_.end()) return py::reinterpret_borrow<py::object>(it->second);
        py::object key = steal(PyUnicode_FromKindAndData(kind_of<C>(), s_ + begin, len));
        // The memo holds a reference of its own, released by the destructor. The slice stays valid
        // because the text outlives the reader.
        memo_.emplace(slice, Py_NewRef(key.ptr()));
        return key;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? at i_.
    py::object read_number() {
        // Works on the local cursor k and moves i_ once the extent of the number is known.
        Py_ssize_t start = i_;
        Py_ssize_t k = i_;
        if (at(k, '-')) ++k;
        if (k < n_ && s_[k] >= '1' && s_[k] <= '9') {
            ++k;
            while (k < n_ && is_digit(s_[k])) ++k;
        } else if (at(k, '0')) {
            // A leading zero ends the integer part: "01" reads as 0, and the 1 left over fails in
            // the caller.
            ++k;
        } else {
            raise_decode_error("Expecting value", text_, start);
        }
        Py_ssize_t int_end = k;
        bool is_float = false;
        // The dot belongs to the number just when a digit follows. "1." reads as the integer 1 and
        // leaves the dot for the caller to refuse.
        if (at(k, '.') && k + 1 < n_ && is_digit(s_[k + 1])) {
            is_float = true;
            k += 2;
            while (k < n_ && is_digit(s_[k])) ++k;
        }
        if (k < n_ && (s_[k] == 'e' || s_[k] == 'E')) {
            // A separate cursor tries the exponent, and k moves when a digit is found. For "1e+"
            // it stays after the 1, and the rest is refused by the caller.
            Py_ssize_t e = k + 1;
            if (e < n_ && (s_[e] == '-' || s_[e] == '+')) ++e;
            if (e < n_ && is_digit(s_[e])) {
                while (e < n_ && is_digit(s_[e])) ++e;
                is_float = true;
                k = e;
            }
        }
        i_ = k;
        if (!is_float) {
            bool negative = s_[start] == '-';
            Py_ssize_t digits_begin = negative ? start + 1 : start;
            // Up to 18 digits fit a signed 64-bit value, as 999999999999999999 is below 2^63. With
            // 19 digits, 9999999999999999999 would overflow, so longer numbers go through Python's
            // conversion.
            if (int_end - digits_begin <= 18) {
                long long v = 0;
                for (Py_ssize_t j = digits_begin; j < int_end; ++j) v = v * 10 + static_cast<long long>(s_[j] - '0');
                return steal(PyLong_FromLongLong(negative ? -v : v));
            }
            number_text(start, int_end);
            // The host's conversion, with its limit on the number of digits.
            return steal(PyLong_FromString(num_.c_str(), nullptr, 10));
        }
        number_text(start, k);
        double d = PyOS_string_to_double(num_.c_str(), nullptr, nullptr);
        // -1.0 is both a valid result and the error mark, so the error indicator has to be asked
        // as well.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return steal(PyFloat_FromDouble(d));
    }

    // The range holds just digits, signs, a dot or an exponent letter, so narrowing to char loses
    // nothing. The result is in num_ until the next call.
    void number_text(Py_ssize_t from, Py_ssize_t to) {
        num_.clear();
        for (Py_ssize_t j = from; j < to; ++j) num_.push_back(static_cast<char>(s_[j]));
    }

    const C* s_;
    Py_ssize_t n_;
    // The next unread character. Errors about missing delimiters and extra data report this
    // position.
    Py_ssize_t i_ = 0;
    // Serves the error reports, and is the object whose buffer s_ points into.
    py::handle text_;
    py::handle pairs_hook_;  // empty: build dicts and check duplicates here
    py::handle constant_hook_;
    py::handle duplicate_error_;
    // The innermost open container is at the back.
    std::vector<Frame> stack_;
    std::unordered_map<Slice, PyObject*, SliceHash> memo_;
    // Kept between strings so that its storage is reused, and cleared before each use.
    std::vector<Py_UCS4> buf_;
    std::string num_;
};

// C must match the string's storage kind, because the cast reads the buffer in units of that size.
template <typename C>
py::object read_json_text(py::handle text, py::handle pairs_hook, py::handle constant_hook,
                          py::handle duplicate_error) {
    Reader<C> reader(static_cast<const C*>(PyUnicode_DATA(text.ptr())), PyUnicode_GET_LENGTH(text.ptr()), text,
                     pairs_hook, constant_hook, duplicate_error);
    return reader.read_document();
}

py::str label_text(py::handle label, const char* tail) { return zn::concat_str({label, text(tail)}); }

}  // namespace

void define_strict_json(py::module_& m) {
    const DeclaredTypes t(m);

    // The function object is kept so that the parser below can tell whether the module still uses
    // this hook.
    py::object object_hook = def_entry_point(
        m, "_object_without_duplicate_keys",
        Signature{arg("pairs").annotated(t("list[tuple[str, typing.Any]]"))}.returns(t.mapping),
        [](Args& a) -> py::object {
            py::dict result;
            py::object iter = steal(PyObject_GetIter(a[0].ptr()));
            while (PyObject* raw = PyIter_Next(iter.ptr())) {
                py::object item = py::reinterpret_steal<py::object>(raw);
                std::vector<py::object> kv = zn::unpack_exact(item, 2);
                py::object key = kv[0], value = kv[1];
                // Tested before the insert, which would otherwise overwrite the first value
                // without a trace. The raised error carries the key itself.
                int present = zn::check(PyDict_Contains(result.ptr(), key.ptr()));
                if (present) zn::raise(current("_DuplicateJsonObjectKeyError"), key);
                if (PyDict_SetItem(result.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
            }
            // PyIter_Next returns null both at the end and on failure, and just the error
            // indicator tells the two apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            return result;
        });

    def_entry_point(
        m, "_reject_nonfinite_json_constant", Signature{arg("value").annotated(t.str)}.returns(t.none),
        [](Args& a) -> py::object {
            zn::raise(current("StrictJsonError"), zn::concat_str({text("non-finite JSON constant is forbidden: "), a[0]}));
        });

    // The reader checks duplicates itself while `_object_without_duplicate_keys`
    // is the module's own hook; a rebound hook is called for every object.
    def_entry_point(
        m, "parse_strict_json_object_bytes",
        Signature{arg("payload").annotated(t.bytes), kwonly("label").annotated(t.str)}.returns(t.mapping),
        [object_hook](Args& a) -> py::object {
            py::handle payload = a[0];
            py::handle label = a[1];
            // Has to come first, as the size and data macros below do no type check.
            if (!PyBytes_Check(payload.ptr())) zn::raise(PyExc_TypeError, label_text(label, " bytes must be bytes"));
            py::object strict_error = current("StrictJsonError");
            PyObject* decoded = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(payload.ptr()),
                                                     PyBytes_GET_SIZE(payload.ptr()), "strict");
            if (!decoded) {
                // Constructing this object takes over the pending Python error, which leaves room
                // for the new one and supplies its cause.
                py::error_already_set e;
                zn::raise_from(strict_error.ptr(), label_text(label, " is not valid UTF-8"), e.value());
            }
            py::object text_obj = py::reinterpret_steal<py::object>(decoded);
            // The hooks are looked up on each call, so a rebinding between two calls takes effect.
            py::object pairs_hook = current("_object_without_duplicate_keys");
            py::object constant_hook = current("_reject_nonfinite_json_constant");
            py::object duplicate_error = current("_DuplicateJsonObjectKeyError");
            // An empty handle puts the reader in dict mode with its built-in duplicate check,
            // which saves a list of pairs and a call per object.
            py::handle hook = pairs_hook.is(object_hook) ? py::handle() : py::handle(pairs_hook);
            py::object document;
            try {
                // Chooses the reader whose unit matches the storage of the decoded text; one wide
                // character anywhere widens the whole string.
                switch (PyUnicode_KIND(decoded)) {
                case PyUnicode_1BYTE_KIND:
                    document = read_json_text<Py_UCS1>(text_obj, hook, constant_hook, duplicate_error);
                    break;
                case PyUnicode_2BYTE_KIND:
                    document = read_json_text<Py_UCS2>(text_obj, hook, constant_hook, duplicate_error);
                    break;
                default:
                    document = read_json_text<Py_UCS4>(text_obj, hook, constant_hook, duplicate_error);
                    break;
                }
            } catch (py::error_already_set& e) {
                // The raised value prints as the repeated key, which completes the message.
                if (e.matches(duplicate_error))
                    zn::raise_from(strict_error.ptr(),
                                   zn::concat_str({label, text(" contains duplicate object key: "), e.value()}),
                                   e.value());
                if (e.matches(zn::import_attr("json", "JSONDecodeError")))
                    zn::raise_from(strict_error.ptr(), label_text(label, " is not valid JSON"), e.value());
                // Other errors pass unchanged, among them the StrictJsonError that the module's
                // constant hook raises.
                throw;
            }
            // Checked after the whole parse, so "[1" is reported as invalid JSON and "[1]" as the
            // wrong shape.
            if (!zn::is_mapping(document)) zn::raise(strict_error.ptr(), label_text(label, " must contain a JSON object"));
            return document;
        },
        "Parse one untrusted UTF-8 JSON object without ambiguous JSON values.");

    def_entry_point(
        m, "parse_distribution_manifest_bytes",
        Signature{arg("manifest_bytes").annotated(t.bytes), kwonly("label", py::str("manifest.json")).annotated(t.str)}
            .returns(t.mapping),
        [](Args& a) -> py::object {
            py::object strict = current("parse_strict_json_object_bytes");
            try {
                return strict(a[0], py::arg("label") = a[1]);
            } catch (py::error_already_set& e) {
                // Just parse failures are renamed, with their message kept and the original as the
                // cause; a TypeError for a payload that is not bytes goes through as it is.
                if (!e.matches(current("StrictJsonError"))) throw;
                zn::raise_from(current("ManifestJsonError").ptr(), zn::py_str(e.value()), e.value());
            }
        });

    def_entry_point(
        m, "parse_canonical_signals_index_bytes",
        Signature{arg("payload").annotated(t.bytes), kwonly("label", py::str("signals_index.json")).annotated(t.str)}
            .returns(t.mapping),
        [](Args& a) -> py::object {
            py::handle payload = a[0];
            py::handle label = a[1];
            py::object document = current("parse_strict_json_object_bytes")(payload, py::arg("label") = label);
            py::object get = document.attr("get");
            py::object require_positive = current("_require_positive_identity");
            // Holds the two identity fields and the known sections and nothing else. A further
            // top-level key in the document is missing here, so the byte comparison at the end
            // refuses it.
            py::dict canonical;
            for (const char* name : {"market_id", "era_number"}) {
                // An absent name is passed on as None, and the checked result is what gets
                // serialised.
                py::object checked =
                    require_positive(get(name, py::none()), py::arg("label") = zn::concat_str({label, text(" "), text(name)}));
                canonical[name] = checked;
            }
            for (py::handle section : current("_SIGNALS_INDEX_SECTIONS")) {
                // An absent section becomes None, which is no mapping, so absence and a wrong type
                // share one error.
                py::object value = get(section, py::none());
                if (!zn::is_mapping(value))
                    zn::raise(PyExc_ValueError,
                              zn::concat_str({label, text(" "), section, text(" is required and must be an object")}));
                canonical[section] = value;
            }
            py::object serialised;
            try {
                py::object dumps = zn::import_attr("json", "dumps");
                // The canonical form is what json.dumps writes with sorted keys: a space after
                // each comma and colon, non-ASCII characters escaped, no final newline. A payload
                // with "era_number":1 in place of "era_number": 1 is therefore refused.
                serialised = dumps(canonical, py::arg("sort_keys") = true, py::arg("allow_nan") = false)
                                 .attr("encode")("utf-8");
            } catch (py::error_already_set& e) {
                // A ValueError covers non-finite numbers, which allow_nan=False forbids; a
                // TypeError covers values that JSON cannot express.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_RecursionError))
                    throw;
                zn::raise_from(PyExc_ValueError, label_text(label, " cannot be serialized as canonical JSON"),
                               e.value());
            }
            Py_ssize_t n = PyBytes_GET_SIZE(serialised.ptr());
            // The lengths are compared first, so memcmp stays within both buffers.
            if (n != PyBytes_GET_SIZE(payload.ptr()) ||
                std::memcmp(PyBytes_AS_STRING(serialised.ptr()), PyBytes_AS_STRING(payload.ptr()),
                            static_cast<size_t>(n)) != 0)
                zn::raise(PyExc_ValueError, label_text(label, " bytes are not canonical JSON"));
            // Returns the parsed document and not the rebuilt dict, which served just for the
            // comparison.
            return document;
        });
}

}  // namespace kestrane
