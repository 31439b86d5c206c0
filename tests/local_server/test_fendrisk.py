"""The lazy application: built from its factory on the first awaited call."""

from __future__ import annotations

import asyncio
import inspect
import socket
import threading
import time

import httpx
import pytest
import uvicorn

from zentrovel.local_server.fendrisk import _FendriskApp

from ..conftest import answer_lifespan


class Recorder:
    """A factory that counts its calls and builds a recording application."""

    def __init__(self, fail_times: int = 0, result=None):
        self.calls = 0
        self.fail_times = fail_times
        self.seen = []
        self.result = result

    def __call__(self):
        self.calls += 1
        if self.calls <= self.fail_times:
            raise RuntimeError(f"build failed {self.calls}")

        async def app(scope, receive, send):
            self.seen.append((scope, receive, send))
            await asyncio.sleep(0)
            return self.result

        return app


def test_class_shape():
    assert _FendriskApp.__bases__ == (object,)
    assert inspect.iscoroutinefunction(_FendriskApp.__call__)
    assert asyncio.iscoroutinefunction(_FendriskApp(Recorder()).__call__)
    assert str(inspect.signature(_FendriskApp)) == "(app_factory)"
    assert str(inspect.signature(_FendriskApp.__call__)) == "(self, scope, receive, send)"


def test_construction_calls_nothing_and_the_built_app_is_reused():
    factory = Recorder(result="discarded")
    app = _FendriskApp(app_factory=factory)
    assert factory.calls == 0 and app._app is None and app._app_factory is factory
    pending = app({"n": 1}, "r", "s")
    assert factory.calls == 0  # nothing runs until it is awaited
    assert asyncio.run(pending) is None
    built = app._app
    assert asyncio.run(app(scope={"n": 2}, receive="r2", send="s2")) is None
    assert factory.calls == 1 and app._app is built
    assert factory.seen == [({"n": 1}, "r", "s"), ({"n": 2}, "r2", "s2")]


def test_concurrent_first_requests_build_once():
    factory = Recorder()
    app = _FendriskApp(factory)

    async def main():
        await asyncio.gather(*(app({"i": i}, None, None) for i in range(20)))

    asyncio.run(main())
    assert factory.calls == 1 and len(factory.seen) == 20


def test_a_failing_factory_is_retried_on_the_next_request():
    factory = Recorder(fail_times=1)
    app = _FendriskApp(factory)
    with pytest.raises(RuntimeError, match="build failed 1"):
        asyncio.run(app({}, None, None))
    assert app._app is None
    asyncio.run(app({}, None, None))
    assert factory.calls == 2 and app._app is not None


def test_a_factory_returning_none_is_called_again_and_fails_as_a_call_of_none():
    calls = []
    app = _FendriskApp(lambda: calls.append(1))
    for _ in range(2):
        with pytest.raises(TypeError, match="'NoneType' object is not callable"):
            asyncio.run(app({}, None, None))
    assert len(calls) == 2 and app._app is None


def test_values_and_exceptions_pass_through_to_the_application():
    received = []

    class Ping:
        def __await__(self):
            got = yield "ping"
            received.append(got)
            try:
                yield "again"
            except KeyError as exc:
                received.append(exc)
                return "ignored"

    async def application(scope, receive, send):
        return await Ping()

    app = _FendriskApp(lambda: application)
    coro = app({}, None, None)
    assert coro.send(None) == "ping"
    assert coro.send("pong") == "again"
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("k"))
    assert stop.value.value is None
    assert received[0] == "pong" and isinstance(received[1], KeyError)


def test_application_errors_propagate_unchanged():
    boom = ValueError("boom")

    async def application(scope, receive, send):
        raise boom

    app = _FendriskApp(lambda: application)
    with pytest.raises(ValueError) as info:
        asyncio.run(app({}, None, None))
    assert info.value is boom


def test_a_subclass_can_replace_load():
    class Sub(_FendriskApp):
        def _load(self):
            async def application(scope, receive, send):
                scope["served_by"] = "sub"

            return application

    scope = {}
    asyncio.run(Sub(lambda: None)(scope, None, None))
    assert scope == {"served_by": "sub"}


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_served_by_a_real_asgi_server():
    builds = []

    def factory():
        builds.append(threading.get_ident())

        async def application(scope, receive, send):
            if scope["type"] == "lifespan":
                return await answer_lifespan(receive, send)
            body = f"hello {scope['path']}".encode()
            await send({"type": "http.response.start", "status": 200,
                        "headers": [(b"content-type", b"text/plain")]})
            await send({"type": "http.response.body", "body": body})

        return application

    port = _free_port()
    config = uvicorn.Config(_FendriskApp(factory), host="127.0.0.1", port=port, log_level="warning",
                            lifespan="off")
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, name="uvicorn-test", daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + 20
        while not server.started:
            assert time.monotonic() < deadline, "server did not start"
            time.sleep(0.02)
        assert builds == []  # start-up does not build the application
        with httpx.Client(base_url=f"http://127.0.0.1:{port}") as client:
            first = client.get("/a")
            second = client.get("/b")
        assert (first.status_code, first.text) == (200, "hello /a")
        assert (second.status_code, second.text) == (200, "hello /b")
        assert len(builds) == 1
    finally:
        server.should_exit = True
        thread.join(timeout=20)
    assert not thread.is_alive()
