import os
import types

import pytest

from zentrovel.distribution import kestrane

EXACT = "manifest relative path must be an exact relative POSIX path"
SEGMENTS = "manifest relative path must not contain empty, dot, or parent segments"
DIGEST = "0123456789abcdef" * 4

WHITE_SPACE = ([chr(c) for c in range(0x09, 0x0E)] + [chr(c) for c in range(0x1C, 0x21)]
               + ["\x85", "\xa0", "\u1680"] + [chr(c) for c in range(0x2000, 0x200B)]
               + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"])


@pytest.mark.parametrize(
    "path",
    ["a", "a/b", "a/b/c.json", ".hidden", "a/.b", "...", "a..b/c", "_control/x.json", ":", "1:x", "ab:c",
     "x/C:y", "a b/c d", "a /b", "a\tb", "\u200b", "a\udc80b"],
)
def test_accepted_paths_are_returned_as_the_same_object(path):
    assert kestrane.validate_manifest_relative_path(path) is path


def test_str_subclass_is_returned_as_itself():
    class Text(str):
        pass

    value = Text("a/b")
    assert kestrane.validate_manifest_relative_path(relative_path=value) is value


@pytest.mark.parametrize(
    "path, message",
    [("", EXACT), (" a", EXACT), ("a ", EXACT), ("\ta", EXACT), ("a\n", EXACT), ("/a", EXACT), ("a/", EXACT),
     ("/", EXACT), ("C:x", EXACT), ("c:", EXACT), ("\u00e9:x", EXACT), ("a:b/c", EXACT), ("a\\b", EXACT),
     ("a\x00b", EXACT), ("/./a", EXACT), ("a//", EXACT), (" ./a", EXACT),
     ("a//b", SEGMENTS), ("./a", SEGMENTS), ("a/.", SEGMENTS), ("a/./b", SEGMENTS), ("..", SEGMENTS),
     ("../a", SEGMENTS), ("a/../b", SEGMENTS), (".", SEGMENTS)],
)
def test_refused_paths(path, message):
    with pytest.raises(ValueError) as info:
        kestrane.validate_manifest_relative_path(path)
    assert str(info.value) == message
    assert info.value.__cause__ is None


@pytest.mark.parametrize("char", WHITE_SPACE)
def test_every_white_space_character_is_refused_at_either_end(char):
    assert len(WHITE_SPACE) == 29
    for path in (char + "a", "a" + char):
        with pytest.raises(ValueError, match=EXACT):
            kestrane.validate_manifest_relative_path(path)
    assert kestrane.validate_manifest_relative_path("a" + char + "b") == "a" + char + "b"


def test_non_white_space_ends_are_kept():
    for char in ("\u200b", "\ufeff", "\x1b"):
        assert kestrane.validate_manifest_relative_path(char + "a" + char)


@pytest.mark.parametrize("value", [5, None, b"a", os.path, __import__("pathlib").PurePosixPath("a")])
def test_non_text_is_a_type_error(value):
    with pytest.raises(TypeError, match="^manifest relative path must be a string$"):
        kestrane.validate_manifest_relative_path(value)


def test_validator_binding():
    with pytest.raises(TypeError, match=r"validate_manifest_relative_path\(\) missing 1 required positional argument: 'relative_path'"):
        kestrane.validate_manifest_relative_path()


class Faulty:
    """A status record whose attributes named in `faulty` raise `fault` when read."""

    def __init__(self, faulty, fault=LookupError, **fields):
        object.__getattribute__(self, "__dict__").update(fields, _faulty=faulty, _fault=fault)

    def __getattribute__(self, name):
        if name in object.__getattribute__(self, "_faulty"):
            raise object.__getattribute__(self, "_fault")(name)
        return object.__getattribute__(self, name)


def test_stat_nanoseconds():
    ns = kestrane._stat_nanoseconds
    st = os.stat(__file__)
    assert ns(st, "st_mtime") == st.st_mtime_ns
    assert ns(types.SimpleNamespace(st_mtime=1.0, st_mtime_ns=7), "st_mtime") == 7
    assert ns(types.SimpleNamespace(st_mtime=1.5, st_mtime_ns=None), "st_mtime") == 1500000000
    assert ns(types.SimpleNamespace(st_mtime=-1.0000000019), "st_mtime") == -1000000001
    assert ns(types.SimpleNamespace(st_ctime=3), field="st_ctime") == 3000000000
    assert ns(types.SimpleNamespace(st_mtime=1, st_mtime_ns=True), "st_mtime") == 1
    with pytest.raises(AttributeError):
        ns(types.SimpleNamespace(), "st_mtime")
    # only a missing attribute counts as absent
    with pytest.raises(LookupError):
        ns(Faulty({"st_mtime_ns"}, st_mtime=1), "st_mtime")
    assert ns(Faulty({"st_mtime_ns"}, AttributeError, st_mtime=1), "st_mtime") == 1000000000


def test_regular_file_stat_key(monkeypatch):
    st = os.stat(__file__)
    assert kestrane._regular_file_stat_key(st) == (st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_dev, st.st_ino)
    bare = types.SimpleNamespace(st_size=4.9, st_mtime=2, st_ctime=3)
    key = kestrane._regular_file_stat_key(bare)
    assert key == (4, 2000000000, 3000000000, 0, 0) and all(type(v) is int for v in key)
    # the nanosecond helper is looked up when the key is taken
    monkeypatch.setattr(kestrane, "_stat_nanoseconds", lambda s, f: f)
    assert kestrane._regular_file_stat_key(bare)[1:3] == ("st_mtime", "st_ctime")
    with pytest.raises(AttributeError):
        kestrane._regular_file_stat_key(None)
    monkeypatch.undo()
    with pytest.raises(LookupError, match="st_dev"):
        kestrane._regular_file_stat_key(Faulty({"st_dev"}, st_size=1, st_mtime=2, st_ctime=3))
    faulty = Faulty({"st_dev"}, AttributeError, st_size=1, st_mtime=2, st_ctime=3, st_ino=9)
    assert kestrane._regular_file_stat_key(faulty) == (1, 2000000000, 3000000000, 0, 9)


class Int(int):
    pass


@pytest.mark.parametrize("value", [1, 2**80, Int(3)])
def test_positive_identity_accepted(value):
    assert kestrane._require_positive_identity(value, label="manifest market_id") is value


@pytest.mark.parametrize("value", [True, False, 0, -1, 1.0, "1", None])
def test_positive_identity_refused(value):
    with pytest.raises(ValueError, match="^manifest era_number is required and must be a positive integer$"):
        kestrane._require_positive_identity(value, label="manifest era_number")


def test_size_check():
    check = kestrane._require_nonnegative_size
    for value in (0, 2**70):
        assert check(value, relative_path="a/b") is value
    for value in (True, 1.5, "3", None):
        with pytest.raises(ValueError) as info:
            check(value, relative_path="a/b")
        assert str(info.value) == 'manifest files["a/b"].size_bytes must be an integer'
    with pytest.raises(ValueError) as info:
        check(-1, relative_path='q"x')
    assert str(info.value) == 'manifest files["q"x"].size_bytes must be non-negative'


def test_sha256_check():
    check = kestrane._require_sha256
    assert check(DIGEST, relative_path="p") is DIGEST
    for value in (DIGEST.upper(), DIGEST[:-1], DIGEST + "a", DIGEST + "\n", " " + DIGEST[1:], DIGEST.encode(), None):
        with pytest.raises(ValueError) as info:
            check(value, relative_path="p")
        assert str(info.value) == 'manifest files["p"].sha256 must be 64 lowercase hex characters'


def test_check_binding_messages():
    with pytest.raises(TypeError, match=r"_require_sha256\(\) missing 1 required keyword-only argument: 'relative_path'"):
        kestrane._require_sha256(DIGEST)
    with pytest.raises(TypeError, match=r"_require_positive_identity\(\) takes 1 positional argument but 2 were given"):
        kestrane._require_positive_identity(1, "label")
