// The start-up migration of the outcome accounting: a lock-free health check
// on the common path, and a locked, savepointed rebuild when the marker row or
// the triggers are not current.
#include "outcome_accounting.hpp"


namespace pellarin {
namespace {

using namespace zn;

// Brings the evaluation summaries and their triggers to the current accounting version, or only
// validates them when they are already there. The migration asks current_now, which needs a
// matching marker row and the triggers in place; if that fails, recover takes the locks, opens the
// savepoint and asks again before rebuilding. The steps find one another by Python name through
// current. The attempt-evidence migration runs last on both paths.
const char* const kSavepoint = "evaluation_outcome_accounting_recovery";

bool accounting_is_current(py::handle conn, py::handle dialect, py::handle marker_row) {
    // No marker row counts as not current, and returning here also keeps None from being indexed
    // on the next line.
    if (marker_row.is_none()) return false;
    if (!py_equal(marker_row[py::int_(0)], current("EVALUATION_OUTCOME_ACCOUNTING_MIGRATION_VERSION"))) return false;
    return truthy(current("_outcome_triggers_present")(conn, dialect));
}

bool current_now(py::handle conn, py::handle dialect) {
    py::object marker_row = current("_evaluation_outcome_accounting_marker")(conn, dialect);
    return accounting_is_current(conn, dialect, marker_row);
}

void recover(py::handle conn, py::handle dialect) {
    bool owned = false;
    // SQLite locks before the savepoint, because BEGIN cannot run once SAVEPOINT has opened a
    // transaction. The result is true only when this call began the transaction, so a caller's own
    // transaction is neither committed nor rolled back as a whole.
    if (acct::is_sqlite(dialect)) owned = truthy(current("_lock_evaluation_outcome_recovery")(conn, dialect));
    acct::in_savepoint(conn, kSavepoint, owned, [&] {
        // PostgreSQL locks inside the savepoint, so rolling back to it also gives up these locks.
        // The returned false is not needed: owned stays false and the commit is left to the
        // caller.
        if (py_equal(dialect, py::str("postgres"))) current("_lock_evaluation_outcome_recovery")(conn, dialect);
        // Another connection may have finished the rebuild between the lock-free check and the
        // lock, so the state is read again under the lock.
        if (current_now(conn, dialect)) {
            current("_validate_fixed_outcome_summary")(conn);
        } else {
            // The triggers go first so that they do not adjust the summaries while the backfill
            // and the rebuild are running.
            current("_drop_outcome_triggers")(conn, dialect);
            current("_backfill_evaluation_classification")(conn, dialect);
            current("_rebuild_evaluation_outcome_summaries")(conn, dialect);
            const std::string ph = acct::marker(dialect);
            // Clearing the table first means the insert of singleton_id 1 cannot collide with a
            // row of an earlier version.
            acct::run(conn, "DELETE FROM evaluation_outcome_accounting_meta");
            py::object rebuilt_at = py::module_::import("time").attr("time")();
            acct::run(conn,
                      "INSERT INTO evaluation_outcome_accounting_meta(singleton_id, migration_version, "
                      "rebuilt_at) VALUES(" +
                          ph + ", " + ph + ", " + ph + ")",
                      py::make_tuple(1, current("EVALUATION_OUTCOME_ACCOUNTING_MIGRATION_VERSION"), rebuilt_at));
            current("_validate_fixed_outcome_summary")(conn);
            current("_install_outcome_triggers")(conn, dialect);
            // Raising inside the body makes in_savepoint undo the whole rebuild, the new marker
            // row included, so the next run does not take the accounting for current.
            if (!truthy(current("_outcome_triggers_present")(conn, dialect)))
                raise(PyExc_RuntimeError, "canonical evaluation outcome triggers failed post-install validation");
        }
    });
}

}  // namespace

void define_outcome_migration(py::module_& m) {
    def(m, "_evaluation_outcome_accounting_marker", Signature{arg("conn"), arg("dialect").annotated(py::str("str"))},
        [](Args& a) -> py::object {
            return acct::run(a[0],
                             "SELECT migration_version FROM evaluation_outcome_accounting_meta WHERE singleton_id=" +
                                 acct::marker(a[1]),
                             py::make_tuple(1))
                .attr("fetchone")();
        });

    def(m, "_lock_evaluation_outcome_recovery",
        Signature{arg("conn"), arg("dialect").annotated(py::str("str"))}.returns(py::str("bool")),
        [](Args& a) -> py::object {
            py::handle conn = a[0];
            if (acct::is_sqlite(a[1])) {
                if (acct::in_transaction(conn)) return py::bool_(false);
                // IMMEDIATE takes the write lock at once instead of at the first write, so no
                // other writer can slip in between the second check and the rebuild.
                acct::run(conn, "BEGIN IMMEDIATE");
                return py::bool_(true);
            }
            // ACCESS EXCLUSIVE keeps even plain reads off the evaluation tables, while EXCLUSIVE
            // on the summary and meta tables still lets other sessions SELECT from them.
            acct::run(conn, "LOCK TABLE signal_evaluations, strategy_evaluations IN ACCESS EXCLUSIVE MODE");
            acct::run(conn,
                      "LOCK TABLE evaluation_outcome_summary, evaluation_rejection_summary, "
                      "evaluation_outcome_accounting_meta IN EXCLUSIVE MODE");
            return py::bool_(false);
        });

    def(m, "_recover_evaluation_outcome_accounting",
        Signature{arg("conn"), arg("dialect").annotated(py::str("str"))}.returns(py::none()), [](Args& a) {
            recover(a[0], a[1]);
            return py::none();
        });

    def(
        m, "migrate_evaluation_outcome_accounting",
        Signature{arg("conn"), kwonly("dialect").annotated(py::str("str"))}.returns(py::none()),
        [](Args& a) {
            py::handle conn = a[0], dialect = a[1];
            acct::require_dialect(dialect);
            if (current_now(conn, dialect))
                current("_validate_fixed_outcome_summary")(conn);
            else
                current("_recover_evaluation_outcome_accounting")(conn, dialect);
            current("migrate_attempt_evidence_vocabulary")(conn, py::arg("dialect") = dialect);
            return py::none();
        },
        "Install, backfill and guard the transactional evaluation outcome accounting.");
}

}  // namespace pellarin
