"""The upload body: checks in their order, the bounds at and past their
limits, byte-for-byte agreement with the json.dumps form, and compression."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import random
import subprocess
import sys
import textwrap

import pytest
import zstandard

from zentrovel.persistence import dulvance

Error = dulvance.ContributorEventUploadError
encode = dulvance.encode_contributor_event_request
compress = dulvance.compress_contributor_event_request


@dataclasses.dataclass(frozen=True)
class Stored:
    final_envelope_bytes: object
    final_envelope_sha256: object


def event(data: bytes) -> Stored:
    return Stored(data, hashlib.sha256(data).hexdigest())


def oracle(events) -> bytes:
    body = {"events": [{"final_envelope_bytes": e.final_envelope_bytes.decode("utf-8"),
                        "final_envelope_sha256": e.final_envelope_sha256} for e in events]}
    return json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def refused(events) -> str:
    with pytest.raises(Error) as info:
        encode(events)
    return str(info.value)


# --- checks and their order -------------------------------------------------

def test_count_bounds():
    assert refused([]) == "contributor event request must contain 1-128 events"
    small = [event(b'{"n":%d}' % i) for i in range(128)]
    assert encode(small) == oracle(small)
    # 129 events are refused before any event is examined.
    assert refused(small + [Stored(b"\xff", "x")]) == "contributor event request must contain 1-128 events"


def test_a_one_pass_source_is_read_once():
    events = [event(b"a"), event(b"b")]
    reads = []

    def source():
        for e in events:
            reads.append(e)
            yield e

    assert encode(source()) == encode(events)
    assert reads == events


@pytest.mark.parametrize("stored, message", [
    (Stored("text", hashlib.sha256(b"text").hexdigest()), "stored final contributor envelope must be bytes"),
    (Stored(bytearray(b"x"), hashlib.sha256(b"x").hexdigest()), "stored final contributor envelope must be bytes"),
    (Stored(b"\xff", hashlib.sha256(b"\xff").hexdigest()), "stored final contributor envelope is not UTF-8"),
    (Stored(b"\xff", "0" * 64), "stored final contributor envelope is not UTF-8"),
    (Stored(b"x", hashlib.sha256(b"x").hexdigest().upper()), "stored final contributor envelope digest mismatch"),
    (Stored(b"x", hashlib.sha256(b"x").digest()), "stored final contributor envelope digest mismatch"),
    (Stored(b"x", None), "stored final contributor envelope digest mismatch"),
])
def test_per_event_refusals(stored, message):
    assert refused([event(b"ok"), stored, Stored("later", None)]) == message


@pytest.mark.parametrize("data", [
    b"\xc0\x80", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf8\x88\x80\x80\x80",
    b"ab\xe2\x82", b"\x80", b"\xc3", b"\xf0\x9f\x98",
])
def test_invalid_utf8_is_refused_with_the_decoder_error_as_cause(data):
    with pytest.raises(Error) as info:
        encode([event(data)])
    assert str(info.value) == "stored final contributor envelope is not UTF-8"
    assert isinstance(info.value.__cause__, UnicodeDecodeError)
    with pytest.raises(UnicodeDecodeError) as direct:
        data.decode("utf-8")
    assert str(info.value.__cause__) == str(direct.value)


def test_fields_are_read_in_order_and_nothing_else():
    reads = []

    class Recording:
        def __getattr__(self, name):
            reads.append(name)
            return {"final_envelope_bytes": b"x", "final_envelope_sha256": hashlib.sha256(b"x").hexdigest()}[name]

    encode([Recording(), Recording()])
    assert reads == ["final_envelope_bytes", "final_envelope_sha256"] * 2


# --- bounds -----------------------------------------------------------------

def envelopes_totalling(total: int, count: int = 4):
    size = total // count
    sizes = [size] * (count - 1) + [total - size * (count - 1)]
    return [event(b"a" * n) for n in sizes]


def test_envelopes_at_the_limit_fail_on_the_body_and_one_more_on_the_envelopes():
    assert refused(envelopes_totalling(262144)) == "contributor event request exceeds 256 KiB uncompressed"
    assert refused(envelopes_totalling(262145)) == "contributor event request exceeds 256 KiB of envelopes"


def test_the_body_bound_admits_its_limit():
    overhead = len(oracle([event(b"")]))
    exact = [event(b"a" * (262144 - overhead))]
    assert len(encode(exact)) == 262144
    assert refused([event(b"a" * (262145 - overhead))]) == "contributor event request exceeds 256 KiB uncompressed"


@pytest.mark.parametrize("stored, message", [
    (event(b"\x01" * 262145), "contributor event request exceeds 256 KiB of envelopes"),
    (Stored(b"a" * 262145 + b"\xff", hashlib.sha256(b"a" * 262145 + b"\xff").hexdigest()),
     "stored final contributor envelope is not UTF-8"),
    (Stored(b"a" * 262145, "0" * 64), "stored final contributor envelope digest mismatch"),
])
def test_an_envelope_past_the_bound_keeps_the_order_of_checks(stored, message):
    assert refused([event(b"x"), stored]) == message


def test_an_envelope_far_past_the_bound_is_refused_without_building_its_body():
    # 32 MiB of control characters would escape to 192 MiB of body text.
    code = textwrap.dedent("""
        import hashlib, resource
        from types import SimpleNamespace
        from zentrovel.persistence import dulvance
        data = b"\\x01" * (32 << 20)
        stored = SimpleNamespace(final_envelope_bytes=data, final_envelope_sha256=hashlib.sha256(data).hexdigest())
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            dulvance.encode_contributor_event_request([stored])
        except dulvance.ContributorEventUploadError as exc:
            print(exc)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split("\n")
    assert out[0] == "contributor event request exceeds 256 KiB of envelopes"
    assert int(out[1]) < 32  # MiB of extra memory


def test_bounds_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(dulvance, "MAX_UPLOAD_EVENTS", 2)
    assert refused([event(b"a")] * 3) == "contributor event request must contain 1-128 events"
    monkeypatch.setattr(dulvance, "MAX_UPLOAD_BYTES", 10)
    assert refused([event(b"a" * 11)]) == "contributor event request exceeds 256 KiB of envelopes"
    assert refused([event(b"a" * 10)]) == "contributor event request exceeds 256 KiB uncompressed"
    with pytest.raises(Error, match="256 KiB uncompressed"):
        compress(b"a" * 11)


# --- the body ----------------------------------------------------------------

def test_escapes_and_order():
    text = 'q"b\\l\nc\x01é/\x7f'
    body = encode([event(text.encode()), event(b"second")])
    assert body.startswith(b'{"events":[{"final_envelope_bytes":"q\\"b\\\\l\\nc\\u0001\xc3\xa9/\x7f",'
                           b'"final_envelope_sha256":"')
    items = json.loads(body)["events"]
    assert [list(item) for item in items] == [["final_envelope_bytes", "final_envelope_sha256"]] * 2
    assert items[0]["final_envelope_bytes"].encode() == text.encode()
    assert items[1]["final_envelope_bytes"] == "second"


ALPHABET = ([chr(c) for c in range(0x20)] + ['"', "\\", "/", "\x7f", "\u2028", "\u2029", "é", "ß", "中",
                                              "\U0001f600", "\U00010348", "\ufeff", "a", "Z", " ", "{", "}"])


@pytest.mark.parametrize("seed", range(8))
def test_differential_against_json_dumps(seed):
    rng = random.Random(seed)
    events = []
    for _ in range(rng.randint(1, 128)):
        text = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 200)))
        events.append(event(text.encode("utf-8")))
    body = encode(events)
    assert body == oracle(events)
    for item, stored in zip(json.loads(body)["events"], events):
        data = item["final_envelope_bytes"].encode("utf-8")
        assert data == stored.final_envelope_bytes
        assert hashlib.sha256(data).hexdigest() == item["final_envelope_sha256"] == stored.final_envelope_sha256


def test_large_envelopes_encode_the_same():
    big = ("é\n\"" * 30000).encode()
    assert encode([event(big)]) == oracle([event(big)])


# --- compression ------------------------------------------------------------

def test_compression_is_the_library_frame_and_decompresses_back():
    body = encode([event(b'{"kind":"x","n":%d}' % i) for i in range(100)])
    compressed = compress(body)
    assert compressed == zstandard.ZstdCompressor(level=1).compress(body)
    assert zstandard.ZstdDecompressor().decompress(compressed) == body


@pytest.mark.parametrize("value", [b"", "text", bytearray(b"x"), None])
def test_compressor_refuses_what_is_not_nonempty_bytes(value):
    with pytest.raises(Error) as info:
        compress(value)
    assert str(info.value) == "contributor event request body must be nonempty bytes"


def test_compressor_bounds(monkeypatch):
    compress(b"a" * 262144)
    calls = []
    real = zstandard.ZstdCompressor

    class Counting:
        def __init__(self, **kw):
            calls.append(kw)
            self._c = real(**kw)

        def compress(self, data):
            return self._c.compress(data)

    monkeypatch.setattr(dulvance, "zstandard", type("Z", (), {"ZstdCompressor": Counting}))
    with pytest.raises(Error) as info:
        compress(b"a" * 262145)
    assert str(info.value) == "contributor event request exceeds 256 KiB uncompressed"
    assert calls == []
    noise = random.Random(1).randbytes(262144)
    with pytest.raises(Error) as info:
        compress(noise)
    assert str(info.value) == "contributor event request exceeds 256 KiB compressed"
    assert calls == [{"level": 1}]


def test_a_compressor_failure_propagates(monkeypatch):
    class Broken:
        def __init__(self, **kw):
            pass

        def compress(self, data):
            raise MemoryError("no room")

    monkeypatch.setattr(dulvance, "zstandard", type("Z", (), {"ZstdCompressor": Broken}))
    with pytest.raises(MemoryError):
        compress(b"abc")


def test_compressors_are_reused_one_compression_at_a_time(monkeypatch):
    """A finished compressor serves later compressions of any thread; two at
    once use two; one whose compression failed, or of a class no longer the
    module's, is not used again."""
    import threading

    real = zstandard.ZstdCompressor
    made, inside, release = [], threading.Event(), threading.Event()

    class Tracked:
        def __init__(self, **kw):
            made.append(self)
            self._c = real(**kw)
            self.uses = 0

        def compress(self, data):
            self.uses += 1
            if data == b"hold":
                inside.set()
                release.wait(10)
            if data == b"fail":
                raise ValueError("compressor failed")
            return self._c.compress(data)

    monkeypatch.setattr(dulvance, "zstandard", type("Z", (), {"ZstdCompressor": Tracked}))
    body = b'{"events":[]}' * 7
    expected = real(level=1).compress(body)
    assert compress(body) == compress(body) == expected
    results = []
    worker = threading.Thread(target=lambda: results.append(compress(body)))
    worker.start()
    worker.join()
    assert len(made) == 1 and made[0].uses == 3 and results == [expected]

    holder = threading.Thread(target=lambda: results.append(compress(b"hold")))
    holder.start()
    inside.wait(10)
    assert compress(body) == expected  # the first compressor is busy: a second is made
    release.set()
    holder.join()
    assert len(made) == 2

    with pytest.raises(ValueError):
        compress(b"fail")
    uses = [c.uses for c in made]
    for _ in range(3):
        assert compress(body) == expected
    # The three went to the one compressor left; the failed one was not used again.
    assert sorted(c.uses - u for c, u in zip(made, uses)) == [0, 3] and len(made) == 2

    monkeypatch.setattr(dulvance, "zstandard", zstandard)
    uses = [c.uses for c in made]
    assert compress(body) == expected
    assert [c.uses for c in made] == uses  # compressors of the class no longer the module's are not used
