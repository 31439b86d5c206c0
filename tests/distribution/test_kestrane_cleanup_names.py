"""The clean-ups' preserved paths and prefixes name files as the root opens
them: by their bytes on POSIX, by their UTF-16 form on Windows. Two texts
can name one POSIX file: a surrogate-escaped byte beside the character it
encodes ("\\udcc3\\udca9" and "\\u00e9" are both the bytes c3 a9)."""

import os

import pytest

from zentrovel.distribution import kestrane

from .conftest import same_descriptors
from .windows_support import windows  # noqa: F401

ESCAPED = "\udcc3\udca9"  # the bytes of "é", one escaped byte each
E_ACUTE = "\u00e9"


def make(base, *names):
    """Regular files under `base`, named by bytes."""
    for name in names:
        path = os.path.join(os.fsencode(base), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"x")


def left(base):
    found = set()
    for directory, _, filenames in os.walk(os.fsencode(base)):
        found |= {os.path.relpath(os.path.join(directory, n), os.fsencode(base)) for n in filenames}
    return found


def suffix_walk(root, preserve):
    return root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=preserve)


def prefix_walk(prefixes):
    def walk(root, preserve):
        return root.remove_regular_files_in_prefixes(prefixes, preserve_relative_paths=preserve)

    return walk


# (walk, preserved paths, files made, removed as listed, files left)
POSIX_CASES = {
    "suffix, escaped preserve": (
        suffix_walk, [ESCAPED + ".tmp"], [b"\xc3\xa9.tmp", b"o.tmp"], ("o.tmp",), {b"\xc3\xa9.tmp"}),
    "suffix, character preserve": (
        suffix_walk, [E_ACUTE + ".tmp"], [b"\xc3\xa9.tmp", b"o.tmp"], ("o.tmp",), {b"\xc3\xa9.tmp"}),
    "suffix, undecodable name": (
        suffix_walk, ["\udcff.tmp"], [b"\xff.tmp", b"o.tmp"], ("o.tmp",), {b"\xff.tmp"}),
    "prefix spelled escaped": (
        prefix_walk([ESCAPED]), [], [b"\xc3\xa9/x", b"o/x"], (E_ACUTE + "/x",), {b"o/x"}),
    "prefix spelled escaped, with a slash": (
        prefix_walk([ESCAPED + "/"]), [], [b"\xc3\xa9/d/x"], (E_ACUTE + "/d/x",), set()),
    "prefix below an escaped directory": (
        prefix_walk([ESCAPED + "/d"]), [], [b"\xc3\xa9/d/x", b"\xc3\xa9/y"], (E_ACUTE + "/d/x",), {b"\xc3\xa9/y"}),
    "prefix, escaped preserve": (
        prefix_walk([E_ACUTE]), [ESCAPED + "/x"], [b"\xc3\xa9/x", b"\xc3\xa9/y"], (E_ACUTE + "/y",),
        {b"\xc3\xa9/x"}),
}


@pytest.mark.parametrize("case", sorted(POSIX_CASES))
def test_posix_walks_compare_names_by_their_bytes(pinned, case):
    walk, preserve, made, removed, kept = POSIX_CASES[case]
    make(pinned.path, *made)
    with same_descriptors():
        assert walk(pinned, preserve) == removed
    assert left(pinned.path) == kept


# On Windows a name is its UTF-16 form: the escaped spelling is no name the
# root can open, so it spares nothing and selects nothing there.
WINDOWS_CASES = {
    "suffix, character preserve": (suffix_walk, [E_ACUTE + ".tmp"], ("o.tmp",), {E_ACUTE + ".tmp", E_ACUTE + "/x"}),
    "suffix, escaped preserve": (suffix_walk, [ESCAPED + ".tmp"], ("o.tmp", E_ACUTE + ".tmp"), {E_ACUTE + "/x"}),
    "prefix spelled as the character": (prefix_walk([E_ACUTE]), [], (E_ACUTE + "/x",), {"o.tmp", E_ACUTE + ".tmp"}),
    "prefix spelled escaped": (prefix_walk([ESCAPED]), [], (), {"o.tmp", E_ACUTE + ".tmp", E_ACUTE + "/x"}),
    "prefix, character preserve": (prefix_walk([E_ACUTE]), [E_ACUTE + "/x"], (), {"o.tmp", E_ACUTE + ".tmp",
                                                                                 E_ACUTE + "/x"}),
}


@pytest.mark.parametrize("case", sorted(WINDOWS_CASES))
def test_windows_walks_compare_names_by_their_utf16_form(windows, case):  # noqa: F811
    walk, preserve, removed, kept = WINDOWS_CASES[case]
    top = windows.host("top")
    make(top, b"\xc3\xa9.tmp", b"o.tmp", b"\xc3\xa9/x")
    with windows.root("top") as root:
        assert walk(root, preserve) == removed
    assert {os.fsdecode(p) for p in left(top)} == kept
