// The submission status vocabulary: seven statuses, four of them end states.
#include "mordaxe.hpp"

namespace mordaxe {
namespace {

// The comparison is exact and case-sensitive, and value must already be a str, which
// canonical_status ensures by converting first.
bool equals(PyObject* value, const char* word) { return PyUnicode_CompareWithASCIIString(value, word) == 0; }

bool any_of(PyObject* value, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (equals(value, w)) return true;
    return false;
}

// The mapped status, or an empty handle when no rule matches.
py::handle map_status(PyObject* v) {
    // The canonical words map to themselves, so mapping a status twice changes nothing.
    // prepare_finalized depends on this when it is handed a status that is already canonical.
    if (any_of(v, {"queued", "submitted", "pending", "accepted", "rejected", "failed", "cancelled"})) return v;
    // Suffix rules cover each product prefix at once: "signal_is_validating" and
    // "strategy_os_validating" both become "pending".
    if (zn::ends_with(v, zn::interned<"_is_validating">()) || zn::ends_with(v, zn::interned<"_os_validating">())) return zn::interned<"pending">();
    if (zn::ends_with(v, zn::interned<"_is_passed">()) || zn::ends_with(v, zn::interned<"_os_passed">())) return zn::interned<"accepted">();
    if (zn::ends_with(v, zn::interned<"_data_gap_held">())) return zn::interned<"pending">();
    // These words are matched whole, so a longer text that merely ends in one of them gets no
    // mapping here.
    if (any_of(v, {"signal_found", "signal_useful", "strategy_found", "strategy_useful", "paid"}))
        return zn::interned<"accepted">();
    if (any_of(v, {"signal_is_rejected", "signal_not_useful", "strategy_is_rejected", "strategy_not_useful",
                   "rejected"}))
        return zn::interned<"rejected">();
    if (zn::ends_with(v, zn::interned<"_os_failed">()) || zn::ends_with(v, zn::interned<"_server_side_error">()) ||
        zn::ends_with(v, zn::interned<"_useful_transition_failed">()))
        return zn::interned<"failed">();
    return {};
}

// Filled by define_status, which must run before terminal_status is called. The raw pointer keeps
// one reference for the life of the process and has no destructor that could touch Python at exit.
PyObject* end_states = nullptr;

}  // namespace

// The mapped handle may point into value, which dies on return, so the result takes its own
// reference first.
py::object canonical_status(py::handle status) {
    py::object value = zn::py_str(status);
    py::handle mapped = map_status(value.ptr());
    if (!mapped)
        zn::raise(PyExc_ValueError,
                  zn::steal(PyUnicode_FromFormat("submission status %R has no contributor-event mapping", status.ptr())));
    return py::reinterpret_borrow<py::object>(mapped);
}

// Membership is tested on canonical words only. "paid" is refused here, yet passes once
// canonical_status has made it "accepted".
py::object terminal_status(py::handle status) {
    if (!zn::py_contains(end_states, status))
        zn::raise(PyExc_ValueError,
                  zn::steal(PyUnicode_FromFormat("nonterminal submission state %R cannot be finalized", status.ptr())));
    return py::reinterpret_borrow<py::object>(status);
}

void define_status(py::module_& m) {
    const zn::Annotations t(m);
    py::object text = t("str");
    end_states = py::make_tuple("accepted", "rejected", "failed", "cancelled").release().ptr();

    zn::def(m, "canonical_submission_status", zn::Signature{zn::arg("status").annotated(text)}.returns(text),
            [](zn::Args& a) -> py::object { return canonical_status(a[0]); },
            "The contributor submission status of a local status text.");
    zn::def(m, "_terminal_submission_status", zn::Signature{zn::arg("status").annotated(text)}.returns(text),
            [](zn::Args& a) -> py::object { return terminal_status(a[0]); },
            "The status itself when it is an end state.");
}

}  // namespace mordaxe
