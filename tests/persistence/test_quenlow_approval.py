"""Root-signed contributor event approvals, terms scope, legal revision and the default-on approval."""

from __future__ import annotations

import base64
import copy
import json
from types import MappingProxyType

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from zentrovel.persistence import quenlow, vesperil
from zentrovel.persistence.quenlow import ContributorStatsConsentError, Quenlow

DOMAIN = b"zentrovel:contributor-event-v2-approval:v1\x00"
PIN = dict(quenlow.RELEASE_PINNED_EVENT_LEGAL_SOURCE_REVISION)
B2_TOPICS = [
    "all evaluated expressions",
    "private discretionary research",
    "machine details",
    "server-side IP",
    "indefinite retention",
    "no delete path",
    "wallet-scoped visibility",
]
EVENT_TOPICS = B2_TOPICS + [
    "permanent archive",
    "model research or training",
    "opt-out",
    "correction restriction erasure",
    "raw PnL exclusion",
    "secret exclusion",
]
BINDING = f"/terms /privacy {PIN['terms_generated_path']} {PIN['privacy_generated_path']}"


# --- signing side -----------------------------------------------------------


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def raw_public(key: Ed25519PrivateKey) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def canonical(claims: dict) -> bytes:
    return json.dumps(claims, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def base_claims() -> dict:
    return {
        "approval_protocol_version": 1,
        "gate": "B2",
        "approved": True,
        "signed_consent_reference": "consent-ref-7",
        "terms_scope": list(EVENT_TOPICS),
        "legal_content_wiring": {"wired_before_default_on": True, "legal_content_reference": BINDING},
        "event_protocol_version": 2,
        "consent_version": "2026-04",
        "effective_at_utc": "2026-04-27T12:34:56Z",
        "legal_source_revision": dict(PIN),
    }


def sign(claims: dict, key: Ed25519PrivateKey, signed: bytes | None = None) -> dict:
    """The approval document for ``claims``; ``signed`` overrides the signed bytes."""
    signed = DOMAIN + canonical(claims) if signed is None else signed
    payload = copy.deepcopy(claims)
    payload["canonical_signed_bytes_b64url"] = b64url(signed)
    payload["signature_b64url"] = b64url(key.sign(signed))
    return payload


@pytest.fixture(scope="module")
def root_key() -> Ed25519PrivateKey:
    return Ed25519PrivateKey.generate()


@pytest.fixture
def pinned_root(monkeypatch, root_key):
    monkeypatch.setattr(quenlow, "RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL", b64url(raw_public(root_key)))
    return root_key


def refused(payload, message, **kwargs) -> ContributorStatsConsentError:
    with pytest.raises(ContributorStatsConsentError) as caught:
        quenlow.validate_contributor_event_approval_payload(payload, **kwargs)
    assert str(caught.value) == message
    return caught.value


# --- the whole verification -------------------------------------------------


def test_signed_approval_gives_the_consent_boundary(pinned_root):
    claims = base_claims()
    claims["consent_version"] = "  2026-04  "
    claims["signed_consent_reference"] = "\tconsent-ref-7 "
    claims["effective_at_utc"] = " 2026-04-27T12:34:56Z"
    result = quenlow.validate_contributor_event_approval_payload(sign(claims, pinned_root))
    assert type(result) is Quenlow
    assert result == Quenlow("2026-04", "2026-04-27T12:34:56Z", "consent-ref-7")


def test_trusted_key_replaces_the_pinned_root(monkeypatch, root_key):
    monkeypatch.setattr(quenlow, "RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL", "not read at all")
    payload = sign(base_claims(), root_key)
    result = quenlow.validate_contributor_event_approval_payload(payload, trusted_public_key=raw_public(root_key))
    assert result.consent_version == "2026-04"
    other = raw_public(Ed25519PrivateKey.generate())
    refused(payload, "contributor event approval signature is not trusted", trusted_public_key=other)


def test_release_pinned_root_of_the_package_is_read_when_no_key_is_given(root_key):
    # The package's own root signed nothing here, so a test key is not trusted by it.
    assert quenlow.RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL == vesperil.RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL
    error = refused(sign(base_claims(), root_key), "contributor event approval signature is not trusted")
    assert isinstance(error.__cause__, InvalidSignature)


def test_every_single_byte_change_of_the_signed_bytes_is_refused(pinned_root):
    claims = base_claims()
    signed = DOMAIN + canonical(claims)
    for position in range(len(signed)):
        tampered = bytearray(signed)
        tampered[position] ^= 0x01
        # Signed by the root over the tampered bytes, yet they no longer describe the claims.
        refused(sign(claims, pinned_root, bytes(tampered)), "contributor event approval signed bytes disagree with its claims")


@pytest.mark.parametrize(
    ("member", "value"),
    [
        ("consent_version", "2026-05"),
        ("effective_at_utc", "2026-04-27T12:34:57Z"),
        ("signed_consent_reference", "consent-ref-8"),
        ("terms_scope", EVENT_TOPICS[:-1] + ["secret exclusions"]),
    ],
)
def test_a_claim_changed_after_signing_is_refused(pinned_root, member, value):
    payload = sign(base_claims(), pinned_root)
    payload[member] = value
    refused(payload, "contributor event approval signed bytes disagree with its claims")


def test_every_single_byte_change_of_the_signature_or_key_is_refused(root_key):
    payload = sign(base_claims(), root_key)
    signature = base64.urlsafe_b64decode(payload["signature_b64url"] + "==")
    key = raw_public(root_key)
    for position in range(len(signature)):
        tampered = bytearray(signature)
        tampered[position] ^= 0x80
        forged = dict(payload, signature_b64url=b64url(bytes(tampered)))
        error = refused(forged, "contributor event approval signature is not trusted", trusted_public_key=key)
        assert isinstance(error.__cause__, InvalidSignature)
    for position in range(len(key)):
        tampered = bytearray(key)
        tampered[position] ^= 0x01
        error = refused(payload, "contributor event approval signature is not trusted", trusted_public_key=bytes(tampered))
        assert isinstance(error.__cause__, (InvalidSignature, ValueError))


@pytest.mark.parametrize(
    "signer_bytes",
    [
        pytest.param(lambda c: canonical(dict(c, approval_protocol_version=1.0)), id="float-written-as-integer"),
        pytest.param(
            lambda c: json.dumps(c, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode(),
            id="non-ascii-escaped",
        ),
        pytest.param(lambda c: json.dumps(c, separators=(",", ":"), ensure_ascii=False).encode(), id="keys-unsorted"),
        pytest.param(lambda c: json.dumps(c, sort_keys=True, ensure_ascii=False).encode(), id="spaced-separators"),
        pytest.param(lambda c: canonical(c).decode().encode("utf-16"), id="not-utf8"),
        pytest.param(lambda c: canonical(c) + b"\n", id="trailing-newline"),
    ],
)
def test_bytes_that_canonicalise_differently_are_refused(pinned_root, signer_bytes):
    claims = base_claims()
    claims["consent_version"] = "Grüße-2026"
    claims["legal_content_wiring"] = {"legal_content_reference": BINDING, "wired_before_default_on": True}
    signed = DOMAIN + signer_bytes(claims)
    assert signed != DOMAIN + canonical(claims)
    refused(sign(claims, pinned_root, signed), "contributor event approval signed bytes disagree with its claims")


def test_integer_signed_where_the_document_carries_a_float_is_refused(pinned_root):
    claims = base_claims()
    signed = DOMAIN + canonical(claims)
    claims["approval_protocol_version"] = 1.0
    refused(sign(claims, pinned_root, signed), "contributor event approval signed bytes disagree with its claims")
    # Signed as it stands, the float passes: 1.0 equals 1.
    assert quenlow.validate_contributor_event_approval_payload(sign(claims, pinned_root)).consent_version == "2026-04"


def test_non_ascii_claims_signed_canonically_pass(pinned_root):
    claims = base_claims()
    claims["consent_version"] = "Grüße-2026-€"
    claims["terms_scope"] = ["Ünïcode preamble"] + EVENT_TOPICS
    assert quenlow.validate_contributor_event_approval_payload(sign(claims, pinned_root)).consent_version == "Grüße-2026-€"


def test_signed_bytes_are_domain_nul_and_canonical_claims(pinned_root):
    claims = base_claims()
    payload = sign(claims, pinned_root)
    assert quenlow._EVENT_APPROVAL_DOMAIN == DOMAIN
    assert base64.urlsafe_b64decode(payload["canonical_signed_bytes_b64url"] + "==") == DOMAIN + vesperil.canonical_json_bytes(claims)
    assert quenlow._EVENT_APPROVAL_CLAIM_FIELDS == tuple(base_claims())
    assert quenlow._EVENT_APPROVAL_FIELDS == frozenset(payload)


def twelve(**changes) -> dict:
    payload = {**base_claims(), "canonical_signed_bytes_b64url": "AAAA", "signature_b64url": "AAAA"}
    payload.update(changes)
    return payload


@pytest.mark.parametrize(
    ("payload", "message", "cause"),
    [
        (["not", "a", "mapping"], "contributor event approval has missing or unknown members", None),
        ({k: v for k, v in twelve().items() if k != "signature_b64url"}, "contributor event approval has missing or unknown members", None),
        (twelve(legal_content_evidence={}), "contributor event approval has missing or unknown members", None),
        ({**twelve(), 1: "x"}, "contributor event approval has missing or unknown members", None),
        (twelve(canonical_signed_bytes_b64url="not base64!"), "contributor event approval signature evidence is invalid", vesperil.ReceiptTrustValidationError),
        (twelve(signature_b64url="a+b/"), "contributor event approval signature evidence is invalid", vesperil.ReceiptTrustValidationError),
        (twelve(signature_b64url=None), "contributor event approval signature evidence is invalid", vesperil.ReceiptTrustValidationError),
    ],
)
def test_evidence_refusals(payload, message, cause):
    error = refused(payload, message)
    if cause is None:
        assert error.__cause__ is None
    else:
        assert isinstance(error.__cause__, cause)


def test_malformed_pinned_root_is_invalid_evidence(monkeypatch, root_key):
    monkeypatch.setattr(quenlow, "RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL", "=bad=")
    error = refused(sign(base_claims(), root_key), "contributor event approval signature evidence is invalid")
    assert "release-pinned contributor approval root" in str(error.__cause__)


def test_disagreeing_bytes_are_refused_before_the_signature_is_looked_at(pinned_root):
    payload = sign(base_claims(), pinned_root)
    payload["consent_version"] = "changed"
    payload["signature_b64url"] = b64url(b"\0" * 10)
    refused(payload, "contributor event approval signed bytes disagree with its claims")


@pytest.mark.parametrize(
    ("signature_length", "key"),
    [
        (63, None),
        (65, None),
        (64, b"\1" * 31),
        (64, "k" * 32),
        (64, bytearray(32)),
        (64, memoryview(bytes(32))),
    ],
)
def test_ed25519_evidence_of_invalid_length(root_key, signature_length, key):
    payload = sign(base_claims(), root_key)
    signature = base64.urlsafe_b64decode(payload["signature_b64url"] + "==")
    payload["signature_b64url"] = b64url((signature * 2)[:signature_length])
    refused(payload, "contributor event approval Ed25519 evidence has invalid length", trusted_public_key=key or raw_public(root_key))


def test_signature_of_another_key_or_other_bytes_is_not_trusted(pinned_root):
    claims = base_claims()
    refused(sign(claims, Ed25519PrivateKey.generate()), "contributor event approval signature is not trusted")
    payload = sign(claims, pinned_root)
    payload["signature_b64url"] = sign(dict(claims, consent_version="x"), pinned_root)["signature_b64url"]
    refused(payload, "contributor event approval signature is not trusted")


def test_unserialisable_claim_errors_propagate(pinned_root):
    payload = twelve(terms_scope={1, 2})
    with pytest.raises(TypeError):
        quenlow.validate_contributor_event_approval_payload(payload)


def _mutate(**changes):
    def apply(claims):
        claims.update(changes)
        return claims

    return apply


def _mutate_in(member, **changes):
    def apply(claims):
        claims[member] = {**claims[member], **changes}
        return claims

    return apply


def _drop_from(member, key):
    def apply(claims):
        claims[member] = {k: v for k, v in claims[member].items() if k != key}
        return claims

    return apply


def _wiring(reference):
    return _mutate(legal_content_wiring={"wired_before_default_on": True, "content_proof": reference})


def _without_topics(*topics):
    return _mutate(terms_scope=[t for t in EVENT_TOPICS if t not in topics])


CLAIM_REFUSALS = [
    ("approval-version-text", _mutate(approval_protocol_version="1"), "contributor event approval must declare approval_protocol_version 1"),
    ("approval-version-2", _mutate(approval_protocol_version=2), "contributor event approval must declare approval_protocol_version 1"),
    ("approval-version-first", _mutate(approval_protocol_version=None, gate="B3"), "contributor event approval must declare approval_protocol_version 1"),
    ("gate-other", _mutate(gate="B3"), "B2 approval artifact must declare gate B2"),
    ("gate-lower", _mutate(gate="b2"), "B2 approval artifact must declare gate B2"),
    ("approved-1", _mutate(approved=1), "B2 approval artifact is not approved"),
    ("reference-blank", _mutate(signed_consent_reference="   "), "B2 approval must include signed_consent_reference"),
    ("scope-number", _mutate(terms_scope=7), "B2 approval terms_scope must be a non-empty list or delimited string"),
    ("scope-empty", _mutate(terms_scope=" ;, "), "B2 approval terms_scope must be non-empty"),
    ("scope-b2-missing", _without_topics("machine details", "opt-out"), "B2 approval terms_scope missing required topic(s): machine details"),
    ("scope-event-missing", _without_topics("opt-out", "secret exclusion"), "contributor event approval terms_scope missing required topic(s): opt-out, secret exclusion"),
    ("wiring-null", _mutate(legal_content_wiring=None), "B2 approval requires legal_content_wiring evidence"),
    ("wiring-empty", _mutate(legal_content_wiring={}), "B2 legal/content wiring must be wired before default-on activation"),
    ("wiring-no-reference", _mutate(legal_content_wiring={"wired_before_default_on": True, "legal_reference": " "}), "B2 legal/content wiring requires a legal/content reference or browser/content proof"),
    ("event-version-1", _mutate(event_protocol_version=1), "contributor event approval must declare event_protocol_version 2"),
    ("event-version-text", _mutate(event_protocol_version="2"), "contributor event approval must declare event_protocol_version 2"),
    ("consent-empty", _mutate(consent_version=" "), "contributor event approval requires bounded consent_version"),
    ("consent-null", _mutate(consent_version=None), "contributor event approval requires bounded consent_version"),
    ("consent-129-bytes", _mutate(consent_version="€" * 43), "contributor event approval requires bounded consent_version"),
    ("effective-offset", _mutate(effective_at_utc="2026-04-27T12:34:56+00:00"), "consent timestamps must be canonical UTC RFC3339"),
    ("effective-zero-fraction", _mutate(effective_at_utc="2026-04-27T12:34:56.000000Z"), "consent timestamp is not canonical"),
    ("effective-month-13", _mutate(effective_at_utc="2026-13-01T00:00:00Z"), "consent timestamp is invalid"),
    ("effective-number", _mutate(effective_at_utc=20260427), "consent timestamps must be canonical UTC RFC3339"),
    ("revision-not-mapping", _mutate(legal_source_revision=["generator_path"]), "contributor event approval requires an exact legal_source_revision"),
    ("revision-eleventh-key", _mutate_in("legal_source_revision", extra="x"), "contributor event approval requires an exact legal_source_revision"),
    ("revision-missing-key", _drop_from("legal_source_revision", "privacy_generated_sha256"), "contributor event approval requires an exact legal_source_revision"),
    ("revision-upper-digest", _mutate_in("legal_source_revision", generator_sha256=PIN["generator_sha256"].upper()), "contributor event approval generator_sha256 does not match the release pin"),
    ("revision-first-in-pin-order", _mutate_in("legal_source_revision", privacy_source_sha256="0" * 64, generator_path="other.py"), "contributor event approval generator_path does not match the release pin"),
    ("revision-number", _mutate_in("legal_source_revision", terms_generated_sha256=7), "contributor event approval terms_generated_sha256 does not match the release pin"),
    ("wiring-no-terms", _wiring(f"/privacy {PIN['terms_generated_path']} {PIN['privacy_generated_path']}".replace("/terms", "")), "contributor event approval legal wiring does not bind /terms"),
    ("wiring-no-privacy", _wiring(f"/terms {PIN['terms_generated_path']}"), "contributor event approval legal wiring does not bind /privacy"),
    ("wiring-no-generated-pages", _wiring("/terms/privacy"), f"contributor event approval legal wiring does not bind {PIN['terms_generated_path']}"),
    ("wiring-no-privacy-page", _wiring(f"/terms/privacy {PIN['terms_generated_path']}"), f"contributor event approval legal wiring does not bind {PIN['privacy_generated_path']}"),
]


@pytest.mark.parametrize(("mutation", "message"), [c[1:] for c in CLAIM_REFUSALS], ids=[c[0] for c in CLAIM_REFUSALS])
def test_claim_refusals_of_correctly_signed_approvals(pinned_root, mutation, message):
    refused(sign(mutation(base_claims()), pinned_root), message)


CLAIM_ACCEPTANCES = [
    ("approval-version-float", _mutate(approval_protocol_version=1.0)),
    ("approval-version-true", _mutate(approval_protocol_version=True)),
    ("event-version-float", _mutate(event_protocol_version=2.0)),
    ("consent-128-bytes", _mutate(consent_version=" " + "v" * 128 + " ")),
    ("consent-number", _mutate(consent_version=3)),
    ("scope-text", _mutate(terms_scope=";\n".join(EVENT_TOPICS))),
    ("wiring-several-references", _mutate(legal_content_wiring={
        "wired_before_default_on": True,
        "legal_reference": f"/privacy {PIN['privacy_generated_path']}",
        "browser_content_proof": f"/terms {PIN['terms_generated_path']}",
        "ignored": "x",
    })),
]


@pytest.mark.parametrize("mutation", [c[1] for c in CLAIM_ACCEPTANCES], ids=[c[0] for c in CLAIM_ACCEPTANCES])
def test_claim_forms_that_pass(pinned_root, mutation):
    assert isinstance(quenlow.validate_contributor_event_approval_payload(sign(mutation(base_claims()), pinned_root)), Quenlow)


def test_consent_version_is_counted_after_trimming(pinned_root):
    result = quenlow.validate_contributor_event_approval_payload(sign(_mutate(consent_version="  " + "é" * 64 + "  ")(base_claims()), pinned_root))
    assert result.consent_version == "é" * 64


# --- terms scope ------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "items"),
    [
        ("a;\nb, c,,d,", ["a", "b", "c", "d"]),
        ("one\r\ntwo;;three", ["one", "two", "three"]),
        ([" x ", 5, "", "  ", "y"], ["x", "5", "y"]),
        (("t", None), ["t", "None"]),
        (["dup", "dup"], ["dup", "dup"]),
    ],
)
def test_terms_scope_items(value, items):
    assert quenlow._terms_scope_items(value) == items


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ("", "B2 approval terms_scope must be non-empty"),
        (" ,;\n ", "B2 approval terms_scope must be non-empty"),
        ([], "B2 approval terms_scope must be non-empty"),
        ([" "], "B2 approval terms_scope must be non-empty"),
        (None, "B2 approval terms_scope must be a non-empty list or delimited string"),
        ({"a": 1}, "B2 approval terms_scope must be a non-empty list or delimited string"),
        (3, "B2 approval terms_scope must be a non-empty list or delimited string"),
        (True, "B2 approval terms_scope must be a non-empty list or delimited string"),
        (b"a,b", "B2 approval terms_scope must be a non-empty list or delimited string"),
        (bytearray(b"a"), "B2 approval terms_scope must be a non-empty list or delimited string"),
    ],
)
def test_terms_scope_refusals(value, message):
    with pytest.raises(ContributorStatsConsentError, match=f"^{message}$"):
        quenlow._terms_scope_items(value)


@pytest.mark.parametrize(
    ("value", "normalised"),
    [
        ("Server_Side-IP", "server side ip"),
        ("  WALLET-SCOPED   visibility!! ", "wallet scoped visibility"),
        ("Raw PnL exclusion", "raw pnl exclusion"),
        ("Résumé 42", "r sum 42"),
        ("İstanbul", "i stanbul"),
        ("---", ""),
    ],
)
def test_normalize_topic(value, normalised):
    assert quenlow._normalize_topic(value) == normalised


def test_topic_tables():
    assert quenlow.REQUIRED_B2_TERMS_SCOPE_TOPICS == tuple(B2_TOPICS)
    assert quenlow.REQUIRED_EVENT_TERMS_SCOPE_TOPICS == tuple(EVENT_TOPICS)


@pytest.mark.parametrize(
    ("scope", "covered"),
    [
        (["no delete paths"], {"no delete path"}),
        (["Server_Side-IP"], {"server-side IP"}),
        (["machine details, no delete paths and server side IP"], {"machine details", "no delete path", "server-side IP"}),
        ("machine details, no delete paths and server side IP", {"machine details", "no delete path", "server-side IP"}),
        (["Opt outs"], {"opt-out"}),
        (["private research"], set()),
        (["private", "discretionary research"], set()),
        ([12345], set()),
    ],
)
def test_coverage_by_normalised_substring(scope, covered):
    rest = [t for t in EVENT_TOPICS if t not in covered]
    # Everything else is named by the table, so only the covered topics may be missing from the message.
    with pytest.raises(ContributorStatsConsentError) as caught:
        quenlow._validate_event_terms_scope(list(scope) if isinstance(scope, list) else scope)
    assert str(caught.value) == "contributor event approval terms_scope missing required topic(s): " + ", ".join(rest)


def test_number_items_are_matched_as_text():
    assert quenlow._validate_event_terms_scope(EVENT_TOPICS + [2026]) is None
    assert quenlow._validate_event_terms_scope(["all evaluated expressions 2"] + EVENT_TOPICS[1:]) is None


# --- legal content ----------------------------------------------------------


@pytest.mark.parametrize(
    ("payload", "wiring"),
    [
        (
            {"legal_content_wiring": {"wired_before_default_on": True, "content_proof": " proof ", "legal_reference": "r"}},
            {"wired_before_default_on": True, "legal_reference": "r", "content_proof": "proof"},
        ),
        (
            {"legal_content_evidence": {"wired_before_default_on": True, "legal_content_reference": " ", "content_proof": "p"}},
            {"wired_before_default_on": True, "content_proof": "p"},
        ),
        (
            {"legal_content_wiring": None, "legal_content_evidence": {"wired_before_default_on": True, "content_reference": 7}},
            {"wired_before_default_on": True, "content_reference": "7"},
        ),
        (
            {"legal_content_wiring": MappingProxyType({"wired_before_default_on": True, "browser_content_proof": "b", "legal_reference": 0, "x": "y"})},
            {"wired_before_default_on": True, "browser_content_proof": "b"},
        ),
    ],
)
def test_legal_content_wiring(payload, wiring):
    result = quenlow._legal_content_wiring(payload)
    assert result == wiring and list(result) == list(wiring)


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        ({}, "B2 approval requires legal_content_wiring evidence"),
        ({"legal_content_wiring": "wired"}, "B2 approval requires legal_content_wiring evidence"),
        ({"legal_content_wiring": {}, "legal_content_evidence": {"wired_before_default_on": True, "content_proof": "p"}}, "B2 legal/content wiring must be wired before default-on activation"),
        ({"legal_content_wiring": {"wired_before_default_on": 1, "content_proof": "p"}}, "B2 legal/content wiring must be wired before default-on activation"),
        ({"legal_content_wiring": {"wired_before_default_on": "true", "content_proof": "p"}}, "B2 legal/content wiring must be wired before default-on activation"),
        ({"legal_content_wiring": {"wired_before_default_on": True, "content_proof": False, "legal_reference": None}}, "B2 legal/content wiring requires a legal/content reference or browser/content proof"),
    ],
)
def test_legal_content_wiring_refusals(payload, message):
    with pytest.raises(ContributorStatsConsentError, match=f"^{message}$"):
        quenlow._legal_content_wiring(payload)


def test_release_pin_is_read_only_and_ordered():
    pin = quenlow.RELEASE_PINNED_EVENT_LEGAL_SOURCE_REVISION
    assert list(pin) == [
        "generator_path",
        "generator_sha256",
        "terms_source_path",
        "terms_source_sha256",
        "terms_generated_path",
        "terms_generated_sha256",
        "privacy_source_path",
        "privacy_source_sha256",
        "privacy_generated_path",
        "privacy_generated_sha256",
    ]
    assert all(isinstance(v, str) and v for v in pin.values())
    assert quenlow._LEGAL_SOURCE_REVISION_FIELDS == frozenset(pin)
    with pytest.raises(TypeError):
        pin["generator_path"] = "x"
    with pytest.raises(TypeError):
        del pin["generator_path"]


def test_legal_source_revision_accepts_the_pin_and_wiring():
    wiring = {"wired_before_default_on": True, "content_reference": BINDING}
    assert quenlow._validate_legal_source_revision(dict(PIN), legal_content_wiring=wiring) is None
    with pytest.raises(TypeError):
        quenlow._validate_legal_source_revision(dict(PIN))


# --- default-on approval ----------------------------------------------------


def b2_document(**changes) -> dict:
    document = {
        "gate": "B2",
        "approved": True,
        "signed_consent_reference": "consent-ref-7",
        "terms_scope": list(B2_TOPICS),
        "legal_content_wiring": {"wired_before_default_on": True, "content_proof": "proof"},
        "consent_version": "ignored",
        "signature_b64url": "ignored",
    }
    document.update(changes)
    return {k: v for k, v in document.items() if v is not Ellipsis}


def test_default_on_approval_is_returned_normalised():
    result = quenlow.validate_b2_approval_payload(
        b2_document(gate=" B2 ", signed_consent_reference="  ref  ", terms_scope="  a ;" + ",".join(B2_TOPICS))
    )
    assert result == {
        "gate": "B2",
        "approved": True,
        "signed_consent_reference": "ref",
        "terms_scope": ["a"] + B2_TOPICS,
        "legal_content_wiring": {"wired_before_default_on": True, "content_proof": "proof"},
    }
    assert list(result) == ["gate", "approved", "signed_consent_reference", "terms_scope", "legal_content_wiring"]


def test_default_on_wiring_may_sit_under_evidence():
    result = quenlow.validate_b2_approval_payload(
        b2_document(legal_content_wiring=..., legal_content_evidence={"wired_before_default_on": True, "legal_reference": "/terms"})
    )
    assert result["legal_content_wiring"] == {"wired_before_default_on": True, "legal_reference": "/terms"}


B2_REFUSALS = [
    ("gate-lower", b2_document(gate="b2"), "B2 approval artifact must declare gate B2"),
    ("gate-missing", b2_document(gate=...), "B2 approval artifact must declare gate B2"),
    ("gate-wrong-and-unapproved", b2_document(gate="B1", approved=...), "B2 approval artifact must declare gate B2"),
    ("not-a-mapping", ["gate", "B2"], "B2 approval artifact must declare gate B2"),
    ("approved-1", b2_document(approved=1), "B2 approval artifact is not approved"),
    ("approved-text", b2_document(approved="true"), "B2 approval artifact is not approved"),
    ("approved-missing", b2_document(approved=...), "B2 approval artifact is not approved"),
    ("reference-blank", b2_document(signed_consent_reference=" \t"), "B2 approval must include signed_consent_reference"),
    ("reference-missing", b2_document(signed_consent_reference=...), "B2 approval must include signed_consent_reference"),
    ("scope-missing", b2_document(terms_scope=...), "B2 approval terms_scope must be a non-empty list or delimited string"),
    ("scope-empty", b2_document(terms_scope=[]), "B2 approval terms_scope must be non-empty"),
    ("scope-several-missing", b2_document(terms_scope=["server side ip", "indefinite retention"]), "B2 approval terms_scope missing required topic(s): all evaluated expressions, private discretionary research, machine details, no delete path, wallet-scoped visibility"),
    ("wiring-missing", b2_document(legal_content_wiring=...), "B2 approval requires legal_content_wiring evidence"),
    ("wiring-not-wired", b2_document(legal_content_wiring={"content_proof": "p"}), "B2 legal/content wiring must be wired before default-on activation"),
    ("wiring-no-reference", b2_document(legal_content_wiring={"wired_before_default_on": True}), "B2 legal/content wiring requires a legal/content reference or browser/content proof"),
]


@pytest.mark.parametrize(("document", "message"), [c[1:] for c in B2_REFUSALS], ids=[c[0] for c in B2_REFUSALS])
def test_default_on_refusals(document, message):
    with pytest.raises(ContributorStatsConsentError) as caught:
        quenlow.validate_b2_approval_payload(document)
    assert str(caught.value) == message


def test_public_signatures_and_docs():
    import inspect

    assert str(inspect.signature(quenlow.validate_contributor_event_approval_payload)) == "(payload, *, trusted_public_key=None)"
    assert str(inspect.signature(quenlow.validate_b2_approval_payload)) == "(payload)"
    assert quenlow.validate_contributor_event_approval_payload.__doc__ == (
        "Verify one root-signed contributor event approval and its exact legal revision."
    )
    assert quenlow.validate_b2_approval_payload.__doc__ == "Validate and normalize the B2 default-on consent approval artifact."
    with pytest.raises(TypeError):
        quenlow.validate_contributor_event_approval_payload(twelve(), b"k" * 32)
