"""Copy and link-or-copy under a hostile writer of the destination or source directory."""
import os
from pathlib import Path

import pytest

from zentrovel.distribution import kestrane as K

from .conftest import same_descriptors

OPERATIONS = {"copy": K.copy_contained_regular_file, "link": K.link_or_copy_contained_regular_file}
NOT_REGULAR = "contained file destination is a symlink or non-regular file: b/out.bin"


def tree(base):
    """Every entry below `base` with its kind and (for files) bytes."""
    found = {}
    for p in sorted(Path(base).rglob("*")):
        rel = str(p.relative_to(base))
        if p.is_symlink():
            found[rel] = ("link", os.readlink(p))
        elif p.is_dir():
            found[rel] = ("dir", None)
        else:
            found[rel] = ("file", p.read_bytes())
    return found


def temporaries(base):
    return [p for p in tree(base) if p.endswith(".tmp")]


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
