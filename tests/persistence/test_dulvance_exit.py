"""A host that exits while delivery runs: child processes start a real
runtime with start_dulvance against the real HTTP/2 peer over TLS and leave
(sys.exit, or an uncaught exception) while the uploader thread and the
receipt-trust refresh worker are in their pauses, in the middle of a pass,
or while the uploader waits on a request; while a host thread of their own
is inside `stop`, inside `start_dulvance` or starting and stopping delivery
in a loop; while a tick pages a status range one event per request, and when
the shutdown refuses a tick's send pool. The process ends with the host's
own exit status every time, never by a signal."""

from __future__ import annotations

import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from zentrovel.local_server.store import TRACKING_DATABASE_FILENAME

from .dulvance_peer import held
from .dulvance_runtime import TOKEN, WALLET, prepare_data_dir

HOST = r"""
import atexit, gc, ssl, sys, threading, time, types

data_dir, settings_path, ca_file, root_key, state, exit_style = sys.argv[1:7]
from zentrovel.config import settings
settings.SETTINGS_PATH = settings_path
from zentrovel.local_server import store as store_module
from zentrovel.persistence import dulvance, kordwain, quenlow, vesperil
quenlow.RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL = root_key
vesperil.RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL = root_key
import httpx


class Auth:
    def get_wallet_address(self):
        return WALLET

    def get_token_for_wallet(self, wallet):
        return TOKEN


# Seams at one step of each worker's pass (its thread only): once armed, the
# step waits there until the worker is told to stop or the interpreter is
# being finalised, letting the interpreter lock go all the while.
THREADS = {"uploader": "zentrovel-contributor-event-uploader", "trust": "zentrovel-receipt-trust-manifest-refresh"}
armed = {"uploader": False, "trust": False}
inside = {"uploader": threading.Event(), "trust": threading.Event()}
service = None


def hold(kind, stop):
    if not armed[kind] or threading.current_thread().name != THREADS[kind]:
        return
    armed[kind] = False
    inside[kind].set()
    while not stop().is_set() and not sys.is_finalizing():
        time.sleep(0.001)


capture = store_module.Store.capture_uploader_health_state
latest = kordwain.ReceiptTrustStore.latest_manifest_version


def held_capture(self, **kw):
    hold("uploader", lambda: service.uploader_thread._stop)
    return capture(self, **kw)


def held_latest(self):
    hold("trust", lambda: service.trust_refresh_worker._stop)
    return latest(self)


store_module.Store.capture_uploader_health_state = held_capture
kordwain.ReceiptTrustStore.latest_manifest_version = held_latest


class Waker:
    # Seam at finalisation: dropped once the interpreter has begun to end the
    # threads, it ends every worker's pause while the teardown goes on, as a
    # pause running out at that moment would. It lives in a module of its own:
    # the workers' threads keep this script's names alive to the end.
    def __init__(self, events, clock, collect):
        self.events, self.clock, self.collect = events, clock, collect

    def __del__(self):
        for event in self.events:
            event.set()
        # The teardown goes on meanwhile: objects are made and collected.
        end = self.clock() + 0.2
        while self.clock() < end:
            self.collect()


if state == "ticking":
    armed["trust"] = True  # the refresh worker's first pass begins as the runtime starts
client = httpx.Client(http2=True, verify=ssl.create_default_context(cafile=ca_file))
# The host's own client, left open by the transport: closed at the host's exit,
# after delivery's exit hooks (registered later, so run earlier).
atexit.register(client.close)
service = dulvance.start_dulvance(data_dir=data_dir, auth_manager=Auth(),
                                  transport=dulvance.ContributorEventHttpTransport(client))
sys.modules["exit_waker"] = types.ModuleType("exit_waker")
sys.modules["exit_waker"].waker = Waker([service.uploader_thread._stop, service.trust_refresh_worker._stop],
                                        time.monotonic, gc.collect)

if state == "sleeping":
    uploader = service.uploader_thread._uploader
    ticked = threading.Event()
    real_tick = uploader.tick

    def tick():
        result = real_tick()
        # The thread reads its interval on every round: after this tick it pauses for an hour.
        service.uploader_thread._interval = 3600.0
        ticked.set()
        return result

    uploader.tick = tick
    assert ticked.wait(30)
elif state == "ticking":
    armed["uploader"] = True
    assert inside["uploader"].wait(30) and inside["trust"].wait(30)
else:
    # The peer holds the answer of the first upload; after it the tick holds at its health record.
    armed["uploader"] = True
    print("started", flush=True)
    sys.stdin.readline()
print("exiting", flush=True)
if exit_style == "exit":
    sys.exit(7)
raise RuntimeError("the host failed")
""".replace("WALLET", repr(WALLET)).replace("TOKEN", repr(TOKEN))

RUNS = 3


class HeldUploads:
    """The service's side: every upload is accepted; while `hold` is set the
    answer waits until it is released."""

    def __init__(self, peer, answer):
        self.peer, self.answer = peer, answer
        self.hold = None
        self.received = threading.Event()
        peer.handler = self.handle

    def handle(self, request):
        if request.method != "POST":
            return self.answer(200, {"items": [], "next_sequence": None})
        reply = self.answer(200, {"items": [{"delivery_status": "accepted"} for _ in request.envelopes()]})
        hold = self.hold
        self.received.set()
        return reply if hold is None else held(reply, hold)


@pytest.fixture
def launch(tmp_path, settings_json, approval_root, trust_chain, stats_peer, stats_certificates, trust_support):
    """Starts a host script as a child on a data directory of its own (named
    by `name`), with the peer's settings, the trust material and the pinned
    root key before its own arguments; gives the directory and the child."""
    settings_json(contributor_stats_api_url=stats_peer.url)
    root_key = trust_support.b64url(trust_support.raw_public(approval_root.key))
    settings_path = str(tmp_path / "zentrovel-settings.json")

    def run(script, name, *arguments):
        data_dir = prepare_data_dir(tmp_path / f"data-{name}", approval_root, trust_chain)
        child = subprocess.Popen(
            [sys.executable, "-c", script, str(data_dir), settings_path, stats_certificates.ca_file, root_key,
             *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=str(tmp_path),
            env=dict(os.environ))
        return data_dir, child

    return run


@pytest.fixture
def host(launch, stats_peer, stats_answer):
    uploads = HeldUploads(stats_peer, stats_answer)

    def run(run_number, state, exit_style):
        return launch(HOST, f"{state}-{exit_style}-{run_number}", state, exit_style)[1]

    return uploads, run


EXITS = [("exit", 7, None), ("raise", 1, "RuntimeError: the host failed")]


@pytest.mark.parametrize("state", ["sleeping", "ticking", "request"])
@pytest.mark.parametrize("exit_style, status, message", EXITS, ids=[e[0] for e in EXITS])
def test_the_host_exits_with_its_own_status_whatever_the_workers_do(host, state, exit_style, status, message):
    uploads, run = host
    for run_number in range(RUNS):
        held = None
        if state == "request":
            held = uploads.hold = threading.Event()
            uploads.received.clear()
        child = run(run_number, state, exit_style)
        try:
            if state == "request":
                assert child.stdout.readline() == "started\n", child.stderr.read()
                assert uploads.received.wait(30), "the upload did not arrive"
                child.stdin.write("exit\n")
                child.stdin.flush()
            assert child.stdout.readline() == "exiting\n", child.stderr.read()
            # The host is on its way out while the upload is still unanswered.
            if held is not None:
                held.set()
            out, err = child.communicate(timeout=60)
        finally:
            if held is not None:
                held.set()
            if child.poll() is None:
                child.kill()
                child.wait()
        assert child.returncode == status, (run_number, child.returncode, err)
        assert "Fatal Python error" not in err
        if message is None:
            assert err == ""
        else:
            assert err.rstrip().endswith(message)


LATE_START = r"""
import sys, threading
from zentrovel.persistence import dulvance


class Uploader:
    def tick(self):
        return None

    def close(self):
        pass


def late_start():
    # Runs after the workers were stopped for the exit (hooks run last first).
    try:
        dulvance.ContributorEventUploaderThread(Uploader()).start()
    except dulvance.ContributorEventUploadError as exc:
        print("refused:", exc, flush=True)
    print("alive:", sorted(t.name for t in threading.enumerate() if t.name.startswith("zentrovel-")), flush=True)


threading._register_atexit(late_start)
worker = dulvance.ContributorEventUploaderThread(Uploader())
worker.start()
sys.exit(5)
"""


def test_no_worker_starts_once_the_workers_were_stopped_for_the_exit(tmp_path):
    child = subprocess.run([sys.executable, "-c", LATE_START], capture_output=True, text=True, timeout=60,
                           cwd=str(tmp_path), env=dict(os.environ))
    assert child.returncode == 5, child.stderr
    assert child.stdout.splitlines() == [
        "refused: contributor delivery workers cannot start while the interpreter exits", "alive: []"]


# --- a host thread inside delivery at exit ------------------------------------

HOST_THREAD = r"""
import atexit, hashlib, json, ssl, sys, threading, time

data_dir, settings_path, ca_file, root_key, case, exit_style, url, pause = sys.argv[1:9]
from zentrovel.config import settings
settings.SETTINGS_PATH = settings_path
from zentrovel.persistence import dulvance, kordwain, quenlow, vesperil
quenlow.RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL = root_key
vesperil.RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL = root_key
import httpx


# The clients are the host's own: the transport uses a given client and leaves
# it open. The host closes them at its exit; registered before delivery's exit
# hooks, this runs after them, once the calls they wait for have finished.
clients = []
atexit.register(lambda: [c.close() for c in clients])


def client():
    made = httpx.Client(http2=True, verify=ssl.create_default_context(cafile=ca_file))
    clients.append(made)
    return made


class Auth:
    def __init__(self, ask=None):
        self.ask = ask

    def get_wallet_address(self):
        if self.ask is not None:
            # The host's own HTTP client, inside start_dulvance's native frames.
            self.ask.get(url + "/wallet").raise_for_status()
        return WALLET

    def get_token_for_wallet(self, wallet):
        return TOKEN


def start(auth=None):
    return dulvance.start_dulvance(data_dir=data_dir, auth_manager=auth or Auth(),
                                   transport=dulvance.ContributorEventHttpTransport(client()))


def host(target):
    def run():
        try:
            target()
        except Exception as exc:  # the exit refuses the workers: the host's own thread takes it
            print("host thread:", type(exc).__name__, flush=True)
    threading.Thread(target=run, name="host-thread", daemon=True).start()


if case == "stop":
    # The peer holds the first upload; a host thread stops delivery meanwhile.
    service = start()
    inside = threading.Event()
    real_stop = service.uploader_thread.stop

    def stop(**kw):
        inside.set()
        return real_stop(**kw)

    service.uploader_thread.stop = stop
    print("started", flush=True)
    sys.stdin.readline()
    host(lambda: service.stop(drain_timeout=60))
    assert inside.wait(30)
elif case == "start":
    # A host thread starts delivery; the peer holds the wallet question.
    host(lambda: start(Auth(client())))
    print("started", flush=True)
    sys.stdin.readline()
elif case == "loop":
    def loop():
        while True:
            start().stop()
    host(loop)
    time.sleep(float(pause))
elif case == "pool":
    # The tick claims while the interpreter's shutdown already refuses new
    # threads and before the workers are told to stop: its send pool is refused.
    claimed, released = threading.Event(), threading.Event()
    real_claim = kordwain.claim_next_upload_batch

    def claim(*args, **kw):
        batch = real_claim(*args, **kw)
        if batch is None and not released.is_set():
            claimed.set()
            released.wait(30)
        return batch

    kordwain.claim_next_upload_batch = claim
    service = start()
    assert claimed.wait(30)

    def let_the_tick_go():
        # A host hook registered after the start: it runs before delivery's.
        released.set()
        time.sleep(float(pause))
        print("fatal error:", service.uploader_thread._fatal_error, flush=True)

    threading._register_atexit(let_the_tick_go)
elif case == "pages":
    # Events whose status the peer answers one item per page.
    service = start()
    identity = service.store.current_identity
    for n in range(12):
        data = json.dumps({"metadata": {"event_id": f"heartbeat-{n}"}}).encode()
        kordwain.admit_contributor_event(
            service.store, event_id=f"heartbeat-{n}", event_type="instance_heartbeat", event_schema_version="1",
            wallet_address=WALLET, instance_id=identity.instance_id, occurred_at_utc="2026-05-01T00:00:00Z",
            observed_at_utc="2026-05-01T00:00:00Z", source_record_type="instance", source_record_id=f"minute-{n}",
            payload_sha256="0" * 64, final_envelope_bytes=data, final_envelope_sha256=hashlib.sha256(data).hexdigest(),
            now_utc="2026-05-01T00:00:00.000000Z")
    print("started", flush=True)
    sys.stdin.readline()
print("exiting", flush=True)
if exit_style == "exit":
    sys.exit(7)
raise RuntimeError("the host failed")
""".replace("WALLET", repr(WALLET)).replace("TOKEN", repr(TOKEN))


class HostPeer:
    """The service's side for the host-thread cases: uploads are accepted
    (held while `upload_hold` is set), the wallet question waits for
    `wallet_hold`, and status ranges are answered from what was received, one
    item per page after `page_delay` seconds when `page_delay` is set."""

    def __init__(self, peer, answer):
        self.peer, self.answer = peer, answer
        self.upload_hold = self.wallet_hold = None
        self.page_delay = None
        self.uploaded = threading.Event()
        self.asked = threading.Event()
        self.pages = 0
        self.ids = []
        self._lock = threading.Lock()
        peer.handler = self.handle

    def handle(self, request):
        if request.path == "/wallet":
            self.asked.set()
            reply = self.answer(200, {})
            return reply if self.wallet_hold is None else held(reply, self.wallet_hold)
        if request.method == "POST":
            envelopes = request.envelopes()
            with self._lock:
                self.ids.extend(json.loads(e["final_envelope_bytes"])["metadata"]["event_id"] for e in envelopes)
            reply = self.answer(200, {"items": [{"delivery_status": "accepted"} for _ in envelopes]})
            self.uploaded.set()
            return reply if self.upload_hold is None else held(reply, self.upload_hold)
        query = dict(p.split("=", 1) for p in request.query_string.decode().split("&"))
        start, end = int(query["sequence_start"]), int(query["sequence_end"])
        with self._lock:
            self.pages += 1
            items = [{"sequence": n, "event_id": self.ids[n - 1], "delivery_status": "accepted"}
                     for n in range(start, min(end, len(self.ids)) + 1)]
        if self.page_delay is None:
            return self.answer(200, {"items": items, "next_sequence": None})
        following = start + 1 if start < end else None
        return self.answer(200, {"items": items[:1], "next_sequence": following}, delay=self.page_delay)


@pytest.fixture
def host_thread(launch, stats_peer, stats_answer):
    service = HostPeer(stats_peer, stats_answer)

    def run(run_number, case, exit_style, pause=0.0):
        return launch(HOST_THREAD, f"{case}-{exit_style}-{run_number}", case, exit_style, stats_peer.url, str(pause))

    return service, run


def finish(child, *releases):
    """Reads the child to its end; the holds are released once it exits."""
    try:
        line = child.stdout.readline()
        assert line == "exiting\n", (line, child.stderr.read())
        for release in releases:
            release.set()
        out, err = child.communicate(timeout=90)
    finally:
        for release in releases:
            release.set()
        if child.poll() is None:
            child.kill()
            child.wait()
    return out, err


def assert_own_exit(child, err, status, message):
    assert child.returncode == status, (child.returncode, err)
    assert "Fatal Python error" not in err
    if message is None:
        assert err == ""
    else:
        assert err.rstrip().endswith(message)


def tell(child, expected="started\n"):
    line = child.stdout.readline()
    assert line == expected, (line, child.stderr.read())


# Where the host thread is when the host exits: the child's case, the peer's
# hold that keeps it there, the peer's event that shows it arrived (and the
# text if it never does), and the line that tells the child to go on.
INSIDE = [
    ("stop", "upload_hold", "uploaded", "the upload did not arrive", "stop\n"),
    ("start", "wallet_hold", "asked", "the wallet question did not arrive", "exit\n"),
]


@pytest.mark.parametrize("exit_style, status, message", EXITS, ids=[e[0] for e in EXITS])
@pytest.mark.parametrize("case, hold, arrived, missing, line", INSIDE, ids=["stop", "start_dulvance"])
def test_the_host_exits_with_its_own_status_while_its_thread_is_inside(host_thread, case, hold, arrived, missing,
                                                                      line, exit_style, status, message):
    service, run = host_thread
    for run_number in range(RUNS):
        setattr(service, hold, threading.Event())
        getattr(service, arrived).clear()
        _, child = run(run_number, case, exit_style)
        tell(child)
        assert getattr(service, arrived).wait(30), missing
        child.stdin.write(line)
        child.stdin.flush()
        out, err = finish(child, getattr(service, hold))
        assert_own_exit(child, err, status, message)


def test_the_host_exits_with_its_own_status_while_its_thread_starts_and_stops_delivery(host_thread):
    service, run = host_thread
    for run_number in range(8):
        _, child = run(run_number, "loop", "exit", pause=0.2 + 0.15 * run_number)
        out, err = finish(child)
        assert_own_exit(child, err, 7, None)


def test_a_tick_whose_send_pool_the_shutdown_refuses_gives_its_claim_back(host_thread):
    service, run = host_thread
    data_dir, child = run(0, "pool", "exit", pause=1.0)
    out, err = finish(child)
    assert_own_exit(child, err, 7, None)
    assert out == "fatal error: None\n"
    assert [r for r in service.peer.requests if r.method == "POST"] == []
    conn = sqlite3.connect(os.path.join(data_dir, TRACKING_DATABASE_FILENAME))
    try:
        events = dict(conn.execute("SELECT state, COUNT(*) FROM contributor_event_outbox GROUP BY state"))
        attempts = set(conn.execute("SELECT state, last_error_code FROM contributor_upload_attempts"))
    finally:
        conn.close()
    assert events == {"pending": 1}
    assert attempts == {("retryable", "uploader_stopped")}


def test_an_exit_during_status_pages_of_one_event_each_waits_for_one_page(host_thread):
    service, run = host_thread
    for run_number in range(RUNS):
        service.page_delay = 0.5
        service.pages = 0
        service.ids = []
        _, child = run(run_number, "pages", "exit")
        tell(child)
        deadline = time.monotonic() + 60
        while service.pages < 2:
            assert time.monotonic() < deadline, "the status pages did not begin"
            time.sleep(0.01)
        # The pass asks every attempt's first page at once, then one page at
        # a time: count once that burst is over, between two pages.
        count, since = service.pages, time.monotonic()
        while time.monotonic() - since < 0.25:
            if service.pages != count:
                count, since = service.pages, time.monotonic()
            time.sleep(0.01)
        asked = service.pages
        child.stdin.write("exit\n")
        child.stdin.flush()
        began = time.monotonic()
        out, err = finish(child)
        print(f"exit during one-item status pages: {time.monotonic() - began:.2f} s "
              f"(pages of 0.5 s, {asked} of 13 asked)")
        assert_own_exit(child, err, 7, None)
        assert service.pages <= asked + 1
