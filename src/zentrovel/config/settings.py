"""The package's settings reader.

Settings live in one JSON object file, ``SETTINGS_PATH`` ("~" expanded when
read). The file is read afresh on every call, so a changed setting takes
effect at the next question; nothing is cached.
"""

from __future__ import annotations

import json
import os
from typing import Any

SETTINGS_PATH = "~/.zentrovel/settings.json"


def _settings_value(name: str) -> Any:
    """The value stored under ``name``, or ``None`` when the file or the name is absent."""
    path = os.path.expanduser(SETTINGS_PATH)
    try:
        with open(path, "rb") as handle:
            raw = handle.read()
    except FileNotFoundError:
        return None
    try:
        document = json.loads(raw)
    except ValueError as exc:
        raise ValueError(f"settings file {path} is not a JSON object") from exc
    if not isinstance(document, dict):
        raise ValueError(f"settings file {path} is not a JSON object")
    return document.get(name)
