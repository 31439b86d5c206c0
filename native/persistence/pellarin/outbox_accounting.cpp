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
#include <vector>

namespace pellarin {
namespace {

using namespace zn;

struct SchemaObject {
    std::string type;  // as sqlite_schema names it
    std::string name;
    std::string sql;   // stored by SQLite exactly as written
};

// Whether the outbox row `row` (NEW or OLD, or an alias) is undelivered, or
// claimable (pending or leased). The triggers test states with "=" and OR: a
// constant IN list costs SQLite an ephemeral table each time a row fires the
// trigger.
std::string undelivered(const std::string& row) {
    return "(" + row + ".state = 'pending' OR " + row + ".state = 'leased' OR " + row +
           ".state = 'queued_waiting_resolution')";
}
std::string claimable(const std::string& row) {
    return "(" + row + ".state = 'pending' OR " + row + ".state = 'leased')";
}

const char* const kCountsColumns =
    "        INSERT INTO contributor_outbox_lane_counts (wallet_address, instance_id, first_event_rowid,\n"
    "            undelivered_rows, undelivered_bytes, quarantined_rows)\n";
const char* const kCountsConflict =
    "        ON CONFLICT(wallet_address, instance_id) DO UPDATE SET\n"
    "            first_event_rowid = min(first_event_rowid, excluded.first_event_rowid),\n"
    "            undelivered_rows = undelivered_rows + excluded.undelivered_rows,\n"
    "            undelivered_bytes = undelivered_bytes + excluded.undelivered_bytes,\n"
    "            quarantined_rows = quarantined_rows + excluded.quarantined_rows;\n";
const char* const kClaimableColumns =
    "        INSERT INTO contributor_outbox_claimable (wallet_address, instance_id, instance_sequence, event_id, state,\n"
    "            next_attempt_at_utc)\n";
const char* const kClaimableConflict =
    "        ON CONFLICT(wallet_address, instance_id, instance_sequence) DO UPDATE SET\n"
    "            event_id = excluded.event_id, state = excluded.state, next_attempt_at_utc = excluded.next_attempt_at_utc;\n";

// The lane key of the event of outbox row `row`, as one row-value lookup.
std::string lane_of(const std::string& row) {
    return "(SELECT h.wallet_address, h.instance_id FROM halmory AS h WHERE h.event_id = " + row + ".event_id)";
}
std::string position_of(const std::string& row) {
    return "(SELECT h.wallet_address, h.instance_id,\n                h.instance_sequence FROM halmory AS h WHERE "
           "h.event_id = " +
           row + ".event_id)";
}
std::string envelope_length_of(const std::string& row) {
    return "(SELECT length(h.final_envelope_bytes) FROM halmory AS h WHERE h.event_id = " + row + ".event_id)";
}

// What outbox row `row` counts in its lane, added (the lane's row made when
// it is the first).
std::string count_in(const std::string& row) {
    return kCountsColumns + std::string("        SELECT h.wallet_address, h.instance_id, h.rowid, ") + undelivered(row) +
           ",\n            " + undelivered(row) + " * length(h.final_envelope_bytes), " + row +
           ".state = 'quarantined'\n        FROM halmory AS h WHERE h.event_id = " + row + ".event_id\n" +
           kCountsConflict;
}
// What outbox row `row` counted, taken away.
std::string count_out(const std::string& row) {
    return "        UPDATE contributor_outbox_lane_counts SET\n            undelivered_rows = undelivered_rows - " +
           undelivered(row) + ",\n            undelivered_bytes = undelivered_bytes - " + undelivered(row) +
           "\n                * " + envelope_length_of(row) +
           ",\n            quarantined_rows = quarantined_rows - (" + row +
           ".state = 'quarantined')\n        WHERE (wallet_address, instance_id) =\n            " + lane_of(row) +
           ";\n";
}
// Outbox row `row` made claimable where `when` holds (and it is pending or leased).
std::string make_claimable(const std::string& row, const std::string& when) {
    return kClaimableColumns +
           std::string("        SELECT h.wallet_address, h.instance_id, h.instance_sequence, ") + row +
           ".event_id, " + row + ".state, " + row + ".next_attempt_at_utc\n        FROM halmory AS h WHERE "
           "h.event_id = " +
           row + ".event_id AND " + claimable(row) + when + "\n" + kClaimableConflict;
}
// The claimable row of outbox row `row` removed where `when` holds.
std::string drop_claimable(const std::string& row, const std::string& when) {
    return "        DELETE FROM contributor_outbox_claimable\n        WHERE " + when +
           "\n            AND (wallet_address, instance_id, instance_sequence) = " + position_of(row) + ";\n";
}

std::string trigger(const std::string& name, const std::string& head, const std::string& body) {
    return "CREATE TRIGGER " + name + "\n    " + head + "\n    BEGIN\n" + body + "    END";
}

// Kept in creation order: tables, then indexes, then triggers. Every
// statement names its object once and has no IF NOT EXISTS, so its text is
// what sqlite_schema stores and start-up can tell a current object from a
// stale one by comparing the texts.
std::vector<SchemaObject> make_objects() {
    std::vector<SchemaObject> objects = {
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
         "CREATE INDEX idx_contributor_outbox_claimable_due ON contributor_outbox_claimable(wallet_address, "
         "instance_id, state, next_attempt_at_utc)"},
        {"index", "idx_contributor_upload_attempts_due",
         "CREATE INDEX idx_contributor_upload_attempts_due ON contributor_upload_attempts(wallet_address, state, "
         "next_retry_at_utc)"},
    };
    const std::string old_row = "OLD", new_row = "NEW";
    // A new outbox row counts in its lane and, pending or leased, is claimable.
    objects.push_back({"trigger", "trg_contributor_outbox_insert_accounting",
                       trigger("trg_contributor_outbox_insert_accounting", "AFTER INSERT ON contributor_event_outbox",
                               count_in(new_row) + make_claimable(new_row, ""))});
    // A row that moves between undelivered, settled and quarantined moves its
    // lane's counts; moves inside one of those (pending to leased and back)
    // leave them.
    objects.push_back(
        {"trigger", "trg_contributor_outbox_update_counts",
         trigger("trg_contributor_outbox_update_counts",
                 "AFTER UPDATE OF state ON contributor_event_outbox\n    WHEN OLD.event_id IS NEW.event_id AND (" +
                     undelivered(old_row) + " IS NOT " + undelivered(new_row) +
                     "\n        OR (OLD.state = 'quarantined') IS NOT (NEW.state = 'quarantined'))",
                 "        UPDATE contributor_outbox_lane_counts SET\n            undelivered_rows = undelivered_rows + " +
                     undelivered(new_row) + " - " + undelivered(old_row) +
                     ",\n            undelivered_bytes = undelivered_bytes + (" + undelivered(new_row) + " - " +
                     undelivered(old_row) + ")\n                * " + envelope_length_of(new_row) +
                     ",\n            quarantined_rows = quarantined_rows + (NEW.state = 'quarantined') - "
                     "(OLD.state = 'quarantined')\n        WHERE (wallet_address, instance_id) =\n            " +
                     lane_of(new_row) + ";\n")});
    // Claimable rows follow the row's state and due time.
    objects.push_back(
        {"trigger", "trg_contributor_outbox_update_claimable",
         trigger("trg_contributor_outbox_update_claimable",
                 "AFTER UPDATE OF state, next_attempt_at_utc ON contributor_event_outbox\n    WHEN OLD.event_id IS "
                 "NEW.event_id AND (" +
                     claimable(old_row) + " OR " + claimable(new_row) + ")",
                 "        UPDATE contributor_outbox_claimable SET state = NEW.state, next_attempt_at_utc = "
                 "NEW.next_attempt_at_utc\n        WHERE " +
                     claimable(old_row) + " AND " + claimable(new_row) +
                     "\n            AND (wallet_address, instance_id, instance_sequence) = " + position_of(new_row) +
                     ";\n" + drop_claimable(old_row, claimable(old_row) + " AND NOT " + claimable(new_row)) +
                     make_claimable(new_row, " AND NOT " + claimable(old_row)))});
    // A row given another event id leaves what the old event counted and
    // counts as the new one (nothing of the package does that).
    objects.push_back({"trigger", "trg_contributor_outbox_rekey_accounting",
                       trigger("trg_contributor_outbox_rekey_accounting",
                               "AFTER UPDATE OF event_id ON contributor_event_outbox\n    WHEN OLD.event_id IS NOT "
                               "NEW.event_id",
                               count_out(old_row) + drop_claimable(old_row, claimable(old_row)) + count_in(new_row) +
                                   make_claimable(new_row, ""))});
    objects.push_back({"trigger", "trg_contributor_outbox_delete_accounting",
                       trigger("trg_contributor_outbox_delete_accounting", "AFTER DELETE ON contributor_event_outbox",
                               count_out(old_row) + drop_claimable(old_row, claimable(old_row)))});
    // An event row whose identity, lane, position or envelope length changes
    // under its outbox row (nothing of the package does that; a repair might)
    // moves what it counted.
    const std::string outbox_state = "(SELECT o.state FROM contributor_event_outbox AS o WHERE o.event_id = OLD.event_id)";
    const std::string old_undelivered = "(SELECT " + undelivered("o") +
                                        "\n                FROM contributor_event_outbox AS o WHERE o.event_id = "
                                        "OLD.event_id)";
    objects.push_back(
        {"trigger", "trg_halmory_update_outbox_accounting",
         trigger("trg_halmory_update_outbox_accounting",
                 "AFTER UPDATE OF event_id, wallet_address, instance_id, instance_sequence, final_envelope_bytes ON "
                 "halmory\n    WHEN OLD.event_id IS NOT NEW.event_id OR OLD.wallet_address IS NOT NEW.wallet_address\n"
                 "        OR OLD.instance_id IS NOT NEW.instance_id OR OLD.instance_sequence IS NOT "
                 "NEW.instance_sequence\n        OR length(OLD.final_envelope_bytes) IS NOT "
                 "length(NEW.final_envelope_bytes)",
                 "        UPDATE contributor_outbox_lane_counts SET\n            undelivered_rows = undelivered_rows - " +
                     old_undelivered + ",\n            undelivered_bytes = undelivered_bytes - " + old_undelivered +
                     " * length(OLD.final_envelope_bytes),\n            quarantined_rows = quarantined_rows - (" +
                     outbox_state + " = 'quarantined')\n        WHERE wallet_address = OLD.wallet_address AND "
                     "instance_id = OLD.instance_id\n            AND EXISTS (SELECT 1 FROM contributor_event_outbox AS "
                     "o WHERE o.event_id = OLD.event_id);\n" +
                     kCountsColumns + "        SELECT NEW.wallet_address, NEW.instance_id, NEW.rowid, " +
                     undelivered("o") + ",\n            " + undelivered("o") +
                     " * length(NEW.final_envelope_bytes), o.state = 'quarantined'\n        FROM "
                     "contributor_event_outbox AS o WHERE o.event_id = NEW.event_id\n" +
                     kCountsConflict +
                     "        DELETE FROM contributor_outbox_claimable\n        WHERE wallet_address = "
                     "OLD.wallet_address AND instance_id = OLD.instance_id\n            AND instance_sequence = "
                     "OLD.instance_sequence AND event_id = OLD.event_id;\n" +
                     kClaimableColumns +
                     "        SELECT NEW.wallet_address, NEW.instance_id, NEW.instance_sequence, o.event_id, o.state, "
                     "o.next_attempt_at_utc\n        FROM contributor_event_outbox AS o WHERE o.event_id = "
                     "NEW.event_id AND " +
                     claimable("o") + "\n" + kClaimableConflict)});
    return objects;
}

const std::vector<SchemaObject>& objects() {
    static const std::vector<SchemaObject> made = make_objects();
    return made;
}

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
bool accounting_is_current(py::handle conn) {
    py::list names;
    std::string marks;
    for (const SchemaObject& object : objects()) {
        names.append(py::str(object.name));
        marks += marks.empty() ? "?" : ", ?";
    }
    py::dict stored;
    for (py::handle row : fetchall(acct::run(conn, "SELECT name, sql FROM sqlite_schema WHERE name IN (" + marks + ")",
                                             py::tuple(names))))
        stored[field(row, 0)] = field(row, 1);
    for (const SchemaObject& object : objects()) {
        py::str name(object.name);
        if (!stored.contains(name) || !py_equal(stored[name], py::str(object.sql))) return false;
    }
    return true;
}

// Drops whatever exists of the objects (the tables take their index along),
// creates them anew, fills the tables and installs the triggers last.
void install(py::handle conn) {
    for (const SchemaObject& object : objects()) {
        std::string type = object.type;
        for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        acct::run(conn, "DROP " + type + " IF EXISTS " + object.name);
    }
    for (const SchemaObject& object : objects())
        if (object.type != "trigger") acct::run(conn, object.sql);
    for (const char* statement : kFill) acct::run(conn, statement);
    for (const SchemaObject& object : objects())
        if (object.type == "trigger") acct::run(conn, object.sql);
    if (!accounting_is_current(conn))
        raise(PyExc_RuntimeError, "contributor outbox accounting failed post-install validation");
}

void migrate(py::handle conn) {
    if (accounting_is_current(conn)) return;
    // Exclusive: no writer may change rows between the fill and the triggers.
    const bool owned = !acct::in_transaction(conn);
    if (owned) acct::run(conn, "BEGIN IMMEDIATE");
    acct::in_savepoint(conn, kSavepoint, owned, [&] {
        if (!accounting_is_current(conn)) install(conn);
    });
}

}  // namespace

void define_outbox_accounting(py::module_& m) {
    py::list statements;
    for (const SchemaObject& object : objects()) statements.append(py::str(object.sql));
    m.attr("CONTRIBUTOR_OUTBOX_SQLITE_ACCOUNTING") = py::tuple(statements);

    def(m, "migrate_contributor_outbox_accounting",
        Signature{arg("conn"), kwonly("dialect").annotated(py::str("str"))}.returns(py::none()),
        [](Args& a) -> py::object {
            py::handle conn = a[0], dialect = a[1];
            acct::require_dialect(dialect);
            // The outbox lives in SQLite only; PostgreSQL has nothing to keep.
            if (acct::is_sqlite(dialect)) migrate(conn);
            return py::none();
        },
        "Create, fill and keep the contributor outbox's lane counts and claimable events (SQLite), once.");
}

}  // namespace pellarin
