"""The HTTP/2 transport against hostile and unlucky peers: compression bombs
(single and stacked encodings) held to the answer bound in memory, frame
floods held to the whole-request deadline, requests the peer never processed
sent once more, and many threads sharing one connection without breaking it."""

from __future__ import annotations

import gzip
import threading
import time
import tracemalloc
import zlib

import h2.connection
import httpx
import pytest
import zstandard

from zentrovel.persistence import dulvance

from .dulvance_frames import FramePeer
from .test_dulvance_tick import Clock, Result, admit, make_uploader, outbox_states, service  # noqa: F401

Transport = dulvance.ContributorEventHttpTransport
HttpError = dulvance.ContributorEventUploadHttpError
BODY = zstandard.ZstdCompressor(level=1).compress(b'{"events":[]}')
MIB = 1 << 20
INFLATED = 64 * MIB  # what each bomb inflates to: eight times the stated bound


def _post(transport, url):
    return transport.post_batch(url, token="t", compressed_body=BODY)


def _get(transport, url):
    return transport.get_status(url, token="t", instance_id="i", sequence_start=1, sequence_end=2)


def _gzip_of_zeros(size):
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    block = bytes(MIB)
    return b"".join(packer.compress(block) for _ in range(size // MIB)) + packer.flush()


_BOMBS = {}


def bomb(encoding):
    """A body of `encoding` that inflates to INFLATED bytes of zeros."""
    if encoding not in _BOMBS:
        single = _gzip_of_zeros(INFLATED) if "gzip" in encoding else None
        _BOMBS[encoding] = {
            "gzip": lambda: single,
            "x-gzip": lambda: single,
            "gzip, gzip": lambda: gzip.compress(single),
            "identity, gzip": lambda: single,
            "zstd": lambda: zstandard.ZstdCompressor(level=3).compress(bytes(INFLATED)),
            "zstd, zstd": lambda: zstandard.ZstdCompressor().compress(
                zstandard.ZstdCompressor(level=3).compress(bytes(INFLATED))),
            "deflate": lambda: zlib.compress(bytes(INFLATED), 9),
            "br": lambda: b"\x1b" * 64,
            "compress": lambda: b"\x1f\x9d" * 64,
        }[encoding]()
    return _BOMBS[encoding]


def _measured(call):
    """(the call's exception, the peak of memory allocated meanwhile, its duration)."""
    tracemalloc.start()
    started = time.monotonic()
    try:
        call()
    except Exception as exc:  # the caller asserts on it
        error = exc
    else:
        error = None
    duration = time.monotonic() - started
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return error, peak, duration


# --- answers that inflate ---------------------------------------------------------

@pytest.mark.parametrize("encoding, reason", [
    ("gzip", "contributor event answer is larger than 8388608 bytes"),
    ("x-gzip", "contributor event answer is larger than 8388608 bytes"),
    ("gzip, gzip", "contributor event answer content encoding is not supported: gzip, gzip"),
    ("identity, gzip", "contributor event answer content encoding is not supported: identity, gzip"),
    ("zstd", "contributor event answer content encoding is not supported: zstd"),
    ("zstd, zstd", "contributor event answer content encoding is not supported: zstd, zstd"),
    ("deflate", "contributor event answer content encoding is not supported: deflate"),
    ("br", "contributor event answer content encoding is not supported: br"),
    ("compress", "contributor event answer content encoding is not supported: compress"),
])
@pytest.mark.parametrize("status", [200, 503])
def test_a_bomb_is_refused_holding_no_more_than_the_bound(stats_peer, stats_client, stats_answer, encoding, reason,
                                                          status):
    transport = Transport(stats_client())
    packed = bomb(encoding)
    stats_peer.queue(stats_answer(status, packed, [("content-encoding", encoding),
                                                   ("content-type", "application/json")]))
    error, peak, duration = _measured(lambda: _post(transport, stats_peer.url))
    assert isinstance(error, HttpError), error
    assert (error.status_code, error.error_code, error.retry_after_seconds) == (status, "invalid_json_response", None)
    assert isinstance(error.__cause__, ValueError) and str(error.__cause__) == reason
    # The answer inflates to 64 MiB (a stacked one to far more); the request
    # kept at most the 8 MiB bound and one decoding step of it.
    assert peak < 3 * Transport._MAX_ANSWER_BYTES, (len(packed), peak)
    assert duration < Transport._REQUEST_DEADLINE_SECONDS
    # Only what is decoded here was asked for, and the connection goes on.
    assert stats_peer.requests[0].header("accept-encoding") == "gzip"
    assert _get(transport, stats_peer.url) == {"items": []}
    assert len({r.client for r in stats_peer.requests}) == 1


def _gzip_of(data):
    return gzip.compress(data, mtime=0)


def _json_of_size(size):
    head, tail = b'{"items": [], "pad": "', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


@pytest.mark.parametrize("body, headers, outcome", [
    # One gzip layer within the bound is decoded, up to the bound exactly.
    (_gzip_of(_json_of_size(4096)), [("content-encoding", "gzip")], "object"),
    (_gzip_of(_json_of_size(4096)), [("content-encoding", " GZIP ")], "object"),
    (_json_of_size(4096), [("content-encoding", "identity")], "object"),
    (_gzip_of(_json_of_size(4097)), [("content-encoding", "gzip")],
     "contributor event answer is larger than 4096 bytes"),
    # A gzip stream that is cut short, followed by more, or not gzip at all.
    (_gzip_of(_json_of_size(4096))[:-9], [("content-encoding", "gzip")],
     "contributor event answer ends inside its gzip stream"),
    (_gzip_of(b'{"items": []}') * 2, [("content-encoding", "gzip")],
     "contributor event answer has data after its gzip stream"),
    (b'{"items": []}', [("content-encoding", "gzip")], zlib.error),
    (b'{"items": []}', [("content-encoding", "gzip"), ("content-encoding", "gzip")],
     "contributor event answer content encoding is not supported: gzip, gzip"),
])
@pytest.mark.parametrize("streamed", [False, True], ids=["with-length", "without-length"])
def test_gzip_answers_are_decoded_within_the_bound(stats_peer, stats_client, stats_answer, monkeypatch, body,
                                                   headers, outcome, streamed):
    monkeypatch.setattr(Transport, "_MAX_ANSWER_BYTES", 4096)
    transport = Transport(stats_client())
    shape = dict(drip=0.0, piece=100) if streamed else {}
    stats_peer.queue(stats_answer(200, body, headers + [("content-type", "application/json")], **shape))
    if outcome == "object":
        answer = _post(transport, stats_peer.url)
        assert answer["items"] == [] and len(answer["pad"]) > 4000
    else:
        with pytest.raises(HttpError) as info:
            _post(transport, stats_peer.url)
        assert info.value.error_code == "invalid_json_response"
        if isinstance(outcome, str):
            assert isinstance(info.value.__cause__, ValueError) and str(info.value.__cause__) == outcome
        else:
            assert isinstance(info.value.__cause__, outcome)
    assert _get(transport, stats_peer.url) == {"items": []}
    assert len({r.client for r in stats_peer.requests}) == 1


@pytest.mark.parametrize("encoding", ["gzip", "gzip, gzip"])
def test_after_a_bomb_the_events_are_delivered_on_a_later_tick(make_uploader, migrated_store, trust_support, service,
                                                              stats_answer, encoding):
    admit(migrated_store, trust_support, 2)
    clock = Clock()
    uploader = make_uploader(clock=clock)
    service.peer.queue(stats_answer(200, bomb(encoding), [("content-encoding", encoding)]))
    assert uploader.tick() == Result(True, retryable_failures=1)
    assert outbox_states(migrated_store) == {"pending": 2}
    clock.advance(600)
    assert uploader.tick() == Result(True, uploaded_events=2)
    assert outbox_states(migrated_store) == {"queued_waiting_resolution": 2}


# --- frames without end -----------------------------------------------------------

@pytest.fixture
def frame_peer(stats_certificates):
    peers = []

    def start(*behaviours):
        peer = FramePeer(stats_certificates, behaviours)
        peers.append(peer)
        return peer

    yield start
    for peer in peers:
        peer.stop()


DEADLINE = 1.5  # the whole-request deadline of the flood tests


def _post_beyond_the_window(transport, url):
    """A body larger than a connection's initial flow-control window."""
    return transport.post_batch(url, token="t", compressed_body=bytes(256 * 1024))


@pytest.mark.parametrize("flood, request_of", [
    pytest.param(flood, request_of, id=f"{flood}-{name}")
    for flood in ("flood-ping", "flood-settings", "flood-priority") for name, request_of in (("post", _post),
                                                                                            ("status", _get))
] + [pytest.param("flood-ping-no-window", _post_beyond_the_window, id="flood-ping-no-window-post")])
def test_a_frame_flood_ends_at_the_request_deadline(frame_peer, stats_client, monkeypatch, flood, request_of):
    monkeypatch.setattr(Transport, "_REQUEST_DEADLINE_SECONDS", DEADLINE)
    peer = frame_peer(flood, "answer")
    transport = Transport(stats_client())
    error, _, duration = _measured(lambda: request_of(transport, peer.url))
    # The deadline's own time-out, or (when the last wait, cut to what was
    # left of the deadline, saw no frame) the network's.
    assert isinstance(error, httpx.TimeoutException), error
    # The flood would have gone on for a minute; frames kept arriving until
    # the request ended at its deadline.
    assert DEADLINE <= duration < 10.0
    assert peer.flooded[0] > 1000
    # The transport goes on: the flood stops when the next request comes on
    # the connection, or a new connection answers it.
    assert _get(transport, peer.url) == {"items": []}
    assert len(peer.answered) == 1


# --- requests the peer never processed ------------------------------------------------

@pytest.mark.parametrize("behaviours, connections", [
    (("goaway", "answer"), 2),            # GOAWAY with last stream id 0
    (("goaway-after-one", "answer"), 2),  # GOAWAY below the request's stream, above 0
    (("refuse-first",), 1),               # REFUSED_STREAM; the connection stays up
], ids=["goaway", "goaway-after-one", "refused"])
@pytest.mark.parametrize("request_of", [_post, _get], ids=["post", "status"])
def test_a_request_the_peer_never_processed_is_sent_once_more(frame_peer, stats_client, behaviours, connections,
                                                              request_of):
    peer = frame_peer(*behaviours)
    transport = Transport(stats_client())
    warm = behaviours[0] == "goaway-after-one"
    if warm:
        assert request_of(transport, peer.url) == {"items": []}
    assert request_of(transport, peer.url) == {"items": []}
    assert sum(len(s) for s in peer.streams) == 2 + warm and len(peer.streams) == connections
    assert len(peer.answered) == 1 + warm


@pytest.mark.parametrize("behaviours, message", [
    (("goaway",), "<ConnectionTerminated error_code:0, last_stream_id:0, additional_data:None>"),
    (("goaway-after-one", "goaway"), "<ConnectionTerminated error_code:0, last_stream_id:0, additional_data:None>"),
    (("refuse",), "<StreamReset stream_id:3, error_code:7, remote_reset:True>"),
], ids=["goaway", "goaway-after-one-then-goaway", "refused"])
def test_a_request_is_sent_at_most_twice(frame_peer, stats_client, behaviours, message):
    peer = frame_peer(*behaviours)
    transport = Transport(stats_client())
    warm = behaviours[0] == "goaway-after-one"
    if warm:
        assert _post(transport, peer.url) == {"items": []}
    with pytest.raises(httpx.RemoteProtocolError) as info:
        _post(transport, peer.url)
    # Sent twice, never a third time; the second send's failure is the one raised.
    assert sum(len(s) for s in peer.streams) == 2 + warm and len(peer.answered) == warm
    assert str(info.value) == message


def test_the_resend_keeps_the_first_send_deadline(frame_peer, stats_client, monkeypatch):
    monkeypatch.setattr(Transport, "_REQUEST_DEADLINE_SECONDS", DEADLINE)
    peer = frame_peer("goaway", "flood-ping")
    transport = Transport(stats_client())
    error, _, duration = _measured(lambda: _post(transport, peer.url))
    assert isinstance(error, httpx.TimeoutException), error
    assert DEADLINE <= duration < 10.0
    assert [len(s) for s in peer.streams] == [1, 1]


# --- many threads on one connection ----------------------------------------------------

BURSTS = 60  # before requests started in order, about one burst in fifteen broke its connection


def test_bursts_of_eight_threads_never_break_the_shared_connection(stats_peer, stats_client):
    errors = []
    for burst in range(BURSTS):
        # A new connection each time: its first concurrent requests are the
        # ones most likely to reach the peer out of order.
        transport = Transport(stats_client())
        _post(transport, stats_peer.url + f"/w{burst}-")  # the first request learns that the peer speaks HTTP/2
        barrier = threading.Barrier(8)

        def request(i):
            try:
                barrier.wait(10)
                if i % 4 == 3:
                    _get(transport, stats_peer.url + f"/s{burst}-{i}")
                else:
                    _post(transport, stats_peer.url + f"/u{burst}-{i}")
            except BaseException as exc:  # reported below
                errors.append(exc)

        threads = [threading.Thread(target=request, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert errors == [], f"burst {burst}"
        transport._client.close()
    assert len(stats_peer.requests) == 9 * BURSTS
    # Each burst's nine requests went over its one connection.
    for burst in range(BURSTS):
        clients = {r.client for r in stats_peer.requests if r.path[2:].startswith(f"{burst}-")}
        assert len(clients) == 1, f"burst {burst}"


def test_the_outgoing_buffer_drains_as_before():
    Transport()  # a transport mends the drain once per process
    conn = h2.connection.H2Connection()
    conn.initiate_connection()
    whole = bytes(conn._data_to_send)
    assert conn.data_to_send(5) == whole[:5]
    assert conn.data_to_send(-3) == whole[5:-3]
    assert conn.data_to_send() == whole[-3:]
    assert conn.data_to_send() == b"" and conn.data_to_send(10) == b""
