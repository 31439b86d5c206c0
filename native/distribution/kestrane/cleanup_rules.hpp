// The rules of the cleanup walks, one set for both pinned-root classes:
// which names a suffix cleanup removes, which directories a prefix cleanup
// enters and which files it removes, and the preserved paths both spare.
// Preserved paths and prefixes are compared by the name the root opens (its
// bytes on POSIX, its UTF-16 form on Windows), never as text: two texts can
// name one POSIX file (a surrogate-escaped byte beside the character it
// encodes, such as "\udcc3\udca9" and "\u00e9").
#pragma once

#include "kestrane.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrane::cleanup {

// A suffix that is text, not empty and without "/", or the ValueError
// "contained cleanup suffix must be a non-empty filename suffix".
void require_suffix(py::handle suffix);

// value.endswith(suffix) is the shared zn::ends_with; the name stays here
// for the Windows walks that take it from this namespace.
using zn::ends_with;

// The preserved paths as the root opens them: every element of
// `preserve_relative_paths` is validated (the module's
// validate_manifest_relative_path, looked up now) in iteration order, and
// kept as the name the root would open for it. A path with no such name
// spares nothing: no listed file has it.
class Preserved {
public:
    Preserved() = default;
    Preserved(py::handle preserve_relative_paths, NameForm form);
    bool contains(py::handle relative_path) const;

private:
    NameForm form_ = NameForm::Bytes;
    std::set<std::string> names_;
};

// The prefix directories of a prefix cleanup, compared as the root opens
// names. Each validated prefix is followed by one "/", so that it names a
// directory and what lies below it, component by component.
class Prefixes {
public:
    explicit Prefixes(NameForm form) : form_(form) {}
    // Adds a validated prefix; one with no name the root opens selects nothing.
    void add(py::handle validated_prefix);
    // Whether no prefix was given at all.
    bool empty() const { return given_ == 0; }
    // Whether the directory at `relative_path` lies on the way to a prefix
    // directory, or at or below one.
    bool relevant_directory(py::handle relative_path) const;
    // Whether the file at `relative_path` lies below a prefix directory and
    // is not preserved (tested first).
    bool selected(const Preserved& preserved, py::handle relative_path) const;

private:
    // The name of `relative_path` followed by the form's "/".
    std::optional<std::string> directory_name(py::handle relative_path) const;

    NameForm form_;
    std::vector<std::string> names_;  // each ends with the form's "/"
    std::size_t given_ = 0;
};

}  // namespace kestrane::cleanup
