"""Status resolution: judging the events of a sequence range that wait for their status."""

from __future__ import annotations

import dataclasses

from zentrovel.persistence.kordwain.attempts import _bounded_code
from zentrovel.persistence.kordwain.base import (ContributorEventIntegrityConflict, RejectionProofVerificationError,
                                                 _is_count, _transaction, _update_events)

MAX_STATUS_ITEMS = 512


@dataclasses.dataclass(frozen=True)
class StatusResolution:
    confirmed_through: int
    blocked_reason: str | None


def _status_page(answer, *, sequence_start, sequence_end) -> tuple[list, int | None]:
    """The items and the next sequence of one status answer, or ValueError."""
    if not isinstance(answer, dict) or set(answer) != {"items", "next_sequence"}:
        raise ValueError("contributor status answer must hold exactly items and next_sequence")
    items, following = answer["items"], answer["next_sequence"]
    if not isinstance(items, list) or len(items) > MAX_STATUS_ITEMS:
        raise ValueError("contributor status answer items are invalid")
    if following is not None and not _is_count(following):
        raise ValueError("contributor status answer next_sequence is invalid")
    previous = None
    for item in items:
        if (not isinstance(item, dict) or not {"sequence", "event_id", "delivery_status"} <= set(item)
                or not set(item) <= {"sequence", "event_id", "delivery_status", "receipt"}
                or not _is_count(item["sequence"]) or not isinstance(item["event_id"], str)
                or not isinstance(item["delivery_status"], str)):
            raise ValueError("contributor status answer item is invalid")
        if previous is not None and item["sequence"] <= previous:
            raise ValueError("contributor status answer items are not ascending")
        if not sequence_start <= item["sequence"] <= sequence_end:
            raise ValueError("contributor status answer item lies outside the asked range")
        previous = item["sequence"]
    return items, following


class DeliveryStatusRangeResolver:
    """Judges the events of one instance's sequence range that wait for their status."""

    def __init__(self, repository, *, wallet_address, instance_id, fetch_status, rejection_verifier,
                 transaction_rejection_verifier, lease_fence, transaction_lease_fence):
        self.repository = repository
        self.wallet_address = wallet_address
        self.instance_id = instance_id
        self.fetch_status = fetch_status
        self.rejection_verifier = rejection_verifier
        self.transaction_rejection_verifier = transaction_rejection_verifier
        self.lease_fence = lease_fence
        self.transaction_lease_fence = transaction_lease_fence

    def _items(self, sequence_start, sequence_end) -> dict:
        items = {}
        cursor = sequence_start
        while True:
            answer = self.fetch_status(sequence_start=cursor, sequence_end=sequence_end)
            page, following = _status_page(answer, sequence_start=cursor, sequence_end=sequence_end)
            for item in page:
                items[item["sequence"]] = item
            # Only a next sequence that moves forward inside the range is asked for.
            if following is None or not cursor < following <= sequence_end:
                return items
            cursor = following

    def _local_rows(self, cursor, sequence_start, sequence_end) -> list:
        rows = cursor.execute(
            "SELECT h.instance_sequence, h.event_id, o.state FROM halmory AS h "
            "JOIN contributor_event_outbox AS o ON o.event_id = h.event_id "
            "WHERE h.wallet_address = ? AND h.instance_id = ? AND h.instance_sequence BETWEEN ? AND ? "
            "ORDER BY h.instance_sequence",
            (self.wallet_address, self.instance_id, sequence_start, sequence_end)).fetchall()
        return [(int(sequence), event_id, state) for sequence, event_id, state in rows]

    @staticmethod
    def _check_event_ids(rows, items) -> None:
        local = {sequence: event_id for sequence, event_id, _ in rows}
        for sequence, item in items.items():
            if sequence in local and local[sequence] != item["event_id"]:
                raise ContributorEventIntegrityConflict(
                    f"status item {sequence} names event {item['event_id']}, the outbox holds {local[sequence]}")

    @staticmethod
    def _judged(rows, items):
        """The waiting events confirmation reaches, with their items, up to the first that stops it."""
        for sequence, event_id, state in rows:
            if state != "queued_waiting_resolution":
                continue
            item = items.get(sequence)
            status = "missing" if item is None else item["delivery_status"]
            yield sequence, event_id, item, status
            if status not in ("accepted", "rejected"):
                return

    def _verify_rejections(self, items, sequence_start, sequence_end) -> frozenset:
        """Verifies, before the write, every rejection that confirmation reaches; their sequences.

        The verifier records evidence that does not verify in a transaction of
        its own, so it runs here, never inside the write.
        """
        if not any(item["delivery_status"] == "rejected" for item in items.values()):
            return frozenset()
        with _transaction(self.repository, bookkeeping=True) as cursor:
            rows = self._local_rows(cursor, sequence_start, sequence_end)
        self._check_event_ids(rows, items)
        verified = set()
        for sequence, _, item, status in self._judged(rows, items):
            if status != "rejected":
                continue
            if self.rejection_verifier is None:
                raise RejectionProofVerificationError(
                    f"status item {sequence} is a rejection and the uploader has no rejection verifier")
            self.rejection_verifier(item)
            verified.add(sequence)
        return frozenset(verified)

    def resolve(self, *, sequence_start, sequence_end) -> StatusResolution:
        sequence_start, sequence_end = int(sequence_start), int(sequence_end)
        items = self._items(sequence_start, sequence_end)
        verified = self._verify_rejections(items, sequence_start, sequence_end)
        self.lease_fence()
        with _transaction(self.repository, bookkeeping=True) as cursor:
            self.transaction_lease_fence(cursor, "sqlite")
            rows = self._local_rows(cursor, sequence_start, sequence_end)
            self._check_event_ids(rows, items)
            confirmed, blocked = sequence_end, None
            accepted, rejected = [], []
            for sequence, event_id, item, status in self._judged(rows, items):
                if status == "accepted":
                    accepted.append((event_id,))
                    continue
                if status == "rejected" and sequence in verified:
                    self.transaction_rejection_verifier(cursor, dialect="sqlite", item=item,
                                                        wallet_address=self.wallet_address,
                                                        instance_id=self.instance_id)
                    rejected.append((event_id,))
                    continue
                # Not final, missing, or a rejection that started waiting after
                # the verification: confirmation stops before it.
                confirmed, blocked = sequence - 1, status
                break
            _update_events(cursor, "state = 'canonically_accepted_acknowledged', next_status_poll_at_utc = NULL, "
                                   "last_error_code = NULL", accepted)
            _update_events(cursor, "state = 'rejected_acknowledged', next_status_poll_at_utc = NULL, "
                                   "last_error_code = NULL", rejected)
            cursor.execute(
                "INSERT INTO contributor_status_range_work (wallet_address, instance_id, root_sequence_start, "
                "root_sequence_end, sequence_start, sequence_end, state, last_error_code) "
                "VALUES (?, ?, ?, ?, ?, ?, 'committed', ?) ON CONFLICT (wallet_address, instance_id, root_sequence_start, "
                "root_sequence_end, sequence_start, sequence_end) DO UPDATE SET state = 'committed', "
                "last_error_code = excluded.last_error_code",
                (self.wallet_address, self.instance_id, sequence_start, sequence_end, sequence_start, sequence_end,
                 _bounded_code(blocked)))
        return StatusResolution(confirmed_through=confirmed, blocked_reason=blocked)
