"""Process start ticks: the Linux stat record and the creation-time branch."""

import json
import math
import os
import pathlib
import subprocess
import sys

import psutil
import pytest

from zentrovel.distribution import brimsett

Error = brimsett.BrimsettError

NAMED_CHILD = (
    "import sys, time\n"
    "open('/proc/self/comm', 'w').write(sys.argv[1])\n"
    "print('ready', flush=True)\n"
    "time.sleep(60)\n"
)


@pytest.mark.parametrize("name", ["plain", ") (x 1 2 3) S 4", "a (b) 7 8"])
def test_ticks_agree_with_the_creation_time(name):
    child = subprocess.Popen([sys.executable, "-c", NAMED_CHILD, name], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        assert pathlib.Path(f"/proc/{child.pid}/comm").read_text().strip() == name[:15]
        ticks = brimsett._read_process_start_ticks(child.pid)
        assert type(ticks) is int and ticks > 0
        per_second = os.sysconf("SC_CLK_TCK")
        created = psutil.Process(child.pid).create_time()
        assert abs(psutil.boot_time() + ticks / per_second - created) <= 1 / per_second
        assert brimsett._read_process_start_ticks(str(child.pid)) == ticks
    finally:
        child.kill()
        child.wait()
        child.stdout.close()


def test_current_identity():
    pid, ticks = brimsett._current_process_identity()
    assert pid == os.getpid() and ticks == brimsett._read_process_start_ticks(os.getpid())


@pytest.mark.parametrize("pid", [2**31 - 1, -1, "x", None])
def test_unreadable_records(pid):
    with pytest.raises(Error) as caught:
        brimsett._read_process_start_ticks(pid)
    assert str(caught.value) == f"cannot read process start-ticks for pid {pid}"
    assert isinstance(caught.value.__cause__, (OSError, TypeError, ValueError))


FIELDS = " ".join(["S"] + [str(n) for n in range(1, 19)])  # 19 fields after the name


@pytest.mark.parametrize(
    "record, message, chained",
    [
        ("1 no name at all", "process stat record has no closing name for pid {pid}", False),
        (f"1 (x) {FIELDS}", "process stat record has no start-ticks field for pid {pid}", False),
        (f"1 (x) {FIELDS} abc 1 2", "process start-ticks are malformed for pid {pid}", True),
        (f"1 (x) {FIELDS} 0 1 2", "process start-ticks are invalid for pid {pid}", False),
        (f"1 (x) {FIELDS} -4 1 2", "process start-ticks are invalid for pid {pid}", False),
        (f"1 (a) b) {FIELDS} 4242 1 2", None, False),
    ],
)
def test_malformed_stat_records(isolated_python, tmp_path, record, message, chained):
    fake = tmp_path / "stat"
    fake.write_text(record + "\n")
    out = isolated_python(
        """
        import json, os
        from zentrovel.distribution import brimsett
        try:
            print(json.dumps({"ticks": brimsett._read_process_start_ticks(os.getpid())}))
        except brimsett.BrimsettError as exc:
            print(json.dumps({"error": str(exc), "cause": exc.__cause__ is not None}))
        """,
        setup=f"mount --bind {fake} /proc/$$/stat",
    )
    if message is None:
        assert out == {"ticks": 4242}
        return
    pid = out["error"].rsplit(" ", 1)[1]
    assert out == {"error": message.format(pid=pid), "cause": chained}


class FakePsutil:
    class AccessDenied(Exception):
        pass

    class NoSuchProcess(Exception):
        pass

    class ZombieProcess(Exception):
        pass

    def __init__(self, answer):
        self.answer = answer
        self.asked = []

    def Process(self, pid):
        self.asked.append(pid)
        fake = self

        class P:
            def create_time(self):
                if isinstance(fake.answer, type) and issubclass(fake.answer, BaseException):
                    raise fake.answer("refused")
                return fake.answer

        return P()


@pytest.mark.parametrize(
    "answer, expected",
    [
        (1.5e-6, 2),          # 1.5 microseconds: the half goes to the even 2
        (2.5e-6, 2),          # and 2.5 to the even 2
        (1234.0000005, 1234000000),
        (1700000000.25, 1700000000250000),
        ("12.0", 12000000),
        (0.0, "invalid"),
        (-3.0, "invalid"),
        (math.nan, "invalid"),
        (math.inf, "invalid"),
        (1e-7, "invalid"),    # rounds to zero microseconds
        ("soon", "cannot"),
        (None, "cannot"),
        ("AccessDenied", "cannot"),
        ("NoSuchProcess", "cannot"),
        ("ZombieProcess", "cannot"),
        (PermissionError, "cannot"),
    ],
)
def test_creation_time_branch(monkeypatch, answer, expected):
    fake = FakePsutil(answer)
    if isinstance(answer, str) and hasattr(FakePsutil, answer):
        fake.answer = getattr(FakePsutil, answer)
    monkeypatch.setattr(brimsett, "psutil", fake)
    monkeypatch.setattr(sys, "platform", "darwin")
    if expected == "invalid":
        with pytest.raises(Error, match="^process start-ticks are invalid for pid 42$") as caught:
            brimsett._read_process_start_ticks("42")
        assert caught.value.__cause__ is None
    elif expected == "cannot":
        with pytest.raises(Error, match="^cannot read process start-ticks for pid 42$") as caught:
            brimsett._read_process_start_ticks(42)
        assert caught.value.__cause__ is not None
    else:
        assert brimsett._read_process_start_ticks(42) == expected
        assert round(float(answer) * 1000000.0) == expected
    assert fake.asked == [42]


def test_an_unexpected_error_passes_through(monkeypatch):
    fake = FakePsutil(KeyboardInterrupt)
    monkeypatch.setattr(brimsett, "psutil", fake)
    monkeypatch.setattr(sys, "platform", "win32")
    with pytest.raises(KeyboardInterrupt):
        brimsett._read_process_start_ticks(1)
