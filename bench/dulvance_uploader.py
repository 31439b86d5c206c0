"""The uploader's delivery rate, end to end, against bare HTTP/2 posting of the
same bodies.

A hypercorn server runs in a separate process (HTTP/2 over TLS on loopback,
a throwaway CA). It answers every upload with one "accepted" item per event
and keeps the events it took, and answers the status reads from them, so
every attempt completes: a delivered event is one whose status the uploader
has read back and recorded ("canonically_accepted_acknowledged"). 40,960
events of about 1 KiB are admitted into a fresh store (not timed); then
`tick()` is called until no event is left undelivered, and the events per
second are printed, with the time spent in claims, sends, status reads and
recording.

Baseline, same run: the compressed bodies the uploader sent, posted with 8
requests in flight over one HTTP/2 connection of an
`httpx.AsyncClient(http2=True)`, no outbox; and the rate of one post at a
time over such a connection. The goal is a ratio (uploader / baseline) of at
least 0.2.

    .venv/bin/python bench/dulvance_uploader.py [EVENTS] [--durable-bookkeeping]

An experiment, not the store's behaviour, to show where the time goes:
--durable-bookkeeping makes lease renewals and the delivery bookkeeping
commit like admissions (waiting for the disk at every commit).
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

import httpx
import trustme

from zentrovel.local_server.store import make_store
from zentrovel.persistence import dulvance, kordwain

SERVER = r"""
import asyncio, json, sys, urllib.parse
import zstandard
from hypercorn.asyncio import serve
from hypercorn.config import Config

port, certfile, keyfile = sys.argv[1:4]
taken = {}  # sequence -> event id of every event uploaded


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            else:
                await send({"type": "lifespan.shutdown.complete"})
                return
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            break
    if scope["method"] == "POST":
        events = json.loads(zstandard.ZstdDecompressor().decompress(body))["events"]
        for event in events:
            # The bench's envelopes carry their event's sequence as "n".
            n = json.loads(event["final_envelope_bytes"])["n"]
            taken[n] = f"event-{n}"
        answer = b'{"items":[' + b",".join([b'{"delivery_status":"accepted"}'] * len(events)) + b"]}"
    else:
        query = urllib.parse.parse_qs(scope["query_string"].decode())
        start, end = int(query["sequence_start"][0]), int(query["sequence_end"][0])
        limit = int(query["max_items"][0])
        found = [n for n in range(start, end + 1) if n in taken]
        items = [{"sequence": n, "event_id": taken[n], "delivery_status": "accepted"} for n in found[:limit]]
        following = found[limit] if len(found) > limit else None
        answer = json.dumps({"items": items, "next_sequence": following}).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": answer})


config = Config()
config.bind = [f"127.0.0.1:{port}"]
config.certfile, config.keyfile = certfile, keyfile
config.accesslog = config.errorlog = None
asyncio.run(serve(app, config))
"""

WALLET = "0xbench"


def envelope(n: int) -> bytes:
    note = ("évaluation des données, signal " * 40)[:960]
    return json.dumps({"n": n, "note": note}, ensure_ascii=False, sort_keys=True).encode()


def admit(store, count: int) -> None:
    now = "2026-01-01T00:00:00.000000Z"
    for n in range(1, count + 1):
        data = envelope(n)
        digest = hashlib.sha256(data).hexdigest()
        kordwain.admit_contributor_event(
            store, event_id=f"event-{n}", event_type="simulation_completed", event_schema_version="1",
            wallet_address=WALLET, instance_id="instance", occurred_at_utc=now, observed_at_utc=now,
            source_record_type="simulation", source_record_id=f"sim-{n}", payload_sha256=digest,
            final_envelope_bytes=data, final_envelope_sha256=digest, now_utc=now)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(port: int, context: ssl.SSLContext) -> None:
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with httpx.Client(http2=True, verify=context) as client:
                client.get(f"https://127.0.0.1:{port}/ready")
            return
        except httpx.TransportError:
            time.sleep(0.1)
    raise RuntimeError("bench server did not start")


class Tokens:
    def get_token_for_wallet(self, wallet):
        return "bench-token"


class Recording(dulvance.ContributorEventHttpTransport):
    """The transport, keeping the bodies it posts and the time spent posting."""

    def __init__(self, client):
        super().__init__(client)
        self.bodies = []
        self.posting = 0.0
        self.reading = 0.0
        self.reads = 0

    def post_batch(self, url, *, token, compressed_body):
        start = time.perf_counter()
        try:
            return super().post_batch(url, token=token, compressed_body=compressed_body)
        finally:
            self.posting += time.perf_counter() - start
            self.bodies.append(compressed_body)

    def get_status(self, url, **kwargs):
        start = time.perf_counter()
        try:
            return super().get_status(url, **kwargs)
        finally:
            self.reading += time.perf_counter() - start
            self.reads += 1


def timed(function, totals, key):
    def run(*args, **kwargs):
        start = time.perf_counter()
        try:
            return function(*args, **kwargs)
        finally:
            totals[key] = totals.get(key, 0.0) + time.perf_counter() - start
    return run


HEADERS = {"authorization": "Bearer bench-token", "content-type": "application/json", "content-encoding": "zstd"}
ATTEMPTS = 3  # the server may close a busy connection (at its request limit); the client opens another


def post_all(context: ssl.SSLContext, url: str, bodies, in_flight: int) -> tuple[float, int]:
    """Seconds to post `bodies` over one HTTP/2 connection, `in_flight`
    requests at a time, and how many posts were sent again.

    One httpx.AsyncClient(http2=True), driven by one event loop. Not the
    client's sync form shared by threads: that breaks its connection now and
    then (a stream whose headers go out after a higher stream's, a TLS
    connection read and written by two threads at once), the server drops
    it, every request on it fails, and a run could end without its figure.
    The first `in_flight` bodies open the connection, not timed."""
    resent = 0

    async def run() -> float:
        async with httpx.AsyncClient(http2=True, verify=context) as client:
            async def post(body):
                nonlocal resent
                for attempt in range(ATTEMPTS):
                    try:
                        (await client.post(url, content=body, headers=HEADERS)).raise_for_status()
                        return
                    except httpx.TransportError:
                        if attempt == ATTEMPTS - 1:
                            raise
                        resent += 1

            async def all_of(items):
                waiting = iter(items)

                async def poster():
                    for body in waiting:
                        await post(body)

                await asyncio.gather(*(poster() for _ in range(in_flight)))

            await all_of(bodies[:in_flight])
            start = time.perf_counter()
            await all_of(bodies)
            return time.perf_counter() - start

    seconds = asyncio.run(run())
    return seconds, resent


def main() -> None:
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    count = int(arguments[0]) if arguments else 40960
    if "--durable-bookkeeping" in sys.argv:
        from zentrovel.local_server import store as store_module

        store_module.Store.bookkeeping_transaction = store_module.Store.transaction
        print("EXPERIMENT: lease renewals and delivery bookkeeping commit durably")
    with tempfile.TemporaryDirectory() as directory:
        ca = trustme.CA()
        cert = ca.issue_cert("127.0.0.1")
        certfile, keyfile = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
        cert.cert_chain_pems[0].write_to_path(certfile)
        for extra in cert.cert_chain_pems[1:]:
            extra.write_to_path(certfile, append=True)
        cert.private_key_pem.write_to_path(keyfile)
        context = ssl.create_default_context()
        ca.configure_trust(context)
        port = free_port()
        server = subprocess.Popen([sys.executable, "-c", SERVER, str(port), certfile, keyfile])
        try:
            wait_for(port, context)
            url = f"https://127.0.0.1:{port}"
            store = make_store(os.path.join(directory, "store"))
            store.migrate()
            print(f"admitting {count} events of about {len(envelope(1))} bytes (not timed) ...", flush=True)
            admit(store, count)

            totals = {}
            for name in ("claim_next_upload_batch", "mark_upload_attempt_sending", "finish_upload_attempt",
                         "pending_status_attempts", "finish_status_attempt", "original_wallet_lanes",
                         "acquire_uploader_lease"):
                setattr(kordwain, name, timed(getattr(kordwain, name), totals, name))
            store.capture_uploader_health_state = timed(store.capture_uploader_health_state, totals, "health")
            transport = Recording(httpx.Client(http2=True, verify=context))

            sending = threading.local()

            class Timed(dulvance.ContributorEventUploader):
                def _send_upload_batch(self, batch, *, token, now):
                    start = time.perf_counter()
                    sending.active = True
                    try:
                        return super()._send_upload_batch(batch, token=token, now=now)
                    finally:
                        sending.active = False
                        totals["send"] = totals.get("send", 0.0) + time.perf_counter() - start

                def _fence_batch(self, batch):
                    start = time.perf_counter()
                    try:
                        return super()._fence_batch(batch)
                    finally:
                        if getattr(sending, "active", False):  # the fences of sends only
                            totals["fence"] = totals.get("fence", 0.0) + time.perf_counter() - start

                def _resolve_pending_status_attempts(self, *, wallet, token, now):
                    start = time.perf_counter()
                    try:
                        return super()._resolve_pending_status_attempts(wallet=wallet, token=token, now=now)
                    finally:
                        totals["status"] = totals.get("status", 0.0) + time.perf_counter() - start

            uploader = Timed(
                repository=store, data_directory_id="bench", auth_provider=Tokens(), upload_url=url + "/u",
                status_url=url + "/s", upload_enabled=lambda: True, transport=transport, owner_id="bench")
            uploaded = 0
            ticks = 0
            start = time.perf_counter()
            while True:
                result = uploader.tick()
                uploaded += result.uploaded_events
                ticks += 1
                if uploaded >= count and not kordwain.original_wallet_lanes(store):
                    break  # every event delivered and acknowledged
                if ticks > 100000:
                    raise RuntimeError("the uploader stopped making progress")
            ours = time.perf_counter() - start
            with store.transaction() as cur:
                acknowledged = cur.execute("SELECT COUNT(*) FROM contributor_event_outbox "
                                           "WHERE state = 'canonically_accepted_acknowledged'").fetchone()[0]
            assert acknowledged == count, acknowledged
            uploader.close()
            store.close()

            concurrent, resent = post_all(context, url + "/u", transport.bodies, 8)
            single, resent_single = post_all(context, url + "/u", transport.bodies, 1)
        finally:
            server.terminate()
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()

    ours_rate, concurrent_rate, single_rate = count / ours, count / concurrent, count / single
    print(f"uploader: {count} events delivered and acknowledged in {ours:.2f} s over {ticks} ticks, "
          f"{len(transport.bodies)} posts and {transport.reads} status reads: {ours_rate:,.0f} events/s")
    print(f"baseline, the same bodies 8 at a time over one httpx.AsyncClient(http2=True) connection: "
          f"{concurrent_rate:,.0f} events/s ({resent} posts sent again)")
    print(f"one post at a time over the same kind of connection: {single_rate:,.0f} events/s "
          f"({resent_single} posts sent again)")
    print(f"ratio (uploader / baseline of 8 posts in flight): {ours_rate / concurrent_rate:.2f} (goal at least 0.2)")
    claims = totals.get("claim_next_upload_batch", 0.0)
    recording = sum(totals.get(k, 0.0) for k in ("mark_upload_attempt_sending", "finish_upload_attempt"))
    sends = totals.get("send", 0.0)
    print(f"where the time goes (wall {ours:.2f} s):")
    print(f"  on the tick thread: claims {claims:.2f} s ({claims / max(len(transport.bodies), 1) * 1000:.1f} ms "
          f"each), health records {totals.get('health', 0.0):.2f} s, lanes {totals.get('original_wallet_lanes', 0.0):.2f}"
          f" s, lease renewals (all threads) {totals.get('acquire_uploader_lease', 0.0):.2f} s, status resolution "
          f"{totals.get('status', 0.0):.2f} s (of which status reads {transport.reading:.2f} s)")
    print(f"  summed over the send threads: sends {sends:.2f} s, of which posting {transport.posting:.2f} s, "
          f"outbox recording {recording:.2f} s, lease fences (renewals under the uploader's lease lock) "
          f"{totals.get('fence', 0.0):.2f} s, the rest (encoding, compression, waiting for the interpreter) "
          f"{sends - transport.posting - recording - totals.get('fence', 0.0):.2f} s")


if __name__ == "__main__":
    main()
