// Shared pieces of the outcome-accounting operations.
#include "outcome_accounting.hpp"

namespace pellarin {
namespace acct {

// Sends the outcome accounting's statements through the Sql helper and gives its migrations a
// shared failure path. in_savepoint runs a caller's body between SAVEPOINT and RELEASE, and on an
// Exception-family error hands the clean-up statements to a CleanupChain, which raises once they
// have run. Callers build SQL text with marker at the parameter positions and pass the values
// separately.
py::object run(py::handle conn, const std::string& sql) {
    return Sql().execute(conn, text(sql));
}

py::object run(py::handle conn, const std::string& sql, py::tuple params) {
    return Sql().execute(conn, text(sql), std::move(params));
}

std::string marker(py::handle dialect) {
    return py::cast<std::string>(Sql().placeholder(dialect));
}

std::vector<EvaluationTable> evaluation_tables() {
    std::vector<EvaluationTable> out;
    for (py::handle pair : current("_EVALUATION_TABLES")) {
        auto items = zn::unpack_exact(pair, 2);
        out.push_back({py::cast<std::string>(zn::py_str(items[0])), py::cast<std::string>(zn::py_str(items[1]))});
    }
    return out;
}

void cleanup_statement(py::handle conn, const std::string& sql, zn::CleanupChain& steps) {
    steps.run([&] { as_python_errors([&] { run(conn, sql); }); });
}

void in_savepoint(py::handle conn, const std::string& savepoint, bool owned,
                  const std::function<void()>& body) {
    bool savepoint_active = false;
    try {
        as_python_errors([&] {
            run(conn, "SAVEPOINT " + savepoint);
            // Set only after SAVEPOINT succeeds, so a failure of that statement does not lead to a
            // rollback to a savepoint that was never created.
            savepoint_active = true;
            body();
            run(conn, "RELEASE SAVEPOINT " + savepoint);
            savepoint_active = false;
            if (owned) run(conn, "COMMIT");
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        zn::CleanupChain steps(e);
        if (savepoint_active) {
            cleanup_statement(conn, "ROLLBACK TO SAVEPOINT " + savepoint, steps);
            cleanup_statement(conn, "RELEASE SAVEPOINT " + savepoint, steps);
        }
        // A failed COMMIT arrives here with savepoint_active already false, so this is the only
        // clean-up left for it. The in_transaction test skips it when nothing is open, where
        // SQLite would reject a ROLLBACK.
        if (owned && in_transaction(conn)) cleanup_statement(conn, "ROLLBACK", steps);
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
