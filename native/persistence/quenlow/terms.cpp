// The terms scope: the topics the approved terms cover, read from an array or
// from one delimited text, normalised and required to cover fixed topics.
#include "quenlow.hpp"

namespace quenlow {
namespace {

const char* const kTopics[] = {
    "all evaluated expressions",
    "private discretionary research",
    "machine details",
    "server-side IP",
    "indefinite retention",
    "no delete path",
    "wallet-scoped visibility",
    "permanent archive",
    "model research or training",
    "opt-out",
    "correction restriction erasure",
    "raw PnL exclusion",
    "secret exclusion",
};
// Counts from the front of kTopics, so the default-on set ends at "wallet-scoped visibility".
// Inserting or moving a topic among the first seven changes both exported tables; one appended at
// the end changes just the event table.
constexpr size_t kDefaultOnTopicCount = 7;

py::tuple topic_table(size_t count) {
    py::tuple out(count);
    for (size_t i = 0; i < count; ++i) out[i] = py::str(kTopics[i]);
    return out;
}

// Expects text that is already lower-cased; an upper-case letter would count as a separator.
bool is_topic_char(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Lower-cased fully, every run of characters other than a-z and 0-9 made one
// space, no space at either end.
std::string normalized(py::handle value) {
    py::object text = zn::is_str(value) ? py::reinterpret_borrow<py::object>(value) : py::object(zn::py_str(value));
    py::object lowered = text.attr("lower")();
    // A str subclass may override lower() and return something else, and the PyUnicode reads below
    // need a real str.
    if (!PyUnicode_Check(lowered.ptr())) lowered = zn::py_str(lowered);
    PyObject* s = lowered.ptr();
    std::string out;
    // A gap is remembered here and written when the next kept character arrives, which is why none
    // appears at either end. " Opt-Out! " becomes "opt out": the leading space finds out empty,
    // the hyphen yields one space, and "! " is followed by nothing.
    bool separator = false;
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        if (!is_topic_char(c)) {
            separator = true;
            continue;
        }
        if (separator && !out.empty()) out.push_back(' ');
        separator = false;
        // The cast loses nothing, because is_topic_char lets through ASCII alone.
        out.push_back(static_cast<char>(c));
    }
    return out;
}

bool is_scope_separator(Py_UCS4 c) { return c == ',' || c == ';' || c == '\n'; }

void keep_item(py::list& items, py::str item) {
    if (!is_empty_text(item)) items.append(std::move(item));
}

// Text is split at separators, while list and tuple elements are taken whole: the element "a, b"
// stays one item, but the text "a, b" gives two.
py::list scope_items(py::handle value) {
    py::list items;
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(v), start = 0;
        // Runs one step past the last character so that the end of the text closes the final piece
        // as a separator would. "a, ,b" gives the pieces "a", " " and "b"; the middle one strips
        // to nothing and is dropped.
        for (Py_ssize_t i = 0; i <= n; ++i) {
            if (i < n && !is_scope_separator(PyUnicode_READ_CHAR(v, i))) continue;
            if (i > start) {
                py::object piece = zn::steal(PyUnicode_Substring(v, start, i));
                keep_item(items, stripped_text(piece));
            }
            start = i + 1;
        }
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
        for (py::handle element : py::iter(py::reinterpret_borrow<py::object>(value)))
            keep_item(items, stripped_text(element));
    } else {
        refuse("B2 approval terms_scope must be a non-empty list or delimited string");
    }
    // Reached by an empty list and also by text such as " ; , " whose pieces are all blank.
    if (PyList_GET_SIZE(items.ptr()) == 0) refuse("B2 approval terms_scope must be non-empty");
    return items;
}

}  // namespace

// A topic is covered when its normalised form lies inside a single normalised item. "Opt-out
// rights" covers "opt-out", but "correction restriction erasure" split over three items stays
// missing, since items are not joined. Missing topics are returned in their original wording,
// which the refusal message then shows.
std::vector<py::object> missing_topics(py::handle items, py::handle required) {
    std::vector<std::string> covered;
    for (py::handle item : py::iter(py::reinterpret_borrow<py::object>(items))) covered.push_back(normalized(item));
    std::vector<py::object> missing;
    for (py::handle topic : py::iter(py::reinterpret_borrow<py::object>(required))) {
        std::string want = normalized(topic);
        bool found = false;
        for (const std::string& item : covered)
            if (item.find(want) != std::string::npos) {
                found = true;
                break;
            }
        if (!found) missing.push_back(py::reinterpret_borrow<py::object>(topic));
    }
    return missing;
}

void define_terms(py::module_& m) {
    m.attr("REQUIRED_B2_TERMS_SCOPE_TOPICS") = topic_table(kDefaultOnTopicCount);
    m.attr("REQUIRED_EVENT_TERMS_SCOPE_TOPICS") = topic_table(std::size(kTopics));

    zn::def(m, "_normalize_topic", zn::Signature{zn::arg("value")},
            [](zn::Args& a) -> py::object { return py::str(normalized(a[0])); });
    zn::def(m, "_terms_scope_items", zn::Signature{zn::arg("value")},
            [](zn::Args& a) -> py::object { return scope_items(a[0]); });
    zn::def(m, "_validate_event_terms_scope", zn::Signature{zn::arg("value")}, [](zn::Args& a) -> py::object {
        // Splitting goes through the module's name, so a replaced _terms_scope_items is used here
        // too. A malformed or empty scope is refused there, before topics are compared.
        py::object items = current("_terms_scope_items")(a[0]);
        std::vector<py::object> missing = missing_topics(items, current("REQUIRED_EVENT_TERMS_SCOPE_TOPICS"));
        if (!missing.empty())
            refuse(py::str("contributor event approval terms_scope missing required topic(s): ") +
                       zn::join(", ", missing));
        return py::none();
    });
}

}  // namespace quenlow
