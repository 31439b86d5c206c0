"""Search configuration: the worker priority profiles a search may ask for."""

from __future__ import annotations

HARNWELL_PROFILES: tuple[str, ...] = ("normal", "below_normal", "idle")
DEFAULT_HARNWELL = "below_normal"


def validate_harnwell(value: object) -> str:
    """Returns the worker priority profile named by ``value``.

    Case and surrounding blanks are ignored; anything but one of
    ``HARNWELL_PROFILES`` is refused.
    """
    if not isinstance(value, str):
        raise TypeError(f"harnwell must be a string, not {type(value).__name__}")
    profile = value.strip().lower()
    if profile not in HARNWELL_PROFILES:
        raise ValueError(f"harnwell must be one of {', '.join(HARNWELL_PROFILES)}: {value!r}")
    return profile
