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


@pytest.fixture
def host_only(monkeypatch):
    """The readings without a control-group bound: these tests are about the
    host's own sources, whatever limit the machine running them sets."""
    monkeypatch.setattr(tivlock, "_PROC_SELF_CGROUP", "/nonexistent/cgroup")


def test_readings_match_the_kernel_and_psutil(sleeping_child, host_only):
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
        t._PROC_SELF_CGROUP = "/nonexistent/cgroup"  # the host's own sources only
        print(json.dumps([t._meminfo_bytes("MemTotal"), t.total_memory_bytes(), t._sysconf_total_memory_bytes(),
                          t.available_memory_bytes()]))
    """, setup=f"mount --bind {fake} /proc/meminfo")
    meminfo_total, total, sysconf_total, available = out
    assert meminfo_total is None and total == sysconf_total is not None
    assert available is None  # psutil cannot parse the same file


def test_without_psutil_and_sysconf(monkeypatch, host_only):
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


def test_recommended_worker_count_reads_the_host(monkeypatch, host_only):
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


# --- the process's control-group memory limit --------------------------------------

V1_UNLIMITED = (2**63 - 1) // os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PAGE_SIZE")
HOST = {"MemTotal": 16 * GIB, "MemAvailable": 8 * GIB}


def mountinfo_line(number, root, mount_point, fs_type, super_options):
    escaped = str(mount_point).replace(" ", "\\040")
    return f"{number} 1 0:{number} {root} {escaped} rw,relatime shared:{number} - {fs_type} {fs_type} {super_options}\n"


@pytest.fixture
def cgroups(tmp_path, monkeypatch):
    """Writes a process's control groups: its /proc/self/cgroup and mountinfo
    and the hierarchies' control files, under `tmp_path`."""
    monkeypatch.setattr(tivlock, "_meminfo_bytes", HOST.get)

    def write(cgroup, mounts, files):
        (tmp_path / "cgroup").write_text(cgroup)
        lines = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        for number, (root, mount_point, fs_type, options) in enumerate(mounts, start=30):
            lines += mountinfo_line(number, root, tmp_path / mount_point, fs_type, options)
        (tmp_path / "mountinfo").write_text(lines)
        for name, content in files.items():
            path = tmp_path / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(content)
        monkeypatch.setattr(tivlock, "_PROC_SELF_CGROUP", str(tmp_path / "cgroup"))
        monkeypatch.setattr(tivlock, "_PROC_SELF_MOUNTINFO", str(tmp_path / "mountinfo"))

    return write


V2 = [("/", "unified", "cgroup2", "rw,nsdelegate")]
V1 = [("/", "v1 memory", "cgroup", "rw,memory"), ("/", "v1 cpu", "cgroup", "rw,cpu,cpuacct")]
V1_HYBRID = "12:cpu,cpuacct:/job\n4:memory:/job/step\n0::/job\n"

# (name, /proc/self/cgroup, mounts, control files, limit, room left)
CGROUP_CASES = [
    ("v2 limit on an ancestor", "0::/job/step\n", V2,
     {"unified/job/step/memory.max": "max\n", "unified/job/step/memory.current": f"{GIB}\n",
      "unified/job/memory.max": f"{6 * GIB}\n", "unified/job/memory.current": f"{2 * GIB}\n",
      "unified/memory.max": "max\n"}, 6 * GIB, 4 * GIB),
    ("v2 smallest of group and ancestor", "0::/job/step\n", V2,
     {"unified/job/step/memory.max": f"{3 * GIB}\n", "unified/job/step/memory.current": f"{GIB}\n",
      "unified/job/memory.max": f"{6 * GIB}\n", "unified/job/memory.current": f"{5 * GIB}\n"},
     3 * GIB, 1 * GIB),
    ("v2 without a limit", "0::/job\n", V2, {"unified/job/memory.max": "max\n", "unified/job/memory.current": "9\n"},
     None, None),
    ("v2 use above the limit", "0::/job\n", V2,
     {"unified/job/memory.max": f"{GIB}\n", "unified/job/memory.current": f"{GIB + 4096}\n"}, GIB, 0),
    ("v2 limit without a use reading", "0::/job\n", V2, {"unified/job/memory.max": f"{GIB}\n"}, GIB, GIB),
    ("v2 unreadable limit", "0::/job\n", V2, {"unified/job/memory.max": "lots\n"}, None, None),
    ("v2 group seen through a namespaced mount", "0::/outer/job\n", [("/outer", "unified", "cgroup2", "rw")],
     {"unified/job/memory.max": f"{2 * GIB}\n", "unified/job/memory.current": "0\n"}, 2 * GIB, 2 * GIB),
    ("v2 group above the namespace's root", "0::/../other\n", V2,
     {"unified/memory.max": f"{2 * GIB}\n", "other/memory.max": f"{GIB}\n"}, 2 * GIB, 2 * GIB),
    ("v1 limit", V1_HYBRID, V1 + V2,
     {"v1 memory/job/step/memory.limit_in_bytes": f"{V1_UNLIMITED}\n",
      "v1 memory/job/memory.limit_in_bytes": f"{5 * GIB}\n", "v1 memory/job/memory.usage_in_bytes": f"{GIB}\n",
      "v1 cpu/job/memory.limit_in_bytes": f"{GIB}\n"}, 5 * GIB, 4 * GIB),
    ("v1 unlimited", V1_HYBRID, V1,
     {"v1 memory/job/step/memory.limit_in_bytes": f"{V1_UNLIMITED}\n",
      "v1 memory/memory.limit_in_bytes": f"{V1_UNLIMITED}\n"}, None, None),
    ("v1 and v2 limits", V1_HYBRID, V1 + V2,
     {"v1 memory/job/step/memory.limit_in_bytes": f"{7 * GIB}\n", "v1 memory/job/step/memory.usage_in_bytes": "0\n",
      "unified/job/memory.max": f"{5 * GIB}\n", "unified/job/memory.current": f"{4 * GIB}\n"}, 5 * GIB, GIB),
    ("limit above the host", "0::/job\n", V2,
     {"unified/job/memory.max": f"{64 * GIB}\n", "unified/job/memory.current": "0\n"}, 64 * GIB, 64 * GIB),
    ("no memory hierarchy mounted", "0::/job\n", [("/", "v1 cpu", "cgroup", "rw,cpu")],
     {"unified/job/memory.max": f"{GIB}\n"}, None, None),
]


@pytest.mark.parametrize("name, cgroup, mounts, files, limit, room", CGROUP_CASES, ids=[c[0] for c in CGROUP_CASES])
def test_memory_readings_within_the_cgroup_limit(cgroups, name, cgroup, mounts, files, limit, room):
    cgroups(cgroup, mounts, files)
    assert tivlock._cgroup_memory_limit_bytes() == limit
    assert tivlock._cgroup_memory_available_bytes() == room
    assert tivlock.total_memory_bytes() == min(HOST["MemTotal"], limit if limit is not None else math.inf)
    assert tivlock.available_memory_bytes() == min(HOST["MemAvailable"], room if room is not None else math.inf)


def test_worker_count_is_sized_to_the_cgroup_limit(cgroups, monkeypatch):
    cgroups("0::/job\n", V2, {"unified/job/memory.max": f"{12 * GIB}\n", "unified/job/memory.current": "0\n"})
    # 0.8 of 12 GiB holds two 4 GiB workers; the host's 16 GiB would hold three.
    assert tivlock.recommended_worker_count(cpu_count=8) == 2
    assert tivlock.recommended_worker_count(total_bytes=16 * GIB, cpu_count=8) == 3


def test_without_cgroup_files_the_host_reading_stands(cgroups, tmp_path, monkeypatch):
    cgroups("0::/job\n", V2, {"unified/job/memory.max": f"{GIB}\n"})
    monkeypatch.setattr(tivlock, "_PROC_SELF_CGROUP", str(tmp_path / "absent"))
    assert tivlock._cgroup_memory_limit_bytes() is None
    assert (tivlock.total_memory_bytes(), tivlock.available_memory_bytes()) == (16 * GIB, 8 * GIB)
    # A host reading of None is not made up from a limit.
    monkeypatch.setattr(tivlock, "_PROC_SELF_CGROUP", str(tmp_path / "cgroup"))
    monkeypatch.setattr(tivlock, "_meminfo_bytes", lambda name: None)
    monkeypatch.setattr(tivlock, "_sysconf_total_memory_bytes", lambda: None)
    monkeypatch.setattr(tivlock, "_psutil_virtual_memory", lambda: None)
    assert (tivlock.total_memory_bytes(), tivlock.available_memory_bytes()) == (None, None)


def test_this_process_reads_its_own_cgroup():
    # The real files: the limit, when one is set, bounds the host's reading.
    limit = tivlock._cgroup_memory_limit_bytes()
    assert tivlock.total_memory_bytes() == (meminfo_field("MemTotal") if limit is None
                                            else min(meminfo_field("MemTotal"), limit))
