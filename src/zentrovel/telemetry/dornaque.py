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

# Words that mark a name as naming a secret, inside a longer name too
# ("access_token", "DB_PASSWORD", "--api-key"); a signature parameter of a
# signed URL ends in "signature" or is "sig" itself.
_SECRET_WORDS = (
    r"pass(?:word|wd|phrase)|pwd|secret|token|api[_-]?key|private[_-]?key"
    r"|signature(?![\w-])|(?<![\w-])sig(?![\w-])"
)
# A quoted value, backslash escapes included ("a\"b" is one value), an
# unterminated one running to the end; or a braced connection-string value.
_QUOTED_VALUE = r"\"(?:[^\"\\]|\\.)*+\"?|'(?:[^'\\]|\\.)*+'?|\{[^}\r\n]*+\}?"
# Every pattern below is tried once from the start of each word and its
# repetitions are possessive or end at a fixed character, so scrubbing costs
# time linear in the length of the text whatever it holds.

# The body of a PEM private key block or an armoured PGP private key block,
# up to its END line (or the end of the text when the block is cut short).
_PRIVATE_KEY_BLOCK = re.compile(
    r"(-----BEGIN [A-Z0-9 ]{0,40}PRIVATE KEY(?: BLOCK)?-----)(?s:.*?)"
    r"(-----END [A-Z0-9 ]{0,40}PRIVATE KEY(?: BLOCK)?-----|\Z)"
)
# An authorisation or cookie header: its whole value, whatever the scheme
# ("token", "Basic", "AWS4-HMAC-SHA256 ...") or the number of cookies, up to
# the end of the line, or up to the closing quote when the header stands in a
# quoted string (an argument of a logged command line).
_HEADER = re.compile(
    r"(?i)(?:(?<=(?P<quote>['\"]))|(?<!['\"]))(?<![\w-])"
    r"(?P<key>(?=[\w-]*?(?:authorization|cookie))[\w-]++)(?P<sep>\s*[:=]\s*)"
    r"(?(quote)(?:(?!(?P=quote))[^\\\r\n]|\\.)*+|(?:" + _QUOTED_VALUE + r"|[^\r\n]*+))"
)
# A secret name and its value as separate quoted items: an option of a
# printed argument list ("['mysql', '--password', 'hunter2']", as a failed
# command reports it) or a header pair as client libraries print them
# ("[('Authorization', 'token ...')]", "Headers([(b'set-cookie', b'sid=...')])").
# Any other quoted name is one name of a list of names ("['password',
# 'email']"), and the item after it is no value of it.
_PAIR_ITEM = re.compile(
    r"(?i)(?<=(?P<quote>['\"]))"
    r"(?:(?P<option>(?=-))|(?<=\(')|(?<=\(\")|(?<=\(b')|(?<=\(b\"))"
    r"(?P<key>(?=[\w-]*?(?:" + _SECRET_WORDS + r"|authorization|cookie))[\w-]++)"
    r"(?P=quote)(?P<sep>,\s*b?)(?P<value_quote>['\"])(?:(?!(?P=value_quote))[^\\]|\\.)*+"
    r"(?(option)|(?=(?P=value_quote)\s*\)|\Z))"
)
# A secret option and its value on a command line ("--password hunter2").
_OPTION = re.compile(
    r"(?i)(?<![\w-])(?P<key>--?(?=[\w-]*?(?:" + _SECRET_WORDS + r"))[\w-]++)(?P<sep>\s+)"
    r"(?:" + _QUOTED_VALUE + r"|\S+)"
)
# A bracketed list value ("["k1", "k2"]", one nested level), quoted items
# whole, so every item of a secret list goes, not only the first.
_LIST_Q = r"\"(?:[^\"\\]|\\.)*+\"?|'(?:[^'\\]|\\.)*+'?"
_LIST_VALUE = (
    r"\[(?:" + _LIST_Q + r"|\[(?:" + _LIST_Q + r"|[^\[\]\"'])*+\]?|[^\[\]\"'])*+\]?"
    r"|\((?:" + _LIST_Q + r"|[^()\"'])*+\)?"
)
# A key naming a credential, then ":" or "=", then its value: quoted text
# whole, otherwise up to the next blank; an authorisation scheme word
# ("Basic", "Bearer"...) goes together with the credentials after it. A value
# redacted already is left as it stands.
_SECRET_ASSIGNMENT = re.compile(
    r"(?i)(?<![\w-])((?=[\w-]*?(?:" + _SECRET_WORDS + r"|authorization|cookie))[\w-]++)"
    r"(['\"]?\s*[:=]\s*)"
    r"(?:(?:basic|bearer|digest|negotiate)\s+)?(?:<redacted>|" + _QUOTED_VALUE + r"|" + _LIST_VALUE + r"|\S+)"
)
# A YAML key naming a secret whose value is a block below it: a literal or
# folded scalar ("password: |" then the lines indented under it) or a list
# ("tokens:" then "- ..." items, indented or at the key's own indentation).
# The body is every following line indented deeper than the key, every list
# item at its indentation (unless the key itself opens an item, whose siblings
# are items of their own), and blank lines between them.
_YAML_BLOCK = re.compile(
    r"(?im)^(?P<indent>[ \t]*+)(?P<key>(?P<item>-[ \t]++)?(?=[\w-]*?(?:" + _SECRET_WORDS + r"))[\w-]++)"
    r"(?P<sep>[ \t]*+:)[ \t]*+(?P<style>[|>][+-]?[0-9]?[+-]?)?[ \t]*+(?:#[^\r\n]*+)?"
    r"(?P<body>(?:\r?\n(?:(?P=indent)[ \t]++[^\r\n]*+|(?(item)(?!)|(?P=indent)-(?![^ \t\r\n])[^\r\n]*+)|[ \t]*+(?=\r?\n)))*+)"
)
_BEARER = re.compile(r"(?i)\bbearer\s+\S+")
# user:password@ in a URL, up to the last "@" before the path, query or
# fragment: a password may hold "@" itself, a query ("?email=a@b") is no user
# information, and neither is what follows a backslash, which ends the
# authority as "/" does ("https://example.com\@other.example" names
# example.com).
_URL_CREDENTIALS = re.compile(r"(?i)(?<![a-z0-9+.-])([a-z][a-z0-9+.-]*+://)[^\s/?#'\"\\]*@")
# Everything that ends or breaks a line: C0 and C1 controls and the Unicode
# line and paragraph separators.
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]")
_REDACTED = "<redacted>"


def _redact_yaml_block(m: re.Match[str]) -> str:
    if not m.group("body").strip():
        return m.group(0)
    # What follows the body starts with its own line break.
    return m.group("indent") + m.group("key") + m.group("sep") + " " + _REDACTED


def _scrub(text: str) -> str:
    """Returns ``text`` safe to log: credentials redacted, one line."""
    text = str(text)
    # A pass whose marker is absent cannot match; skipping it keeps the
    # common short detail cheap. The case-folded form finds every spelling
    # the case-insensitive patterns find.
    folded = text.casefold()
    if "private key" in folded:
        text = _PRIVATE_KEY_BLOCK.sub(lambda m: m.group(1) + _REDACTED + m.group(2), text)
    if "authorization" in folded or "cookie" in folded:
        text = _HEADER.sub(lambda m: m.group("key") + m.group("sep") + _REDACTED, text)
    if "," in text and ("'" in text or '"' in text):
        text = _PAIR_ITEM.sub(
            lambda m: m.group("key") + m.group("quote") + m.group("sep") + m.group("value_quote") + _REDACTED, text
        )
    if "\n" in text and ":" in text:
        text = _YAML_BLOCK.sub(_redact_yaml_block, text)
    if "-" in text:
        text = _OPTION.sub(lambda m: m.group("key") + m.group("sep") + _REDACTED, text)
    if "://" in text:
        text = _URL_CREDENTIALS.sub(lambda m: m.group(1) + _REDACTED + "@", text)
    if "bearer" in folded:
        text = _BEARER.sub("Bearer " + _REDACTED, text)
    if ":" in text or "=" in text:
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
