import errno
import json
import os
import threading
import time

import pytest

from zentrovel import obfuscation


def write(path, document):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as handle:
        handle.write(document if isinstance(document, str) else json.dumps(document))


def test_reads_the_stored_vocabulary(tmp_path):
    path = obfuscation.vocabulary_path(tmp_path, "US_TOP-500.v2", market_id=7, era_number=3)
    assert path == os.path.join(str(tmp_path), "vocabularies", "market-7", "era-3", "US_TOP-500.v2.json")
    write(path, {"market_id": 7, "era_number": 3, "coltheby": "US_TOP-500.v2"})
    assert obfuscation.load_vocabulary(str(tmp_path), "US_TOP-500.v2", market_id=7, era_number=3) == {
        "market_id": 7,
        "era_number": 3,
        "coltheby": "US_TOP-500.v2",
    }


def test_missing_vocabulary_or_directory_gives_none(tmp_path):
    assert obfuscation.load_vocabulary(tmp_path, "US", market_id=7, era_number=3) is None
    assert obfuscation.load_vocabulary(tmp_path / "absent", "US", market_id=7, era_number=3) is None


@pytest.mark.parametrize(
    "universe",
    ["", ".", "..", "../x", "a/b", "/etc/passwd", "a\\b", "x\x00", ".hidden", "-x", "US\n", "é", " US"],
)
def test_unsafe_universe_names_are_refused(tmp_path, universe):
    with pytest.raises(ValueError, match="^universe name is not a safe file name: "):
        obfuscation.load_vocabulary(tmp_path, universe, market_id=7, era_number=3)


@pytest.mark.parametrize("universe", [None, 5, b"US"])
def test_non_text_universe_is_refused(tmp_path, universe):
    with pytest.raises(TypeError, match="^universe name must be a string$"):
        obfuscation.load_vocabulary(tmp_path, universe, market_id=7, era_number=3)


def test_a_link_leading_outside_the_data_directory_is_refused(tmp_path):
    data = tmp_path / "data"
    secret = tmp_path / "secret.json"
    write(str(secret), {"market_id": 7, "era_number": 3, "coltheby": "US"})
    path = obfuscation.vocabulary_path(data, "US", market_id=7, era_number=3)
    os.makedirs(os.path.dirname(path))
    os.symlink(secret, path)
    with pytest.raises(ValueError, match="^stored vocabulary lies outside the data directory: "):
        obfuscation.load_vocabulary(data, "US", market_id=7, era_number=3)


def test_a_link_inside_the_data_directory_is_not_followed(tmp_path):
    real = tmp_path / "vocabularies" / "elsewhere.json"
    write(str(real), {"coltheby": "US"})
    path = obfuscation.vocabulary_path(tmp_path, "US", market_id=7, era_number=3)
    os.makedirs(os.path.dirname(path))
    os.symlink(real, path)
    with pytest.raises(ValueError, match="^stored vocabulary is a symlink or is not safely readable: "
                                         "vocabularies/market-7/era-3/US.json$"):
        obfuscation.load_vocabulary(tmp_path, "US", market_id=7, era_number=3)


def test_a_data_directory_reached_through_a_link_is_read(tmp_path):
    real = tmp_path / "real"
    write(obfuscation.vocabulary_path(real, "US", market_id=7, era_number=3), {"coltheby": "US"})
    (tmp_path / "data").symlink_to(real)
    assert obfuscation.load_vocabulary(tmp_path / "data", "US", market_id=7, era_number=3) == {"coltheby": "US"}


class _OutsideReader:
    """A FIFO outside the data directory that notices any open for reading: a
    thread keeps trying a non-blocking open for writing, which succeeds only
    while someone holds the FIFO open to read, and then feeds that reader a
    valid vocabulary so a followed link would show as a loaded result."""

    def __init__(self, path):
        self.path = str(path)
        os.mkfifo(self.path)
        self.opened = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.is_set():
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
                time.sleep(0.001)
                continue
            self.opened.append(True)
            try:
                os.write(fd, json.dumps({"coltheby": "US", "from": "outside"}).encode())
            finally:
                os.close(fd)

    def stop(self):
        self._stop.set()
        self._thread.join()


def _swap_leaf(path, outside):
    os.replace(_link_beside(path, outside / "US.json"), path)


def _swap_parent(path, outside):
    parent = os.path.dirname(path)
    os.rename(parent, parent + ".old")
    os.symlink(outside, parent)


def _link_beside(path, target):
    link = path + ".swap"
    os.symlink(target, link)
    return link


@pytest.mark.parametrize("swap, message", [
    (_swap_leaf, "stored vocabulary is a symlink or is not safely readable: "),
    (_swap_parent, "stored vocabulary has a non-directory or symlink parent: "),
])
def test_a_link_swapped_in_after_the_check_is_refused_and_nothing_outside_is_read(tmp_path, monkeypatch, swap,
                                                                                  message):
    data = tmp_path / "data"
    outside = tmp_path / "outside"
    outside.mkdir()
    path = obfuscation.vocabulary_path(data, "US", market_id=7, era_number=3)
    write(path, {"coltheby": "US"})
    reader = _OutsideReader(outside / "US.json")
    real_realpath = os.path.realpath
    swapped = []

    def realpath_then_swap(candidate, *args, **kwargs):
        # The containment check resolves the stored file last; the attacker
        # moves right after it.
        result = real_realpath(candidate, *args, **kwargs)
        if os.fspath(candidate) == path and not swapped:
            swap(path, outside)
            swapped.append(True)
        return result

    monkeypatch.setattr(os.path, "realpath", realpath_then_swap)
    try:
        with pytest.raises(ValueError, match="^" + message + "vocabularies/market-7/era-3/US.json$"):
            obfuscation.load_vocabulary(data, "US", market_id=7, era_number=3)
    finally:
        monkeypatch.undo()
        reader.stop()
    assert swapped and reader.opened == []


@pytest.mark.parametrize("content", ["[1, 2]", "not json", ""])
def test_stored_file_that_is_not_an_object_is_refused(tmp_path, content):
    write(obfuscation.vocabulary_path(tmp_path, "US", market_id=7, era_number=3), content)
    with pytest.raises(ValueError):
        obfuscation.load_vocabulary(tmp_path, "US", market_id=7, era_number=3)


@pytest.mark.parametrize("market, era", [(0, 3), (7, -1), (True, 3), ("7", 3)])
def test_scope_numbers_must_be_positive_integers(tmp_path, market, era):
    with pytest.raises(ValueError, match="must be a positive integer$"):
        obfuscation.load_vocabulary(tmp_path, "US", market_id=market, era_number=era)


def test_keyword_only_scope_numbers(tmp_path):
    with pytest.raises(TypeError):
        obfuscation.load_vocabulary(tmp_path, "US", 7, 3)
