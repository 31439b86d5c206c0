"""Copy and link-or-copy under a hostile writer of the destination or source directory."""
import os
from pathlib import Path

import pytest

from zentrovel.distribution import kestrane as K

from .conftest import same_descriptors
from .kestrane_io_support import temporaries, tree

OPERATIONS = {"copy": K.copy_contained_regular_file, "link": K.link_or_copy_contained_regular_file}
NOT_REGULAR = "contained file destination is a symlink or non-regular file: b/out.bin"


@pytest.fixture
def scene(tmp_path):
    """Source root with a/data.bin, destination root with b/, and a directory outside both."""
    src = tmp_path / "src"
    (src / "a").mkdir(parents=True)
    (src / "a" / "data.bin").write_bytes(b"payload")
    dst = tmp_path / "dst"
    (dst / "b").mkdir(parents=True)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_bytes(b"outside bytes")
    return src, dst, outside


def seam(monkeypatch, before_publish):
    """Both roots of the next calls run `before_publish(root)` once, as the
    destination leaf is judged just before publication."""
    state = {"done": False}

    class Seam(K._PosixPinnedRoot):
        def _assert_replaceable_leaf(self, parent_descriptor, name, *, safe_path, allow_replace):
            if not state["done"]:
                state["done"] = True
                before_publish(Path(self.path))
            return super()._assert_replaceable_leaf(parent_descriptor, name, safe_path=safe_path,
                                                    allow_replace=allow_replace)

    monkeypatch.setattr(K, "PinnedRoot", Seam)


# ---------------------------------------------------------------- the temporary name's clean-up


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_swapped_destination_directory_keeps_no_temporary(scene, monkeypatch, operation):
    src, dst, outside = scene
    before = tree(outside)

    def swap(root):
        os.rename(root / "b", root / "moved")
        os.symlink(outside, root / "b")
        (root / "moved" / "out.bin").mkdir()  # the call now fails at publication

    seam(monkeypatch, swap)
    with same_descriptors():
        with pytest.raises(ValueError) as info:
            OPERATIONS[operation](src, "a/data.bin", dst, "b/out.bin")
    assert str(info.value) == NOT_REGULAR
    assert temporaries(dst) == []  # also none in the directory that was moved away
    assert tree(outside) == before
    assert os.stat(src / "a" / "data.bin").st_nlink == 1


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_failed_clean_up_is_only_context_of_the_calls_error(scene, monkeypatch, operation):
    src, dst, _ = scene

    def block(root):
        (temporary,) = [p for p in (root / "b").iterdir() if p.name.endswith(".tmp")]
        temporary.unlink()
        temporary.mkdir()  # the clean-up must refuse it
        (root / "b" / "out.bin").mkdir()

    seam(monkeypatch, block)
    with same_descriptors():
        with pytest.raises(ValueError) as info:
            OPERATIONS[operation](src, "a/data.bin", dst, "b/out.bin")
    assert str(info.value) == NOT_REGULAR
    chain, exc = [], info.value.__context__
    while exc is not None:
        chain.append(str(exc))
        exc = exc.__context__
    assert any(m.startswith("contained removal file must be regular: b/out.bin.") for m in chain)


# ---------------------------------------------------------------- the linked name


def swap_source_before_link(monkeypatch, swap):
    """The source leaf is swapped by `swap(source_directory)` after its test,
    just before the link is made (as the destination parent is opened)."""

    class Swapping(K._PosixPinnedRoot):
        def _open_parent(self, relative_path, *, label, create):
            result = super()._open_parent(relative_path, label=label, create=create)
            if label == "contained link destination":
                swap(self)
            return result

    monkeypatch.setattr(K, "PinnedRoot", Swapping)


def test_source_swapped_for_a_symlink_before_the_link_plants_nothing(scene, monkeypatch):
    src, dst, outside = scene
    before = tree(outside)

    def to_symlink(root):
        leaf = src / "a" / "data.bin"
        os.rename(leaf, src / "a" / "saved")
        os.symlink(outside / "secret", leaf)

    swap_source_before_link(monkeypatch, to_symlink)
    with same_descriptors():
        with pytest.raises(ValueError, match="^contained copy source"):
            K.link_or_copy_contained_regular_file(src, "a/data.bin", dst, "b/out.bin")
    assert tree(dst) == {"b": ("dir", None)}  # no planted link, no temporary, nothing published
    assert tree(outside) == before
    assert os.stat(outside / "secret").st_nlink == 1


def test_source_swapped_for_another_file_before_the_link_is_copied(scene, monkeypatch):
    src, dst, _ = scene

    def to_other_file(root):
        leaf = src / "a" / "data.bin"
        leaf.unlink()
        leaf.write_bytes(b"replacement")

    tested = os.stat(src / "a" / "data.bin").st_ino
    swap_source_before_link(monkeypatch, to_other_file)
    with same_descriptors():
        assert K.link_or_copy_contained_regular_file(src, "a/data.bin", dst, "b/out.bin") == "copied"
    assert (dst / "b" / "out.bin").read_bytes() == b"replacement"
    assert os.stat(dst / "b" / "out.bin").st_ino not in (tested, os.stat(src / "a" / "data.bin").st_ino)
    assert temporaries(dst) == []


# ---------------------------------------------------------------- publication of the temporary name


@pytest.mark.parametrize("operation, word", [("copy", "copy"), ("link", "link")])
def test_file_renamed_over_the_temporary_name_is_not_published(scene, monkeypatch, operation, word):
    src, dst, _ = scene
    (dst / "b" / "out.bin").write_bytes(b"old")
    planted = {}

    def rename_over(root):
        (temporary,) = [p for p in (root / "b").iterdir() if p.name.endswith(".tmp")]
        intruder = root / "b" / "intruder"
        intruder.write_bytes(b"evil")
        planted["inode"] = os.stat(intruder).st_ino
        os.rename(intruder, temporary)
        planted["name"] = temporary

    seam(monkeypatch, rename_over)
    with same_descriptors():
        with pytest.raises(ValueError) as info:
            OPERATIONS[operation](src, "a/data.bin", dst, "b/out.bin")
    temporary = planted["name"]
    assert str(info.value) == (f"contained {word} temporary file changed before publish: "
                               f"{temporary.relative_to(dst)}")
    assert (dst / "b" / "out.bin").read_bytes() == b"old"
    # The intruder's file is left alone; nothing of the call's own remains.
    assert temporaries(dst) == [str(temporary.relative_to(dst))]
    assert os.stat(temporary).st_ino == planted["inode"] and temporary.read_bytes() == b"evil"
    assert os.stat(src / "a" / "data.bin").st_nlink == 1


# ---------------------------------------------------------------- a hostile writer racing the calls

ATTACKER = r"""
import os, sys
src_dir, dst_root, outside, stop = sys.argv[1:5]
leaf = os.path.join(src_dir, "data.bin")
saved = os.path.join(src_dir, "saved")
b = os.path.join(dst_root, "b")
away = os.path.join(dst_root, "away")
n = 0
while not os.path.exists(stop):
    n += 1
    try:
        if n % 3 == 0:  # the source leaf becomes a link to an outside file, then comes back
            os.rename(leaf, saved)
            os.symlink(os.path.join(outside, "secret"), leaf)
            os.unlink(leaf)
            os.rename(saved, leaf)
        elif n % 3 == 1:  # a file of ours over every temporary name
            for name in os.listdir(b):
                if name.endswith(".tmp"):
                    mine = os.path.join(b, "intruder")
                    with open(mine, "wb") as f:
                        f.write(b"evil")
                    os.rename(mine, os.path.join(b, name))
        else:  # the destination directory becomes a link to the outside, then comes back
            os.rename(b, away)
            os.symlink(outside, b)
            os.unlink(b)
            os.rename(away, b)
    except OSError:
        pass
"""


def test_calls_racing_a_hostile_writer(scene, tmp_path):
    import subprocess
    import sys
    import time

    src, dst, outside = scene
    payload = os.urandom(3 * 65536)
    (src / "a" / "data.bin").write_bytes(payload)
    before = tree(outside)
    stop = tmp_path / "stop"
    outcomes = {}
    with same_descriptors():
        attacker = subprocess.Popen([sys.executable, "-c", ATTACKER, str(src / "a"), str(dst), str(outside), str(stop)])
        try:
            deadline = time.monotonic() + 3
            n = 0
            while time.monotonic() < deadline:
                name = sorted(OPERATIONS)[n % 2]
                n += 1
                try:
                    result = OPERATIONS[name](src, "a/data.bin", dst, "b/out.bin")
                    outcomes[f"{name}:{result}"] = outcomes.get(f"{name}:{result}", 0) + 1
                except (OSError, ValueError) as exc:
                    outcomes[type(exc).__name__] = outcomes.get(type(exc).__name__, 0) + 1
        finally:
            stop.touch()
            attacker.wait(timeout=30)
    assert attacker.returncode == 0
    assert any(k.startswith(("copy:", "link:")) for k in outcomes), outcomes
    assert tree(outside) == before
    assert os.stat(outside / "secret").st_nlink == 1
    after = tree(dst)
    assert not any(kind == "link" for kind, _ in after.values()), after
    for path, (kind, data) in after.items():
        if path.endswith(".tmp") or path.endswith("intruder"):
            assert data == b"evil", path  # only the attacker's own files, never one of ours
        elif kind == "file":
            # Published, possibly into the directory the attacker moved away.
            assert path in ("b/out.bin", "away/out.bin") and data == payload, path
    assert (src / "a" / "data.bin").read_bytes() == payload
