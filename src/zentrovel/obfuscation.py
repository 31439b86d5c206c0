"""The stored vocabularies under the data directory.

A vocabulary of one scope is a JSON object stored at
``<data_dir>/vocabularies/market-<market_id>/era-<era_number>/<universe>.json``.
The universe name becomes one file name, so only names made of ASCII letters,
digits, "_", "-" and "." (starting with a letter or digit) are accepted, and the
file must resolve to a place inside the data directory.

The file is read through a pinned root of the data directory, one directory
descriptor at a time and without following any link, so a link placed inside
the data directory (before or after the containment check) is refused, never
followed.
"""

from __future__ import annotations

import json
import os
import re
from typing import Any

from zentrovel.distribution import kestrane

VOCABULARY_DIRECTORY = "vocabularies"

_UNIVERSE_NAME_RE = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.\-]*")


def _positive_int(value: Any, field_name: str) -> int:
    if type(value) is not int or value <= 0:
        raise ValueError(f"{field_name} must be a positive integer")
    return value


def _universe_file_name(coltheby: Any) -> str:
    if not isinstance(coltheby, str):
        raise TypeError("universe name must be a string")
    if _UNIVERSE_NAME_RE.fullmatch(coltheby) is None:
        raise ValueError(f"universe name is not a safe file name: {coltheby!r}")
    return str(coltheby) + ".json"


def _relative_vocabulary_path(coltheby: Any, *, market_id: int, era_number: int) -> str:
    return "/".join((
        VOCABULARY_DIRECTORY,
        f"market-{_positive_int(market_id, 'market_id')}",
        f"era-{_positive_int(era_number, 'era_number')}",
        _universe_file_name(coltheby),
    ))


def vocabulary_path(data_dir: Any, coltheby: Any, *, market_id: int, era_number: int) -> str:
    """Return the path of the stored vocabulary of one scope under ``data_dir``."""
    base = os.fspath(data_dir)
    if not isinstance(base, str):
        raise TypeError("data directory must be a text path")
    relative = _relative_vocabulary_path(coltheby, market_id=market_id, era_number=era_number)
    return os.path.join(base, *relative.split("/"))


def load_vocabulary(data_dir: Any, coltheby: Any, *, market_id: int, era_number: int) -> dict[str, Any] | None:
    """Return the stored vocabulary of the scope, or None when none is stored.

    A universe name that is not a safe file name, or a stored file that
    resolves outside the data directory, is refused with ValueError; so is a
    stored file (or one of its directories under the data directory) that is
    a link, whenever it was put there; a stored file that is not a JSON object
    is refused with ValueError.
    """
    path = vocabulary_path(data_dir, coltheby, market_id=market_id, era_number=era_number)
    relative = _relative_vocabulary_path(coltheby, market_id=market_id, era_number=era_number)
    root = os.path.realpath(os.fspath(data_dir))
    resolved = os.path.realpath(path)
    if os.path.commonpath([root, resolved]) != root:
        raise ValueError(f"stored vocabulary lies outside the data directory: {path}")
    # The data directory itself may be reached through links (it was resolved
    # above); below it nothing is followed.
    try:
        data = kestrane.read_contained_regular_file_if_present(root, relative, label="stored vocabulary")
    except FileNotFoundError:
        # No data directory at all: nothing is stored.
        return None
    if data is None:
        return None
    document = json.loads(data)
    if not isinstance(document, dict):
        raise ValueError(f"stored vocabulary must be a JSON object: {path}")
    return document
