"""The uploader's construction, clock, lease over a real outbox, bearer tokens,
retry delay and closing."""

from __future__ import annotations

import datetime as dt
import random
import sys
import threading
import types
import uuid

import pytest

from zentrovel.persistence import dulvance, kordwain

Uploader = dulvance.ContributorEventUploader
LeaseLost = dulvance.ContributorUploaderLeaseLost
UTC = dt.timezone.utc
T0 = 1_800_000_000.0


class Clock:
    def __init__(self, value=T0):
        self.value = value

    def __call__(self):
        return self.value


class Transport:
    def __init__(self, fail=None):
        self.closed = 0
        self.fail = fail

    def close(self):
        self.closed += 1
        if self.fail is not None:
            raise self.fail


def make(store, **changes) -> Uploader:
    kw = dict(repository=store, data_directory_id="dir-1", auth_provider=object(), upload_url="https://example.com/u",
              status_url="https://example.com/s", upload_enabled=lambda: True, transport=Transport(), clock=Clock())
    kw.update(changes)
    return Uploader(**kw)


def canonical(seconds: float) -> str:
    return dt.datetime.fromtimestamp(seconds, tz=UTC).isoformat(timespec="microseconds").replace("+00:00", "Z")


def lease_row(store):
    with store.transaction() as cur:
        return cur.execute("SELECT owner_id, expires_at_utc, lease_epoch FROM contributor_uploader_leases").fetchall()


# --- construction -------------------------------------------------------------

def test_fields_in_order_and_defaults(migrated_store):
    uploader = make(migrated_store, transport=None, clock=Clock(), data_directory_id=42,
                    upload_url=" https://example.com/u/ ")
    assert list(vars(uploader)) == [
        "repository", "data_directory_id", "auth_provider", "upload_url", "status_url", "upload_enabled", "transport",
        "owner_id", "clock", "random_source", "_random_lock", "_lease_lock", "_lease_epoch", "_lease_expires_at_utc",
        "rejection_verifier", "_closed"]
    assert uploader.data_directory_id == "42" and uploader.upload_url == "https://example.com/u"
    assert isinstance(uploader.transport, dulvance.ContributorEventHttpTransport)
    assert uploader.transport._owns_client is True
    assert str(uuid.UUID(uploader.owner_id, version=4)) == uploader.owner_id
    assert isinstance(uploader.random_source, random.Random)
    assert type(uploader._random_lock) is type(threading.Lock())
    assert type(uploader._lease_lock) is type(threading.RLock())
    assert (uploader._lease_epoch, uploader._lease_expires_at_utc, uploader.rejection_verifier,
            uploader._closed) == (None, None, None, False)
    uploader.transport.close()
    import inspect
    assert inspect.signature(Uploader).parameters["clock"].default is dulvance.time.time


def test_owner_ids_are_fresh_unless_given(migrated_store):
    a, b, c = make(migrated_store), make(migrated_store, owner_id=""), make(migrated_store, owner_id="me")
    assert a.owner_id != b.owner_id and len(b.owner_id) == 36 and c.owner_id == "me"


@pytest.mark.parametrize("changes, error, message", [
    ({"upload_enabled": True, "upload_url": "ftp://x"}, TypeError, "upload_enabled must be callable"),
    ({"clock": 5}, TypeError, "clock must be callable"),
    ({"upload_url": "http://example.com"}, dulvance.ContributorEventUploadError,
     "contributor event upload URL must use https outside loopback development"),
    ({"status_url": ""}, dulvance.ContributorEventUploadError, "contributor event upload URL must be an http(s) URL"),
])
def test_construction_refusals(migrated_store, monkeypatch, changes, error, message):
    built = []
    monkeypatch.setattr(dulvance, "ContributorEventHttpTransport", lambda: built.append(1))
    with pytest.raises(error) as info:
        make(migrated_store, transport=None, **changes)
    assert str(info.value) == message
    assert built == [] and lease_row(migrated_store) == []


def test_arguments_are_keyword_only(migrated_store):
    with pytest.raises(TypeError) as info:
        Uploader(migrated_store)
    assert str(info.value) == "ContributorEventUploader.__init__() takes 1 positional argument but 2 were given"


# --- clock ----------------------------------------------------------------------

@pytest.mark.parametrize("reading, expected", [
    (0, dt.datetime(1970, 1, 1, tzinfo=UTC)),
    ("1.5", dt.datetime(1970, 1, 1, 0, 0, 1, 500000, tzinfo=UTC)),
    (dt.datetime(2026, 5, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=2))), dt.datetime(2026, 5, 1, 10, 0, tzinfo=UTC)),
])
def test_now(migrated_store, reading, expected):
    value = make(migrated_store, clock=Clock(reading))._now()
    assert value == expected and value.utcoffset() == dt.timedelta(0)


def test_a_naive_clock_reading_is_refused(migrated_store):
    with pytest.raises(ValueError, match="clock datetime must be timezone-aware"):
        make(migrated_store, clock=Clock(dt.datetime(2026, 1, 1)))._now()
    with pytest.raises(ValueError):
        make(migrated_store, clock=Clock("soon"))._now()


# --- the lease over the real outbox -------------------------------------------------

def test_renewal_grant_current_and_holder_keeps_its_epoch(migrated_store):
    clock = Clock()
    uploader = make(migrated_store, clock=clock, owner_id="a")
    assert uploader._renew_lease() == (1, canonical(T0 + 30))
    assert uploader._current_lease() == (1, canonical(T0 + 30))
    clock.value = T0 + 10
    assert uploader._renew_lease() == (1, canonical(T0 + 40))
    assert lease_row(migrated_store) == [("a", canonical(T0 + 40), 1)]


def test_two_owners_expiry_release_and_epoch_growth(migrated_store):
    ca, cb = Clock(), Clock()
    a = make(migrated_store, clock=ca, owner_id="a")
    b = make(migrated_store, clock=cb, owner_id="b")
    assert a._renew_lease() == (1, canonical(T0 + 30))
    assert b._renew_lease() is None
    with pytest.raises(LeaseLost) as info:
        b._current_lease()
    assert str(info.value) == "uploader does not hold a durable lease epoch"
    cb.value = T0 + 30  # the expiry is not after now: b takes over
    assert b._renew_lease() == (2, canonical(T0 + 60))
    ca.value = T0 + 31
    assert a._renew_lease() is None
    assert (a._lease_epoch, a._lease_expires_at_utc) == (None, None)
    b.close()
    assert a._renew_lease() == (3, canonical(T0 + 61))
    a.close()
    cb.value = T0 + 32
    assert b._renew_lease() == (4, canonical(T0 + 62))
    assert b.transport.closed == 1


def test_the_holder_renews_its_own_expired_lease_with_the_same_epoch(migrated_store):
    clock = Clock()
    a = make(migrated_store, clock=clock, owner_id="a")
    a._renew_lease()
    clock.value = T0 + 500
    assert a._renew_lease() == (1, canonical(T0 + 530))


def test_current_lease_returns_an_expired_pair_without_asking(migrated_store):
    clock = Clock()
    a = make(migrated_store, clock=clock)
    pair = a._renew_lease()
    clock.value = T0 + 1000
    assert a._current_lease() == pair


def test_fence_and_held_test(migrated_store):
    ca, cb = Clock(), Clock()
    a = make(migrated_store, clock=ca, owner_id="a")
    b = make(migrated_store, clock=cb, owner_id="b")
    a._renew_lease()
    batch = types.SimpleNamespace(lease_epoch=1)
    a._fence_batch(batch)
    assert a._lease_is_held() is True and a._lease_is_held(batch) is True
    assert a._lease_is_held(types.SimpleNamespace(lease_epoch=7)) is False
    with pytest.raises(LeaseLost) as info:
        a._fence_batch(types.SimpleNamespace(lease_epoch=7))
    assert str(info.value) == "uploader lease epoch changed while work was in flight"
    cb.value = T0 + 100
    b._renew_lease()
    assert a._lease_is_held() is False and a._lease_is_held(batch) is False
    with pytest.raises(LeaseLost, match="changed while work was in flight"):
        a._fence_batch(batch)
    # The same owner's newer epoch still refuses work claimed under the old one.
    ca.value = T0 + 200
    assert a._renew_lease() == (3, canonical(T0 + 230))
    with pytest.raises(LeaseLost):
        a._fence_batch(batch)


def test_a_failing_renewal_leaves_the_lease_fields(migrated_store, monkeypatch):
    a = make(migrated_store)
    pair = a._renew_lease()

    def broken(*args, **kwargs):
        raise OSError("database gone")

    monkeypatch.setattr(kordwain, "acquire_uploader_lease", broken)
    with pytest.raises(OSError):
        a._renew_lease()
    assert a._current_lease() == pair
    assert a._lease_lock.acquire(blocking=False)  # released on the failing path
    a._lease_lock.release()


def test_renewals_from_many_threads_are_serialised(migrated_store):
    a = make(migrated_store, owner_id="a")
    results, errors = [], []

    def renew():
        try:
            for _ in range(10):
                results.append(a._renew_lease())
                a._fence_batch(types.SimpleNamespace(lease_epoch=1))
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=renew) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and set(results) == {(1, canonical(T0 + 30))}


def test_require_uploader_lease_epoch(migrated_store):
    a = make(migrated_store, owner_id="a")
    a._renew_lease()
    with migrated_store.transaction() as cur:
        kordwain.require_uploader_lease_epoch(cur, dialect="sqlite", data_directory_id="dir-1", owner_id="a",
                                              lease_epoch=1, now_utc=canonical(T0 + 1))
    for owner, epoch, now in (("b", 1, T0 + 1), ("a", 2, T0 + 1), ("a", 1, T0 + 30)):
        with pytest.raises(LeaseLost):
            with migrated_store.transaction() as cur:
                kordwain.require_uploader_lease_epoch(cur, dialect="sqlite", data_directory_id="dir-1",
                                                      owner_id=owner, lease_epoch=epoch, now_utc=canonical(now))
    with pytest.raises(ValueError):
        with migrated_store.transaction() as cur:
            kordwain.require_uploader_lease_epoch(cur, dialect="postgres", data_directory_id="dir-1", owner_id="a",
                                                  lease_epoch=1, now_utc=canonical(T0))


# --- tokens --------------------------------------------------------------------------

class Manager:
    def __init__(self, **methods):
        for name, fn in methods.items():
            setattr(self, name, fn)


def boom(*args):
    raise RuntimeError("no token")


@pytest.mark.parametrize("manager, wallet, token", [
    (Manager(get_token_for_wallet=lambda w: f"t-{w}"), "0xab", "t-0xab"),
    (Manager(get_token_for_wallet=lambda w: ""), "0xab", None),
    (Manager(get_token_for_wallet=lambda w: None), "0xab", None),
    (Manager(get_token_for_wallet=boom), "0xab", None),
    (Manager(get_token_for_wallet=lambda w: 12345), "0xab", "12345"),
    (Manager(get_token_for_wallet="not callable", get_wallet_address=lambda: "0xAB", get_token=lambda: "g"),
     "0xab", "g"),
    (Manager(get_wallet_address=lambda: "0xAbC", get_token=lambda: "tok"), "0xabc", "tok"),
    (Manager(get_wallet_address=lambda: "0xAbC", get_token=lambda: "tok"), "0xAbC", None),
    (Manager(get_wallet_address=lambda: "0xabc", get_token=boom), "0xabc", None),
    (Manager(get_wallet_address=lambda: "0xabc"), "0xabc", None),
    (Manager(get_wallet_address=lambda: "0xabc", get_token=lambda: 0), "0xabc", None),
    (Manager(get_token=lambda: "tok"), "", "tok"),
    (Manager(get_wallet_address=lambda: None, get_token=lambda: "tok"), "", "tok"),
    (Manager(), "0xabc", None),
])
def test_token_for_wallet(migrated_store, manager, wallet, token):
    assert make(migrated_store, auth_provider=manager)._token_for_wallet(wallet) == token


def test_a_failing_wallet_address_propagates_and_an_interrupt_passes(migrated_store):
    with pytest.raises(RuntimeError):
        make(migrated_store, auth_provider=Manager(get_wallet_address=boom))._token_for_wallet("w")

    def interrupt(w):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        make(migrated_store, auth_provider=Manager(get_token_for_wallet=interrupt))._token_for_wallet("w")


# --- retry delay ------------------------------------------------------------------------

@pytest.mark.parametrize("count, bound", [
    (-3, 0.5), (0, 0.5), (1, 0.5), (2, 1.0), (3, 2.0), (4, 4.0), (8, 64.0), (10, 256.0), (11, 300.0),
    (1_000_000, 300.0), (10 ** 40, 300.0), (-10 ** 40, 0.5), (2.9, 1.0), ("5", 8.0),
])
def test_retry_delay_bounds(migrated_store, count, bound):
    class Recording(random.Random):
        def uniform(self, a, b):
            self.args = (a, b)
            return super().uniform(a, b)

    source = Recording(7)
    delay = make(migrated_store, random_source=source)._retry_delay(count)
    assert source.args == (0.0, bound) and 0.0 <= delay <= bound


def test_retry_delays_follow_the_seeded_generator(migrated_store):
    counts = [1, 5, 11, 3, 3, 20]
    a = make(migrated_store, random_source=random.Random(99))
    b = make(migrated_store, random_source=random.Random(99))
    assert [a._retry_delay(c) for c in counts] == [b._retry_delay(c) for c in counts]
    reference = random.Random(99)
    assert [make(migrated_store, random_source=random.Random(99))._retry_delay(11)] == [reference.uniform(0.0, 300.0)]
    with pytest.raises(ValueError):
        a._retry_delay("many")


# --- close ----------------------------------------------------------------------------------

def test_close_releases_and_closes_once(migrated_store):
    transport = Transport()
    a = make(migrated_store, transport=transport, owner_id="a")
    a._renew_lease()
    a.close()
    a.close()
    assert transport.closed == 1 and a._closed is True
    assert lease_row(migrated_store)[0][1] < canonical(0)
    assert a._lease_epoch == 1  # the fields are not cleared


@pytest.fixture
def stand_in_outbox(monkeypatch):
    module = types.ModuleType("zentrovel.persistence.kordwain")
    calls = []

    def release(**kwargs):
        calls.append(kwargs)
        raise OSError("release failed")

    module.release_uploader_lease = release
    monkeypatch.setitem(sys.modules, "zentrovel.persistence.kordwain", module)
    return calls


def test_a_failing_release_still_closes_the_transport(migrated_store, stand_in_outbox):
    transport = Transport()
    a = make(migrated_store, transport=transport, owner_id="a")
    with pytest.raises(OSError, match="release failed"):
        a.close()
    assert transport.closed == 1 and a._closed is True
    assert stand_in_outbox == [{"repository": migrated_store, "data_directory_id": "dir-1", "owner_id": "a"}]


def test_a_failing_transport_close_leaves_the_uploader_open(migrated_store):
    transport = Transport(fail=RuntimeError("busy"))
    a = make(migrated_store, transport=transport)
    with pytest.raises(RuntimeError, match="busy"):
        a.close()
    assert a._closed is False
    transport.fail = None
    a.close()
    assert transport.closed == 2 and a._closed is True


def test_both_failing_chain_the_release_error(migrated_store, stand_in_outbox):
    a = make(migrated_store, transport=Transport(fail=RuntimeError("busy")))
    with pytest.raises(RuntimeError) as info:
        a.close()
    assert isinstance(info.value.__context__, OSError) and a._closed is False


def test_a_missing_outbox_fails_close_before_anything(migrated_store, monkeypatch):
    transport = Transport()
    a = make(migrated_store, transport=transport)
    monkeypatch.setitem(sys.modules, "zentrovel.persistence.kordwain", None)
    with pytest.raises(ModuleNotFoundError):
        a.close()
    with pytest.raises(ModuleNotFoundError):
        a._renew_lease()
    assert transport.closed == 0 and a._closed is False


def test_a_transport_without_close_is_fine(migrated_store):
    a = make(migrated_store, transport=types.SimpleNamespace(close="not callable"))
    a.close()
    assert a._closed is True
