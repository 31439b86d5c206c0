"""The package's settings reader.

Settings live in one JSON object file, ``SETTINGS_PATH`` ("~" expanded when
read). The file is read afresh on every call, so a changed setting takes
effect at the next question; nothing is cached.
"""

from __future__ import annotations

import os
from typing import Any

from zentrovel.config.json_object_file import read_json_object

SETTINGS_PATH = "~/.zentrovel/settings.json"


def _settings_value(name: str) -> Any:
    """The value stored under ``name``, or ``None`` when the file or the name is absent."""
    document = read_json_object(os.path.expanduser(SETTINGS_PATH), "settings file {path} is not a JSON object")
    return None if document is None else document.get(name)
