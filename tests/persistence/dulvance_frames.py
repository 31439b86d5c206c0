"""A hostile HTTP/2 peer over TLS for the delivery tests, speaking the protocol
frame by frame on 127.0.0.1 (h2 keeps the connection's state, hyperframe makes
the frames a server library would not send): frame floods, a GOAWAY below a
request's stream, refused streams. An ASGI server offers none of these.

Each accepted connection follows one behaviour, taken in turn from the
`behaviours` list (the last one repeats):

- "answer": every request is answered 200 with {"items": []};
- "flood-ping", "flood-settings", "flood-priority": the first request is
  never answered; once it has arrived, frames of that kind go out without end
  (for a minute at most), until the next request arrives, which is answered;
- "flood-ping-no-window": as "flood-ping", and the peer never gives back the
  connection's window for the first request's body, so a body larger than
  the initial window is never sent in full; the next request gets the window
  back;
- "goaway": the first request's headers are answered with a GOAWAY whose last
  stream id is below the request's stream, and the connection is closed;
- "goaway-after-one": the first request is answered, the second gets the
  GOAWAY (its last stream id is the first request's);
- "refuse": every request is reset with REFUSED_STREAM;
- "refuse-first": the first request is reset with REFUSED_STREAM, the others
  answered.

`streams` records, per connection, the stream ids whose headers arrived, and
`answered` the streams answered.
"""

from __future__ import annotations

import json
import socket
import ssl
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
from hyperframe.frame import PingFrame, PriorityFrame, SettingsFrame

ANSWER = json.dumps({"items": []}).encode()
FLOOD_LIMIT = 60.0  # seconds a flood lasts at most


class FramePeer:
    def __init__(self, certificates, behaviours) -> None:
        self.behaviours = list(behaviours)
        self.streams: list[list[int]] = []
        self.answered: list[int] = []
        self.flooded: list[int] = []  # frames sent by each flood
        self._lock = threading.Lock()
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(certificates.server_file)
        self._context.set_alpn_protocols(["h2"])
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.1)
        self.url = f"https://127.0.0.1:{self._sock.getsockname()[1]}"
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._accepter = threading.Thread(target=self._accept, name="frame-peer", daemon=True)
        self._accepter.start()

    def stop(self) -> None:
        self._stop.set()
        self._accepter.join(10)
        for thread in self._threads:
            thread.join(10)
        self._sock.close()

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                raw, _ = self._sock.accept()
            except socket.timeout:
                continue
            with self._lock:
                index = len(self.streams)
                self.streams.append([])
            behaviour = self.behaviours[min(index, len(self.behaviours) - 1)]
            thread = threading.Thread(target=self._serve, args=(raw, index, behaviour), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, raw, index, behaviour) -> None:
        try:
            raw.settimeout(5)
            sock = self._context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        try:
            self._converse(sock, index, behaviour)
        except (OSError, ssl.SSLError):
            pass
        finally:
            sock.close()

    def _converse(self, sock, index, behaviour) -> None:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, validate_inbound_headers=False))
        no_window = behaviour == "flood-ping-no-window"
        withheld = 0  # received request bytes whose window is not given back
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        flood_stream = None
        flood_started = 0.0
        unanswered = set()  # the streams refused or flooded
        while not self._stop.is_set():
            sock.settimeout(0.002 if flood_stream is not None else 0.05)
            try:
                data = sock.recv(65536)
                if not data:
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                data = b""
            try:
                events = conn.receive_data(data) if data else []
            except h2.exceptions.ProtocolError:
                if flood_stream is None:
                    raise
                events = []  # the client's answers to frames sent outside the connection's state
            for event in events:
                if isinstance(event, h2.events.RequestReceived):
                    stream = event.stream_id
                    with self._lock:
                        self.streams[index].append(stream)
                        first = len(self.streams[index]) == 1
                    if behaviour == "goaway" or (behaviour == "goaway-after-one" and not first):
                        conn.close_connection(last_stream_id=max(stream - 2, 0))
                        sock.sendall(conn.data_to_send())
                        self._linger(sock)
                        return
                    if behaviour == "refuse" or (behaviour == "refuse-first" and first):
                        unanswered.add(stream)
                        conn.reset_stream(stream, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
                    elif behaviour.startswith("flood") and first:
                        unanswered.add(stream)
                        flood_stream, flood_started = stream, time.monotonic()
                    elif flood_stream is not None:
                        # The flood ends when the next request comes; that one is answered.
                        flood_stream = None
                        if withheld:
                            conn.increment_flow_control_window(withheld)
                            withheld = 0
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id not in unanswered:
                    self._answer(conn, event.stream_id)
                elif isinstance(event, h2.events.DataReceived):
                    if no_window and event.stream_id in unanswered:
                        withheld += event.flow_controlled_length
                    else:
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            outgoing = conn.data_to_send()
            if outgoing:
                sock.sendall(outgoing)
            if flood_stream is not None:
                self._flood(sock, behaviour, flood_stream, index, flood_started)

    def _linger(self, sock) -> None:
        """Reads and drops what the client still sends, until it closes (as a
        server closing gracefully does)."""
        sock.settimeout(0.05)
        ends = time.monotonic() + 5
        while not self._stop.is_set() and time.monotonic() < ends:
            try:
                if not sock.recv(65536):
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue

    def _answer(self, conn, stream) -> None:
        try:
            conn.send_headers(stream, [(":status", "200"), ("content-type", "application/json"),
                                       ("content-length", str(len(ANSWER)))])
            conn.send_data(stream, ANSWER, end_stream=True)
        except h2.exceptions.StreamClosedError:
            return
        with self._lock:
            self.answered.append(stream)

    def _flood(self, sock, behaviour, stream, index, started) -> None:
        if time.monotonic() - started > FLOOD_LIMIT:
            return
        if behaviour in ("flood-ping", "flood-ping-no-window"):
            frames = [PingFrame(0, opaque_data=n.to_bytes(8, "big")) for n in range(64)]
        elif behaviour == "flood-settings":
            frames = [SettingsFrame(0) for _ in range(64)]
        else:
            frames = [PriorityFrame(stream, depends_on=0, stream_weight=n % 200) for n in range(64)]
        sock.settimeout(5)
        sock.sendall(b"".join(f.serialize() for f in frames))
        with self._lock:
            while len(self.flooded) <= index:
                self.flooded.append(0)
            self.flooded[index] += len(frames)
