"""The uploader lease of a data directory: its grant, release and fence."""

from __future__ import annotations

from zentrovel.persistence.kordwain.base import _transaction

# One row per data directory: the owner holding the lease, until when, and the
# epoch issued at its grant. A grant to another owner (the directory had no
# lease, or its expiry is not after now) issues the next epoch; the holder's
# renewal keeps its epoch. Times are canonical UTC text, so comparing the
# texts compares the times.
#
# The uploader's errors are imported when they are raised or caught, not at
# load: loading the outbox does not load the uploader and its transport.

# An expiry before every canonical time: a released lease.
_RELEASED_AT_UTC = "0001-01-01T00:00:00.000000Z"


def acquire_uploader_lease(repository, *, data_directory_id, owner_id, now_utc, expires_at_utc):
    """The lease epoch when the lease is (now) this owner's, else None."""
    with _transaction(repository, bookkeeping=True) as cursor:
        # One statement: a renewal runs before every claim and fence.
        row = cursor.execute(
            "INSERT INTO contributor_uploader_leases (data_directory_id, owner_id, expires_at_utc, lease_epoch) "
            "VALUES (?, ?, ?, 1) "
            "ON CONFLICT(data_directory_id) DO UPDATE SET "
            "lease_epoch = CASE WHEN contributor_uploader_leases.owner_id = excluded.owner_id "
            "THEN contributor_uploader_leases.lease_epoch ELSE contributor_uploader_leases.lease_epoch + 1 END, "
            "owner_id = excluded.owner_id, expires_at_utc = excluded.expires_at_utc "
            "WHERE contributor_uploader_leases.owner_id = excluded.owner_id "
            "OR contributor_uploader_leases.expires_at_utc <= ? "
            "RETURNING lease_epoch",
            (data_directory_id, owner_id, expires_at_utc, now_utc)).fetchone()
    return None if row is None else int(row[0])


def release_uploader_lease(repository, *, data_directory_id, owner_id) -> None:
    """Expires this owner's lease; the epoch counter stays."""
    with _transaction(repository, bookkeeping=True) as cursor:
        cursor.execute(
            "UPDATE contributor_uploader_leases SET expires_at_utc = ? WHERE data_directory_id = ? AND owner_id = ?",
            (_RELEASED_AT_UTC, data_directory_id, owner_id))


def require_uploader_lease_epoch(cursor, *, dialect, data_directory_id, owner_id, lease_epoch, now_utc) -> None:
    """Inside the caller's transaction: refuses unless `owner_id` holds `lease_epoch` unexpired."""
    if dialect != "sqlite":
        raise ValueError("the contributor outbox supports the sqlite dialect only")
    row = cursor.execute(
        "SELECT owner_id, expires_at_utc, lease_epoch FROM contributor_uploader_leases WHERE data_directory_id = ?",
        (data_directory_id,)).fetchone()
    if row is None or row[0] != owner_id or row[2] != lease_epoch or not row[1] > now_utc:
        from zentrovel.persistence.dulvance import ContributorUploaderLeaseLost

        raise ContributorUploaderLeaseLost("uploader lease epoch is no longer held")


def _lease_held(cursor, *, data_directory_id, owner_id, lease_epoch, now_utc) -> bool:
    from zentrovel.persistence.dulvance import ContributorUploaderLeaseLost

    try:
        require_uploader_lease_epoch(cursor, dialect="sqlite", data_directory_id=data_directory_id,
                                     owner_id=owner_id, lease_epoch=lease_epoch, now_utc=now_utc)
    except ContributorUploaderLeaseLost:
        return False
    return True
