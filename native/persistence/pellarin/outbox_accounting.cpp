// Accounting of the contributor outbox, kept by the database itself: per-lane
// counts of undelivered and quarantined events (with the envelope bytes still
// to deliver and the lane's first admission), and the claimable events
// (pending or leased) keyed by their lane position with an index on when they
// are due. Triggers on the outbox rows keep both in step with every writer, so
// the uploader's lanes, claims and health record read what they need without
// walking delivered history or events in back-off. One more trigger, on
// halmory, follows the rare change of an event row's lane, position or
// envelope. Two indexes serve the uploader's searches of upload attempts and
// of due events.
//
// SQLite only (the outbox is offered on SQLite only). Start-up creates the
// objects on an existing database, fills the two tables from the rows as they
// are, and then installs the triggers, inside one immediate transaction (or a
// savepoint of the caller's open transaction); a later start-up whose objects
// are all present with today's statements changes nothing.
#include "outcome_accounting.hpp"
#include "schema.hpp"

#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace pellarin {
namespace {

using namespace zn;

struct SchemaObject {
    const char* type;  // as sqlite_schema names it
    const char* name;
    const char* sql;   // stored by SQLite exactly as written
};

// Kept in creation order: tables, then indexes, then triggers. Every
// statement names its object once and has no IF NOT EXISTS, so its text is
// what sqlite_schema stores and start-up can tell a current object from a
// stale one by comparing the texts. The triggers test states with "=" and
// OR: a constant IN list costs SQLite an ephemeral table each time a row
// fires the trigger.
constexpr std::array<SchemaObject, 10> kObjects = {{
    {"table", "contributor_outbox_lane_counts",
     R"sql(CREATE TABLE contributor_outbox_lane_counts (
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        first_event_rowid INTEGER NOT NULL,
        undelivered_rows BIGINT NOT NULL DEFAULT 0,
        undelivered_bytes BIGINT NOT NULL DEFAULT 0,
        quarantined_rows BIGINT NOT NULL DEFAULT 0,
        PRIMARY KEY(wallet_address, instance_id)
    ))sql"},
    {"table", "contributor_outbox_claimable",
     R"sql(CREATE TABLE contributor_outbox_claimable (
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        instance_sequence BIGINT NOT NULL,
        event_id TEXT NOT NULL,
        state TEXT NOT NULL,
        next_attempt_at_utc TEXT,
        PRIMARY KEY(wallet_address, instance_id, instance_sequence)
    ) WITHOUT ROWID)sql"},
    {"index", "idx_contributor_outbox_claimable_due",
     "CREATE INDEX idx_contributor_outbox_claimable_due ON contributor_outbox_claimable(wallet_address, instance_id, "
     "state, next_attempt_at_utc)"},
    {"index", "idx_contributor_upload_attempts_due",
     "CREATE INDEX idx_contributor_upload_attempts_due ON contributor_upload_attempts(wallet_address, state, "
     "next_retry_at_utc)"},
    // A new outbox row counts in its lane and, pending or leased, is claimable.
    {"trigger", "trg_contributor_outbox_insert_accounting",
     R"sql(CREATE TRIGGER trg_contributor_outbox_insert_accounting
    AFTER INSERT ON contributor_event_outbox
    BEGIN
        INSERT INTO contributor_outbox_lane_counts (wallet_address, instance_id, first_event_rowid,
            undelivered_rows, undelivered_bytes, quarantined_rows)
        SELECT h.wallet_address, h.instance_id, h.rowid,
            (NEW.state = 'pending' OR NEW.state = 'leased' OR NEW.state = 'queued_waiting_resolution'),
            ((NEW.state = 'pending' OR NEW.state = 'leased' OR NEW.state = 'queued_waiting_resolution')) * length(h.final_envelope_bytes),
            NEW.state = 'quarantined'
        FROM halmory AS h WHERE h.event_id = NEW.event_id
        ON CONFLICT(wallet_address, instance_id) DO UPDATE SET
            first_event_rowid = min(first_event_rowid, excluded.first_event_rowid),
            undelivered_rows = undelivered_rows + excluded.undelivered_rows,
            undelivered_bytes = undelivered_bytes + excluded.undelivered_bytes,
            quarantined_rows = quarantined_rows + excluded.quarantined_rows;
        INSERT INTO contributor_outbox_claimable (wallet_address, instance_id, instance_sequence, event_id, state,
            next_attempt_at_utc)
        SELECT h.wallet_address, h.instance_id, h.instance_sequence, NEW.event_id, NEW.state, NEW.next_attempt_at_utc
        FROM halmory AS h WHERE h.event_id = NEW.event_id AND (NEW.state = 'pending' OR NEW.state = 'leased')
        ON CONFLICT(wallet_address, instance_id, instance_sequence) DO UPDATE SET
            event_id = excluded.event_id, state = excluded.state, next_attempt_at_utc = excluded.next_attempt_at_utc;
    END)sql"},
    // A row that moves between undelivered, settled and quarantined moves its
    // lane's counts; moves inside one of those (pending to leased and back)
    // leave them.
    {"trigger", "trg_contributor_outbox_update_counts",
     R"sql(CREATE TRIGGER trg_contributor_outbox_update_counts
    AFTER UPDATE OF state ON contributor_event_outbox
    WHEN OLD.event_id IS NEW.event_id AND ((OLD.state = 'pending' OR OLD.state = 'leased' OR OLD.state = 'queued_waiting_resolution') IS NOT (NEW.state = 'pending' OR NEW.state = 'leased' OR NEW.state = 'queued_waiting_resolution')
        OR (OLD.state = 'quarantined') IS NOT (NEW.state = 'quarantined'))
    BEGIN
        UPDATE contributor_outbox_lane_counts SET
            undelivered_rows = undelivered_rows + (NEW.state = 'pending' OR NEW.state = 'leased' OR NEW.state = 'queued_waiting_resolution') - (OLD.state = 'pending' OR OLD.state = 'leased' OR OLD.state = 'queued_waiting_resolution'),
            undelivered_bytes = undelivered_bytes + ((NEW.state = 'pending' OR NEW.state = 'leased' OR NEW.state = 'queued_waiting_resolution') - (OLD.state = 'pending' OR OLD.state = 'leased' OR OLD.state = 'queued_waiting_resolution'))
                * (SELECT length(h.final_envelope_bytes) FROM halmory AS h WHERE h.event_id = NEW.event_id),
            quarantined_rows = quarantined_rows + (NEW.state = 'quarantined') - (OLD.state = 'quarantined')
        WHERE (wallet_address, instance_id) =
            (SELECT h.wallet_address, h.instance_id FROM halmory AS h WHERE h.event_id = NEW.event_id);
    END)sql"},
    // Claimable rows follow the row's state and due time.
    {"trigger", "trg_contributor_outbox_update_claimable",
     R"sql(CREATE TRIGGER trg_contributor_outbox_update_claimable
    AFTER UPDATE OF state, next_attempt_at_utc ON contributor_event_outbox
    WHEN OLD.event_id IS NEW.event_id AND ((OLD.state = 'pending' OR OLD.state = 'leased') OR (NEW.state = 'pending' OR NEW.state = 'leased'))
    BEGIN
        UPDATE contributor_outbox_claimable SET state = NEW.state, next_attempt_at_utc = NEW.next_attempt_at_utc
        WHERE (OLD.state = 'pending' OR OLD.state = 'leased') AND (NEW.state = 'pending' OR NEW.state = 'leased')
            AND (wallet_address, instance_id, instance_sequence) = (SELECT h.wallet_address, h.instance_id,
                h.instance_sequence FROM halmory AS h WHERE h.event_id = NEW.event_id);
        DELETE FROM contributor_outbox_claimable
        WHERE (OLD.state = 'pending' OR OLD.state = 'leased') AND NOT (NEW.state = 'pending' OR NEW.state = 'leased')
            AND (wallet_address, instance_id, instance_sequence) = (SELECT h.wallet_address, h.instance_id,
                h.instance_sequence FROM halmory AS h WHERE h.event_id = OLD.event_id);
        INSERT INTO contributor_outbox_claimable (wallet_address, instance_id, instance_sequence, event_id, state,
            next_attempt_at_utc)
        SELECT h.wallet_address, h.instance_id, h.instance_sequence, NEW.event_id, NEW.state, NEW.next_attempt_at_utc
        FROM halmory AS h WHERE h.event_id = NEW.event_id AND (NEW.state = 'pending' OR NEW.state = 'leased') AND NOT (OLD.state = 'pending' OR OLD.state = 'leased')
        ON CONFLICT(wallet_address, instance_id, instance_sequence) DO UPDATE SET
            event_id = excluded.event_id, state = excluded.state, next_attempt_at_utc = excluded.next_attempt_at_utc;
    END)sql"},
    // A row given another event id leaves what the old event counted and
    // counts as the new one (nothing of the package does that).
    {"trigger", "trg_contributor_outbox_rekey_accounting",
     R"sql(CREATE TRIGGER trg_contributor_outbox_rekey_accounting
    AFTER UPDATE OF event_id ON contributor_event_outbox
    WHEN OLD.event_id IS NOT NEW.event_id
    BEGIN
        UPDATE contributor_outbox_lane_counts SET
            undelivered_rows = undelivered_rows - (OLD.state = 'pending' OR OLD.state = 'leased' OR OLD.state = 'queued_waiting_resolution'),
            undelivered_bytes = undelivered_bytes - (OLD.state = 'pending' OR OLD.state = 'leased' OR OLD.state = 'queued_waiting_resolution')
                * (SELECT length(h.final_envelope_bytes) FROM halmory AS h WHERE h.event_id = OLD.event_id),
            quarantined_rows = quarantined_rows - (OLD.state = 'quarantined')
        WHERE (wallet_address, instance_id) =
            (SELECT h.wallet_address, h.instance_id FROM halmory AS h WHERE h.event_id = OLD.event_id);
        DELETE FROM contributor_outbox_claimable
        WHERE (OLD.state = 'pending' OR OLD.state = 'leased') AND (wallet_address, instance_id, instance_sequence) = (SELECT h.wallet_address,
            h.instance_id, h.instance_sequence FROM halmory AS h WHERE h.event_id = OLD.event_id);
        INSERT INTO contributor_outbox_lane_counts (wallet_address, instance_id, first_event_rowid,
            undelivered_rows, undelivered_bytes, quarantined_rows)
        SELECT h.wallet_address, h.instance_id, h.rowid, (NEW.state = 'pending' OR NEW.state = 'leased' OR NEW.state = 'queued_waiting_resolution'),
            (NEW.state = 'pending' OR NEW.state = 'leased' OR NEW.state = 'queued_waiting_resolution') * length(h.final_envelope_bytes), NEW.state = 'quarantined'
        FROM halmory AS h WHERE h.event_id = NEW.event_id
        ON CONFLICT(wallet_address, instance_id) DO UPDATE SET
            first_event_rowid = min(first_event_rowid, excluded.first_event_rowid),
            undelivered_rows = undelivered_rows + excluded.undelivered_rows,
            undelivered_bytes = undelivered_bytes + excluded.undelivered_bytes,
            quarantined_rows = quarantined_rows + excluded.quarantined_rows;
        INSERT INTO contributor_outbox_claimable (wallet_address, instance_id, instance_sequence, event_id, state,
            next_attempt_at_utc)
        SELECT h.wallet_address, h.instance_id, h.instance_sequence, NEW.event_id, NEW.state, NEW.next_attempt_at_utc
        FROM halmory AS h WHERE h.event_id = NEW.event_id AND (NEW.state = 'pending' OR NEW.state = 'leased')
        ON CONFLICT(wallet_address, instance_id, instance_sequence) DO UPDATE SET
            event_id = excluded.event_id, state = excluded.state, next_attempt_at_utc = excluded.next_attempt_at_utc;
    END)sql"},
    {"trigger", "trg_contributor_outbox_delete_accounting",
     R"sql(CREATE TRIGGER trg_contributor_outbox_delete_accounting
    AFTER DELETE ON contributor_event_outbox
    BEGIN
        UPDATE contributor_outbox_lane_counts SET
            undelivered_rows = undelivered_rows - (OLD.state = 'pending' OR OLD.state = 'leased' OR OLD.state = 'queued_waiting_resolution'),
            undelivered_bytes = undelivered_bytes - (OLD.state = 'pending' OR OLD.state = 'leased' OR OLD.state = 'queued_waiting_resolution')
                * (SELECT length(h.final_envelope_bytes) FROM halmory AS h WHERE h.event_id = OLD.event_id),
            quarantined_rows = quarantined_rows - (OLD.state = 'quarantined')
        WHERE (wallet_address, instance_id) =
            (SELECT h.wallet_address, h.instance_id FROM halmory AS h WHERE h.event_id = OLD.event_id);
        DELETE FROM contributor_outbox_claimable
        WHERE (OLD.state = 'pending' OR OLD.state = 'leased') AND (wallet_address, instance_id, instance_sequence) = (SELECT h.wallet_address,
            h.instance_id, h.instance_sequence FROM halmory AS h WHERE h.event_id = OLD.event_id);
    END)sql"},
    // An event row whose identity, lane, position or envelope length changes
    // under its outbox row (nothing of the package does that; a repair might)
    // moves what it counted.
    {"trigger", "trg_halmory_update_outbox_accounting",
     R"sql(CREATE TRIGGER trg_halmory_update_outbox_accounting
    AFTER UPDATE OF event_id, wallet_address, instance_id, instance_sequence, final_envelope_bytes ON halmory
    WHEN OLD.event_id IS NOT NEW.event_id OR OLD.wallet_address IS NOT NEW.wallet_address
        OR OLD.instance_id IS NOT NEW.instance_id OR OLD.instance_sequence IS NOT NEW.instance_sequence
        OR length(OLD.final_envelope_bytes) IS NOT length(NEW.final_envelope_bytes)
    BEGIN
        UPDATE contributor_outbox_lane_counts SET
            undelivered_rows = undelivered_rows - (SELECT (o.state = 'pending' OR o.state = 'leased'
                OR o.state = 'queued_waiting_resolution') FROM contributor_event_outbox AS o
                WHERE o.event_id = OLD.event_id),
            undelivered_bytes = undelivered_bytes - (SELECT (o.state = 'pending' OR o.state = 'leased'
                OR o.state = 'queued_waiting_resolution') FROM contributor_event_outbox AS o
                WHERE o.event_id = OLD.event_id) * length(OLD.final_envelope_bytes),
            quarantined_rows = quarantined_rows - (SELECT o.state = 'quarantined' FROM contributor_event_outbox AS o
                WHERE o.event_id = OLD.event_id)
        WHERE wallet_address = OLD.wallet_address AND instance_id = OLD.instance_id
            AND EXISTS (SELECT 1 FROM contributor_event_outbox AS o WHERE o.event_id = OLD.event_id);
        INSERT INTO contributor_outbox_lane_counts (wallet_address, instance_id, first_event_rowid,
            undelivered_rows, undelivered_bytes, quarantined_rows)
        SELECT NEW.wallet_address, NEW.instance_id, NEW.rowid,
            (o.state = 'pending' OR o.state = 'leased' OR o.state = 'queued_waiting_resolution'),
            ((o.state = 'pending' OR o.state = 'leased' OR o.state = 'queued_waiting_resolution')) * length(NEW.final_envelope_bytes),
            o.state = 'quarantined'
        FROM contributor_event_outbox AS o WHERE o.event_id = NEW.event_id
        ON CONFLICT(wallet_address, instance_id) DO UPDATE SET
            first_event_rowid = min(first_event_rowid, excluded.first_event_rowid),
            undelivered_rows = undelivered_rows + excluded.undelivered_rows,
            undelivered_bytes = undelivered_bytes + excluded.undelivered_bytes,
            quarantined_rows = quarantined_rows + excluded.quarantined_rows;
        DELETE FROM contributor_outbox_claimable
        WHERE wallet_address = OLD.wallet_address AND instance_id = OLD.instance_id
            AND instance_sequence = OLD.instance_sequence AND event_id = OLD.event_id;
        INSERT INTO contributor_outbox_claimable (wallet_address, instance_id, instance_sequence, event_id, state,
            next_attempt_at_utc)
        SELECT NEW.wallet_address, NEW.instance_id, NEW.instance_sequence, o.event_id, o.state, o.next_attempt_at_utc
        FROM contributor_event_outbox AS o WHERE o.event_id = NEW.event_id AND (o.state = 'pending' OR o.state = 'leased')
        ON CONFLICT(wallet_address, instance_id, instance_sequence) DO UPDATE SET
            event_id = excluded.event_id, state = excluded.state, next_attempt_at_utc = excluded.next_attempt_at_utc;
    END)sql"},
}};

// Fills the two tables from the rows as they are, before the triggers exist.
constexpr std::array<const char*, 2> kFill = {
    R"sql(INSERT INTO contributor_outbox_lane_counts (wallet_address, instance_id, first_event_rowid,
        undelivered_rows, undelivered_bytes, quarantined_rows)
    SELECT h.wallet_address, h.instance_id, MIN(h.rowid),
        COALESCE(SUM(o.state IN ('pending', 'leased', 'queued_waiting_resolution')), 0),
        COALESCE(SUM((o.state IN ('pending', 'leased', 'queued_waiting_resolution')) * length(h.final_envelope_bytes)),
            0),
        COALESCE(SUM(o.state = 'quarantined'), 0)
    FROM halmory AS h LEFT JOIN contributor_event_outbox AS o ON o.event_id = h.event_id
    GROUP BY h.wallet_address, h.instance_id)sql",
    R"sql(INSERT INTO contributor_outbox_claimable (wallet_address, instance_id, instance_sequence, event_id, state,
        next_attempt_at_utc)
    SELECT h.wallet_address, h.instance_id, h.instance_sequence, o.event_id, o.state, o.next_attempt_at_utc
    FROM contributor_event_outbox AS o JOIN halmory AS h ON h.event_id = o.event_id
    WHERE o.state IN ('pending', 'leased'))sql",
};

const char* const kSavepoint = "contributor_outbox_accounting";

// Whether every object is present with today's statement.
bool accounting_is_current(py::handle mod, py::handle conn) {
    py::dict stored;
    for (py::handle row : fetchall(acct::run(
             mod, conn,
             "SELECT name, sql FROM sqlite_schema WHERE name IN ('contributor_outbox_lane_counts', "
             "'contributor_outbox_claimable', 'idx_contributor_outbox_claimable_due', "
             "'idx_contributor_upload_attempts_due', 'trg_contributor_outbox_insert_accounting', "
             "'trg_contributor_outbox_update_counts', 'trg_contributor_outbox_update_claimable', "
             "'trg_contributor_outbox_rekey_accounting', "
             "'trg_contributor_outbox_delete_accounting', 'trg_halmory_update_outbox_accounting')")))
        stored[field(row, 0)] = field(row, 1);
    for (const SchemaObject& object : kObjects) {
        py::str name(object.name);
        if (!stored.contains(name) || !py_equal(stored[name], py::str(object.sql))) return false;
    }
    return true;
}

// Drops whatever exists of the objects (the tables take their index along),
// creates them anew, fills the tables and installs the triggers last.
void install(py::handle mod, py::handle conn) {
    for (const SchemaObject& object : kObjects) {
        std::string type = object.type;
        for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        acct::run(mod, conn, "DROP " + type + " IF EXISTS " + object.name);
    }
    for (const SchemaObject& object : kObjects)
        if (std::string_view(object.type) != "trigger") acct::run(mod, conn, object.sql);
    for (const char* statement : kFill) acct::run(mod, conn, statement);
    for (const SchemaObject& object : kObjects)
        if (std::string_view(object.type) == "trigger") acct::run(mod, conn, object.sql);
    if (!accounting_is_current(mod, conn))
        raise(PyExc_RuntimeError, "contributor outbox accounting failed post-install validation");
}

void migrate(py::handle mod, py::handle conn) {
    if (accounting_is_current(mod, conn)) return;
    // Exclusive: no writer may change rows between the fill and the triggers.
    const bool owned = !acct::in_transaction(conn);
    if (owned) acct::run(mod, conn, "BEGIN IMMEDIATE");
    bool savepoint_active = false;
    const std::string savepoint = kSavepoint;
    try {
        acct::as_python_errors([&] {
            acct::run(mod, conn, "SAVEPOINT " + savepoint);
            savepoint_active = true;
            if (!accounting_is_current(mod, conn)) install(mod, conn);
            acct::run(mod, conn, "RELEASE SAVEPOINT " + savepoint);
            savepoint_active = false;
            if (owned) acct::run(mod, conn, "COMMIT");
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::optional<py::error_already_set> propagating(e);
        if (savepoint_active) {
            acct::cleanup_statement(mod, conn, "ROLLBACK TO SAVEPOINT " + savepoint, propagating);
            acct::cleanup_statement(mod, conn, "RELEASE SAVEPOINT " + savepoint, propagating);
        }
        if (owned && acct::in_transaction(conn)) acct::cleanup_statement(mod, conn, "ROLLBACK", propagating);
        throw *propagating;
    }
}

}  // namespace

void define_outbox_accounting(py::module_& m) {
    py::module_ mod = m;
    py::list statements;
    for (const SchemaObject& object : kObjects) statements.append(py::str(object.sql));
    m.attr("CONTRIBUTOR_OUTBOX_SQLITE_ACCOUNTING") = py::tuple(statements);

    def(m, "migrate_contributor_outbox_accounting",
        Signature{arg("conn"), kwonly("dialect").annotated(py::str("str"))}.returns(py::none()),
        [mod](Args& a) -> py::object {
            py::handle conn = a[0], dialect = a[1];
            acct::require_dialect(dialect);
            // The outbox lives in SQLite only; PostgreSQL has nothing to keep.
            if (acct::is_sqlite(dialect)) migrate(mod, conn);
            return py::none();
        },
        "Create, fill and keep the contributor outbox's lane counts and claimable events (SQLite), once.");
}

}  // namespace pellarin
