"""Signing side of the delivery tests: receipt-trust manifest chains and their
signature files, and signed contributor event approvals. Keys are generated
per test session; none is stored anywhere."""

from __future__ import annotations

import base64
import copy
import hashlib
import json

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

MANIFEST_DOMAIN = b"zentrovel:contributor-receipt-trust-manifest:v1\x00"
APPROVAL_DOMAIN = b"zentrovel:contributor-event-v2-approval:v1\x00"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def raw_public(key: Ed25519PrivateKey) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False).encode("utf-8")


class TrustChain:
    """Manifests 1..n chained by digest and signed by `root`."""

    def __init__(self, root: Ed25519PrivateKey) -> None:
        self.root = root
        self.signing_key = Ed25519PrivateKey.generate()
        self._manifests: list[bytes] = []
        self.keys: dict[int, list[dict]] = {}  # version -> its key entries, when not the default one

    def manifest(self, version: int) -> bytes:
        while len(self._manifests) < version:
            n = len(self._manifests) + 1
            previous = hashlib.sha256(self._manifests[-1]).hexdigest() if self._manifests else None
            document = {
                "manifest_version": n,
                "previous_manifest_sha256": previous,
                "keys": self.keys.get(n) or [
                    {"key_id": f"k{n}", "algorithm": "ed25519", "state": "active",
                     "public_key_b64url": b64url(raw_public(self.signing_key)),
                     "not_before_utc": "2026-01-01T00:00:00.000000Z",
                     "not_after_utc": "2036-01-01T00:00:00.000000Z"}],
            }
            self._manifests.append(canonical(document))
        return self._manifests[version - 1]

    def signature(self, version: int, data: bytes | None = None) -> bytes:
        data = self.manifest(version) if data is None else data
        return self.root.sign(MANIFEST_DOMAIN + data)

    def write(self, manifest_dir, signature_dir, versions, *, stem="m{}") -> None:
        manifest_dir.mkdir(parents=True, exist_ok=True)
        signature_dir.mkdir(parents=True, exist_ok=True)
        for v in versions:
            name = stem.format(v)
            (manifest_dir / f"{name}.json").write_bytes(self.manifest(v))
            (signature_dir / f"{name}.sig.b64url").write_text(b64url(self.signature(v)) + "\n")


# --- approvals ----------------------------------------------------------------

def approval_claims(quenlow) -> dict:
    pin = dict(quenlow.RELEASE_PINNED_EVENT_LEGAL_SOURCE_REVISION)
    topics = ["all evaluated expressions", "private discretionary research", "machine details", "server-side IP",
              "indefinite retention", "no delete path", "wallet-scoped visibility", "permanent archive",
              "model research or training", "opt-out", "correction restriction erasure", "raw PnL exclusion",
              "secret exclusion"]
    binding = f"/terms /privacy {pin['terms_generated_path']} {pin['privacy_generated_path']}"
    return {
        "approval_protocol_version": 1,
        "gate": "B2",
        "approved": True,
        "signed_consent_reference": "consent-ref-7",
        "terms_scope": topics,
        "legal_content_wiring": {"wired_before_default_on": True, "legal_content_reference": binding},
        "event_protocol_version": 2,
        "consent_version": "2026-04",
        "effective_at_utc": "2026-04-27T12:34:56Z",
        "legal_source_revision": pin,
    }


def signed_approval(claims: dict, key: Ed25519PrivateKey) -> dict:
    signed = APPROVAL_DOMAIN + canonical(claims)
    payload = copy.deepcopy(claims)
    payload["canonical_signed_bytes_b64url"] = b64url(signed)
    payload["signature_b64url"] = b64url(key.sign(signed))
    return payload


# --- outbox events ----------------------------------------------------------------

def envelope(n: int, size: int = 200) -> bytes:
    """A JSON envelope of about `size` bytes with mixed text."""
    body = json.dumps({"n": n, "note": ("é\n\"\\ö" * size)[:size]}, ensure_ascii=False, sort_keys=True)
    return body.encode("utf-8")


def admit(kordwain, store, *, wallet="0xwallet", instance="inst-a", n=1, now="2026-01-01T00:00:00.000000Z",
          data=None):
    data = envelope(n) if data is None else data
    return kordwain.admit_contributor_event(
        store, event_id=f"{wallet}-{instance}-{n}", event_type="simulation_completed", event_schema_version="1",
        wallet_address=wallet, instance_id=instance, occurred_at_utc=now, observed_at_utc=now,
        source_record_type="simulation", source_record_id=f"sim-{n}", payload_sha256=hashlib.sha256(data).hexdigest(),
        final_envelope_bytes=data, final_envelope_sha256=hashlib.sha256(data).hexdigest(), now_utc=now)
