"""The receipt-trust store: installing the manifest chain and judging its health."""

from __future__ import annotations

import hashlib

from zentrovel.persistence.kordwain.base import (RejectionProofVerificationError, RejectionTrustManifestError,
                                                 _transaction)
from zentrovel.persistence.kordwain.manifests import (_manifest_verifies, _newest_manifest, _parse_manifest,
                                                      _signature_verifies)
from zentrovel.persistence.kordwain.receipts import _reverify_quarantined


class ReceiptTrustStore:
    """The installed receipt-trust manifests of one store."""

    def __init__(self, *, repository) -> None:
        self._repository = repository

    # The newest manifest's row, and whether it verifies again.
    _newest = staticmethod(_newest_manifest)
    _newest_verifies = staticmethod(_manifest_verifies)

    def latest_manifest_version(self) -> int:
        """The highest installed version, 0 when none; the newest manifest is verified again."""
        with _transaction(self._repository) as cursor:
            row = self._newest(cursor)
        if row is None:
            return 0
        if not self._newest_verifies(row):
            raise RejectionProofVerificationError("installed receipt trust manifest no longer verifies")
        return int(row[0])

    def install_manifest(self, *, canonical_manifest_bytes, root_signature) -> None:
        """Verifies and installs the next manifest of the chain (the installed one again is a no-op)."""
        document, key_rows = _parse_manifest(canonical_manifest_bytes)
        data = bytes(canonical_manifest_bytes)
        if not isinstance(root_signature, (bytes, bytearray, memoryview)) or not _signature_verifies(
                data, root_signature):
            raise RejectionTrustManifestError("receipt trust manifest root signature does not verify")
        version = document["manifest_version"]
        previous = document["previous_manifest_sha256"]
        digest = hashlib.sha256(data).hexdigest()
        with _transaction(self._repository) as cursor:
            newest = self._newest(cursor)
            latest = 0 if newest is None else int(newest[0])
            if version == 1 and newest is not None and not self._newest_verifies(newest):
                # The stored chain no longer verifies: it is replaced from version 1.
                cursor.execute("DELETE FROM contributor_receipt_trust_keys")
                cursor.execute("DELETE FROM contributor_receipt_trust_manifests")
            elif newest is not None and version == latest:
                if bytes(newest[2]) == data:
                    return
                raise RejectionTrustManifestError("receipt trust manifest differs from the installed version")
            elif version != latest + 1:
                raise RejectionTrustManifestError(
                    f"receipt trust manifest version {version} does not follow installed version {latest}")
            elif version > 1 and previous != newest[1]:
                raise RejectionTrustManifestError("receipt trust manifest does not follow the installed chain")
            cursor.execute(
                "INSERT INTO contributor_receipt_trust_manifests (manifest_version, previous_manifest_sha256, "
                "manifest_sha256, canonical_manifest_bytes, root_signature) VALUES (?, ?, ?, ?, ?)",
                (version, previous, digest, data, bytes(root_signature)))
            cursor.executemany(
                "INSERT INTO contributor_receipt_trust_keys (manifest_version, key_id, algorithm, state, public_key, "
                "not_before_utc, not_after_utc, revoked_at_utc, revocation_reason, revocation_entry_sha256) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL)", key_rows)
            # Evidence the previous keys could not verify is judged again by the new ones.
            _reverify_quarantined(cursor)

    def check_health(self) -> None:
        """Refuses while quarantined rejection evidence blocks a lane."""
        with _transaction(self._repository) as cursor:
            blocked = cursor.execute(
                "SELECT wallet_address, instance_id FROM contributor_rejection_trust_blocks LIMIT 1").fetchone()
        if blocked is not None:
            raise RejectionTrustManifestError(
                "receipt trust has unresolved quarantined evidence for a lane")
