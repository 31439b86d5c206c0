"""Reading a settings file that holds one JSON object.

The file is read whole on every call; nothing is cached.
"""

from __future__ import annotations

import json
from typing import Any


def read_json_object(path, refusal: str) -> dict[str, Any] | None:
    """The JSON object stored at ``path``, or ``None`` when no file is there.

    A file that holds anything else (bytes that are not JSON or not UTF-8, or
    another JSON value) raises ``ValueError`` with ``refusal`` formatted with
    ``path``, from the parser's error where there is one.
    """
    try:
        with open(path, "rb") as handle:
            raw = handle.read()
    except FileNotFoundError:
        return None
    try:
        document = json.loads(raw)
    except ValueError as exc:
        raise ValueError(refusal.format(path=path)) from exc
    if not isinstance(document, dict):
        raise ValueError(refusal.format(path=path))
    return document
