// Which distribution is installed locally: version, market and era of the
// local manifest, or an empty mapping when none is installed.
#include "load_and_classes.hpp"
#include "kestrane.hpp"
#include "manifest.hpp"

namespace kestrane {
namespace {

py::object fspath(py::handle value) { return zn::steal(PyOS_FSPath(value.ptr())); }

// Follows Python's int(), then keeps values above zero: "7" gives 7, 2.9 gives 2, and 0 or -3
// gives None. True and False are turned away first, because bool is an int subclass and True would
// pass as 1.
py::object positive_int(py::handle value) {
    if (value.is_none() || PyBool_Check(value.ptr())) return py::none();
    PyObject* converted = PyNumber_Long(value.ptr());
    if (!converted) {
        // These two errors mean the value is no number and become None. Others go to the caller,
        // such as the OverflowError from an infinite float.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return py::none();
        }
        throw py::error_already_set();
    }
    py::object number = py::reinterpret_steal<py::object>(converted);
    return zn::py_compare(number, py::int_(0), Py_GT) ? number : py::none();
}

py::object metadata_from_path(py::handle path) {
    py::object label = fspath(path);
    py::object payload;
    try {
        payload = current("read_regular_file_path")(path, py::arg("label") = label);
    } catch (py::error_already_set& e) {
        // A missing file means nothing is installed there. Other read errors, and a manifest that
        // does not parse, are passed on.
        if (e.matches(PyExc_FileNotFoundError)) return py::dict();
        throw;
    }
    py::object manifest = current("parse_distribution_manifest_bytes")(payload, py::arg("label") = label);
    py::object get = manifest.attr("get");
    py::object positive = current("positive_manifest_int");
    py::object version = positive(get("version", py::none()));
    py::object market = positive(get("market_id", py::none()));
    py::object era = positive(get("era_number", py::none()));
    py::dict result;
    // The three numbers are reported together or not at all, so a caller never sees a partial
    // mapping.
    if (version.is_none() || market.is_none() || era.is_none()) return result;
    result["kestrane_version"] = version;
    result["kestrane_market_id"] = market;
    result["kestrane_era_number"] = era;
    return result;
}

// Builds a list of manifest paths from the most specific to the general one and returns the first
// that yields metadata.
py::object local_metadata(py::handle data_dir, py::handle market_id, py::handle era_number) {
    // None and an empty path both end here, so an empty path is not taken as the current
    // directory.
    if (!zn::truthy(data_dir)) return py::dict();
    py::object root = fspath(data_dir);
    py::object positive = current("positive_manifest_int");
    py::object market = positive(market_id);
    py::object era = positive(era_number);
    py::object join = zn::import_attr("os.path", "join");
    py::list candidates;
    // The market number is used only together with an era; alone it leaves just the root manifest
    // to try. Market 2 with era 5 gives distribution/market_2/era_5/manifest.json below the root.
    if (!era.is_none()) {
        py::str era_dir = zn::concat_str({text("era_"), era});
        if (!market.is_none()) {
            candidates.append(join(root, "distribution", zn::concat_str({text("market_"), market}), era_dir, "manifest.json"));
        } else {
            py::object distribution = zn::import_attr("pathlib", "Path")(root, "distribution");
            py::object pattern = zn::concat_str({text("market_*/"), era_dir, text("/manifest.json")});
            py::list matches = zn::steal(PySequence_List(distribution.attr("glob")(pattern).ptr()));
            // With no market given, a match counts only if it is the sole one. Two markets with
            // the same era are ambiguous, so neither is tried.
            if (py::len(matches) == 1) candidates.append(zn::py_str(matches[0]));
        }
    }
    candidates.append(join(root, "manifest.json"));
    py::object from_path = current("manifest_metadata_from_path");
    for (py::handle candidate : candidates) {
        py::object found = from_path(candidate);
        // An empty mapping is falsy and moves the search on, whereas an error from a candidate
        // ends it, so a damaged specific manifest is not hidden by the root one.
        if (zn::truthy(found)) return found;
    }
    return py::dict();
}

}  // namespace

void define_metadata(py::module_& m) {
    const DeclaredTypes t(m);
    const auto metadata_t = t("collections.abc.Mapping[str, int]");
    def_entry_point(m, "positive_manifest_int", Signature{arg("value")}.returns(t("int | None")),
                    [](Args& a) { return positive_int(a[0]); });
    def_entry_point(m, "manifest_metadata_from_path", Signature{arg("path").annotated(t.path)}.returns(metadata_t),
                    [](Args& a) { return metadata_from_path(a[0]); });
    def_entry_point(
        m, "local_kestrane_metadata",
        Signature{arg("data_dir").annotated(t("str | os.PathLike[str] | None")), kwonly("market_id", py::none()),
                  kwonly("era_number", py::none())}
            .returns(metadata_t),
        [](Args& a) { return local_metadata(a[0], a[1], a[2]); });
}

}  // namespace kestrane
