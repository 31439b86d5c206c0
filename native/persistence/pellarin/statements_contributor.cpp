// Contributor-statistics tables, in creation order.
// Each text is one whole statement, stored exactly as it is run.
#include "statements.hpp"

namespace pellarin::ddl {

// Lists the contributor tables as statements to be run from first to last. Parents precede
// children: halmory comes before the outbox and the quarantined rejections, and the trust
// manifests before their keys; instances and authors must already exist. With foreign keys
// enforced, an outbox row blocks deletion of its halmory row, whereas a quarantined rejection is
// deleted along with it. Ranges include both ends, so 5 to 5 is one sequence number. Adding a
// statement means raising 18 here and in the header; a size larger than the list leaves empty
// texts at the end without a compile error.
const std::array<std::string_view, 18> contributor_stats = {
    // contributor_event_sequences
    R"sql(CREATE TABLE IF NOT EXISTS contributor_event_sequences (
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        next_sequence BIGINT NOT NULL CHECK(next_sequence > 0),
        PRIMARY KEY(wallet_address, instance_id)
    ))sql",
    // halmory: one row per revision of a source record, keyed by the event
    // id (which carries the revision); a lane's sequence numbers are unique.
    R"sql(CREATE TABLE IF NOT EXISTS halmory (
        event_id TEXT PRIMARY KEY,
        event_type TEXT NOT NULL,
        event_schema_version TEXT NOT NULL,
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        occurred_at_utc TEXT NOT NULL,
        observed_at_utc TEXT NOT NULL,
        source_record_type TEXT NOT NULL,
        source_record_id TEXT NOT NULL,
        instance_sequence BIGINT NOT NULL CHECK(instance_sequence > 0),
        payload_sha256 TEXT NOT NULL,
        semantic_fingerprint TEXT NOT NULL,
        final_envelope_sha256 TEXT NOT NULL,
        final_envelope_bytes BLOB NOT NULL,
        UNIQUE(wallet_address, instance_id, instance_sequence)
    ))sql",
    // contributor_event_outbox
    R"sql(CREATE TABLE IF NOT EXISTS contributor_event_outbox (
        event_id TEXT PRIMARY KEY
            REFERENCES halmory(event_id) ON DELETE RESTRICT,
        state TEXT NOT NULL DEFAULT 'pending'
            CHECK(state IN (
                'pending',
                'leased',
                'queued_waiting_resolution',
                'canonically_accepted_acknowledged',
                'rejected_acknowledged',
                'quarantined'
            )),
        lease_owner_id TEXT,
        lease_expires_at_utc TEXT,
        attempt_count BIGINT NOT NULL DEFAULT 0 CHECK(attempt_count >= 0),
        next_attempt_at_utc TEXT,
        next_status_poll_at_utc TEXT,
        last_error_code TEXT,
        quarantine_code TEXT
    ))sql",
    // contributor_uploader_leases
    R"sql(CREATE TABLE IF NOT EXISTS contributor_uploader_leases (
        data_directory_id TEXT PRIMARY KEY,
        owner_id TEXT NOT NULL,
        expires_at_utc TEXT NOT NULL,
        lease_epoch BIGINT NOT NULL DEFAULT 1 CHECK(lease_epoch > 0)
    ))sql",
    // contributor_upload_attempts
    R"sql(CREATE TABLE IF NOT EXISTS contributor_upload_attempts (
        attempt_id TEXT PRIMARY KEY,
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        sequence_start BIGINT NOT NULL CHECK(sequence_start > 0),
        sequence_end BIGINT NOT NULL CHECK(sequence_end >= sequence_start),
        event_count BIGINT NOT NULL CHECK(event_count > 0),
        uncompressed_bytes BIGINT NOT NULL CHECK(uncompressed_bytes > 0),
        compressed_bytes BIGINT CHECK(compressed_bytes > 0),
        state TEXT NOT NULL CHECK(state IN (
            'prepared',
            'sending',
            'publish_pending',
            'durably_queued',
            'retryable',
            'durably_rejected',
            'status_polling',
            'complete',
            'quarantined'
        )),
        attempt_count BIGINT NOT NULL DEFAULT 0 CHECK(attempt_count >= 0),
        created_at_utc TEXT NOT NULL,
        updated_at_utc TEXT NOT NULL,
        next_retry_at_utc TEXT,
        last_error_code TEXT,
        lease_owner_id TEXT,
        lease_epoch BIGINT NOT NULL DEFAULT 0 CHECK(lease_epoch >= 0),
        lease_expires_at_utc TEXT
    ))sql",
    // contributor_status_range_work
    R"sql(CREATE TABLE IF NOT EXISTS contributor_status_range_work (
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        root_sequence_start BIGINT NOT NULL CHECK(root_sequence_start > 0),
        root_sequence_end BIGINT NOT NULL
            CHECK(root_sequence_end >= root_sequence_start),
        sequence_start BIGINT NOT NULL CHECK(sequence_start > 0),
        sequence_end BIGINT NOT NULL CHECK(sequence_end >= sequence_start),
        state TEXT NOT NULL CHECK(state IN (
            'pending',
            'committed',
            'quarantined'
        )),
        last_error_code TEXT,
        PRIMARY KEY(
            wallet_address,
            instance_id,
            root_sequence_start,
            root_sequence_end,
            sequence_start,
            sequence_end
        )
    ))sql",
    // contributor_compaction_watermarks
    R"sql(CREATE TABLE IF NOT EXISTS contributor_compaction_watermarks (
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        confirmed_sequence BIGINT NOT NULL DEFAULT 0
            CHECK(confirmed_sequence >= 0),
        last_checkpoint_sha256 TEXT,
        updated_at_utc TEXT NOT NULL,
        PRIMARY KEY(wallet_address, instance_id)
    ))sql",
    // contributor_accepted_checkpoints
    R"sql(CREATE TABLE IF NOT EXISTS contributor_accepted_checkpoints (
        checkpoint_id TEXT PRIMARY KEY,
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        sequence_start BIGINT NOT NULL CHECK(sequence_start > 0),
        sequence_end BIGINT NOT NULL CHECK(sequence_end >= sequence_start),
        ordered_range_sha256 TEXT NOT NULL,
        resolution_evidence_bytes BLOB NOT NULL,
        previous_checkpoint_sha256 TEXT,
        checkpoint_sha256 TEXT NOT NULL UNIQUE,
        created_at_utc TEXT NOT NULL,
        UNIQUE(wallet_address, instance_id, sequence_start, sequence_end)
    ))sql",
    // contributor_rejection_proofs
    R"sql(CREATE TABLE IF NOT EXISTS contributor_rejection_proofs (
        event_id TEXT PRIMARY KEY,
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        instance_sequence BIGINT NOT NULL CHECK(instance_sequence > 0),
        payload_sha256 TEXT NOT NULL,
        final_envelope_sha256 TEXT NOT NULL,
        event_schema_version TEXT NOT NULL,
        rejection_code TEXT NOT NULL,
        rejection_receipt_id TEXT NOT NULL,
        signing_key_id TEXT NOT NULL,
        canonical_proof_bytes BLOB NOT NULL,
        proof_sha256 TEXT NOT NULL,
        verified_manifest_version BIGINT NOT NULL
            CHECK(verified_manifest_version > 0),
        verified_at_utc TEXT NOT NULL,
        trust_state TEXT NOT NULL DEFAULT 'verified'
            CHECK(trust_state IN ('verified', 'quarantined')),
        quarantine_code TEXT,
        UNIQUE(wallet_address, instance_id, instance_sequence)
    ))sql",
    // contributor_rejection_trust_blocks
    R"sql(CREATE TABLE IF NOT EXISTS contributor_rejection_trust_blocks (
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        earliest_quarantined_sequence BIGINT NOT NULL
            CHECK(earliest_quarantined_sequence > 0),
        event_id TEXT NOT NULL,
        quarantine_code TEXT NOT NULL,
        manifest_version BIGINT NOT NULL CHECK(manifest_version > 0),
        updated_at_utc TEXT NOT NULL,
        PRIMARY KEY(wallet_address, instance_id)
    ))sql",
    // contributor_quarantined_rejections
    R"sql(CREATE TABLE IF NOT EXISTS contributor_quarantined_rejections (
        event_id TEXT PRIMARY KEY
            REFERENCES halmory(event_id) ON DELETE CASCADE,
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        instance_sequence BIGINT NOT NULL CHECK(instance_sequence > 0),
        root_sequence_start BIGINT NOT NULL CHECK(root_sequence_start > 0),
        root_sequence_end BIGINT NOT NULL
            CHECK(root_sequence_end >= root_sequence_start),
        range_sequence_start BIGINT NOT NULL CHECK(range_sequence_start > 0),
        range_sequence_end BIGINT NOT NULL
            CHECK(range_sequence_end >= range_sequence_start),
        canonical_status_item_bytes BLOB NOT NULL,
        status_item_sha256 TEXT NOT NULL,
        quarantine_code TEXT NOT NULL,
        observed_at_utc TEXT NOT NULL,
        UNIQUE(wallet_address, instance_id, instance_sequence)
    ))sql",
    // contributor_backfill_checkpoints
    R"sql(CREATE TABLE IF NOT EXISTS contributor_backfill_checkpoints (
        source_family TEXT PRIMARY KEY,
        last_source_sort_key TEXT,
        consent_version TEXT NOT NULL,
        consent_effective_at_utc TEXT NOT NULL,
        completed INTEGER NOT NULL DEFAULT 0 CHECK(completed IN (0, 1)),
        updated_at_utc TEXT NOT NULL
    ))sql",
    // contributor_backfill_skips
    R"sql(CREATE TABLE IF NOT EXISTS contributor_backfill_skips (
        source_family TEXT NOT NULL,
        source_record_id TEXT NOT NULL,
        reason_code TEXT NOT NULL,
        observed_at_utc TEXT NOT NULL,
        PRIMARY KEY(source_family, source_record_id)
    ))sql",
    // contributor_data_readiness_state
    R"sql(CREATE TABLE IF NOT EXISTS contributor_data_readiness_state (
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        data_kind TEXT NOT NULL,
        transition_ordinal BIGINT NOT NULL CHECK(transition_ordinal > 0),
        ready INTEGER NOT NULL CHECK(ready IN (0, 1)),
        data_version TEXT,
        reason_code TEXT,
        affected_product_type TEXT,
        changed_at_utc TEXT NOT NULL,
        PRIMARY KEY(wallet_address, instance_id, data_kind)
    ))sql",
    // contributor_uploader_state
    R"sql(CREATE TABLE IF NOT EXISTS contributor_uploader_state (
        data_directory_id TEXT PRIMARY KEY,
        last_success_at_utc TEXT,
        last_error_code TEXT,
        last_attempted_sequence BIGINT,
        last_acknowledged_sequence BIGINT,
        paused INTEGER NOT NULL DEFAULT 0 CHECK(paused IN (0, 1)),
        pause_reason_code TEXT,
        admission_depth BIGINT NOT NULL DEFAULT 0 CHECK(admission_depth >= 0),
        admission_bytes BIGINT NOT NULL DEFAULT 0 CHECK(admission_bytes >= 0),
        pending_rows BIGINT NOT NULL DEFAULT 0 CHECK(pending_rows >= 0),
        pending_bytes BIGINT NOT NULL DEFAULT 0 CHECK(pending_bytes >= 0),
        quarantine_count BIGINT NOT NULL DEFAULT 0
            CHECK(quarantine_count >= 0),
        updated_at_utc TEXT NOT NULL
    ))sql",
    // contributor_receipt_trust_manifests
    R"sql(CREATE TABLE IF NOT EXISTS contributor_receipt_trust_manifests (
        manifest_version BIGINT PRIMARY KEY CHECK(manifest_version > 0),
        previous_manifest_sha256 TEXT,
        manifest_sha256 TEXT NOT NULL UNIQUE,
        canonical_manifest_bytes BLOB NOT NULL,
        root_signature BLOB NOT NULL
    ))sql",
    // contributor_receipt_trust_keys
    R"sql(CREATE TABLE IF NOT EXISTS contributor_receipt_trust_keys (
        manifest_version BIGINT NOT NULL
            REFERENCES contributor_receipt_trust_manifests(manifest_version)
            ON DELETE RESTRICT,
        key_id TEXT NOT NULL,
        algorithm TEXT NOT NULL,
        state TEXT NOT NULL CHECK(state IN ('active', 'retired', 'revoked')),
        public_key BLOB NOT NULL,
        not_before_utc TEXT NOT NULL,
        not_after_utc TEXT NOT NULL,
        revoked_at_utc TEXT,
        revocation_reason TEXT,
        revocation_entry_sha256 TEXT,
        PRIMARY KEY(manifest_version, key_id)
    ))sql",
    // contributor_instance_heartbeat_sources
    R"sql(CREATE TABLE IF NOT EXISTS contributor_instance_heartbeat_sources (
        instance_key TEXT PRIMARY KEY,
        heartbeat_source_id TEXT NOT NULL,
        heartbeat_bucket_utc TEXT NOT NULL,
        heartbeat_at_utc TEXT NOT NULL,
        worker_started_at_utc TEXT NOT NULL,
        worker_state TEXT NOT NULL,
        restart_count BIGINT NOT NULL CHECK(restart_count >= 0),
        uptime_seconds REAL,
        instance_id INTEGER NOT NULL REFERENCES instances(id),
        author_id INTEGER NOT NULL REFERENCES authors(id)
    ))sql",
};

}  // namespace pellarin::ddl
