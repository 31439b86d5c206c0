// Shared pieces of the outcome-accounting operations.
#include "outcome_accounting.hpp"

namespace pellarin {
namespace acct {

namespace {
Sql sql_of(py::handle mod) { return Sql(py::reinterpret_borrow<py::module_>(mod)); }
}  // namespace

py::object run(py::handle mod, py::handle conn, const std::string& sql) {
    return sql_of(mod).execute(conn, text(sql));
}

py::object run(py::handle mod, py::handle conn, const std::string& sql, py::tuple params) {
    return sql_of(mod).execute(conn, text(sql), std::move(params));
}

std::string marker(py::handle mod, py::handle dialect) {
    return py::cast<std::string>(sql_of(mod).placeholder(dialect));
}

std::vector<py::object> unpack(py::handle row, size_t n) {
    PyObject* it = PyObject_GetIter(row.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            zn::raise(PyExc_TypeError,
                      std::string("cannot unpack non-iterable ") + Py_TYPE(row.ptr())->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    out.reserve(n);
    while (out.size() < n) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            zn::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                            ", got " + std::to_string(out.size()) + ")");
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        zn::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

std::vector<EvaluationTable> evaluation_tables(py::handle mod) {
    std::vector<EvaluationTable> out;
    for (py::handle pair : mod.attr("_EVALUATION_TABLES")) {
        auto items = unpack(pair, 2);
        out.push_back({py::cast<std::string>(zn::py_str(items[0])), py::cast<std::string>(zn::py_str(items[1]))});
    }
    return out;
}

void cleanup_statement(py::handle mod, py::handle conn, const std::string& sql,
                       std::optional<py::error_already_set>& propagating) {
    try {
        as_python_errors([&] { run(mod, conn, sql); });
    } catch (py::error_already_set& failure) {
        chain_context(failure.value(), propagating->value());
        propagating.emplace(failure);
    }
}

}  // namespace acct

void register_outcome_accounting(py::module_& m) {
    register_outcome_triggers(m);
    register_outcome_summary(m);
    register_attempt_evidence(m);
    register_outcome_migration(m);
}

}  // namespace pellarin
