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
// The counts stand for every outbox row together with its event row: a row
// counts once both exist, whichever a writer wrote first (foreign keys off or
// deferred), and stops counting when either goes. SQLite's REPLACE removes a
// conflicting row without firing its delete trigger unless the writer's
// connection has recursive_triggers on, so a BEFORE INSERT trigger on each of
// the two tables notes the rows the insert may replace in a journal table,
// and the AFTER trigger takes out what those rows counted when they are gone;
// a delete trigger that did fire clears the note, so nothing is taken twice,
// whatever the writer's settings. A journal is cleared at every use and holds
// rows only between an insert that was ignored (OR IGNORE, or an upsert that
// updated) and the next insert.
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

// What event row `row` (NEW or OLD of halmory) counts with its outbox row,
// when it has one, added; and its claimable row made when that is pending
// or leased.
std::string count_event_in(const std::string& row) {
    return kCountsColumns + std::string("        SELECT ") + row + ".wallet_address, " + row + ".instance_id, " +
           row + ".rowid, " + undelivered("o") + ",\n            " + undelivered("o") + " * length(" + row +
           ".final_envelope_bytes), o.state = 'quarantined'\n        FROM contributor_event_outbox AS o WHERE "
           "o.event_id = " +
           row + ".event_id\n" + kCountsConflict + kClaimableColumns + "        SELECT " + row +
           ".wallet_address, " + row + ".instance_id, " + row +
           ".instance_sequence, o.event_id, o.state, o.next_attempt_at_utc\n        FROM contributor_event_outbox "
           "AS o WHERE o.event_id = " +
           row + ".event_id AND " + claimable("o") + "\n" + kClaimableConflict;
}

// Lanes whose first event row was one of `lost` (a list of rowids as SQL)
// start at their earliest row left; a lane without rows has no counts. Only
// where `guard` holds.
std::string reseat_first_events(const std::string& lost, const std::string& guard = "1") {
    const std::string lane_rows =
        "SELECT 1 FROM halmory AS e WHERE e.wallet_address = contributor_outbox_lane_counts.wallet_address\n"
        "                AND e.instance_id = contributor_outbox_lane_counts.instance_id";
    return "        UPDATE contributor_outbox_lane_counts SET first_event_rowid = (SELECT MIN(e.rowid) FROM halmory AS "
           "e\n                WHERE e.wallet_address = contributor_outbox_lane_counts.wallet_address\n"
           "                AND e.instance_id = contributor_outbox_lane_counts.instance_id)\n        WHERE " +
           guard + " AND first_event_rowid IN (" +
           lost + ") AND EXISTS (" + lane_rows + ");\n        DELETE FROM contributor_outbox_lane_counts\n        WHERE " +
           guard + " AND first_event_rowid IN (" + lost + ") AND NOT EXISTS (" + lane_rows + ");\n";
}

// --- rows removed by REPLACE ---------------------------------------------------
//
// The journals hold, from a BEFORE trigger, the rows that the statement may
// replace; its AFTER trigger takes out what the ones now gone counted: the
// row whose rowid the new row took, or one no longer present. A row whose
// delete trigger fired has left its journal already.

const char* const kGoneEvents =
    "(g.row_id = NEW.rowid OR NOT EXISTS (SELECT 1 FROM halmory AS e WHERE e.rowid = g.row_id))";
const char* const kGoneRows =
    "(r.row_id = NEW.rowid OR NOT EXISTS (SELECT 1 FROM contributor_event_outbox AS e WHERE e.rowid = r.row_id))";

// Notes the event rows that event row NEW conflicts with (by id, lane
// position or rowid), other than `except` (a rowid as SQL, or NULL).
std::string note_replaced_events(const std::string& except) {
    // Emptied only when it holds rows: emptying an empty table still writes its page.
    return "        DELETE FROM contributor_outbox_replaced_events\n"
           "        WHERE EXISTS (SELECT 1 FROM contributor_outbox_replaced_events);\n"
           "        INSERT INTO contributor_outbox_replaced_events (row_id, event_id, wallet_address, instance_id,\n"
           "            instance_sequence, envelope_length)\n"
           "        SELECT e.rowid, e.event_id, e.wallet_address, e.instance_id, e.instance_sequence,\n"
           "            length(e.final_envelope_bytes)\n"
           "        FROM halmory AS e WHERE e.rowid IS NOT " +
           except +
           " AND (e.event_id = NEW.event_id OR e.rowid = NEW.rowid\n"
           "            OR (e.wallet_address = NEW.wallet_address AND e.instance_id = NEW.instance_id\n"
           "                AND e.instance_sequence = NEW.instance_sequence));\n";
}

// A replace journal and how its rows meet their partners: the event journal
// holds each noted row's lane and envelope length and finds its outbox row's
// state by a join; the outbox journal holds the state and finds the lane by a
// join to the event row.
struct ReplaceJournal {
    std::string table;
    std::string alias;            // of the journal in the statements
    std::string gone;             // which noted rows are gone
    std::string partner;          // " JOIN ..." of the partner row
    std::string lane;             // alias of the row holding the lane and position
    std::string state;            // alias of the row holding the outbox state
    std::string envelope_length;  // of a noted row's event, as SQL
    bool reseats_first_events;    // noted rows are event rows
};

// Takes out what the noted rows now gone counted, and empties the journal.
// Each statement first tests that the journal holds anything, so an insert
// that replaced nothing costs little.
std::string take_out_replaced(const ReplaceJournal& j) {
    const std::string noted = "EXISTS (SELECT 1 FROM " + j.table + ")";
    const std::string journal = j.table + " AS " + j.alias;
    const std::string joined = journal + j.partner;
    // Where the lane of each noted row is read: the journal itself when it
    // holds the lanes, else the journal joined to its partner.
    const bool lane_noted = j.lane == j.alias;
    const std::string lanes = lane_noted ? journal : joined;
    auto lane_sum = [&](const std::string& term) {
        return "(SELECT COALESCE(SUM(" + term + "), 0)\n                FROM " + joined + "\n                WHERE " +
               j.gone + "\n                AND " + j.lane +
               ".wallet_address = contributor_outbox_lane_counts.wallet_address\n                AND " + j.lane +
               ".instance_id = contributor_outbox_lane_counts.instance_id)";
    };
    const std::string& s = j.state;
    std::string sql =
        "        UPDATE contributor_outbox_lane_counts SET\n            undelivered_rows = undelivered_rows - " +
        lane_sum(undelivered(s)) + ",\n            undelivered_bytes = undelivered_bytes - " +
        lane_sum(undelivered(s) + " * " + j.envelope_length) +
        ",\n            quarantined_rows = quarantined_rows - " + lane_sum(s + ".state = 'quarantined'") +
        "\n        WHERE " + noted + "\n            AND (wallet_address, instance_id) IN (SELECT " + j.lane +
        ".wallet_address, " + j.lane + ".instance_id\n                FROM " + lanes +
        ");\n"
        "        DELETE FROM contributor_outbox_claimable\n"
        "        WHERE " + noted + " AND (wallet_address, instance_id, instance_sequence, event_id) IN\n"
        "            (SELECT " + j.lane + ".wallet_address, " + j.lane + ".instance_id, " + j.lane +
        ".instance_sequence, " + j.alias + ".event_id\n             FROM " + lanes +
        (lane_noted ? " " : "\n             ") + "WHERE " + j.gone + ");\n";
    if (j.reseats_first_events)
        sql += reseat_first_events("SELECT " + j.alias + ".row_id FROM " + journal + " WHERE " + j.gone, noted);
    return sql + "        DELETE FROM " + j.table + " WHERE " + noted + ";\n";
}

// Takes out what the noted event rows now gone counted with their outbox
// rows.
std::string take_out_replaced_events() {
    return take_out_replaced({.table = "contributor_outbox_replaced_events",
                              .alias = "g",
                              .gone = kGoneEvents,
                              .partner = " JOIN contributor_event_outbox AS o ON o.event_id = g.event_id",
                              .lane = "g",
                              .state = "o",
                              .envelope_length = "g.envelope_length",
                              .reseats_first_events = true});
}

// Notes the outbox rows that outbox row NEW conflicts with (by event id or
// rowid), other than `except`.
std::string note_replaced_rows(const std::string& except) {
    return "        DELETE FROM contributor_outbox_replaced_rows WHERE EXISTS (SELECT 1 FROM contributor_outbox_replaced_rows);\n"
           "        INSERT INTO contributor_outbox_replaced_rows (row_id, event_id, state)\n"
           "        SELECT e.rowid, e.event_id, e.state FROM contributor_event_outbox AS e\n"
           "        WHERE e.rowid IS NOT " +
           except + " AND (e.event_id = NEW.event_id OR e.rowid = NEW.rowid);\n";
}

// Takes out what the noted outbox rows now gone counted.
std::string take_out_replaced_rows() {
    return take_out_replaced({.table = "contributor_outbox_replaced_rows",
                              .alias = "r",
                              .gone = kGoneRows,
                              .partner = " JOIN halmory AS h ON h.event_id = r.event_id",
                              .lane = "h",
                              .state = "r",
                              .envelope_length = "length(h.final_envelope_bytes)",
                              .reseats_first_events = false});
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
        // The journals of rows a statement may replace (empty between statements).
        {"table", "contributor_outbox_replaced_events",
         R"sql(CREATE TABLE contributor_outbox_replaced_events (
        row_id INTEGER PRIMARY KEY,
        event_id TEXT,
        wallet_address TEXT,
        instance_id TEXT,
        instance_sequence BIGINT,
        envelope_length BIGINT
    ))sql"},
        {"table", "contributor_outbox_replaced_rows",
         R"sql(CREATE TABLE contributor_outbox_replaced_rows (
        row_id INTEGER PRIMARY KEY,
        event_id TEXT,
        state TEXT
    ))sql"},
        // Pending entries only: a claim's lease and an upload's outcome move
        // no entry of it.
        {"index", "idx_contributor_outbox_claimable_due",
         "CREATE INDEX idx_contributor_outbox_claimable_due ON contributor_outbox_claimable(wallet_address, "
         "instance_id, next_attempt_at_utc) WHERE state = 'pending'"},
        {"index", "idx_contributor_upload_attempts_due",
         "CREATE INDEX idx_contributor_upload_attempts_due ON contributor_upload_attempts(wallet_address, state, "
         "next_retry_at_utc)"},
    };
    const std::string old_row = "OLD", new_row = "NEW";
    // A new outbox row counts in its lane and, pending or leased, is
    // claimable; a row it replaced without its delete trigger counts no more.
    objects.push_back({"trigger", "trg_contributor_outbox_before_insert_accounting",
                       trigger("trg_contributor_outbox_before_insert_accounting",
                               "BEFORE INSERT ON contributor_event_outbox", note_replaced_rows("NULL"))});
    objects.push_back({"trigger", "trg_contributor_outbox_insert_accounting",
                       trigger("trg_contributor_outbox_insert_accounting", "AFTER INSERT ON contributor_event_outbox",
                               take_out_replaced_rows() + count_in(new_row) + make_claimable(new_row, ""))});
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
    // counts as the new one (nothing of the package does that); a row of
    // that id it replaced counts no more.
    const std::string rekeyed = "WHEN OLD.event_id IS NOT NEW.event_id";
    objects.push_back({"trigger", "trg_contributor_outbox_before_rekey_accounting",
                       trigger("trg_contributor_outbox_before_rekey_accounting",
                               "BEFORE UPDATE OF event_id ON contributor_event_outbox\n    " + rekeyed,
                               note_replaced_rows("OLD.rowid"))});
    objects.push_back({"trigger", "trg_contributor_outbox_rekey_accounting",
                       trigger("trg_contributor_outbox_rekey_accounting",
                               "AFTER UPDATE OF event_id ON contributor_event_outbox\n    " + rekeyed,
                               take_out_replaced_rows() + count_out(old_row) +
                                   drop_claimable(old_row, claimable(old_row)) + count_in(new_row) +
                                   make_claimable(new_row, ""))});
    objects.push_back({"trigger", "trg_contributor_outbox_delete_accounting",
                       trigger("trg_contributor_outbox_delete_accounting", "AFTER DELETE ON contributor_event_outbox",
                               count_out(old_row) + drop_claimable(old_row, claimable(old_row)) +
                                   "        DELETE FROM contributor_outbox_replaced_rows WHERE row_id = OLD.rowid;\n")});
    // An event row written after its outbox row (foreign keys off or
    // deferred) counts from then on; one it replaced (REPLACE, its delete
    // trigger not fired) counts no more; a deleted one (foreign keys off)
    // takes its outbox row's counts along.
    objects.push_back({"trigger", "trg_halmory_before_insert_outbox_accounting",
                       trigger("trg_halmory_before_insert_outbox_accounting", "BEFORE INSERT ON halmory",
                               note_replaced_events("NULL"))});
    objects.push_back({"trigger", "trg_halmory_insert_outbox_accounting",
                       trigger("trg_halmory_insert_outbox_accounting", "AFTER INSERT ON halmory",
                               take_out_replaced_events() + count_event_in("NEW"))});
    const std::string outbox_state = "(SELECT o.state FROM contributor_event_outbox AS o WHERE o.event_id = OLD.event_id)";
    const std::string old_undelivered = "(SELECT " + undelivered("o") +
                                        "\n                FROM contributor_event_outbox AS o WHERE o.event_id = "
                                        "OLD.event_id)";
    // What OLD counted with its outbox row, taken away.
    const std::string count_event_out =
        "        UPDATE contributor_outbox_lane_counts SET\n            undelivered_rows = undelivered_rows - " +
        old_undelivered + ",\n            undelivered_bytes = undelivered_bytes - " + old_undelivered +
        " * length(OLD.final_envelope_bytes),\n            quarantined_rows = quarantined_rows - (" + outbox_state +
        " = 'quarantined')\n        WHERE wallet_address = OLD.wallet_address AND "
        "instance_id = OLD.instance_id\n            AND EXISTS (SELECT 1 FROM contributor_event_outbox AS "
        "o WHERE o.event_id = OLD.event_id);\n";
    const std::string drop_old_claimable =
        "        DELETE FROM contributor_outbox_claimable\n        WHERE wallet_address = "
        "OLD.wallet_address AND instance_id = OLD.instance_id\n            AND instance_sequence = "
        "OLD.instance_sequence AND event_id = OLD.event_id;\n";
    objects.push_back({"trigger", "trg_halmory_delete_outbox_accounting",
                       trigger("trg_halmory_delete_outbox_accounting", "AFTER DELETE ON halmory",
                               count_event_out + drop_old_claimable +
                                   "        DELETE FROM contributor_outbox_replaced_events WHERE row_id = OLD.rowid;\n" +
                                   reseat_first_events("OLD.rowid"))});
    // An event row whose identity, lane, position or envelope length changes
    // under its outbox row (nothing of the package does that; a repair might)
    // moves what it counted; a row it replaced (UPDATE OR REPLACE) counts no
    // more.
    const std::string changed =
        "UPDATE OF event_id, wallet_address, instance_id, instance_sequence, final_envelope_bytes ON "
        "halmory\n    WHEN OLD.event_id IS NOT NEW.event_id OR OLD.wallet_address IS NOT NEW.wallet_address\n"
        "        OR OLD.instance_id IS NOT NEW.instance_id OR OLD.instance_sequence IS NOT "
        "NEW.instance_sequence\n        OR length(OLD.final_envelope_bytes) IS NOT "
        "length(NEW.final_envelope_bytes)";
    objects.push_back({"trigger", "trg_halmory_before_update_outbox_accounting",
                       trigger("trg_halmory_before_update_outbox_accounting", "BEFORE " + changed,
                               note_replaced_events("OLD.rowid"))});
    objects.push_back({"trigger", "trg_halmory_update_outbox_accounting",
                       trigger("trg_halmory_update_outbox_accounting", "AFTER " + changed,
                               take_out_replaced_events() + count_event_out + drop_old_claimable +
                                   count_event_in("NEW"))});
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
