import importlib.machinery
import inspect
import os
import pathlib

import pytest

from zentrovel.distribution import kestrane
from zentrovel.runtime import gorrimet

D = "0123456789abcdef" * 4
WIN = [".pyd", ".cp312-win_amd64.pyd"]
Error = gorrimet.RuntimeGorrimetError
NOT_DETERMINISTIC = "runtime gorrimet path is not deterministic: "


def record_for(**overrides):
    fields = dict(module_name="pkg.mod", source_relative_path="lib/mod.pyd", source_sha256=D, size_bytes=12)
    fields.update(overrides)
    return gorrimet.snapshot_record(suffixes=WIN, **fields)


def test_module_surface():
    assert gorrimet.RUNTIME_GORRIMET_KIND == "runtime_gorrimet"
    assert issubclass(Error, ValueError) and Error.__module__ == "zentrovel.runtime.gorrimet"
    assert gorrimet._SHA256_RE.pattern == r"[0-9a-f]{64}\Z"
    assert gorrimet._MODULE_NAME_RE.pattern == r"[A-Za-z_][A-Za-z0-9_.]*\Z"
    assert gorrimet.validate_manifest_relative_path is kestrane.validate_manifest_relative_path
    signatures = {
        "extension_suffix": "(relative_path, *, suffixes=None)",
        "snapshot_relative_path": "(module_name, source_relative_path, source_sha256, *, suffixes=None)",
        "snapshot_record": "(*, module_name, source_relative_path, source_sha256, size_bytes, suffixes=None)",
        "validate_snapshot_record": "(snapshot_path, record, *, suffixes=None)",
        "snapshot_absolute_path": "(generation_root, relative_path)",
    }
    for name, text in signatures.items():
        assert str(inspect.signature(getattr(gorrimet, name))) == text


class _S(str):
    pass


@pytest.mark.parametrize(
    "path, suffixes, expected",
    [
        ("lib/mod.cp312-win_amd64.pyd", WIN, ".cp312-win_amd64.pyd"),
        ("lib/mod.pyd", WIN, ".pyd"),
        ("mod.pyd", [None, 3, "", ".pyd", b".cp312-win_amd64.pyd"], ".pyd"),
        ("mod.pyd", (s for s in WIN), ".pyd"),
        ("m.abi3.so", [".so", ".abi3.so", ".so"], ".abi3.so"),
        ("m.xb", [".b", ".xb", "xb"], ".xb"),
        ("m.so", [_S(".so")], ".so"),
    ],
)
def test_extension_suffix_picks_longest_match(path, suffixes, expected):
    result = gorrimet.extension_suffix(path, suffixes=suffixes)
    assert result == expected and type(result) is str


@pytest.mark.parametrize("path, suffixes", [("lib/mod.PYD", WIN), ("lib/mod.pyd", []), ("lib/\udcff.so", WIN)])
def test_extension_suffix_refuses_unsupported(path, suffixes):
    with pytest.raises(Error) as info:
        gorrimet.extension_suffix(path, suffixes=suffixes)
    assert str(info.value) == (
        "runtime module path does not end with an interpreter-supported extension suffix: " + path
    )


def test_extension_suffix_reads_interpreter_list_on_every_call(monkeypatch):
    native = importlib.machinery.EXTENSION_SUFFIXES[0]
    assert gorrimet.extension_suffix("lib/mod" + native) == native
    monkeypatch.setattr(importlib.machinery, "EXTENSION_SUFFIXES", [".pyd"])
    assert gorrimet.extension_suffix("lib/mod.pyd") == ".pyd"
    with pytest.raises(Error):
        gorrimet.extension_suffix("lib/mod" + native)


@pytest.mark.parametrize("path, error", [(b"a.so", TypeError), ("../a.so", ValueError), ("/a.so", ValueError)])
def test_path_errors_pass_through(path, error):
    for call in (
        lambda: gorrimet.extension_suffix(path),
        lambda: gorrimet.snapshot_relative_path("m", path, D),
        lambda: gorrimet.snapshot_absolute_path("/tmp", path),
    ):
        with pytest.raises(error) as info:
            call()
        assert not isinstance(info.value, Error)


@pytest.mark.parametrize(
    "name, source, expected",
    [
        ("pkg.mod", "lib/mod.pyd", f"lib/.zentrovel-runtime-pkg-mod-{D}.pyd"),
        ("mod", "mod.cp312-win_amd64.pyd", f".zentrovel-runtime-mod-{D}.cp312-win_amd64.pyd"),
        ("a..b", "x/y/z.pyd", f"x/y/.zentrovel-runtime-a--b-{D}.pyd"),
        ("pkg.", "z.pyd", f".zentrovel-runtime-pkg--{D}.pyd"),
        ("_m9", "a b/c.pyd", f"a b/.zentrovel-runtime-_m9-{D}.pyd"),
    ],
)
def test_snapshot_relative_path(name, source, expected):
    assert gorrimet.snapshot_relative_path(name, source, D, suffixes=WIN) == expected
    assert (
        gorrimet.snapshot_relative_path(
            module_name=name, source_relative_path=source, source_sha256=D, suffixes=WIN
        )
        == expected
    )


@pytest.mark.parametrize(
    "name, shown",
    [("1mod", "'1mod'"), ("mod-x", "'mod-x'"), ("", "''"), (None, "''"), ("modé", "'modé'"), ("m\n", "'m\\n'")],
)
def test_invalid_module_names(name, shown):
    # The name is tested before the digest and the path.
    with pytest.raises(Error) as info:
        gorrimet.snapshot_relative_path(name, "../bad", "NOT A DIGEST", suffixes=WIN)
    assert str(info.value) == "invalid runtime extension module name: " + shown


@pytest.mark.parametrize("digest", [D[:-1], D + "0", D.upper(), D[:-1] + "\n", None, "", 5])
def test_invalid_digests(digest):
    with pytest.raises(Error) as info:
        gorrimet.snapshot_relative_path("m", "../bad", digest, suffixes=WIN)
    assert str(info.value) == "runtime extension source sha256 must be 64 lowercase hex characters"


def test_snapshot_record_builds_the_pair():
    path, record = record_for()
    assert path == f"lib/.zentrovel-runtime-pkg-mod-{D}.pyd"
    assert list(record.items()) == [
        ("kind", "runtime_gorrimet"),
        ("module_name", "pkg.mod"),
        ("source_relative_path", "lib/mod.pyd"),
        ("source_sha256", D),
        ("sha256", D),
        ("size_bytes", 12),
    ]


@pytest.mark.parametrize("size, expected", [(0, 0), (True, 1), (12.9, 12), ("12", 12), (" 12 ", 12), (2**70, 2**70)])
def test_snapshot_record_size_conversion(size, expected):
    _, record = record_for(size_bytes=size)
    assert record["size_bytes"] == expected and type(record["size_bytes"]) is int


@pytest.mark.parametrize("size, error", [(-1, Error), (-0.5 - 1, Error), ("1.5", ValueError), (None, TypeError)])
def test_snapshot_record_size_refusals(size, error):
    with pytest.raises(error) as info:
        record_for(size_bytes=size)
    if error is Error:
        assert str(info.value) == "runtime gorrimet size must be nonnegative"
    else:
        assert not isinstance(info.value, Error)


def test_validate_round_trip_and_normalisation():
    path, record = record_for()
    assert gorrimet.validate_snapshot_record(path, record, suffixes=WIN) == record

    stored = dict(record, extra="dropped", size_bytes="12", module_name=_S("pkg.mod"))
    result = gorrimet.validate_snapshot_record(path, stored, suffixes=WIN)
    assert result == record and result is not stored
    assert type(result["size_bytes"]) is int and type(result["module_name"]) is str

    class Record(dict):
        pass

    assert gorrimet.validate_snapshot_record(path, Record(record), suffixes=WIN) == record


def mutated(**changes):
    path, record = record_for()
    record = dict(record)
    for key, value in changes.items():
        if value is KeyError:
            del record[key]
        else:
            record[key] = value
    return path, record


@pytest.mark.parametrize(
    "record, message",
    [
        (mutated()[1].items(), "runtime gorrimet record must be an object: "),
        (None, "runtime gorrimet record must be an object: "),
        (mutated(kind="other")[1], "invalid runtime gorrimet kind: "),
        (mutated(kind=KeyError)[1], "invalid runtime gorrimet kind: "),
        (mutated(sha256="f" * 64, size_bytes=KeyError)[1], "runtime gorrimet/source digest mismatch: "),
        (mutated(sha256=KeyError)[1], "runtime gorrimet/source digest mismatch: "),
        (
            mutated(sha256=KeyError, source_sha256=KeyError)[1],
            "runtime extension source sha256 must be 64 lowercase hex characters",
        ),
        (mutated(module_name="bad-name")[1], "invalid runtime extension module name: 'bad-name'"),
        (mutated(size_bytes=-3)[1], "runtime gorrimet size must be nonnegative"),
        (mutated(source_relative_path="other/mod.pyd")[1], NOT_DETERMINISTIC),
        (mutated(source_relative_path="lib/mod.cp312-win_amd64.pyd")[1], NOT_DETERMINISTIC),
        (mutated(module_name="pkg.other")[1], NOT_DETERMINISTIC),
    ],
)
def test_validate_refusals(record, message):
    path = mutated()[0]
    with pytest.raises(Error) as info:
        gorrimet.validate_snapshot_record(path, record, suffixes=WIN)
    if message.endswith(": "):
        assert str(info.value) == message + path
    else:
        assert str(info.value) == message


def test_validate_path_and_size_errors_pass_through():
    path, record = record_for()
    with pytest.raises(ValueError, match="exact relative POSIX path"):
        gorrimet.validate_snapshot_record("/" + path, record, suffixes=WIN)
    with pytest.raises(ValueError, match="exact relative POSIX path"):
        gorrimet.validate_snapshot_record(path, dict(record, source_relative_path=None), suffixes=WIN)
    with pytest.raises(TypeError) as info:
        gorrimet.validate_snapshot_record(path, mutated(size_bytes=KeyError)[1], suffixes=WIN)
    assert not isinstance(info.value, Error)


def test_validate_uses_the_validating_interpreters_suffixes(monkeypatch):
    native = importlib.machinery.EXTENSION_SUFFIXES[0]
    path, record = gorrimet.snapshot_record(
        module_name="era_data", source_relative_path="era_data" + native, source_sha256=D, size_bytes=1
    )
    assert gorrimet.validate_snapshot_record(path, record) == record
    monkeypatch.setattr(importlib.machinery, "EXTENSION_SUFFIXES", [".pyd"])
    with pytest.raises(Error, match="interpreter-supported extension suffix"):
        gorrimet.validate_snapshot_record(path, record)


def test_snapshot_absolute_path(tmp_path, monkeypatch):
    rel = f"lib/.zentrovel-runtime-m-{D}.so"
    assert gorrimet.snapshot_absolute_path(str(tmp_path), rel) == os.path.join(str(tmp_path), "lib", rel[4:])
    assert gorrimet.snapshot_absolute_path(pathlib.Path(tmp_path) / "x" / ".." / "g", "a") == os.path.join(
        str(tmp_path), "g", "a"
    )
    monkeypatch.chdir(tmp_path)
    assert gorrimet.snapshot_absolute_path("gen", "a/b.so") == os.path.join(str(tmp_path), "gen", "a", "b.so")


def test_path_rule_is_looked_up_at_call_time(monkeypatch):
    seen = []

    def recording(path):
        seen.append(path)
        return kestrane.validate_manifest_relative_path(path)

    monkeypatch.setattr(gorrimet, "validate_manifest_relative_path", recording)
    gorrimet.extension_suffix("a.pyd", suffixes=WIN)
    assert seen == ["a.pyd"]


def test_loading_needs_the_relative_path_rule():
    import subprocess
    import sys

    code = (
        "import sys\n"
        "sys.modules['zentrovel.distribution.kestrane'] = None\n"
        "try:\n"
        "    import zentrovel.runtime.gorrimet\n"
        "except ImportError as error:\n"
        "    print('refused', type(error).__name__)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "refused ImportError", done.stderr
