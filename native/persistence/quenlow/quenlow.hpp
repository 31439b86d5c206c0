// Internal pieces of the consent module, one file per concern.
#pragma once

#include "zentrovel/native.hpp"

#include <string>
#include <vector>

namespace quenlow {
namespace py = pybind11;

// The module's namespace, bound at load: operations read the module's names
// from it when they run, so a rebinding of one takes effect on the next call.
extern zn::ModuleNamespace current;

// Raises ContributorStatsConsentError (read from the module now) with `message`.
[[noreturn]] void refuse(py::handle message);
[[noreturn]] void refuse(const std::string& message);
// The same, as `raise ... from cause` inside `except ... as cause`.
[[noreturn]] void refuse_from(const std::string& message, py::handle cause);

// payload.get(key) for a mapping; None for anything else.
py::object member(py::handle payload, const char* key);
// str(value).strip()
py::str stripped_text(py::handle value);
// str(value or "").strip(): absent, null, false, zero and empty values give "".
py::str member_text(py::handle value);
// Whether a str holds no characters.
bool is_empty_text(py::handle text);
// The texts joined with `separator`, as `separator.join(texts)` gives them.

// The topics of `required` (in their order and table form) that no scope
// item covers once both are normalised.
std::vector<py::object> missing_topics(py::handle items, py::handle required);

// The legal source revision this release accepts, as an ordered dict.
py::dict release_pinned_legal_source_revision();

void define_timestamps(py::module_& m);
void define_record(py::module_& m);
void define_gate(py::module_& m);
void define_terms(py::module_& m);
void define_legal(py::module_& m);
void define_b2(py::module_& m);
void define_approval(py::module_& m);

}  // namespace quenlow
