"""Memory readings and the recommended worker count."""

from __future__ import annotations

import inspect
import math
import os
import sys

import psutil
import pytest

from zentrovel.search_templates import _tivlock as tivlock

GIB = 1 << 30


def meminfo_field(name: str) -> int:
    with open("/proc/meminfo", encoding="utf-8") as handle:
        for line in handle:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(name)


def status_rss(pid) -> int:
    with open(f"/proc/{pid}/status", encoding="utf-8") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(pid)


def test_constants():
    assert tivlock.DEFAULT_SEARCH_TEMPLATE_TIMEOUT_SECONDS == 300.0
    assert type(tivlock.DEFAULT_SEARCH_TEMPLATE_TIMEOUT_SECONDS) is float
    assert tivlock.BYTES_PER_GIB == GIB
    assert (tivlock.DEFAULT_WORKER_MEMORY_LIMIT_GIB, tivlock.RECOMMENDED_WORKER_MEMORY_FRACTION) == (4.0, 0.8)
    assert tivlock.DEFAULT_WORKER_MEMORY_LIMIT_BYTES == 4294967296
    assert type(tivlock.DEFAULT_WORKER_MEMORY_LIMIT_BYTES) is int
    assert str(inspect.signature(tivlock.recommended_worker_count)) == (
        "(*, worker_memory_limit_gib: float = 4.0, total_bytes: int | None = None, "
        "cpu_count: int | None = None, memory_fraction: float = 0.8) -> int | None"
    )
    assert str(inspect.signature(tivlock.process_rss_bytes)) == "(pid: int | None = None) -> int | None"


@pytest.mark.parametrize("value, expected", [
    (0.5, GIB // 2), ("1.5", 3 * GIB // 2), (b"2", 2 * GIB), (0, 1), (-2, 1), (4, 4 * GIB),
    (1e-12, 1), (1e290, int(1e290 * GIB)),
])
def test_gib_to_bytes(value, expected):
    assert tivlock.worker_memory_gib_to_bytes(value) == expected


@pytest.mark.parametrize("value, error", [
    ("lots", ValueError), (None, TypeError), (math.nan, ValueError), (math.inf, OverflowError),
])
def test_gib_to_bytes_refusals(value, error):
    with pytest.raises(error):
        tivlock.worker_memory_gib_to_bytes(value)


def test_gib_to_bytes_reads_the_constant_at_call_time(monkeypatch):
    monkeypatch.setattr(tivlock, "BYTES_PER_GIB", 1000)
    assert tivlock.worker_memory_gib_to_bytes(2.5) == 2500


def test_readings_match_the_kernel_and_psutil(sleeping_child):
    assert tivlock.total_memory_bytes() == meminfo_field("MemTotal") == psutil.virtual_memory().total
    assert tivlock._meminfo_bytes("MemTotal") == meminfo_field("MemTotal")
    available = tivlock.available_memory_bytes()
    assert abs(available - meminfo_field("MemAvailable")) < 512 * 1024 * 1024
    assert abs(available - psutil.virtual_memory().available) < 512 * 1024 * 1024
    assert tivlock._sysconf_total_memory_bytes() == os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    assert tivlock._meminfo_bytes("NoSuchField") is None
    assert tivlock._meminfo_bytes("MemTota") is None  # the name must reach the colon

    child = sleeping_child()
    assert tivlock.process_rss_bytes(child.pid) == status_rss(child.pid) == psutil.Process(child.pid).memory_info().rss
    assert tivlock._psutil_rss_bytes(str(child.pid)) == psutil.Process(child.pid).memory_info().rss
    own = tivlock.process_rss_bytes()
    assert abs(own - psutil.Process().memory_info().rss) < 64 * 1024 * 1024


def test_exited_process_reads_none(sleeping_child):
    child = sleeping_child()
    child.kill()
    child.wait()
    assert tivlock.process_rss_bytes(child.pid) is None
    assert tivlock._proc_status_rss_bytes(child.pid) is None
    assert tivlock._psutil_rss_bytes(child.pid) is None
    assert tivlock._psutil_rss_bytes("not a pid") is None
    with pytest.raises(ValueError):
        tivlock.process_rss_bytes("not a pid")
    with pytest.raises(ValueError):
        tivlock._proc_status_rss_bytes("not a pid")


# --- fallbacks, with the earlier sources really unavailable ---------------

HIDE_PROC = "mount -t tmpfs none /proc"


def test_without_proc_total_comes_from_sysconf(isolated_python):
    out = isolated_python("""
        import json, os
        from zentrovel.search_templates import _tivlock as t
        print(json.dumps([t.total_memory_bytes(), os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES"),
                          t.available_memory_bytes(), t.process_rss_bytes(), t._psutil_virtual_memory() is None]))
    """, setup=HIDE_PROC)
    total, expected, available, rss, no_psutil = out
    assert total == expected > 0
    # psutil reads the same kernel files, so nothing else answers
    assert (available, rss, no_psutil) == (None, None, True)


def test_psutil_answers_last(isolated_python, tmp_path):
    real_proc = tmp_path / "proc"
    real_proc.mkdir()
    out = isolated_python(f"""
        import json, os, psutil
        psutil.PROCFS_PATH = {str(real_proc)!r}
        from zentrovel.search_templates import _tivlock as t
        sysconf_total = t._sysconf_total_memory_bytes()
        del os.sysconf  # no system configuration either
        vm = psutil.virtual_memory()
        print(json.dumps([t.total_memory_bytes(), vm.total, t.available_memory_bytes(), vm.available,
                          t.process_rss_bytes(), psutil.Process().memory_info().rss, sysconf_total,
                          t._sysconf_total_memory_bytes()]))
    """, setup=f"{HIDE_PROC}\nmount -t proc proc {real_proc}")
    total, vm_total, available, vm_available, rss, psutil_rss, sysconf_total, no_sysconf = out
    assert total == vm_total and sysconf_total is not None and no_sysconf is None
    assert abs(available - vm_available) < 256 * 1024 * 1024
    assert abs(rss - psutil_rss) < 16 * 1024 * 1024


@pytest.mark.parametrize("content, total, available", [
    ("MemTotalX:  5 kB\nMemTotal:\nMemTotal:   7 kB\nMemTotal:  9 kB\nMemAvailable: 3 kB\n", 7 * 1024, 3 * 1024),
    ("MemAvailable:\t11 kB\r\nMemTotal:\t13\r\n", 13 * 1024, 11 * 1024),
    ("MemTotal: 0 kB\nMemAvailable: +4\n", 0, 4 * 1024),
    ("Junk\rMemTotal: 2 kB\rMemAvailable: 1_0 kB", 2 * 1024, 10 * 1024),
])
def test_meminfo_lines(isolated_python, tmp_path, content, total, available):
    fake = tmp_path / "meminfo"
    fake.write_bytes(content.encode())
    out = isolated_python("""
        import json
        from zentrovel.search_templates import _tivlock as t
        print(json.dumps([t.total_memory_bytes(), t.available_memory_bytes()]))
    """, setup=f"mount --bind {fake} /proc/meminfo")
    assert out == [total, available]


@pytest.mark.parametrize("content", [
    "MemTotal: lots kB\nMemAvailable: many kB\n",
    b"MemTotal: 7 kB\nMemAvailable: 3 kB\n\xff\n",
    "",
])
def test_unusable_meminfo_falls_back(isolated_python, tmp_path, content):
    fake = tmp_path / "meminfo"
    fake.write_bytes(content if isinstance(content, bytes) else content.encode())
    out = isolated_python("""
        import json, psutil
        from zentrovel.search_templates import _tivlock as t
        print(json.dumps([t._meminfo_bytes("MemTotal"), t.total_memory_bytes(), t._sysconf_total_memory_bytes(),
                          t.available_memory_bytes()]))
    """, setup=f"mount --bind {fake} /proc/meminfo")
    meminfo_total, total, sysconf_total, available = out
    assert meminfo_total is None and total == sysconf_total is not None
    assert available is None  # psutil cannot parse the same file


def test_without_psutil_and_sysconf(monkeypatch):
    monkeypatch.setitem(sys.modules, "psutil", None)
    assert tivlock._psutil_virtual_memory() is None
    assert tivlock._psutil_rss_bytes(os.getpid()) is None
    assert tivlock.process_rss_bytes() is not None  # /proc still answers
    monkeypatch.setattr(tivlock, "_meminfo_bytes", lambda name: None)
    assert tivlock.total_memory_bytes() == os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    assert tivlock.available_memory_bytes() is None

    def undefined(name):
        raise ValueError("unrecognized configuration name")

    monkeypatch.setattr(os, "sysconf", undefined)
    assert tivlock.total_memory_bytes() is None


@pytest.mark.parametrize("sysconf_values", [[-1, 100], [4096, 0], ["x", 1]])
def test_sysconf_without_a_positive_product(monkeypatch, sysconf_values):
    values = dict(zip(["SC_PAGE_SIZE", "SC_PHYS_PAGES"], sysconf_values))
    monkeypatch.setattr(os, "sysconf", values.__getitem__)
    assert tivlock._sysconf_total_memory_bytes() is None


class Record:
    def __init__(self, **fields):
        self.__dict__.update(fields)


@pytest.mark.parametrize("memory, total, available", [
    (Record(total=10, available=4), 10, 4),
    (Record(total="12", available=2.9), 12, 2),
    (Record(), None, None),
    (Record(total="lots", available=math.inf), None, None),
])
def test_psutil_record_conversion(monkeypatch, memory, total, available):
    monkeypatch.setattr(tivlock, "_meminfo_bytes", lambda name: None)
    monkeypatch.setattr(tivlock, "_sysconf_total_memory_bytes", lambda: None)
    monkeypatch.setattr(tivlock, "_psutil_virtual_memory", lambda: memory)
    assert (tivlock.total_memory_bytes(), tivlock.available_memory_bytes()) == (total, available)


def test_first_source_decides_even_at_zero(monkeypatch):
    monkeypatch.setattr(tivlock, "_meminfo_bytes", lambda name: 0)
    monkeypatch.setattr(tivlock, "_sysconf_total_memory_bytes", lambda: pytest.fail("not consulted"))
    assert tivlock.total_memory_bytes() == 0
    assert tivlock.recommended_worker_count() is None


@pytest.mark.parametrize("kwargs, expected", [
    ({"total_bytes": 16 * GIB, "cpu_count": 8}, 3),
    ({"total_bytes": 2 * GIB, "cpu_count": 8}, 1),
    ({"total_bytes": 256 * GIB, "cpu_count": 4}, 4),
    ({"total_bytes": 256 * GIB, "cpu_count": 0}, 1),
    ({"total_bytes": 256 * GIB, "cpu_count": -3}, 1),
    ({"total_bytes": "64000000000", "cpu_count": "64", "worker_memory_limit_gib": "2"}, 23),
    ({"total_bytes": 16 * GIB, "cpu_count": 8, "memory_fraction": 0}, None),
    ({"total_bytes": 16 * GIB, "cpu_count": 8, "memory_fraction": -0.5}, None),
    ({"total_bytes": 16 * GIB, "cpu_count": 8, "memory_fraction": -math.inf}, None),
    ({"total_bytes": 16 * GIB, "cpu_count": 8, "memory_fraction": "half"}, None),
    ({"total_bytes": 16 * GIB, "cpu_count": 8, "memory_fraction": None}, None),
    ({"total_bytes": 16 * GIB, "cpu_count": 8, "worker_memory_limit_gib": "big"}, None),
    ({"total_bytes": 16 * GIB, "cpu_count": 8, "worker_memory_limit_gib": math.inf}, None),
    ({"total_bytes": 0}, None),
    ({"total_bytes": -5}, None),
])
def test_recommended_worker_count(kwargs, expected):
    assert tivlock.recommended_worker_count(**kwargs) == expected


@pytest.mark.parametrize("kwargs, error", [
    ({"total_bytes": 100, "memory_fraction": math.nan}, ValueError),
    ({"total_bytes": 100, "memory_fraction": math.inf}, ValueError),
    ({"total_bytes": "lots"}, ValueError),
    ({"total_bytes": 16 * GIB, "cpu_count": "many"}, ValueError),
])
def test_recommended_worker_count_errors(kwargs, error):
    with pytest.raises(error):
        tivlock.recommended_worker_count(**kwargs)
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        tivlock.recommended_worker_count(4.0)


def test_recommended_worker_count_reads_the_host(monkeypatch):
    expected_memory = int(meminfo_field("MemTotal") * 0.8 // (4 * GIB))
    assert tivlock.recommended_worker_count() == max(1, min(expected_memory, os.cpu_count()))
    monkeypatch.setattr(tivlock, "total_memory_bytes", lambda: None)
    assert tivlock.recommended_worker_count() is None
    monkeypatch.setattr(tivlock, "total_memory_bytes", lambda: 64 * GIB)
    monkeypatch.setattr(os, "cpu_count", lambda: None)
    assert tivlock.recommended_worker_count() == 1


def test_loads_and_reads_without_psutil():
    import subprocess

    code = ("import sys; sys.modules['psutil'] = None\n"
            "from zentrovel.search_templates import _tivlock as t\n"
            "print(t.total_memory_bytes() > 0, t.process_rss_bytes() > 0, t._psutil_virtual_memory())\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["True", "True", "None"]
