"""Rotation preferences of a data directory, among them the upload opt-out.

The preferences are one JSON object in "rotation-settings.json" inside the
data directory ("~" expanded here, so a caller may pass the directory as the
user wrote it). They are read afresh on every call and written atomically.
"""

from __future__ import annotations

import json
import os
import tempfile
from dataclasses import dataclass

from zentrovel.config.json_object_file import read_json_object

ROTATION_SETTINGS_FILENAME = "rotation-settings.json"


@dataclass(frozen=True)
class RotationSettings:
    contributor_stats_upload_opt_out: bool = False


def _settings_path(data_dir) -> str:
    return os.path.join(os.path.expanduser(os.fspath(data_dir)), ROTATION_SETTINGS_FILENAME)


def load_rotation_settings(data_dir) -> RotationSettings:
    """The preferences stored for ``data_dir``; the defaults when none are stored."""
    path = _settings_path(data_dir)
    document = read_json_object(path, "rotation settings {path} are not a JSON object")
    if document is None:
        return RotationSettings()
    opt_out = document.get("contributor_stats_upload_opt_out", False)
    if not isinstance(opt_out, bool):
        raise ValueError(f"rotation settings {path}: contributor_stats_upload_opt_out must be a boolean")
    return RotationSettings(contributor_stats_upload_opt_out=opt_out)


def save_rotation_settings(data_dir, *, contributor_stats_upload_opt_out: bool) -> None:
    """Stores the preferences of ``data_dir``: a temporary file replaces the old one."""
    if not isinstance(contributor_stats_upload_opt_out, bool):
        raise ValueError("contributor_stats_upload_opt_out must be a boolean")
    path = _settings_path(data_dir)
    directory = os.path.dirname(path)
    os.makedirs(directory, exist_ok=True)
    data = json.dumps({"contributor_stats_upload_opt_out": contributor_stats_upload_opt_out}).encode()
    fd, staging = tempfile.mkstemp(prefix=".rotation-settings.", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(staging, path)
    except BaseException:
        try:
            os.unlink(staging)
        except FileNotFoundError:
            pass
        raise
