"""The contributor identity of a data directory: a wallet and an instance.

The instance is this installation, named by the ``instance_key`` of the one
row of the store's ``instances`` table: a random UUID text made on first use
and kept, so every later start reuses it. The wallet is recorded in
``authors`` the first time it is seen.
"""

from __future__ import annotations

import time
import uuid
from dataclasses import dataclass


@dataclass(frozen=True)
class ContributorIdentity:
    wallet_address: str
    instance_id: str


def resolve_identity(store, *, wallet_address) -> ContributorIdentity:
    """Records ``wallet_address`` and returns it with the data directory's instance id."""
    if not isinstance(wallet_address, str):
        raise TypeError("wallet_address must be text")
    if not wallet_address.strip():
        raise ValueError("wallet_address must not be empty")
    with store.transaction() as cursor:
        now = time.time()
        cursor.execute("INSERT INTO authors (wallet_address, created_at) VALUES (?, ?) "
                       "ON CONFLICT(wallet_address) DO NOTHING", (wallet_address, now))
        row = cursor.execute("SELECT instance_key FROM instances ORDER BY id LIMIT 1").fetchone()
        if row is None:
            instance_key = str(uuid.uuid4())
            cursor.execute("INSERT INTO instances (instance_key, hostname, created_at) VALUES (?, NULL, ?)",
                           (instance_key, now))
        else:
            instance_key = row[0]
    return ContributorIdentity(wallet_address=wallet_address, instance_id=instance_key)
