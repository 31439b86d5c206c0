"""A real HTTP/2 peer for the delivery tests: hypercorn over TLS on 127.0.0.1
with a certificate from a throwaway trustme CA.

The ASGI app records every request (method, path, query string, headers in
the order received, the body and its zstd-decompressed form, the client
address and HTTP version) and serves scripted answers: queued ones first,
then the handler's, by default 200 with {"items": []}. A request that does
not arrive over HTTP/2 (when the peer requires it) is answered 505 and
recorded as a failure, which the fixture reports at teardown.
"""

from __future__ import annotations

import asyncio
import json
import os
import socket
import ssl
import threading
from collections import deque
from dataclasses import dataclass, field

import zstandard

# By its full name: the persistence conftest loads this file as a top-level
# module too, where a relative import has no package.
from tests.conftest import answer_lifespan


@dataclass
class Received:
    method: str
    path: str
    query_string: bytes
    headers: list  # (name, value) texts, in the order received
    body: bytes
    client: tuple
    http_version: str
    decompressed: bytes | None = None

    def header(self, name: str):
        values = [v for k, v in self.headers if k == name.lower()]
        return values[0] if values else None

    def header_names(self) -> list[str]:
        return [k for k, _ in self.headers]

    def envelopes(self) -> list[dict]:
        return json.loads(self.decompressed)["events"]


@dataclass
class Answer:
    status: int = 200
    body: bytes | str | dict | list | None = field(default_factory=lambda: {"items": []})
    headers: list = field(default_factory=list)
    # A slow peer: the answer starts after `delay` seconds, and with `drip`
    # its body goes out `piece` bytes at a time, `drip` seconds apart (0 sends
    # the pieces at once, as a body of unknown length).
    delay: float = 0.0
    drip: float | None = None
    piece: int = 1

    def encoded(self) -> tuple[int, list, bytes]:
        body = self.body
        headers = [(k.encode(), str(v).encode()) for k, v in self.headers]
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            if not any(k.lower() == b"content-type" for k, _ in headers):
                headers.append((b"content-type", b"application/json"))
        elif isinstance(body, str):
            body = body.encode()
        elif body is None:
            body = b""
        return self.status, headers, body


def held(answer: Answer, event: threading.Event):
    """A handler's result: `answer`, given only once `event` is set."""
    async def wait():
        await asyncio.get_running_loop().run_in_executor(None, event.wait)
        return answer
    return wait()


class StatsPeer:
    def __init__(self, *, tls_files=None, require_http2: bool = True) -> None:
        self.require_http2 = require_http2
        self.requests: list[Received] = []
        self.failures: list[str] = []
        self.answers: deque[Answer] = deque()
        self.handler = lambda request: Answer()
        self._lock = threading.Lock()
        self._tls_files = tls_files
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        scheme = "https" if tls_files else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        self._loop = None
        self._stop = None
        self._thread = None

    # --- scripting ---------------------------------------------------------
    def queue(self, *answers: Answer) -> None:
        self.answers.extend(answers)

    def _answer_for(self, request: Received) -> Answer:
        with self._lock:
            if self.answers:
                return self.answers.popleft()
        return self.handler(request)

    # --- the ASGI app ------------------------------------------------------
    async def _app(self, scope, receive, send):
        if scope["type"] == "lifespan":
            return await answer_lifespan(receive, send)
        body = b""
        while True:
            message = await receive()
            body += message.get("body", b"")
            if not message.get("more_body"):
                break
        headers = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in scope["headers"]]
        received = Received(method=scope["method"], path=scope["path"], query_string=scope["query_string"],
                            headers=headers, body=body, client=tuple(scope["client"] or ()),
                            http_version=scope["http_version"])
        if received.header("content-encoding") == "zstd":
            try:
                received.decompressed = zstandard.ZstdDecompressor().decompress(body)
            except zstandard.ZstdError as exc:
                self.failures.append(f"body is not one zstd frame: {exc}")
        with self._lock:
            self.requests.append(received)
        if self.require_http2 and scope["http_version"] != "2":
            self.failures.append(f"request over HTTP/{scope['http_version']}")
            status, out_headers, out_body = 505, [], b""
        else:
            answer = self._answer_for(received)
            if asyncio.iscoroutine(answer):
                answer = await answer
            status, out_headers, out_body = answer.encoded()
            if answer.delay and await self._stopped_within(answer.delay):
                return
            if answer.drip is not None:
                await send({"type": "http.response.start", "status": status, "headers": out_headers})
                for start in range(0, len(out_body), answer.piece):
                    await send({"type": "http.response.body", "body": out_body[start:start + answer.piece],
                                "more_body": True})
                    if await self._stopped_within(answer.drip):
                        return
                await send({"type": "http.response.body", "body": b""})
                return
        await send({"type": "http.response.start", "status": status, "headers": out_headers})
        await send({"type": "http.response.body", "body": out_body})

    async def _stopped_within(self, seconds: float) -> bool:
        """Waits `seconds`, or less when the peer stops meanwhile (then true)."""
        try:
            await asyncio.wait_for(self._stop.wait(), seconds)
        except asyncio.TimeoutError:
            return False
        return True

    # --- life --------------------------------------------------------------
    def start(self) -> "StatsPeer":
        from hypercorn.asyncio import serve
        from hypercorn.config import Config

        config = Config()
        # hypercorn takes ownership of the descriptor it is given.
        config.bind = [f"fd://{os.dup(self._sock.fileno())}"]
        if self._tls_files:
            config.certfile, config.keyfile = self._tls_files
        config.graceful_timeout = 0.2
        config.accesslog = None
        config.errorlog = None
        ready = threading.Event()

        async def main():
            self._loop = asyncio.get_running_loop()
            self._stop = asyncio.Event()
            ready.set()
            await serve(self._app, config, shutdown_trigger=self._stop.wait)

        self._thread = threading.Thread(target=asyncio.run, args=(main(),), name="stats-peer", daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("stats peer did not start")
        return self

    def stop(self) -> None:
        if self._thread is not None:
            self._loop.call_soon_threadsafe(self._stop.set)
            self._thread.join(10)
            if self._thread.is_alive():
                raise RuntimeError("stats peer did not stop")
            self._thread = None
        self._sock.close()


class PeerCertificates:
    """One throwaway CA and a server certificate for 127.0.0.1 and localhost."""

    def __init__(self, directory) -> None:
        import trustme

        self.ca = trustme.CA()
        server = self.ca.issue_cert("127.0.0.1", "localhost")
        self.ca_file = os.path.join(directory, "ca.pem")
        self.server_file = os.path.join(directory, "server.pem")
        self.ca.cert_pem.write_to_path(self.ca_file)
        server.private_key_and_cert_chain_pem.write_to_path(self.server_file)

    def client_context(self) -> ssl.SSLContext:
        context = ssl.create_default_context()
        self.ca.configure_trust(context)
        return context
