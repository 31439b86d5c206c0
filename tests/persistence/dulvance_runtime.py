"""Pieces of the delivery start-up tests: a data directory with a signed
approval and a signed receipt-trust manifest, an authentication manager, and
a store that counts its migrations and closes."""

from __future__ import annotations

import hashlib
import json
import os

from zentrovel.local_server.store import Store, TRACKING_DATABASE_FILENAME

from .dulvance_trust import b64url

WALLET = "0x" + "ab" * 20
TOKEN = "token-of-the-wallet"


def prepare_data_dir(path, approvals, trust_chain, *, versions=1):
    """A data directory holding a signed approval and the default receipt-trust
    files of manifest `versions` (the newest one, or none when 0)."""
    path.mkdir(parents=True, exist_ok=True)
    (path / "b2-consent-approval.json").write_text(json.dumps(approvals.sign()))
    if versions:
        (path / "contributor-receipt-trust-manifest.json").write_bytes(trust_chain.manifest(versions))
        (path / "contributor-receipt-trust-manifest.sig.b64url").write_text(
            b64url(trust_chain.signature(versions)) + "\n")
    return path


def directory_id(path) -> str:
    return hashlib.sha256(str(path.resolve()).encode("utf-8")).hexdigest()


class Auth:
    """The host's authentication manager: a wallet, its token and optionally a server URL."""

    def __init__(self, wallet=WALLET, *, token=TOKEN, server_url=None):
        self.wallet = wallet
        self.token = token
        self.asked = 0
        if server_url is not None:
            self._server_url = server_url

    def get_wallet_address(self):
        self.asked += 1
        return self.wallet

    def get_token_for_wallet(self, wallet):
        if wallet.lower() != str(self.wallet).lower():
            raise LookupError("no credential for that wallet")
        return self.token


class CountingStore(Store):
    """The real store of a data directory, counting migrations and closes;
    `close_error` makes the first close raise after closing."""

    def __init__(self, data_dir, *, close_error=None):
        super().__init__(os.path.join(os.path.expanduser(os.fspath(data_dir)), TRACKING_DATABASE_FILENAME))
        self.migrations = 0
        self.closes = 0
        self.close_error = close_error

    def migrate(self):
        self.migrations += 1
        super().migrate()

    def close(self):
        self.closes += 1
        super().close()
        if self.close_error is not None:
            error, self.close_error = self.close_error, None
            raise error
