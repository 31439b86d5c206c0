"""A POSIX root and a Windows root in one operation: a POSIX root's parents
are descriptors, a Windows root's are handles of its handle file system,
and neither is ever taken for the other. Run with handle values that are
also open descriptor numbers (where a handle taken for a descriptor would
reach another directory) and with the default handle range."""

import os

import pytest

from zentrovel.distribution import kestrane

from .windows_support import WindowsHost, open_descriptors

POSIX_MOVE = "^POSIX contained moves require a POSIX pinned root$"
WINDOWS_MOVE = "^Windows contained moves require a Windows pinned root$"


@pytest.fixture(params=["small handles", "default handles"])
def host(request, tmp_path):
    before = open_descriptors()
    options = {"first_handle": 4} if request.param == "small handles" else {}
    w = WindowsHost(tmp_path, **options)
    w.host("win").mkdir()
    w.host("win", "s").write_bytes(b"windows side")
    w.posix = tmp_path / "posix"
    w.posix.mkdir()
    (w.posix / "s").write_bytes(b"posix side")
    yield w
    w.finish(before)


@pytest.fixture
def elsewhere(tmp_path):
    """A directory outside both roots, open under every small descriptor
    number still free, so a handle of 4, 8, 12... taken for a descriptor
    names it."""
    place = tmp_path / "elsewhere"
    place.mkdir()
    opened = [os.open(place, os.O_RDONLY | os.O_DIRECTORY) for _ in range(64)]
    yield place
    for fd in opened:
        os.close(fd)


def snapshot(w):
    return open_descriptors(), w.emulation.open_handles(), len(w.boundary.log)


def test_a_posix_move_refuses_a_windows_destination_before_opening_anything(host, elsewhere):
    w = host
    with kestrane._PosixPinnedRoot(w.posix) as source, w.root("win") as destination:
        before = snapshot(w)
        with pytest.raises(TypeError, match=POSIX_MOVE):
            source.move_regular_file_to("s", destination, "n/d")
        assert snapshot(w) == before
    assert sorted(os.listdir(w.posix)) == ["s"]
    assert sorted(os.listdir(w.host("win"))) == ["s"]
    assert os.listdir(elsewhere) == []


@pytest.mark.parametrize("destination", ["path", "none"])
def test_a_posix_move_refuses_what_is_not_a_pinned_root(host, destination):
    """As the Windows move does: before the paths are looked at."""
    w = host
    with kestrane._PosixPinnedRoot(w.posix) as source:
        before = open_descriptors()
        with pytest.raises(TypeError, match=POSIX_MOVE):
            source.move_regular_file_to("/bad", {"path": str(w.posix), "none": None}[destination], "../bad")
        assert open_descriptors() == before
    assert sorted(os.listdir(w.posix)) == ["s"]


@pytest.fixture
def mixed(host, monkeypatch):
    """`PinnedRoot` giving a Windows root for a Windows path, else a POSIX root."""

    def pinned_root(root, *, create=False):
        if str(root).startswith("C:"):
            return kestrane._WindowsPinnedRoot(root, create=create, _boundary=host.boundary)
        return kestrane._PosixPinnedRoot(root, create=create)

    monkeypatch.setattr(kestrane, "PinnedRoot", pinned_root)
    return host


@pytest.mark.parametrize("windows_side, message", [("source", WINDOWS_MOVE), ("destination", POSIX_MOVE)])
def test_the_module_move_refuses_a_mixed_pair(mixed, elsewhere, windows_side, message):
    w = mixed
    pair = (w.text("win"), w.posix) if windows_side == "source" else (w.posix, w.text("win"))
    before = open_descriptors(), w.emulation.open_handles()
    with pytest.raises(TypeError, match=message):
        kestrane.move_contained_regular_file(pair[0], "s", pair[1], "n/d")
    assert (open_descriptors(), w.emulation.open_handles()) == before
    assert sorted(os.listdir(w.posix)) == ["s"]
    assert sorted(os.listdir(w.host("win"))) == ["s"]
    assert os.listdir(elsewhere) == []


@pytest.mark.parametrize("windows_side", ["source", "destination"])
def test_the_module_copy_between_a_mixed_pair_works_on_each_side(mixed, elsewhere, windows_side):
    """The copy reads through the source root's file object and writes and
    publishes through the destination root's own kind of parents."""
    w = mixed
    if windows_side == "source":
        source, destination, published, expected = w.text("win"), w.posix, w.posix / "n" / "d", b"windows side"
    else:
        source, destination, published, expected = w.posix, w.text("win"), w.host("win", "n", "d"), b"posix side"
    before = open_descriptors(), w.emulation.open_handles()
    kestrane.copy_contained_regular_file(source, "s", destination, "n/d")
    assert (open_descriptors(), w.emulation.open_handles()) == before
    assert published.read_bytes() == expected
    assert os.listdir(published.parent) == ["d"]
    assert os.listdir(elsewhere) == []
