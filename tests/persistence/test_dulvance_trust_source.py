"""The local receipt-trust source: single and archive layouts on disk, the
version selection rules, and the signature file reader."""

from __future__ import annotations

import base64
import json
import os
import threading

import pytest

from zentrovel.persistence import dulvance

Error = dulvance.ContributorEventUploadError
Source = dulvance.LocalReceiptTrustManifestSource
SIG = bytes(range(64))


def sig_text(data: bytes = SIG, *, pad: bool = False) -> str:
    text = base64.urlsafe_b64encode(data).decode()
    return text if pad else text.rstrip("=")


def lay_out(directory, versions: dict[str, object], *, signatures=None) -> None:
    """Manifests named `stem.json` with the given manifest_version values."""
    directory.mkdir(parents=True, exist_ok=True)
    sig_dir = signatures or directory
    sig_dir.mkdir(parents=True, exist_ok=True)
    for stem, version in versions.items():
        (directory / f"{stem}.json").write_text(json.dumps({"manifest_version": version, "keys": []}))
        (sig_dir / f"{stem}.sig.b64url").write_text(sig_text() + "\n")


def archive(tmp_path, versions) -> Source:
    lay_out(tmp_path / "a", {f"v{v}": v for v in versions})
    return Source(manifest_path=tmp_path / "a", signature_path=tmp_path / "a")


@pytest.mark.parametrize("installed, versions, limit, expected", [
    (0, [1, 2, 3], 32, [1, 2, 3]),
    (2, [1, 2, 3, 4], 32, [2, 3, 4]),
    (4, [1, 2, 3, 4], 32, [4]),
    (3, list(range(1, 11)), 2, [3, 4]),
    (3, list(range(1, 11)), 1, [3]),
    (0, [2, 1], 32, [1, 2]),
    (5, [1, 2, 3, 4, 5, 6], 10 ** 30, [5, 6]),
])
def test_selection(tmp_path, installed, versions, limit, expected):
    updates = archive(tmp_path, versions).load_updates(installed_version=installed, limit=limit)
    assert isinstance(updates, tuple)
    assert [u.manifest_version for u in updates] == expected
    assert all(isinstance(u, dulvance.ReceiptTrustManifestArtifact) for u in updates)


@pytest.mark.parametrize("installed, versions, message", [
    (5, [1, 2, 3, 4], "local receipt trust artifacts are older than installed trust"),
    (2, [1, 2, 4], "local receipt trust archive skips a manifest version"),
    (2, [4, 5], "local receipt trust archive skips a manifest version"),
    (0, [2, 3], "local receipt trust archive skips a manifest version"),
    (9, [3, 3], "local receipt trust archive contains duplicate versions"),
    (0, [1, 3, 3], "local receipt trust archive contains duplicate versions"),
])
def test_selection_refusals(tmp_path, installed, versions, message):
    if len(set(versions)) != len(versions):
        lay_out(tmp_path / "a", {f"n{i}": v for i, v in enumerate(versions)})
        source = Source(manifest_path=tmp_path / "a", signature_path=tmp_path / "a")
    else:
        source = archive(tmp_path, versions)
    with pytest.raises(Error) as info:
        source.load_updates(installed_version=installed, limit=32)
    assert str(info.value) == message


@pytest.mark.parametrize("installed, limit, message", [
    (True, 1, "installed receipt trust version must be non-negative"),
    (-1, 1, "installed receipt trust version must be non-negative"),
    (1.0, 1, "installed receipt trust version must be non-negative"),
    (0, 0, "receipt trust refresh limit must be positive"),
    (0, True, "receipt trust refresh limit must be positive"),
    (0, "3", "receipt trust refresh limit must be positive"),
])
def test_argument_refusals_come_before_any_read(tmp_path, installed, limit, message):
    source = Source(manifest_path=tmp_path / "missing", signature_path=tmp_path / "missing")
    with pytest.raises(Error) as info:
        source.load_updates(installed_version=installed, limit=limit)
    assert str(info.value) == message


def test_single_mode_returns_the_file_bytes_exactly(tmp_path):
    raw = b'{ "manifest_version" : 1 ,\n "keys": ["\\u00e9"] }  \n'
    (tmp_path / "m.json").write_bytes(raw)
    (tmp_path / "m.sig").write_text("  " + sig_text(pad=True) + "\n\n")
    source = Source(manifest_path=str(tmp_path / "m.json"), signature_path=str(tmp_path / "m.sig"))
    assert source._manifest_path == tmp_path / "m.json"
    (artifact,) = source.load_updates(installed_version=0, limit=32)
    assert artifact == dulvance.ReceiptTrustManifestArtifact(manifest_version=1, canonical_manifest_bytes=raw,
                                                             root_signature=SIG)
    (tmp_path / "m.json").write_text('{"manifest_version": 7}')
    with pytest.raises(Error, match="skips a manifest version"):
        source.load_updates(installed_version=0, limit=32)


def test_a_separate_signature_directory_and_stray_files(tmp_path):
    lay_out(tmp_path / "m", {"b": 1, "a": 2}, signatures=tmp_path / "s")
    (tmp_path / "s" / "orphan.sig.b64url").write_text(sig_text())
    (tmp_path / "m" / "notes.txt").write_text("ignored")
    (tmp_path / "m" / "sub").mkdir()
    (tmp_path / "m" / "sub" / "x.json").write_text("{}")
    source = Source(manifest_path=tmp_path / "m", signature_path=tmp_path / "s")
    assert [a.manifest_version for a in source._read_artifacts()] == [1, 2]


@pytest.mark.parametrize("layout, message", [
    ("file_and_missing", "contributor event rejection trust is not configured: m.json, m.sig.b64url"),
    ("file_and_dir", "contributor event rejection trust is not configured: m.json, sigs"),
    ("nothing", "contributor event rejection trust is not configured: m.json, m.sig.b64url"),
    ("no_signature", "local receipt trust archive has no matching signature for x.json"),
    ("signature_is_dir", "local receipt trust archive has no matching signature for x.json"),
    ("empty", "local receipt trust archive is empty"),
])
def test_layout_refusals(tmp_path, layout, message):
    manifest, signature = tmp_path / "m.json", tmp_path / "m.sig.b64url"
    if layout == "file_and_missing":
        manifest.write_text('{"manifest_version": 1}')
    elif layout == "file_and_dir":
        manifest.write_text('{"manifest_version": 1}')
        signature = tmp_path / "sigs"
        signature.mkdir()
    elif layout in ("no_signature", "signature_is_dir", "empty"):
        manifest = signature = tmp_path / "arch"
        manifest.mkdir()
        (manifest / "x.sig.b64url.txt").write_text("")
        if layout != "empty":
            (manifest / "x.json").write_text('{"manifest_version": 1}')
        if layout == "signature_is_dir":
            (manifest / "x.sig.b64url").mkdir()
    with pytest.raises(Error) as info:
        Source(manifest_path=manifest, signature_path=signature)._read_artifacts()
    assert str(info.value) == message


@pytest.mark.parametrize("content, message, cause", [
    (b"[1, 2]", "contributor receipt trust manifest is unreadable", TypeError),
    (b'{"keys": []}', "contributor receipt trust manifest is unreadable", KeyError),
    (b'{"manifest_version": ', "contributor receipt trust manifest is unreadable", json.JSONDecodeError),
    (b'{"manifest_version": 1}\xff', "contributor receipt trust manifest is unreadable", UnicodeDecodeError),
    (None, "contributor receipt trust manifest is unreadable", IsADirectoryError),
    (b'{"manifest_version": true}', "contributor receipt trust manifest version is invalid", None),
    (b'{"manifest_version": 0}', "contributor receipt trust manifest version is invalid", None),
    (b'{"manifest_version": -3}', "contributor receipt trust manifest version is invalid", None),
    (b'{"manifest_version": 2.0}', "contributor receipt trust manifest version is invalid", None),
    (b'{"manifest_version": "2"}', "contributor receipt trust manifest version is invalid", None),
])
def test_read_artifact_refusals(tmp_path, content, message, cause):
    manifest = tmp_path / "d.json"
    if content is None:
        manifest.mkdir()
    else:
        manifest.write_bytes(content)
    (tmp_path / "d.sig.b64url").write_text("!!!")  # a bad manifest is reported first
    with pytest.raises(Error) as info:
        Source._read_artifact(manifest, tmp_path / "d.sig.b64url")
    assert str(info.value) == message
    if cause is None:
        assert info.value.__cause__ is None
    else:
        assert isinstance(info.value.__cause__, cause)


def test_a_directory_named_like_a_manifest_in_an_archive_is_unreadable(tmp_path):
    (tmp_path / "d.json").mkdir()
    (tmp_path / "d.sig.b64url").write_text(sig_text())
    with pytest.raises(Error, match="manifest is unreadable"):
        Source(manifest_path=tmp_path, signature_path=tmp_path).load_updates(installed_version=0, limit=1)


def bounded(call):
    """Runs `call` on a thread and returns what it raised; a read that waits
    on a FIFO would keep the thread alive past the bound."""
    outcome = {}

    def run():
        try:
            call()
        except BaseException as exc:  # examined by the caller
            outcome["error"] = exc

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive(), "the read waited on the file"
    return outcome.get("error")


@pytest.mark.parametrize("kind, cause", [("fifo", OSError), ("oversized", ValueError)])
def test_an_archive_manifest_that_is_a_fifo_or_too_large_is_unreadable(tmp_path, kind, cause):
    source = archive(tmp_path, [1, 2])
    target = tmp_path / "a" / "v3.json"
    if kind == "fifo":
        os.mkfifo(target)
    else:
        target.write_bytes(b'{"manifest_version": 3, "pad": "' + b" " * dulvance.MAX_MANIFEST_BYTES + b'"}')
    (tmp_path / "a" / "v3.sig.b64url").write_text(sig_text())
    error = bounded(lambda: source.load_updates(installed_version=0, limit=9))
    assert type(error) is Error and str(error) == "contributor receipt trust manifest is unreadable"
    assert isinstance(error.__cause__, cause)


def test_a_signature_that_is_a_fifo_is_unreadable(tmp_path):
    path = tmp_path / "root.sig.b64url"
    os.mkfifo(path)
    error = bounded(lambda: dulvance._strict_b64url_artifact(path, expected_bytes=64))
    assert type(error) is Error and str(error) == "contributor receipt trust artifact root.sig.b64url is unreadable"
    assert isinstance(error.__cause__, OSError)


def test_the_source_reads_afresh_and_through_its_own_operations(tmp_path, monkeypatch):
    source = archive(tmp_path, [1])
    assert len(source.load_updates(installed_version=0, limit=9)) == 1
    lay_out(tmp_path / "a", {"v2": 2})
    assert len(source.load_updates(installed_version=0, limit=9)) == 2
    calls = []

    class Counting(Source):
        @staticmethod
        def _read_artifact(manifest_path, signature_path):
            calls.append(manifest_path.name)
            return Source._read_artifact(manifest_path, signature_path)

    Counting(manifest_path=tmp_path / "a", signature_path=tmp_path / "a").load_updates(installed_version=1, limit=9)
    assert sorted(calls) == ["v1.json", "v2.json"]


# --- signature files ------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    (sig_text() + "\n", SIG), (sig_text(pad=True), SIG), ("\t " + sig_text() + " \r\n", SIG),
    # The host's lenient decoder: "+" and "/" read as "-" and "_", stray characters skipped.
    (sig_text().replace("-", "+").replace("_", "/"), SIG),
    (sig_text(pad=True)[:10] + "*.*!" + sig_text(pad=True)[10:], SIG),
])
def test_signature_files(tmp_path, text, expected):
    path = tmp_path / "s.sig.b64url"
    path.write_text(text)
    assert dulvance._strict_b64url_artifact(path, expected_bytes=64) == expected


@pytest.mark.parametrize("content, suffix, cause", [
    (sig_text(bytes(63)).encode(), " has invalid length", None),
    (sig_text(bytes(65)).encode(), " has invalid length", None),
    (sig_text().encode()[:-1] + b"\xc3", " is unreadable", UnicodeDecodeError),
    (b"A", " is unreadable", ValueError),
    (None, " is unreadable", FileNotFoundError),
])
def test_signature_file_refusals(tmp_path, content, suffix, cause):
    path = tmp_path / "root.sig.b64url"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(Error) as info:
        dulvance._strict_b64url_artifact(str(path), expected_bytes=64)
    assert str(info.value) == "contributor receipt trust artifact root.sig.b64url" + suffix
    if cause is None:
        assert info.value.__cause__ is None
    else:
        assert isinstance(info.value.__cause__, cause)


@pytest.mark.parametrize("value, name", [
    (None, "contributor-receipt-trust-manifest.json"), ("", "contributor-receipt-trust-manifest.json"),
    (False, "False"), (0, "0"), ("custom/m.json", "custom/m.json"),
])
def test_receipt_trust_artifact_path(settings_json, tmp_path, value, name):
    settings_json(vesperil_manifest_artifact=value)
    assert dulvance._receipt_trust_artifact_path(str(tmp_path), "vesperil_manifest_artifact") == tmp_path / name


def test_receipt_trust_artifact_path_absolute_and_home(settings_json, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    settings_json(vesperil_manifest_signature_artifact="/etc/zentrovel/root.sig")
    assert dulvance._receipt_trust_artifact_path("~/d", "vesperil_manifest_signature_artifact") == \
        dulvance.Path("/etc/zentrovel/root.sig")
    settings_json()
    assert dulvance._receipt_trust_artifact_path("~/d", "vesperil_manifest_signature_artifact") == \
        tmp_path / "d" / "contributor-receipt-trust-manifest.sig.b64url"
