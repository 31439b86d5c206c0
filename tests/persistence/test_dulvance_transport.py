"""The HTTP/2 transport against a real peer: requests as they go out, answer
classification, sharing one connection, the owned client and its mounts."""

from __future__ import annotations

import json
import socket
import threading
import time

import httpx
import pytest
import zstandard

from zentrovel.persistence import dulvance

HttpError = dulvance.ContributorEventUploadHttpError
BODY = zstandard.ZstdCompressor(level=1).compress(b'{"events":[]}')


@pytest.fixture
def transport(stats_client):
    return dulvance.ContributorEventHttpTransport(stats_client())


def _names(request, wanted):
    return [n for n in request.header_names() if n in wanted]


# --- requests ---------------------------------------------------------------

def test_post_batch_sends_the_four_headers_in_order_and_the_body_unchanged(stats_peer, transport):
    body = dulvance.compress_contributor_event_request(b'{"events":[]}')
    answer = transport.post_batch(stats_peer.url + "/contributors/stats/uploads", token="tok-1",
                                  compressed_body=body)
    assert answer == {"items": []}
    (seen,) = stats_peer.requests
    assert seen.method == "POST" and seen.path == "/contributors/stats/uploads"
    assert seen.http_version == "2"
    assert seen.body == body and seen.decompressed == b'{"events":[]}'
    ours = ["authorization", "content-type", "content-encoding", "accept"]
    assert _names(seen, ours) == ours
    assert [seen.header(n) for n in ours] == ["Bearer tok-1", "application/json", "zstd", "application/json"]
    assert [v for k, v in seen.headers if k == "authorization"] == ["Bearer tok-1"]


def test_get_status_sends_the_query_in_order_and_two_headers(stats_peer, transport):
    transport.get_status(stats_peer.url + "/contributors/stats/status", token="tok", instance_id="abc",
                         sequence_start=1, sequence_end=128)
    (seen,) = stats_peer.requests
    assert seen.method == "GET" and seen.body == b""
    assert seen.query_string == b"instance_id=abc&sequence_start=1&sequence_end=128&max_items=512"
    assert _names(seen, ["authorization", "accept", "content-type", "content-encoding"]) == ["authorization", "accept"]
    assert seen.header("accept") == "application/json"
    assert seen.header("authorization") == "Bearer tok"


def test_a_token_that_is_not_text_is_sent_as_its_text(stats_peer, transport):
    class Token:
        def __str__(self):
            return "from-str"

    transport.post_batch(stats_peer.url, token=Token(), compressed_body=BODY)
    transport.get_status(stats_peer.url, token=12345, instance_id="i", sequence_start=3, sequence_end=4)
    assert [r.header("authorization") for r in stats_peer.requests] == ["Bearer from-str", "Bearer 12345"]


def test_the_bearer_token_wins_over_url_credentials_and_client_auth(stats_peer, stats_client, caplog):
    url = stats_peer.url.replace("https://", "https://user:secret@") + "/u"
    assert dulvance._validate_stats_api_url(url) == url
    plain = dulvance.ContributorEventHttpTransport(stats_client())
    with_auth = dulvance.ContributorEventHttpTransport(stats_client(auth=("client", "pw")))
    caplog.set_level("INFO", logger="httpx")
    for t in (plain, with_auth):
        t.post_batch(url, token="tok", compressed_body=BODY)
        t.get_status(url, token="tok", instance_id="i", sequence_start=1, sequence_end=2)
    assert len(stats_peer.requests) == 4
    for seen in stats_peer.requests:
        assert [v for k, v in seen.headers if k == "authorization"] == ["Bearer tok"]
        assert not any("secret" in v or "user" in v for _, v in seen.headers)
    # The client logs each request's URL: the unused URL credentials are not in it.
    assert "HTTP Request: POST" in caplog.text
    assert "secret" not in caplog.text and "user" not in caplog.text


# --- answers ----------------------------------------------------------------

ANSWERS = [
    # (status, body, headers, error_code, retry_after, cause type)
    (204, b"", [], "invalid_json_response", None, json.JSONDecodeError),
    (503, b"<html>busy</html>", [("retry-after", "30")], "invalid_json_response", None, json.JSONDecodeError),
    (200, b"\xff\xfe\xfa", [], "invalid_json_response", None, UnicodeDecodeError),
    (429, {"error": "rate_limited"}, [("Retry-After", "2.5")], "rate_limited", 2.5, None),
    (500, {"error": 7}, [], "7", None, None),
    (409, {"detail": "x"}, [], "http_error", None, None),
    (400, [1, 2], [], "http_error", None, None),
    (400, "null", [], "http_error", None, None),
    (503, {"error": "busy"}, [("retry-after", "Wed, 21 Oct 2015 07:28:00 GMT")], "busy", None, None),
    (503, {"error": "busy"}, [("retry-after", " 12 ")], "busy", 12.0, None),
    (503, {"error": "busy"}, [("retry-after", "-1")], "busy", -1.0, None),
    (503, {"error": "busy"}, [("retry-after", "1e400")], "busy", float("inf"), None),
    (200, '"text"', [], "invalid_json_response", None, None),
    (201, "[]", [], "invalid_json_response", None, None),
]


@pytest.mark.parametrize("status, body, headers, code, retry, cause", ANSWERS)
def test_answer_classification(stats_peer, stats_answer, transport, status, body, headers, code, retry, cause):
    stats_peer.queue(stats_answer(status, body, headers))
    with pytest.raises(HttpError) as info:
        transport.post_batch(stats_peer.url, token="t", compressed_body=BODY)
    error = info.value
    assert (error.status_code, error.error_code, error.retry_after_seconds) == (status, code, retry)
    assert str(error) == f"contributor event upload returned {status}: {code}"
    if cause is None:
        assert error.__cause__ is None
    else:
        assert isinstance(error.__cause__, cause) and error.__context__ is error.__cause__


def test_a_nan_retry_after_is_passed_on(stats_peer, stats_answer, transport):
    stats_peer.queue(stats_answer(429, {"error": "slow"}, [("retry-after", "nan")]))
    with pytest.raises(HttpError) as info:
        transport.get_status(stats_peer.url, token="t", instance_id="i", sequence_start=1, sequence_end=1)
    assert info.value.retry_after_seconds != info.value.retry_after_seconds


@pytest.mark.parametrize("status", [200, 302])
def test_an_object_below_400_is_returned_unchanged(stats_peer, stats_answer, transport, status):
    payload = {"items": [{"delivery_status": "accepted"}], "n": 1.5, "none": None}
    stats_peer.queue(stats_answer(status, payload, [("location", "/elsewhere")]))
    assert transport.post_batch(stats_peer.url, token="t", compressed_body=BODY) == payload
    assert len(stats_peer.requests) == 1  # the redirect is not followed


def test_json_response_is_static():
    response = httpx.Response(418, content=b'{"error": "teapot"}', headers={"RETRY-AFTER": "3"})
    with pytest.raises(HttpError) as info:
        dulvance.ContributorEventHttpTransport._json_response(response)
    assert (info.value.status_code, info.value.error_code, info.value.retry_after_seconds) == (418, "teapot", 3.0)


def test_answers_are_parsed_by_the_module_json(monkeypatch):
    calls = []

    class Json:
        @staticmethod
        def loads(data):
            calls.append(data)
            return {"ok": True}

    monkeypatch.setattr(dulvance, "json", Json)
    assert dulvance.ContributorEventHttpTransport._json_response(httpx.Response(200, content=b"??")) == {"ok": True}
    assert calls == [b"??"]


def test_client_failures_propagate_unchanged(transport):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(httpx.ConnectError):
        transport.post_batch(f"https://127.0.0.1:{port}/", token="t", compressed_body=BODY)


# --- sharing ----------------------------------------------------------------

def test_eight_threads_share_one_connection(stats_peer, transport):
    # The first request opens the connection and learns (through ALPN) that it speaks HTTP/2; until
    # then a pool cannot know it may multiplex, and racing first requests may each open their own.
    transport.post_batch(stats_peer.url + "/warm", token="t", compressed_body=BODY)
    barrier = threading.Barrier(8)
    errors = []

    def post(i):
        try:
            barrier.wait(10)
            transport.post_batch(stats_peer.url + f"/u{i}", token=f"t{i}", compressed_body=BODY)
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=post, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert len(stats_peer.requests) == 9
    assert len({r.client for r in stats_peer.requests}) == 1
    assert sorted(r.path for r in stats_peer.requests[1:]) == sorted(f"/u{i}" for i in range(8))


# --- the owned client -------------------------------------------------------

@pytest.mark.parametrize("call", [lambda: dulvance.ContributorEventHttpTransport(),
                                  lambda: dulvance.ContributorEventHttpTransport(None),
                                  lambda: dulvance.ContributorEventHttpTransport(client=None)])
def test_without_a_client_the_transport_owns_an_http2_client(stats_peer, stats_certificates, monkeypatch, call):
    monkeypatch.setenv("SSL_CERT_FILE", stats_certificates.ca_file)
    transport = call()
    try:
        assert transport._owns_client is True
        client = transport._client
        assert isinstance(client, httpx.Client)
        assert client.timeout == httpx.Timeout(15.0)
        assert client.follow_redirects is False
        transport.post_batch(stats_peer.url, token="t", compressed_body=BODY)
        assert stats_peer.requests[0].http_version == "2"
    finally:
        transport.close()
    assert client.is_closed


def test_the_owned_client_does_not_follow_a_redirect(stats_peer, stats_answer, stats_certificates, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", stats_certificates.ca_file)
    stats_peer.queue(stats_answer(302, {"moved": True}, [("location", stats_peer.url + "/other")]))
    transport = dulvance.ContributorEventHttpTransport()
    try:
        assert transport.post_batch(stats_peer.url, token="t", compressed_body=BODY) == {"moved": True}
    finally:
        transport.close()
    assert [r.path for r in stats_peer.requests] == ["/"]


@pytest.mark.parametrize("by_name", [False, True])
def test_a_handed_in_client_is_used_and_left_open(stats_peer, stats_client, by_name):
    client = stats_client()
    transport = (dulvance.ContributorEventHttpTransport(client=client) if by_name
                 else dulvance.ContributorEventHttpTransport(client))
    assert transport._client is client and transport._owns_client is False
    transport.close()
    assert not client.is_closed
    transport.post_batch(stats_peer.url, token="t", compressed_body=BODY)
    assert len(stats_peer.requests) == 1


def test_plain_http_never_goes_through_an_environment_proxy(stats_peer_factory, monkeypatch):
    local = stats_peer_factory(tls=False)
    proxy = stats_peer_factory(tls=False)
    monkeypatch.setenv("HTTP_PROXY", proxy.url)
    monkeypatch.setenv("ALL_PROXY", proxy.url)
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    transport = dulvance.ContributorEventHttpTransport()
    try:
        transport.post_batch(local.url + "/contributors/stats/uploads", token="secret-token", compressed_body=BODY)
        transport.get_status(local.url, token="secret-token", instance_id="i", sequence_start=1, sequence_end=2)
    finally:
        transport.close()
    assert proxy.requests == []
    assert [r.header("authorization") for r in local.requests] == ["Bearer secret-token"] * 2


def test_a_closed_owned_client_fails_with_the_client_error(stats_peer):
    transport = dulvance.ContributorEventHttpTransport()
    transport.close()
    with pytest.raises(RuntimeError):
        transport.post_batch(stats_peer.url, token="t", compressed_body=BODY)


# --- argument rules ----------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda t: t.post_batch("u", "tok", b"x"),
     "ContributorEventHttpTransport.post_batch() takes 2 positional arguments but 4 were given"),
    (lambda t: t.post_batch("u", token="t"),
     "ContributorEventHttpTransport.post_batch() missing 1 required keyword-only argument: 'compressed_body'"),
    (lambda t: t.get_status(url="u", token="t", instance_id="i", sequence_start=1),
     "ContributorEventHttpTransport.get_status() missing 1 required keyword-only argument: 'sequence_end'"),
    (lambda t: t.close(1), "ContributorEventHttpTransport.close() takes 1 positional argument but 2 were given"),
])
def test_wrong_calls_raise_the_interpreter_texts(transport, call, message):
    with pytest.raises(TypeError) as info:
        call(transport)
    assert str(info.value) == message


def test_no_zstd_peer_surprise():
    # The peer decompresses what the compressor makes.
    body = b'{"events":[]}'
    assert zstandard.ZstdDecompressor().decompress(dulvance.compress_contributor_event_request(body)) == body


# --- slow and oversized answers ---------------------------------------------------

Transport = dulvance.ContributorEventHttpTransport
SLOW = 60.0  # how long each slow peer would take to answer in full


def _post(transport, peer):
    return transport.post_batch(peer.url, token="t", compressed_body=BODY)


def _get(transport, peer):
    return transport.get_status(peer.url, token="t", instance_id="i", sequence_start=1, sequence_end=2)


def test_the_stated_deadline_and_bound():
    assert Transport._REQUEST_DEADLINE_SECONDS == 30.0
    assert Transport._MAX_ANSWER_BYTES == 8 * 1024 * 1024


@pytest.mark.parametrize("tls", [True, False], ids=["http2", "http1"])
@pytest.mark.parametrize("request_of", [_post, _get], ids=["post", "status"])
@pytest.mark.parametrize("slow", [
    dict(delay=SLOW),                                     # the answer never starts
    dict(drip=SLOW / 600, piece=1),                       # one byte at a time, each well within the read limit
], ids=["silent", "dripping"])
def test_a_slow_answer_ends_at_the_request_deadline(stats_peer_factory, stats_client, stats_answer, monkeypatch,
                                                   tls, request_of, slow):
    monkeypatch.setattr(Transport, "_REQUEST_DEADLINE_SECONDS", 1.0)
    peer = stats_peer_factory(tls=tls)
    transport = Transport(stats_client())
    peer.queue(stats_answer(200, b'{"items": [' + b" " * 600 + b"]}", **slow))
    started = time.monotonic()
    with pytest.raises(httpx.TimeoutException):
        request_of(transport, peer)
    # Well before the peer would have finished (and before the 15-second
    # limit of one read): the request ended at its deadline.
    assert time.monotonic() - started < 10.0
    # The transport goes on serving requests.
    assert request_of(transport, peer) == {"items": []}


def _padded(size):
    """A JSON object of exactly `size` bytes."""
    head, tail = b'{"items": [], "pad": "', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


@pytest.mark.parametrize("tls", [True, False], ids=["http2", "http1"])
@pytest.mark.parametrize("streamed", [False, True], ids=["with-length", "without-length"])
@pytest.mark.parametrize("status", [200, 400, 503])
def test_an_answer_above_the_bound_is_refused_as_not_json(stats_peer_factory, stats_client, stats_answer,
                                                          monkeypatch, tls, streamed, status):
    monkeypatch.setattr(Transport, "_MAX_ANSWER_BYTES", 4096)
    peer = stats_peer_factory(tls=tls)
    transport = Transport(stats_client())
    shape = dict(drip=0.0, piece=1000) if streamed else {}
    peer.queue(stats_answer(status, _padded(4096), [("retry-after", "5")], **shape),
               stats_answer(status, _padded(4097), [("retry-after", "5")], **shape))
    if status < 400:
        assert _post(transport, peer) == json.loads(_padded(4096))
    else:
        with pytest.raises(HttpError) as info:
            _post(transport, peer)
        assert info.value.retry_after_seconds == 5.0  # at the bound: an ordinary answer
    with pytest.raises(HttpError) as info:
        _post(transport, peer)
    error = info.value
    assert (error.status_code, error.error_code, error.retry_after_seconds) == (status, "invalid_json_response", None)
    assert isinstance(error.__cause__, ValueError)
    assert str(error.__cause__) == "contributor event answer is larger than 4096 bytes"
    # The same connection serves the next request.
    assert _get(transport, peer) == {"items": []}
    assert len({r.client for r in peer.requests}) == 1


def test_the_bound_counts_the_decoded_answer(stats_peer, stats_client, stats_answer, monkeypatch):
    import gzip

    monkeypatch.setattr(Transport, "_MAX_ANSWER_BYTES", 4096)
    packed = gzip.compress(_padded(100_000))
    assert len(packed) < 4096
    stats_peer.queue(stats_answer(200, packed, [("content-encoding", "gzip"), ("content-type", "application/json")]))
    with pytest.raises(HttpError) as info:
        _post(Transport(stats_client()), stats_peer)
    assert info.value.error_code == "invalid_json_response"


def test_a_64_mib_answer_is_refused_at_the_stated_bound(stats_peer, stats_client, stats_answer):
    stats_peer.queue(stats_answer(200, _padded(64 << 20)))
    transport = Transport(stats_client())
    with pytest.raises(HttpError) as info:
        _post(transport, stats_peer)
    assert str(info.value.__cause__) == "contributor event answer is larger than 8388608 bytes"
    assert _post(transport, stats_peer) == {"items": []}
