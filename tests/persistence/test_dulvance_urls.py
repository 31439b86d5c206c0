"""URL rules: loopback hosts (only texts the resolver reads as addresses) and
the validation of statistics API URLs."""

from __future__ import annotations

import pytest

from zentrovel.persistence import dulvance

Error = dulvance.ContributorEventUploadError
SCHEME = "contributor event upload URL must be an http(s) URL"
HTTPS = "contributor event upload URL must use https outside loopback development"


@pytest.mark.parametrize("host, loopback", [
    ("localhost", True), ("  LOCALHOST \t", True), ("::1", True), ("[::1]", True),
    ("127.0.0.1", True), ("127.1", True), ("127.255.255.255", True), ("127.0.0.0377", True),
    ("127.16777215", True), ("127.0.65535", True),
    ("127", False), ("0.0.0.0", False), ("localhost.localdomain", False), ("::ffff:127.0.0.1", False),
    ("127.example.com", False), ("128.0.0.1", False), ("", False),
    # Texts the system resolver does not read as addresses, and so looks up as names.
    ("127.256.0.1", False), ("127.0.0.1.", False), ("127.", False), ("127..1", False),
    ("127.08", False), ("127.1.2.3.4", False), ("127.16777216", False), ("127.0.65536", False),
    ("127.٠.0.1", False),
])
def test_loopback_hostnames(host, loopback):
    assert dulvance._is_loopback_hostname(host) is loopback


@pytest.mark.parametrize("url, expected", [
    ("  http://localhost:8000/  ", "http://localhost:8000"),
    ("http://127.0.0.1:9000/api///", "http://127.0.0.1:9000/api"),
    ("HTTP://LOCALHOST", "HTTP://LOCALHOST"),
    ("http://[::1]:8080/x", "http://[::1]:8080/x"),
    ("https://api.example.com/", "https://api.example.com"),
    ("http://localhost/x?next=/", "http://localhost/x?next="),
    ("http://localhost/x#frag/", "http://localhost/x#frag"),
    ("http://user:pw@127.1:81/p?q=1", "http://user:pw@127.1:81/p?q=1"),
    ("HTTPS://Example.COM:8443/Path", "HTTPS://Example.COM:8443/Path"),
])
def test_accepted_urls_come_back_trimmed(url, expected):
    assert dulvance._validate_stats_api_url(url) == expected


@pytest.mark.parametrize("url, message", [
    ("ftp://localhost", SCHEME), ("", SCHEME), (None, SCHEME), (0, SCHEME), (False, SCHEME),
    ("localhost:8000", SCHEME), ("https://", SCHEME), ("http:///path", SCHEME), ("//localhost", SCHEME),
    ("http:localhost", SCHEME),
    ("http://api.example.com", HTTPS), ("http://127.example.com/x", HTTPS), ("http://0.0.0.0", HTTPS),
    ("http://127.256.0.1", HTTPS), ("http://127.0.0.1./x", HTTPS), ("http://user@example.com", HTTPS),
    ("http://localhost.localdomain", HTTPS), ("http://[::ffff:127.0.0.1]", HTTPS),
    # White space around the host inside the URL: the client looks up "127.0.0.1%20" as a name.
    ("http://127.0.0.1 /x", HTTPS), ("http:// localhost:8000", HTTPS), ("http://user@\t127.1/x", HTTPS),
    ("http://[ ::1]/x", HTTPS),
])
def test_refused_urls(url, message):
    with pytest.raises(Error) as info:
        dulvance._validate_stats_api_url(url)
    assert str(info.value) == message
    assert type(info.value) is Error


def test_a_value_that_is_not_text_is_converted():
    class Url:
        def __str__(self):
            return " https://example.com/ "

    assert dulvance._validate_stats_api_url(Url()) == "https://example.com"


def test_the_production_host_is_release_configuration_under_invalid():
    host = dulvance._PRODUCTION_CONTRIBUTOR_STATS_HOST
    assert host.endswith(".invalid") and host == host.lower()
    assert dulvance._validate_stats_api_url(f"https://{host}/") == f"https://{host}"
    with pytest.raises(Error, match="https outside loopback"):
        dulvance._validate_stats_api_url(f"http://{host}")


def test_names_are_looked_up_when_the_call_runs(monkeypatch):
    monkeypatch.setattr(dulvance, "_is_loopback_hostname", lambda host: True)
    assert dulvance._validate_stats_api_url("http://example.com") == "http://example.com"
    monkeypatch.setattr(dulvance, "_PRODUCTION_CONTRIBUTOR_STATS_HOST", "example.com")
    with pytest.raises(Error) as info:
        dulvance._validate_stats_api_url("http://EXAMPLE.com")
    assert str(info.value) == "production contributor event upload URL must use https"
