"""The contributor outbox: admitted events, their delivery bookkeeping and the receipt trust that judges rejections.

Its parts, one module each:

- ``trust``: the receipt-trust store (``manifests``: the manifests it installs);
- ``lease``: the uploader lease of a data directory and the fence of every write under it;
- ``admission``: a prepared event becomes the next pending event of its lane;
- ``claims``: the wallet lanes with work, and the next run of due events leased into an upload attempt;
- ``attempts``: how an upload attempt and a status attempt went;
- ``status``: judging the events of a sequence range that wait for their status;
- ``receipts``: rejection receipts verified into proofs, or kept as quarantined evidence;
- ``base``: the errors, the write transaction and the updates of many event rows that they share.

Admitted events live in ``halmory``; each has one ``contributor_event_outbox``
row: pending -> leased (claimed into an upload attempt) -> pending again
(retry), queued_waiting_resolution (sent; its status range is due) or
quarantined. An upload attempt covers a run of one instance's sequence
numbers; a claim never spans an event leased by another attempt, so the
events of an attempt are the leased events of its range.

Triggers of the store's schema keep, as rows change, each lane's counts
(``contributor_outbox_lane_counts``: undelivered and quarantined events, the
undelivered envelope bytes, the lane's first admission) and its claimable
events (``contributor_outbox_claimable``: pending and leased, by sequence and
by due time), so lanes, claims and the uploader's health cost what they
return, not the history delivered so far.

Receipt-trust manifests are root-signed key lists with which rejection
receipts of delivered events are verified. A manifest's bytes are exactly
``vesperil.canonical_json_bytes`` of one object::

    {"keys": [{"algorithm": "ed25519", "key_id": ..., "not_after_utc": ...,
               "not_before_utc": ..., "public_key_b64url": ..., "state": ...}, ...],
     "manifest_version": n,
     "previous_manifest_sha256": null or the SHA-256 of version n - 1's bytes}

and its root signature is Ed25519 by the release-pinned root key over
``MANIFEST_SIGNATURE_DOMAIN``, one NUL byte and the manifest bytes. Versions
form a chain: each one names the digest of the one before it. Nothing that
does not verify is ever stored.

Every operation works on the store's database through
``repository.transaction()`` (an immediate transaction on a pooled
connection of its own); lease renewals and delivery bookkeeping use the
store's ``bookkeeping_transaction()`` where it has one (see
``base._transaction``).

The names below are the outbox's interface; callers read them here at each
call, so a name rebound on this package is the one they call.
"""

from __future__ import annotations

# In the order the outbox has always listed them.
from zentrovel.persistence.kordwain.manifests import MANIFEST_SIGNATURE_DOMAIN
from zentrovel.persistence.kordwain.base import (ContributorEventIntegrityConflict, RejectionProofVerificationError,
                                                 RejectionTrustManifestError)
from zentrovel.persistence.kordwain.trust import ReceiptTrustStore
from zentrovel.persistence.kordwain.lease import (acquire_uploader_lease, release_uploader_lease,
                                                  require_uploader_lease_epoch)
from zentrovel.persistence.kordwain.claims import StoredEvent, ClaimedUploadBatch
from zentrovel.persistence.kordwain.admission import admit_contributor_event
from zentrovel.persistence.kordwain.claims import original_wallet_lanes, _release_stale_claims, claim_next_upload_batch
from zentrovel.persistence.kordwain.attempts import (mark_upload_attempt_sending, MAX_SERVER_CODE_CHARS,
                                                     finish_upload_attempt, PendingStatusAttempt,
                                                     pending_status_attempts, finish_status_attempt)
from zentrovel.persistence.kordwain.status import MAX_STATUS_ITEMS, StatusResolution, DeliveryStatusRangeResolver
from zentrovel.persistence.kordwain.receipts import (REJECTION_RECEIPT_DOMAIN,
                                                     verify_rejected_status_item_against_local_event,
                                                     verify_rejected_status_item_in_transaction)
from zentrovel.persistence.kordwain import base

# The classes keep the module they have always been known by: their reprs,
# pickles and tracebacks name this package, not the part that holds them.
for _class in (ContributorEventIntegrityConflict, RejectionProofVerificationError, RejectionTrustManifestError,
               ReceiptTrustStore, StoredEvent, ClaimedUploadBatch, PendingStatusAttempt, StatusResolution,
               DeliveryStatusRangeResolver):
    _class.__module__ = __name__
del _class

# The write lock and its table are replaced in a forked child; they are read
# where they live, never copied here.
_PROCESS_STATE = frozenset({"_writers_lock", "_writers"})


def __getattr__(name):
    if name in _PROCESS_STATE:
        return getattr(base, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
