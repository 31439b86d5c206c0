"""Telemetry style of the package: library surface events and the detail scrubber."""

from __future__ import annotations

import collections
import logging
import re
import threading
from typing import Any, Mapping

# The most recent surface events of this process, oldest first.
_RECENT_LIMIT = 256
_recent_events: collections.deque[dict[str, Any]] = collections.deque(maxlen=_RECENT_LIMIT)
_recent_lock = threading.Lock()

# A key naming a credential, alone or inside a longer name ("access_token",
# "DB_PASSWORD", a quoted JSON key), then ":" or "=", then its value: quoted
# text whole, otherwise up to the next blank; an authorisation scheme word
# ("Basic", "Bearer"...) goes together with the credentials after it. Each
# word is tried once from its start, so long input costs linear time.
_SECRET_ASSIGNMENT = re.compile(
    r"(?i)(?<![\w-])((?=[\w-]*?(?:password|passwd|secret|token|api[_-]?key|authorization|private[_-]?key))[\w-]++)"
    r"(['\"]?\s*[:=]\s*)"
    r"(?:(?:basic|bearer|digest|negotiate)\s+)?(?:\"[^\"]*\"?|'[^']*'?|\S+)"
)
_BEARER = re.compile(r"(?i)\bbearer\s+\S+")
# user:password@ in a URL.
_URL_CREDENTIALS = re.compile(r"(?i)(?<![a-z0-9+.-])([a-z][a-z0-9+.-]*+://)[^\s/@]*@")
# Everything that ends or breaks a line: C0 and C1 controls and the Unicode
# line and paragraph separators.
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]")
_REDACTED = "<redacted>"


def _scrub(text: str) -> str:
    """Returns ``text`` safe to log: credentials redacted, one line."""
    text = str(text)
    text = _URL_CREDENTIALS.sub(lambda m: m.group(1) + _REDACTED + "@", text)
    text = _BEARER.sub("Bearer " + _REDACTED, text)
    text = _SECRET_ASSIGNMENT.sub(lambda m: m.group(1) + m.group(2) + _REDACTED, text)
    return _CONTROL.sub(" ", text)


def log_library_surface_event(
    surface: str,
    event: str,
    *,
    sub_service: str,
    component: str,
    information: str,
    metadata: Mapping[str, Any] | None = None,
    logger: logging.Logger | None = None,
    stacklevel: int = 1,
) -> dict[str, Any]:
    """Records one event of a library surface and returns the recorded entry.

    The entry is kept among the process's recent events and logged at debug
    level through ``logger`` (the package logger "zentrovel" when None).
    """
    entry = {
        "surface": str(surface),
        "event": str(event),
        "sub_service": str(sub_service),
        "component": str(component),
        "information": _scrub(information),
        "metadata": dict(metadata or {}),
    }
    with _recent_lock:
        _recent_events.append(entry)
    target = logger if logger is not None else logging.getLogger("zentrovel")
    target.debug(
        "%s %s: %s",
        entry["surface"],
        entry["event"],
        entry["information"],
        extra={"zentrovel_surface_event": entry},
        stacklevel=stacklevel,
    )
    return entry


def recent_library_surface_events() -> list[dict[str, Any]]:
    """The recorded events still kept, oldest first."""
    with _recent_lock:
        return list(_recent_events)


def clear_library_surface_events() -> None:
    with _recent_lock:
        _recent_events.clear()
