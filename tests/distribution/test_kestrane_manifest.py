"""Manifest entries, the signals-index declaration, membership references and accepted sets in memory."""

import copy
import hashlib
import json

import pytest

from zentrovel.distribution import kestrane as K

SHA_EMPTY = hashlib.sha256(b"").hexdigest()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def sidecar_bytes(market=1, era=2, **sections):
    doc = {"market_id": market, "era_number": era, "found_signals": {}, "found_strategies": {}, "useful_signals": {}}
    doc.update(sections)
    return json.dumps(doc, sort_keys=True).encode()


def entry(path, data, kind="blob"):
    return {"relative_path": path, "kind": kind, "sha256": sha(data), "size_bytes": len(data)}


def distribution(members, market=1, era=2):
    """members: {section: {identifier: {path: (bytes, kind)}}} -> (manifest, sidecar bytes, payloads)."""
    sections = {}
    files = {}
    payloads = {}
    for section, items in members.items():
        sections[section] = {}
        for identifier, paths in items.items():
            sections[section][identifier] = {"files": list(paths)}
            for path, (data, kind) in paths.items():
                files[path] = entry(path, data, kind)
                payloads[path] = data
    side = sidecar_bytes(market, era, **sections)
    side_path = f"_control/signals_index.{sha(side)}.json"
    files[side_path] = entry(side_path, side, "signals_index")
    manifest = {"market_id": market, "era_number": era, "version": 3, "signals_index": side_path, "files": files}
    return manifest, side, payloads


PNL = "found_signals/s1/signal_is/pnl.arrow"
STRAT = "found_strategies/t1/strategy_is/pnl.arrow"
USEFUL = "useful_signals/u1/signal_os/pnl.arrow"


@pytest.fixture
def dist():
    return distribution({
        "found_signals": {"s1": {PNL: (b"pnl", "found_signal_is_pnl"), "found_signals/s1/meta.json": (b"{}", "meta")}},
        "found_strategies": {"t1": {STRAT: (b"strategy", "found_strategy_is_epoch_pnl")}},
        "useful_signals": {"u1": {USEFUL: (b"", "whatever")}},
    })


# ---------------------------------------------------------------- entry checks
def test_entry_bytes_and_digest():
    e = entry("a/b", b"0123456789")
    assert K._validate_entry_bytes(e, relative_path="a/b", payload=b"0123456789", label="membership file") is None
    assert K._validate_entry_bytes({"sha256": SHA_EMPTY, "size_bytes": 0}, relative_path="e", payload=b"",
                                   label="x") is None
    with pytest.raises(TypeError, match="^membership file bytes must be bytes$"):
        K._validate_entry_bytes(None, relative_path="a/b", payload=bytearray(b"x"), label="membership file")
    with pytest.raises(ValueError) as info:
        K._validate_entry_bytes(e, relative_path="a/b", payload=b"01234567890", label="membership file")
    assert str(info.value) == "manifest advertises membership file size 10, but a/b is 11 bytes"
    with pytest.raises(ValueError) as info:
        K._validate_entry_bytes(e, relative_path="a/b", payload=b"0123456780", label="membership file")
    assert str(info.value) == f"manifest advertises membership file sha256 {e['sha256']}, but a/b is {sha(b'0123456780')}"


def test_entry_digest_order_and_no_folding():
    e = entry("p", b"abc")
    with pytest.raises(ValueError, match="sha256 "):
        K._validate_entry_digest(e, relative_path="p", actual_size=3, actual_sha=e["sha256"].upper(), label="f")
    # Size wrong and digest malformed: the size is reported, the digest never looked at.
    with pytest.raises(ValueError, match="^manifest advertises f size 3, but p is 4 bytes$"):
        K._validate_entry_digest({"size_bytes": 3, "sha256": "bad"}, relative_path="p", actual_size=4,
                                 actual_sha="x", label="f")
    with pytest.raises(ValueError, match=r'^manifest files\["p"\]\.size_bytes must be an integer$'):
        K._validate_entry_digest({"size_bytes": True, "sha256": e["sha256"]}, relative_path="p", actual_size=1,
                                 actual_sha=e["sha256"], label="f")
    with pytest.raises(ValueError, match=r'^manifest files\["p"\]\.sha256 must be 64 lowercase hex characters$'):
        K._validate_entry_digest({"size_bytes": 3}, relative_path="p", actual_size=3, actual_sha="x", label="f")
    with pytest.raises(TypeError, match="relative_path"):
        K._validate_entry_digest(e)


# ---------------------------------------------------------------- declaration
def test_declaration_returns_the_declared_text(dist):
    manifest, _, _ = dist
    assert K.validate_signals_index_manifest_declaration(manifest) is manifest["signals_index"]


def _mutated(dist, change):
    manifest = copy.deepcopy(dist[0])
    change(manifest, manifest["signals_index"])
    return manifest


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda m, p: m.pop("signals_index"), ValueError, "manifest signals_index is required"),
        (lambda m, p: m.update(signals_index=None), ValueError, "manifest signals_index is required"),
        (lambda m, p: (m.pop("signals_index"), m.update(found_signals={})), ValueError,
         "manifest signals_index is required"),
        (lambda m, p: m.update(signals_index="signals_index.json", useful_signals=1), ValueError,
         "legacy signals_index.json sidecar is not supported"),
        (lambda m, p: m.update(useful_signals=None, found_signals=1), ValueError,
         "manifest contains legacy inline signals_index membership: found_signals, useful_signals"),
        (lambda m, p: m.update(signals_index=""), ValueError, "manifest relative path must be an exact relative POSIX path"),
        (lambda m, p: m.update(signals_index=7), TypeError, "manifest relative path must be a string"),
        (lambda m, p: m.update(signals_index="./" + p), ValueError,
         "manifest relative path must not contain empty, dot, or parent segments"),
        (lambda m, p: m.update(signals_index=p.replace(p[23:87], p[23:87].upper())), ValueError,
         "manifest signals_index must reference _control/signals_index.<sha256>.json"),
        (lambda m, p: m.update(signals_index=p[:23] + p[24:]), ValueError,
         "manifest signals_index must reference _control/signals_index.<sha256>.json"),
        (lambda m, p: m.pop("files"), ValueError, "manifest files must contain the signals_index entry"),
        (lambda m, p: m["files"].update(other={"kind": "signals_index"}), ValueError,
         "manifest must declare exactly one signals_index file entry"),
        (lambda m, p: m["files"].update({"a//b": 1}), ValueError,
         "manifest relative path must not contain empty, dot, or parent segments"),
        (lambda m, p: m["files"].update({"signals_index.json": 1}), ValueError,
         "legacy signals_index.json sidecar is not supported"),
        (lambda m, p: m["files"].update({"x": {"relative_path": "signals_index.json"}}), ValueError,
         "legacy signals_index.json sidecar is not supported"),
        (lambda m, p: m["files"][p].update(sha256="0" * 64), ValueError,
         "manifest signals_index path digest must match entry sha256"),
    ],
)
def test_declaration_refusals(dist, change, error, message):
    manifest = _mutated(dist, change)
    with pytest.raises(error) as info:
        K.validate_signals_index_manifest_declaration(manifest)
    assert str(info.value) == message


def test_declaration_specific_messages(dist):
    path = dist[0]["signals_index"]
    ref = f'manifest files["{path}"]'
    cases = [
        (lambda m: m["files"].pop(path), f"manifest files missing signals_index entry: {path}"),
        (lambda m: m["files"][path].update(kind="other"), f"{ref}.kind must be signals_index"),
        (lambda m: m["files"][path].pop("relative_path"), f"{ref}.relative_path must be {path}"),
        (lambda m: m["files"][path].update(sha256="0" * 63), f"{ref}.sha256 must be 64 lowercase hex characters"),
        (lambda m: m["files"][path].update(size_bytes=-1), f"{ref}.size_bytes must be non-negative"),
    ]
    for change, message in cases:
        manifest = copy.deepcopy(dist[0])
        change(manifest)
        with pytest.raises(ValueError) as info:
            K.validate_signals_index_manifest_declaration(manifest)
        assert str(info.value) == message
    with pytest.raises(TypeError, match="^manifest must be a dict$"):
        K.validate_signals_index_manifest_declaration([("signals_index", path)])
    manifest = copy.deepcopy(dist[0])
    manifest["files"]["a number"] = 5  # not a dict: passed over by the scan
    assert K.validate_signals_index_manifest_declaration(manifest) == path


# ---------------------------------------------------------------- paths and references
@pytest.mark.parametrize(
    "path, section",
    [
        (PNL, "found_signals"), ("found_signals/signal_is/pnl.arrow", "found_signals"),
        (STRAT, "found_strategies"), (USEFUL, "useful_signals"),
        ("useful_signals/a/b/strategy_is/pnl.arrow", "useful_signals"),
        ("found_strategies/a/signal_is/pnl.arrow", None), ("found_signals/a/signal_os/pnl.arrow", None),
        ("Found_signals/a/signal_is/pnl.arrow", None), ("found_signals/a/meta.json", None),
    ],
)
def test_found_pnl_path_section(path, section):
    assert K._found_pnl_path_section(path) == section


def test_membership_references_sorted_across_sections():
    doc = {"found_signals": {"b": {"files": ["b/y"]}}, "found_strategies": {},
           "useful_signals": {"a": {"files": ["a/x"]}}}
    assert K._membership_references(doc) == (("a/x", "useful_signals"), ("b/y", "found_signals"))
    assert K._membership_references({s: {} for s in K._SIGNALS_INDEX_SECTIONS}) == ()


@pytest.mark.parametrize(
    "doc, message",
    [
        ({"found_signals": {}}, "signals_index found_strategies must be an object"),
        ({"found_signals": []}, "signals_index found_signals must be an object"),
        ({"found_signals": {"a": []}}, "signals_index found_signals.a must be an object"),
        ({"found_signals": {"a": {"files": ("x",)}}}, "signals_index found_signals.a.files must be a list"),
        ({"found_signals": {"a": {}}}, "signals_index found_signals.a.files must be a list"),
        ({"found_signals": {"a": {"files": ["p/q"]}}, "found_strategies": {},
          "useful_signals": {"b": {"files": ["p/q"]}}},
         "signals_index contains duplicate membership path 'p/q' in found_signals.a and useful_signals.b"),
        ({"found_signals": {"a": {"files": ["it's", "it's"]}}},
         "signals_index contains duplicate membership path \"it's\" in found_signals.a and found_signals.a"),
        # One file named by two texts: the character, and the surrogate
        # escapes of its encoded bytes, which open the same name.
        ({"found_signals": {"a": {"files": ["d/\u00e9"]}}, "found_strategies": {},
          "useful_signals": {"b": {"files": ["d/\udcc3\udca9"]}}},
         "signals_index contains duplicate membership path 'd/\\udcc3\\udca9' in found_signals.a and useful_signals.b"),
        ({"found_signals": {"a": {"files": ["\udcc3\udca9", "\u00e9"]}}},
         "signals_index contains duplicate membership path '\u00e9' in found_signals.a and found_signals.a"),
        ({"found_signals": {"a": {"files": ["../x"]}}},
         "manifest relative path must not contain empty, dot, or parent segments"),
    ],
)
def test_membership_refusals(doc, message):
    with pytest.raises(ValueError) as info:
        K._membership_references(doc)
    assert str(info.value) == message


# ---------------------------------------------------------------- accepted set in memory
def test_validate_accepted_set(dist):
    manifest, side, payloads = dist
    accepted = K.validate_accepted_distribution_set(manifest, side, membership_payloads=payloads)
    assert accepted == K.AcceptedDistributionSet(
        signals_index_path=manifest["signals_index"],
        signals_index_document=json.loads(side),
        membership_paths=tuple(sorted(payloads)),
    )
    assert type(accepted.membership_paths) is tuple
    assert K.validate_accepted_distribution_set(manifest, side) == accepted


def test_validate_accepted_empty_membership():
    manifest, side, _ = distribution({})
    accepted = K.validate_accepted_distribution_set(manifest, side, membership_payloads={})
    assert accepted.membership_paths == ()
    with pytest.raises(ValueError, match="^membership payloads contain paths outside the accepted set: a, b$"):
        K.validate_accepted_distribution_set(manifest, side, membership_payloads={"b": b"", "a": b""})


def _fail(manifest, side, payloads=None, error=ValueError):
    with pytest.raises(error) as info:
        K.validate_accepted_distribution_set(manifest, side, membership_payloads=payloads)
    return str(info.value)


def test_accepted_refusals(dist):
    manifest, side, payloads = dist
    path = manifest["signals_index"]
    assert _fail(manifest, side + b" ") == f"manifest advertises signals_index sidecar size {len(side)}, but {path} is {len(side) + 1} bytes"
    assert _fail(manifest, bytearray(side), error=TypeError) == "signals_index sidecar bytes must be bytes"

    m = copy.deepcopy(manifest)
    m["market_id"] = 9
    assert _fail(m, side) == "signals_index sidecar market_id must match manifest market_id"
    m = copy.deepcopy(manifest)
    m["era_number"] = 9
    assert _fail(m, side) == "signals_index sidecar era_number must match manifest era_number"
    m = copy.deepcopy(manifest)
    del m["market_id"]
    assert _fail(m, side) == "manifest market_id is required and must be a positive integer"
    m = copy.deepcopy(manifest)
    m["era_number"] = True
    assert _fail(m, side) == "manifest era_number is required and must be a positive integer"

    m = copy.deepcopy(manifest)
    del m["files"][PNL]
    m["files"][STRAT] = "not a dict"
    assert _fail(m, side) == f"signals_index references a path not advertised in manifest: {PNL}"
    m = copy.deepcopy(manifest)
    m["files"][USEFUL]["relative_path"] = "other"
    assert _fail(m, side) == f'manifest files["{USEFUL}"].relative_path must be {USEFUL}'
    m = copy.deepcopy(manifest)
    m["files"][PNL]["kind"] = "found_strategy_is_epoch_pnl"
    assert _fail(m, side) == f'manifest files["{PNL}"].kind must be found_signal_is_pnl for found_signals membership'
    m = copy.deepcopy(manifest)
    m["files"][USEFUL]["sha256"] = "x"
    assert _fail(m, side) == f'manifest files["{USEFUL}"].sha256 must be 64 lowercase hex characters'
    m = copy.deepcopy(manifest)
    m["files"][USEFUL]["size_bytes"] = 1.0
    assert _fail(m, side) == f'manifest files["{USEFUL}"].size_bytes must be an integer'

    # Metadata of every member is tested before any payload.
    m = copy.deepcopy(manifest)
    m["files"][USEFUL]["size_bytes"] = -1
    assert _fail(m, side, {}) == f'manifest files["{USEFUL}"].size_bytes must be non-negative'

    assert _fail(manifest, side, [(k, v) for k, v in payloads.items()], TypeError) == "membership_payloads must be a mapping"
    partial = dict(payloads)
    del partial[STRAT]
    partial["zzz"] = b""
    assert _fail(manifest, side, partial) == f"manifest/signals_index membership payload is missing: {STRAT}"
    del partial["zzz"]
    partial[7] = b""  # only the extra keys are sorted: the accepted paths do not meet the 7
    assert _fail(manifest, side, partial) == f"manifest/signals_index membership payload is missing: {STRAT}"
    extra = dict(payloads, zzz=b"", aaa=b"")
    assert _fail(manifest, side, extra) == "membership payloads contain paths outside the accepted set: aaa, zzz"
    wrong = dict(payloads)
    wrong[PNL] = b"pnl!"
    assert _fail(manifest, side, wrong) == f"manifest advertises membership file size 3, but {PNL} is 4 bytes"
    wrong[PNL] = bytearray(b"pnl")
    assert _fail(manifest, side, wrong, TypeError) == "membership file bytes must be bytes"


def test_strategy_path_in_wrong_section_and_free_kinds():
    m, side, _ = distribution({"found_strategies": {"t": {PNL: (b"x", "found_signal_is_pnl")}}})
    with pytest.raises(ValueError) as info:
        K.validate_accepted_distribution_set(m, side)
    assert str(info.value) == f'manifest files["{PNL}"].kind must be found_strategy_is_epoch_pnl for found_strategies membership'
    m, side, _ = distribution({"found_signals": {"s": {"found_signals/s/other.bin": (b"x", "anything")}},
                               "useful_signals": {"u": {"useful_signals/u/signal_os/pnl.arrow": (b"y", "anything")}}})
    assert K.validate_accepted_distribution_set(m, side).membership_paths == (
        "found_signals/s/other.bin", "useful_signals/u/signal_os/pnl.arrow")


def test_first_bad_member_in_path_order_is_reported():
    m, side, _ = distribution({"found_signals": {"s": {"found_signals/b": (b"x", "k"), "found_signals/a": (b"y", "k")}}})
    del m["files"]["found_signals/b"]
    del m["files"]["found_signals/a"]
    with pytest.raises(ValueError, match="manifest: found_signals/a$"):
        K.validate_accepted_distribution_set(m, side)


def test_sidecar_label_is_its_path(dist):
    manifest, _, _ = dist
    side = sidecar_bytes() + b" "
    path = f"_control/signals_index.{sha(side)}.json"
    manifest = copy.deepcopy(manifest)
    del manifest["files"][manifest["signals_index"]]
    manifest["signals_index"] = path
    manifest["files"][path] = entry(path, side, "signals_index")
    with pytest.raises(ValueError) as info:
        K.validate_accepted_distribution_set(manifest, side)
    assert str(info.value) == f"{path} bytes are not canonical JSON"
