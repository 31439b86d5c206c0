"""Child processes for faults that no overridable operation can inject.

`run_child` runs a script in a fresh interpreter of this environment and
returns what it printed as JSON. Two kinds of fault can be set up first:

- `refuse_renameat2`: a seccomp filter makes every renameat2 call fail with
  that errno, as a kernel or file system without the no-replace flag does;
- `preload` with `swap_staging_on_reopen` / `swap_destination_after_rename`:
  a preloaded shim renames a prepared "intruder" file (in the directory
  being written) onto the staging name just before it is reopened, or onto
  the destination just after the publishing rename;
- `preload` with `exchange_destination_after_rename`: the shim exchanges a
  prepared entry "mine" (in the directory being written) with the
  destination just after the publishing rename, as a writer of that
  directory alone can.
"""

import json
import os
import platform
import shutil
import subprocess
import sys
import textwrap

import pytest

RENAMEAT2 = {"x86_64": 316, "aarch64": 276}

SECCOMP_PROLOGUE = """
import ctypes, struct
def _refuse(nr, err):
    code = b"".join([
        struct.pack("HBBI", 0x20, 0, 0, 0),                    # load the syscall number
        struct.pack("HBBI", 0x15, 0, 1, nr),                   # == renameat2 ?
        struct.pack("HBBI", 0x06, 0, 0, 0x00050000 | err),     # fail with errno
        struct.pack("HBBI", 0x06, 0, 0, 0x7FFF0000),           # allow
    ])
    buf = ctypes.create_string_buffer(code)
    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
    prog = Prog(4, ctypes.addressof(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(prog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp")
_refuse({nr}, {err})
"""

SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int is_staging(const char *name) {
    size_t n = strlen(name);
    return n > 5 && name[0] == '.' && strcmp(name + n - 4, ".tmp") == 0;
}

static int (*real_renameat)(int, const char *, int, const char *);
static int (*real_renameat2)(int, const char *, int, const char *, unsigned);

static void resolve(void) {
    if (!real_renameat) real_renameat = dlsym(RTLD_NEXT, "renameat");
    if (!real_renameat2) real_renameat2 = dlsym(RTLD_NEXT, "renameat2");
}

static int (*real_openat)(int, const char *, int, ...);

static int swapping_openat(int dirfd, const char *name, int flags, mode_t mode) {
    static int done;
    if (!real_openat) real_openat = dlsym(RTLD_NEXT, "openat");
    resolve();
    if (!done && getenv("KIO_SWAP_STAGING_ON_REOPEN") && is_staging(name) && (flags & O_ACCMODE) == O_RDONLY) {
        done = 1;
        real_renameat(dirfd, "intruder", dirfd, name);
    }
    return real_openat(dirfd, name, flags, mode);
}

#define MODE_ARGUMENT(flags, mode)     \
    do {                               \
        if ((flags) & O_CREAT) {       \
            va_list ap;                \
            va_start(ap, flags);       \
            mode = va_arg(ap, int);    \
            va_end(ap);                \
        }                              \
    } while (0)

int openat(int dirfd, const char *name, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    return swapping_openat(dirfd, name, flags, mode);
}

int openat64(int dirfd, const char *name, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    return swapping_openat(dirfd, name, flags, mode);
}

static void after_publish(int rc, const char *old, int newdirfd, const char *new) {
    static int done;
    if (done || rc != 0 || !is_staging(old)) return;
    if (getenv("KIO_SWAP_DESTINATION_AFTER_RENAME")) {
        done = 1;
        real_renameat(newdirfd, "intruder", newdirfd, new);
    } else if (getenv("KIO_EXCHANGE_DESTINATION_AFTER_RENAME")) {
        done = 1;
        real_renameat2(newdirfd, "mine", newdirfd, new, 2 /* RENAME_EXCHANGE */);
    }
}

int renameat(int olddirfd, const char *old, int newdirfd, const char *new) {
    resolve();
    int rc = real_renameat(olddirfd, old, newdirfd, new);
    after_publish(rc, old, newdirfd, new);
    return rc;
}

int renameat2(int olddirfd, const char *old, int newdirfd, const char *new, unsigned flags) {
    resolve();
    int rc = real_renameat2(olddirfd, old, newdirfd, new, flags);
    after_publish(rc, old, newdirfd, new);
    return rc;
}
"""


def seccomp_available():
    return platform.system() == "Linux" and platform.machine() in RENAMEAT2


@pytest.fixture(scope="session")
def staging_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler for the fault-injection shim")
    directory = tmp_path_factory.mktemp("shim")
    source = directory / "shim.c"
    source.write_text(SHIM_SOURCE)
    library = directory / "shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"], check=True)
    return library


def run_child(script, *, refuse_renameat2=None, preload=None, swap_staging_on_reopen=False,
              swap_destination_after_rename=False, exchange_destination_after_rename=False):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIO_")}
    prologue = ""
    if refuse_renameat2 is not None:
        prologue = SECCOMP_PROLOGUE.format(nr=RENAMEAT2[platform.machine()], err=refuse_renameat2)
    if preload is not None:
        # After what the run preloads already (a sanitizer's runtime must stay first).
        env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(preload)]))
    if swap_staging_on_reopen:
        env["KIO_SWAP_STAGING_ON_REOPEN"] = "1"
    if swap_destination_after_rename:
        env["KIO_SWAP_DESTINATION_AFTER_RENAME"] = "1"
    if exchange_destination_after_rename:
        env["KIO_EXCHANGE_DESTINATION_AFTER_RENAME"] = "1"
    code = prologue + textwrap.dedent(script)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])
