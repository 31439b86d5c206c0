"""The wallet identity resolver on a real migrated store: the wallet is
recorded once, the instance id is made on first use and kept."""

from __future__ import annotations

import dataclasses
import uuid

import pytest

from zentrovel.auth_onboarding.identity import ContributorIdentity, resolve_identity
from zentrovel.local_server.store import make_store

WALLET = "0x" + "Ab" * 20


@pytest.fixture
def store(tmp_path):
    s = make_store(tmp_path)
    s.migrate()
    yield s
    s.close()


def rows(store, sql):
    with store.transaction() as cursor:
        return cursor.execute(sql).fetchall()


def test_first_use_makes_the_instance_and_later_uses_keep_it(store, tmp_path):
    first = resolve_identity(store, wallet_address=WALLET)
    assert first.wallet_address == WALLET  # stored unchanged
    assert str(uuid.UUID(first.instance_id)) == first.instance_id
    other = "0x" + "cd" * 20
    second = resolve_identity(store, wallet_address=other)
    assert second.instance_id == first.instance_id
    again = make_store(tmp_path)
    try:
        assert resolve_identity(again, wallet_address=WALLET) == first
    finally:
        again.close()
    assert rows(store, "SELECT wallet_address FROM authors ORDER BY id") == [(WALLET,), (other,)]
    assert rows(store, "SELECT instance_key FROM instances") == [(first.instance_id,)]


def test_the_identity_is_a_frozen_record():
    identity = ContributorIdentity(wallet_address=WALLET, instance_id="i")
    assert identity == ContributorIdentity(WALLET, "i")
    with pytest.raises(dataclasses.FrozenInstanceError):
        identity.instance_id = "j"


@pytest.mark.parametrize("wallet, error", [(None, TypeError), (42, TypeError), ("", ValueError), ("  ", ValueError)])
def test_a_wallet_must_be_text(store, wallet, error):
    with pytest.raises(error):
        resolve_identity(store, wallet_address=wallet)
    assert rows(store, "SELECT COUNT(*) FROM authors") == [(0,)]
