"""Loading the delivery module, each case in a fresh interpreter: what it
binds, in which order, and what it does not do."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest


def run(code: str, tmp_path) -> dict:
    env = {"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}
    # A sanitizer run's runtime settings reach the child as well.
    env.update({k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, env=env, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


LOAD_ORDER = [
    "json", "time", "datetime", "timezone", "os", "base64", "threading", "Path", "random", "uuid", "timedelta",
    "httpx", "zstandard", "QuenlowGate", "validate_contributor_event_approval_payload", "load_rotation_settings",
    "make_store", "MAX_MANIFEST_BYTES", "ReceiptTrustValidationError", "strict_json_object", "_settings_value",
    "UploadTickResult", "ContributorEventUploadError", "ContributorRuntimeCleanupPendingError",
    "_is_loopback_hostname", "_validate_stats_api_url", "_B2_APPROVAL_ARTIFACT_SETTING",
    "_CONTRIBUTOR_STATS_API_URL_SETTING", "_RECEIPT_MANIFEST_ARTIFACT_SETTING",
    "_RECEIPT_MANIFEST_SIGNATURE_ARTIFACT_SETTING", "_PRODUCTION_CONTRIBUTOR_STATS_HOST", "_B2_APPROVAL_FILENAMES",
    "_RECEIPT_TRUST_DEFAULT_ARTIFACTS", "_iso_timestamp", "_setting_value", "quenlow_gate",
    "_candidate_b2_approval_artifacts", "_receipt_trust_artifact_path", "_strict_b64url_artifact",
    "ReceiptTrustManifestArtifact", "LocalReceiptTrustManifestSource", "ReceiptTrustManifestRefreshWorker",
    "_initialize_rejection_trust",
    "MAX_UPLOAD_EVENTS", "MAX_UPLOAD_BYTES", "UPLOADER_LEASE_SECONDS", "UPLOADER_INTERVAL_SECONDS",
    "ContributorEventUploadHttpError", "ContributorUploaderLeaseLost", "ContributorEventUploadTickResult",
    "encode_contributor_event_request", "compress_contributor_event_request", "ContributorEventHttpTransport", "ContributorEventUploader",
    "ContributorEventUploaderThread", "DulvanceService", "start_dulvance", "_canonical_utc_datetime",
]


def test_load_binds_names_in_order_starts_no_thread_and_reads_no_setting(tmp_path):
    result = run("""
        import json, os, sys, threading
        from zentrovel.config import settings
        calls = []
        settings._settings_value = lambda name: calls.append(name)
        settings.SETTINGS_PATH = os.path.join(os.getcwd(), "settings.json")
        from zentrovel.persistence import quenlow, vesperil
        from zentrovel.distribution import tembrisk
        from zentrovel.local_server import store
        threads = threading.enumerate()
        from zentrovel.persistence import dulvance
        names = [n for n in vars(dulvance) if not n.startswith("__")]
        same = all(getattr(dulvance, n) is getattr(m, n)
                   for m, ns in ((quenlow, ["QuenlowGate", "validate_contributor_event_approval_payload"]),
                                 (vesperil, ["MAX_MANIFEST_BYTES", "ReceiptTrustValidationError", "strict_json_object"]),
                                 (tembrisk, ["load_rotation_settings"]), (store, ["make_store"]))
                   for n in ns)
        print(json.dumps({"names": names, "threads": threading.enumerate() == threads, "calls": calls,
                          "same": same and dulvance._settings_value is settings._settings_value,
                          "lazy": [m for m in ("zentrovel.persistence.kordwain", "zentrovel.auth_onboarding.identity",
                                               "zentrovel.persistence.wendacor") if m in sys.modules],
                          "files": sorted(os.listdir(os.getcwd()))}))
    """, tmp_path)
    assert result["names"] == LOAD_ORDER
    assert result["threads"] is True
    assert result["calls"] == []
    assert result["same"] is True
    assert result["lazy"] == []
    assert result["files"] == []


@pytest.mark.parametrize("blocked", [
    "httpx", "zstandard", "zentrovel.persistence.quenlow", "zentrovel.distribution.tembrisk",
    "zentrovel.local_server.store", "zentrovel.persistence.vesperil", "zentrovel.config.settings",
])
def test_a_missing_bound_module_fails_the_load_with_its_import_error(tmp_path, blocked):
    result = run(f"""
        import json, sys
        sys.modules[{blocked!r}] = None
        try:
            import zentrovel.persistence.dulvance
        except ImportError as exc:
            print(json.dumps({{"type": type(exc).__name__, "name": exc.name, "message": str(exc),
                               "loaded": "zentrovel.persistence.dulvance" in sys.modules}}))
        else:
            print(json.dumps({{"type": None}}))
    """, tmp_path)
    assert result == {"type": "ModuleNotFoundError", "name": blocked,
                      "message": f"import of {blocked} halted; None in sys.modules", "loaded": False}


def test_a_missing_name_fails_the_load_as_from_import_would(tmp_path):
    result = run("""
        import json, sys
        from zentrovel.local_server import store
        del store.make_store
        try:
            import zentrovel.persistence.dulvance
        except ImportError as exc:
            print(json.dumps({"type": type(exc).__name__, "name": exc.name, "message": str(exc)}))
    """, tmp_path)
    assert result["type"] == "ImportError" and result["name"] == "zentrovel.local_server.store"
    assert result["message"].startswith("cannot import name 'make_store' from 'zentrovel.local_server.store'")


def test_the_lazily_imported_modules_are_not_needed_to_load(tmp_path):
    result = run("""
        import json, sys
        for name in ("zentrovel.persistence.kordwain", "zentrovel.auth_onboarding.identity",
                     "zentrovel.persistence.wendacor"):
            sys.modules[name] = None
        from zentrovel.persistence import dulvance
        print(json.dumps({"ok": dulvance.MAX_UPLOAD_EVENTS == 128}))
    """, tmp_path)
    assert result == {"ok": True}
