"""The module's records, errors and constants, and its argument rules."""

from __future__ import annotations

import dataclasses
import inspect
import types

import pytest

from zentrovel.persistence import dulvance


def test_upload_tick_result_defaults_and_fresh_lists():
    a = dulvance.UploadTickResult(1, 2)
    b = dulvance.UploadTickResult(uploaded=1, skipped=2)
    assert (a.opted_out, a.upload_response, a.sample_ids, a.warehouse_readback_id) == (False, None, [], None)
    assert a == b and a.sample_ids is not b.sample_ids
    a.sample_ids.append("s")
    assert b.sample_ids == []
    assert [f.name for f in dataclasses.fields(a)] == [
        "uploaded", "skipped", "opted_out", "upload_response", "sample_ids", "warehouse_readback_id"]


def test_tick_result_defaults_and_equality():
    r = dulvance.ContributorEventUploadTickResult(True)
    assert r == dulvance.ContributorEventUploadTickResult(lease_held=True)
    assert (r.uploaded_events, r.status_ranges_completed, r.retryable_failures, r.credential_blocked_wallets,
            r.opted_out) == (0, 0, 0, (), False)
    assert r != dulvance.ContributorEventUploadTickResult(True, 1)
    assert repr(r).startswith("ContributorEventUploadTickResult(lease_held=True, uploaded_events=0")


def test_artifact_record():
    art = dulvance.ReceiptTrustManifestArtifact(manifest_version=3, canonical_manifest_bytes=b"{}",
                                                root_signature=b"s" * 64)
    assert art == dulvance.ReceiptTrustManifestArtifact(3, b"{}", b"s" * 64)
    with pytest.raises(TypeError):
        dulvance.ReceiptTrustManifestArtifact(3, b"{}")


@pytest.mark.parametrize("record", [
    dulvance.UploadTickResult(0, 0),
    dulvance.ContributorEventUploadTickResult(False),
    dulvance.ReceiptTrustManifestArtifact(1, b"", b""),
])
def test_records_are_frozen(record):
    field = dataclasses.fields(record)[0].name
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(record, field, 5)
    assert type(record).__module__ == "zentrovel.persistence.dulvance"


def test_error_hierarchy():
    base = dulvance.ContributorEventUploadError
    assert base.__bases__ == (RuntimeError,)
    for cls in (dulvance.ContributorRuntimeCleanupPendingError, dulvance.ContributorEventUploadHttpError,
                dulvance.ContributorUploaderLeaseLost):
        assert cls.__bases__ == (base,)
        assert cls.__module__ == "zentrovel.persistence.dulvance"
    assert str(base("m")) == "m" and str(dulvance.ContributorUploaderLeaseLost("lost")) == "lost"


def test_http_error_fields_and_message():
    error = dulvance.ContributorEventUploadHttpError(status_code=429, error_code="E")
    assert (error.status_code, error.error_code, error.retry_after_seconds) == (429, "E", None)
    assert str(error) == "contributor event upload returned 429: E"
    with pytest.raises(dulvance.ContributorEventUploadError):
        raise error
    with pytest.raises(RuntimeError):
        raise error
    converted = dulvance.ContributorEventUploadHttpError(status_code="503", error_code=7, retry_after_seconds="x")
    assert (converted.status_code, converted.error_code, converted.retry_after_seconds) == (503, "7", "x")
    assert str(converted) == "contributor event upload returned 503: 7"
    with pytest.raises(ValueError):
        dulvance.ContributorEventUploadHttpError(status_code="abc", error_code="e")


def test_cleanup_pending_error():
    service = object()
    for error in (dulvance.ContributorRuntimeCleanupPendingError("m", runtime_service=service),
                  dulvance.ContributorRuntimeCleanupPendingError(message="m", runtime_service=service)):
        assert str(error) == "m" and error.runtime_service is service
    assert dulvance.ContributorRuntimeCleanupPendingError.__doc__ == (
        "Expose a failed-start runtime whose incomplete cleanup is retryable.")


@pytest.mark.parametrize("call, message", [
    (lambda: dulvance.ContributorRuntimeCleanupPendingError("m"),
     "ContributorRuntimeCleanupPendingError.__init__() missing 1 required keyword-only argument: "
     "'runtime_service'"),
    (lambda: dulvance.ContributorRuntimeCleanupPendingError("m", object()),
     "ContributorRuntimeCleanupPendingError.__init__() takes 2 positional arguments but 3 were given"),
    (lambda: dulvance.ContributorEventUploadHttpError(429, "e"),
     "ContributorEventUploadHttpError.__init__() takes 1 positional argument but 3 were given"),
    (lambda: dulvance.ContributorEventUploadHttpError(status_code=1),
     "ContributorEventUploadHttpError.__init__() missing 1 required keyword-only argument: 'error_code'"),
    (lambda: dulvance.encode_contributor_event_request(),
     "encode_contributor_event_request() missing 1 required positional argument: 'events'"),
    (lambda: dulvance.compress_contributor_event_request(b"x", b"y"),
     "compress_contributor_event_request() takes 1 positional argument but 2 were given"),
    (lambda: dulvance._validate_stats_api_url(uri="x"),
     "_validate_stats_api_url() got an unexpected keyword argument 'uri'"),
    (lambda: dulvance._setting_value("a", setting_name="a"),
     "_setting_value() got multiple values for argument 'setting_name'"),
])
def test_wrong_calls_raise_the_interpreter_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("fn, params", [
    (dulvance._is_loopback_hostname, "(hostname: str) -> bool"),
    (dulvance._iso_timestamp, "(seconds: float | int | None) -> str"),
    (dulvance.ContributorEventHttpTransport.get_status,
     "(self, url: str, *, token: str, instance_id: str, sequence_start: int, sequence_end: int)"
     " -> Mapping[str, Any]"),
    (dulvance.ContributorEventHttpTransport.__init__, "(self, client: Any = None) -> None"),
])
def test_signatures_are_visible(fn, params):
    assert str(inspect.signature(fn)) == params


def test_constants():
    assert (dulvance.MAX_UPLOAD_EVENTS, dulvance.MAX_UPLOAD_BYTES, dulvance.UPLOADER_LEASE_SECONDS) == (128, 262144, 30)
    assert dulvance.UPLOADER_INTERVAL_SECONDS == 0.05 and type(dulvance.UPLOADER_INTERVAL_SECONDS) is float
    assert dulvance._B2_APPROVAL_ARTIFACT_SETTING == "contributor_stats_b2_approval_artifact"
    assert dulvance._CONTRIBUTOR_STATS_API_URL_SETTING == "contributor_stats_api_url"
    assert dulvance._RECEIPT_MANIFEST_ARTIFACT_SETTING == "vesperil_manifest_artifact"
    assert dulvance._RECEIPT_MANIFEST_SIGNATURE_ARTIFACT_SETTING == "vesperil_manifest_signature_artifact"
    assert dulvance._B2_APPROVAL_FILENAMES == ("b2-consent-approval.json", "contributor-stats-b2-consent-approval.json",
                                               "contributor_stats_b2_consent_terms.json")
    defaults = dulvance._RECEIPT_TRUST_DEFAULT_ARTIFACTS
    assert isinstance(defaults, types.MappingProxyType)
    assert dict(defaults) == {"vesperil_manifest_artifact": "contributor-receipt-trust-manifest.json",
                              "vesperil_manifest_signature_artifact": "contributor-receipt-trust-manifest.sig.b64url"}
    with pytest.raises(TypeError):
        defaults["x"] = "y"
