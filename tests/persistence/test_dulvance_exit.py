"""A host that exits while delivery runs: child processes start a real
runtime with start_dulvance against the real HTTP/2 peer over TLS and leave
(sys.exit, or an uncaught exception) while the uploader thread and the
receipt-trust refresh worker are in their pauses, in the middle of a pass,
or while the uploader waits on a request. The process ends with the host's
own exit status every time, never by a signal."""

from __future__ import annotations

import os
import subprocess
import sys
import threading

import pytest

from .dulvance_peer import held
from .dulvance_runtime import TOKEN, WALLET, prepare_data_dir

HOST = r"""
import gc, ssl, sys, threading, time, types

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
def host(tmp_path, settings_json, approval_root, trust_chain, stats_peer, stats_answer, stats_certificates,
         trust_support):
    settings_json(contributor_stats_api_url=stats_peer.url)
    root_key = trust_support.b64url(trust_support.raw_public(approval_root.key))
    uploads = HeldUploads(stats_peer, stats_answer)
    settings_path = str(tmp_path / "zentrovel-settings.json")

    def run(run_number, state, exit_style):
        data_dir = prepare_data_dir(tmp_path / f"data-{state}-{exit_style}-{run_number}", approval_root, trust_chain)
        return subprocess.Popen(
            [sys.executable, "-c", HOST, str(data_dir), settings_path, stats_certificates.ca_file, root_key, state,
             exit_style],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=str(tmp_path),
            env=dict(os.environ))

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
