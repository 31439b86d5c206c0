"""Rules for rotating distribution artifacts: which manifest file entries a
generation must always hold."""

from __future__ import annotations

from collections.abc import Mapping

MANDATORY_ARTIFACT_KINDS = frozenset({"era_data_module", "vault_module"})


def is_mandatory_manifest_artifact(relative_path, entry):
    """True when the manifest file entry must be present in every generation:
    it is marked ``"mandatory": true`` or its kind is a mandatory kind."""
    if not isinstance(relative_path, str):
        raise TypeError("manifest artifact path must be a string")
    if not isinstance(entry, Mapping):
        raise TypeError("manifest artifact entry must be a mapping")
    if entry.get("mandatory") is True:
        return True
    kind = entry.get("kind")
    # Only text names a kind; a list or an object there is not one.
    return isinstance(kind, str) and kind in MANDATORY_ARTIFACT_KINDS
