// The rules of the cleanup walks (cleanup_rules.hpp).
#include "cleanup_rules.hpp"

namespace kestrane::cleanup {

void require_suffix(py::handle suffix) {
    // The type test comes first because the length and search calls need a str. The search answers
    // -1 only for "not found", so its error value -2 is refused too. ".tmp" passes, "a/b" does
    // not.
    if (!PyUnicode_Check(suffix.ptr()) || PyUnicode_GET_LENGTH(suffix.ptr()) == 0 ||
        PyUnicode_FindChar(suffix.ptr(), '/', 0, PyUnicode_GET_LENGTH(suffix.ptr()), 1) != -1)
        zn::raise(PyExc_ValueError, "contained cleanup suffix must be a non-empty filename suffix");
}

Preserved::Preserved(py::handle preserve_relative_paths, NameForm form) : form_(form) {
    py::object validate = current("validate_manifest_relative_path");
    for (py::handle path : py::iter(preserve_relative_paths))
        if (std::optional<std::string> name = opened_name(validate(path), form)) names_.insert(std::move(*name));
}

bool Preserved::contains(py::handle relative_path) const {
    std::optional<std::string> name = opened_name(relative_path, form_);
    return name && names_.count(*name) != 0;
}

namespace {
bool has_prefix(const std::string& value, const std::string& prefix) {
    return value.size() >= prefix.size() && value.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

std::optional<std::string> Prefixes::directory_name(py::handle relative_path) const {
    std::optional<std::string> name = opened_name(relative_path, form_);
    if (name) {
        name->push_back('/');
        // In UTF-16 form "/" takes two bytes, low byte first; without the zero byte later
        // comparisons would be off by half a unit.
        if (form_ == NameForm::Utf16) name->push_back('\0');
    }
    return name;
}

void Prefixes::add(py::handle validated_prefix) {
    // Counted before the name is looked up, so a prefix that opens nothing still makes empty()
    // false and is not mistaken for no prefix given.
    ++given_;
    if (std::optional<std::string> name = directory_name(validated_prefix)) names_.push_back(std::move(*name));
}

bool Prefixes::relevant_directory(py::handle relative_path) const {
    std::optional<std::string> own = directory_name(relative_path);
    if (!own) return false;
    // With prefix "a/b/", directory "a/" is on the way to it and "a/b/c/" lies below it. "a/bc/"
    // matches neither test, because the closing slash is compared too.
    for (const std::string& p : names_)
        if (has_prefix(p, *own) || has_prefix(*own, p)) return true;
    return false;
}

bool Prefixes::selected(const Preserved& preserved, py::handle relative_path) const {
    if (preserved.contains(relative_path)) return false;
    std::optional<std::string> name = opened_name(relative_path, form_);
    if (!name) return false;
    // The file's name carries no closing slash, so prefix "a/b/" selects "a/b/x" but not a file
    // named "a/b".
    for (const std::string& p : names_)
        if (has_prefix(*name, p)) return true;
    return false;
}

}  // namespace kestrane::cleanup
