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

std::vector<EvaluationTable> evaluation_tables(py::handle mod) {
    std::vector<EvaluationTable> out;
    for (py::handle pair : mod.attr("_EVALUATION_TABLES")) {
        auto items = zn::unpack_exact(pair, 2);
        out.push_back({py::cast<std::string>(zn::py_str(items[0])), py::cast<std::string>(zn::py_str(items[1]))});
    }
    return out;
}

void cleanup_statement(py::handle mod, py::handle conn, const std::string& sql, zn::CleanupChain& steps) {
    steps.run([&] { as_python_errors([&] { run(mod, conn, sql); }); });
}

void in_savepoint(py::handle mod, py::handle conn, const std::string& savepoint, bool owned,
                  const std::function<void()>& body) {
    bool savepoint_active = false;
    try {
        as_python_errors([&] {
            run(mod, conn, "SAVEPOINT " + savepoint);
            savepoint_active = true;
            body();
            run(mod, conn, "RELEASE SAVEPOINT " + savepoint);
            savepoint_active = false;
            if (owned) run(mod, conn, "COMMIT");
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        zn::CleanupChain steps(e);
        if (savepoint_active) {
            cleanup_statement(mod, conn, "ROLLBACK TO SAVEPOINT " + savepoint, steps);
            cleanup_statement(mod, conn, "RELEASE SAVEPOINT " + savepoint, steps);
        }
        if (owned && in_transaction(conn)) cleanup_statement(mod, conn, "ROLLBACK", steps);
        steps.raise_pending();
    }
}

}  // namespace acct

void define_outcome_accounting(py::module_& m) {
    define_outcome_triggers(m);
    define_outcome_summary(m);
    define_attempt_evidence(m);
    define_outcome_migration(m);
}

}  // namespace pellarin
