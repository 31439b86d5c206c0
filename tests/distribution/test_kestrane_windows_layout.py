import os
import subprocess
import sys
import textwrap

import pytest

from zentrovel.distribution import kestrane

layout = kestrane._windows_file_rename_information_layout
build = kestrane._windows_file_rename_information_bytes
AB = "ab".encode("utf-16-le")


@pytest.mark.parametrize(
    "pointer_size, expected",
    [(8, (8, 16, 20, 8, 24, 24)), (4, (4, 8, 12, 4, 16, 16))],
)
def test_layout(pointer_size, expected):
    record = layout(pointer_size, 0)
    assert record == kestrane._WindowsFileRenameInformationLayout(*expected)
    assert layout(pointer_size=pointer_size, file_name_length=6).buffer_size == expected[-1] + 6


@pytest.mark.parametrize(
    "pointer_size, replace, expected",
    [(8, True, "0100000000000000" "2c01000000000000" "04000000" "61006200" "00000000"),
     (8, False, "0000000000000000" "2c01000000000000" "04000000" "61006200" "00000000"),
     (4, True, "01000000" "2c010000" "04000000" "61006200" "00000000")],
)
def test_bytes(pointer_size, replace, expected):
    data = build(300, AB, replace=replace, pointer_size=pointer_size)
    assert type(data) is bytes and data.hex() == expected


def test_empty_name_and_handle_bounds():
    assert len(build(0, b"", replace=1, pointer_size=8)) == 24
    assert build(2**64 - 1, b"", replace=False, pointer_size=8)[8:16] == b"\xff" * 8
    build(2**32 - 1, b"", replace=False, pointer_size=4)


@pytest.mark.parametrize(
    "call, error, message",
    [(lambda: layout(3, 0), ValueError, "Windows pointer size must be 4 or 8 bytes"),
     (lambda: layout(8, 4294967295), ValueError, "Windows rename file-name bytes must contain complete WCHARs"),
     (lambda: layout(8, 4294967296), ValueError, "Windows rename file-name length does not fit ULONG"),
     (lambda: layout(8, -2), ValueError, "Windows rename file-name length does not fit ULONG"),
     (lambda: build(1, bytearray(b"ab"), replace=True, pointer_size=8), TypeError,
      "Windows rename file-name bytes must be bytes"),
     (lambda: build(2**64, b"", replace=True, pointer_size=8), ValueError,
      "Windows destination directory handle does not fit a pointer"),
     (lambda: build(2**32, b"", replace=True, pointer_size=4), ValueError,
      "Windows destination directory handle does not fit a pointer"),
     (lambda: build(-1, b"", replace=True, pointer_size=8), ValueError,
      "Windows destination directory handle does not fit a pointer"),
     (lambda: build(5, b"", replace=True, pointer_size=3), ValueError, "Windows pointer size must be 4 or 8 bytes"),
     (lambda: build(2**30, b"", replace=True, pointer_size=3), ValueError,
      "Windows destination directory handle does not fit a pointer"),
     (lambda: build(1, b"a", replace=True, pointer_size=8), ValueError,
      "Windows rename file-name bytes must contain complete WCHARs"),
     (lambda: build(1, memoryview(b"ab"), replace=True, pointer_size=8), TypeError,
      "Windows rename file-name bytes must be bytes"),
     # huge pointer sizes and handles are judged by bit length, never by a power
     (lambda: build(5, b"", replace=True, pointer_size=2**70), ValueError, "Windows pointer size must be 4 or 8 bytes"),
     (lambda: build(0, b"", replace=True, pointer_size=-1), ValueError, "Windows pointer size must be 4 or 8 bytes"),
     (lambda: build(1, b"", replace=True, pointer_size=-1), ValueError,
      "Windows destination directory handle does not fit a pointer"),
     (lambda: build(2**70, b"", replace=True, pointer_size=8), ValueError,
      "Windows destination directory handle does not fit a pointer"),
     (lambda: build(2**10**6, b"", replace=True, pointer_size=8), ValueError,
      "Windows destination directory handle does not fit a pointer"),
     (lambda: build(-(2**10**6), b"", replace=True, pointer_size=2**70), ValueError,
      "Windows destination directory handle does not fit a pointer")],
)
def test_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_a_bytes_subclass_is_a_name():
    class Name(bytes):
        pass

    assert build(300, Name(AB), replace=True, pointer_size=4).hex() == "01000000" "2c010000" "04000000" "61006200" "00000000"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer reserves more address space than the limit allows")
def test_a_huge_pointer_size_is_refused_without_exhausting_memory():
    # 2 ** (8 * 10**12) would need a terabyte; under a 1 GiB address-space
    # limit the child gets the pointer-size refusal.
    child = textwrap.dedent("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        from zentrovel.distribution import kestrane
        try:
            kestrane._windows_file_rename_information_bytes(5, b"", replace=True, pointer_size=10**12)
        except ValueError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "Windows pointer size must be 4 or 8 bytes\n"), done.stderr


def test_builder_binding():
    with pytest.raises(TypeError, match="missing 2 required keyword-only arguments: 'replace' and 'pointer_size'"):
        build(1, b"")
