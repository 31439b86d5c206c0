"""Local manifest metadata: positive_manifest_int, manifest_metadata_from_path, local_kestrane_metadata."""

import json
import os

import pytest

from zentrovel.distribution import kestrane as K



class Weird:
    def __int__(self):
        raise RuntimeError("boom")


@pytest.mark.parametrize(
    "value, result",
    [(True, None), (False, None), (None, None), (0, None), (-3, None), (7, 7), ("12", 12), (" 12 ", 12),
     ("twelve", None), (2.9, 2), (0.5, None), ([1], None), ("1.5", None), (10 ** 30, 10 ** 30)],
)
def test_positive_manifest_int(value, result):
    got = K.positive_manifest_int(value)
    assert got == result and type(got) is type(result)


def test_positive_manifest_int_other_errors_propagate():
    with pytest.raises(OverflowError):
        K.positive_manifest_int(float("inf"))
    with pytest.raises(RuntimeError, match="boom"):
        K.positive_manifest_int(Weird())


def write_manifest(path, **members):
    path.parent.mkdir(parents=True, exist_ok=True)
    doc = {"version": 3, "market_id": 4, "era_number": 9}
    doc.update(members)
    path.write_bytes(json.dumps({k: v for k, v in doc.items() if v is not ...}).encode())
    return path


META = {"kestrane_version": 3, "kestrane_market_id": 4, "kestrane_era_number": 9}


def test_metadata_from_path(tmp_path):
    path = write_manifest(tmp_path / "manifest.json")
    result = K.manifest_metadata_from_path(path)
    assert result == META and list(result) == list(META)
    assert K.manifest_metadata_from_path(str(tmp_path / "missing.json")) == {}
    assert K.manifest_metadata_from_path(tmp_path / "no" / "dir" / "manifest.json") == {}


@pytest.mark.parametrize("version, expected", [(0, {}), (..., {}), (True, {}), ("3", META), (3.7, META)])
def test_metadata_needs_all_three(tmp_path, version, expected):
    path = write_manifest(tmp_path / "manifest.json", version=version)
    assert K.manifest_metadata_from_path(path) == expected


def test_metadata_refusals(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_bytes(b'{"version": 1, "version": 2}')
    with pytest.raises(K.ManifestJsonError) as info:
        K.manifest_metadata_from_path(bad)
    assert str(info.value) == f"{bad} contains duplicate object key: version"
    link = tmp_path / "link.json"
    link.symlink_to(write_manifest(tmp_path / "real.json"))
    with pytest.raises(ValueError):
        K.manifest_metadata_from_path(link)
    with pytest.raises(TypeError):
        K.manifest_metadata_from_path(3)


def test_local_metadata_without_data_dir_touches_nothing(monkeypatch):
    def boom(*args, **kwargs):
        raise AssertionError("no file access expected")

    monkeypatch.setattr(K, "manifest_metadata_from_path", boom)
    assert K.local_kestrane_metadata(None) == {}
    assert K.local_kestrane_metadata("", market_id=4, era_number=9) == {}


def _tried(monkeypatch):
    tried = []
    real = K.manifest_metadata_from_path

    def recording(path):
        tried.append(path)
        return real(path)

    monkeypatch.setattr(K, "manifest_metadata_from_path", recording)
    return tried


def test_local_metadata_candidate_order(tmp_path, monkeypatch):
    data = tmp_path / "data"
    write_manifest(data / "manifest.json", version=5)
    inner = write_manifest(data / "distribution" / "market_4" / "era_9" / "manifest.json", version=...)
    tried = _tried(monkeypatch)
    result = K.local_kestrane_metadata(data, market_id=4, era_number=9)
    assert tried == [os.path.join(str(data), "distribution", "market_4", "era_9", "manifest.json"),
                     os.path.join(str(data), "manifest.json")]
    assert result == dict(META, kestrane_version=5)
    write_manifest(inner, version=8, market_id=1)  # other ids are returned unchanged
    assert K.local_kestrane_metadata(str(data), market_id="4", era_number=9) == {
        "kestrane_version": 8, "kestrane_market_id": 1, "kestrane_era_number": 9}


def test_local_metadata_era_only_uses_a_single_match(tmp_path, monkeypatch):
    data = tmp_path / "data"
    write_manifest(data / "manifest.json", version=5)
    first = write_manifest(data / "distribution" / "market_4" / "era_9" / "manifest.json", version=6)
    tried = _tried(monkeypatch)
    assert K.local_kestrane_metadata(data, era_number=9)["kestrane_version"] == 6
    assert tried[0] == str(first)
    write_manifest(data / "distribution" / "market_5" / "era_9" / "manifest.json", version=7)
    tried.clear()
    assert K.local_kestrane_metadata(data, era_number=9, market_id=True)["kestrane_version"] == 5
    assert tried == [os.path.join(str(data), "manifest.json")]


def test_local_metadata_market_without_era_reads_the_root(tmp_path, monkeypatch):
    data = tmp_path / "data"
    write_manifest(data / "distribution" / "market_4" / "era_9" / "manifest.json", version=6)
    tried = _tried(monkeypatch)
    assert K.local_kestrane_metadata(data, market_id=4) == {}
    assert tried == [os.path.join(str(data), "manifest.json")]


def test_local_metadata_malformed_first_candidate_raises(tmp_path):
    data = tmp_path / "data"
    write_manifest(data / "manifest.json")
    bad = data / "distribution" / "market_4" / "era_9" / "manifest.json"
    bad.parent.mkdir(parents=True)
    bad.write_bytes(b"{")
    with pytest.raises(K.ManifestJsonError):
        K.local_kestrane_metadata(data, market_id=4, era_number=9)
