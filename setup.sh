#!/usr/bin/env bash
# Set-up for a fresh machine: system packages the build and tests need, a
# Python 3.12 venv in .venv with the dependencies, and the package built and
# installed into it. Safe to run again: it only does what is missing, and the
# build is incremental (build/ keeps the CMake tree, ccache the objects).
set -euo pipefail
cd "$(dirname "$0")"

find_python() {
    if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
    local candidates=(python3.12) root
    # With pyenv on PATH, the 3.12 releases it installed, the newest first
    # (its python3.12 shim above fails when no 3.12 is selected).
    if command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null) && [ -n "$root" ]; then
        local installed=("$root"/versions/3.12.*/bin/python3.12)
        if [ -e "${installed[0]}" ]; then
            mapfile -t installed < <(printf '%s\n' "${installed[@]}" | sort -V -r)
            candidates+=("${installed[@]}")
        fi
    fi
    candidates+=(/usr/bin/python3.12)
    for c in "${candidates[@]}"; do
        if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
            command -v "$c"; return
        fi
    done
    echo "setup: no Python 3.12 found (set PYTHON=/path/to/python3.12)" >&2
    exit 1
}

need=()
ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || need+=(postgresql)
command -v ccache >/dev/null 2>&1 || need+=(ccache)
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        echo "setup: installing ${need[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
    else
        echo "setup: missing system packages: ${need[*]} (install them, then run again)" >&2
        exit 1
    fi
fi

PY=$(find_python)
# The build needs the interpreter's C headers and the venv needs its venv
# and ensurepip modules: say plainly which is missing instead of failing
# deep in the build.
if ! missing=$("$PY" - <<'CHECK'
import importlib.util, os, sysconfig
gone = []
if not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    gone.append("its C headers (Python.h under " + sysconfig.get_paths()["include"] + ")")
for module in ("venv", "ensurepip"):
    if importlib.util.find_spec(module) is None:
        gone.append("its " + module + " module")
print("; ".join(gone))
raise SystemExit(1 if gone else 0)
CHECK
); then
    echo "setup: $PY lacks $missing (install the full Python 3.12 with its development files," \
         "for example Debian's python3.12-dev and python3.12-venv, or set PYTHON=...)" >&2
    exit 1
fi
if [ ! -x .venv/bin/python ]; then
    "$PY" -m venv .venv
fi
# pip as the venv brings it, upgraded only when too old for the build's
# configuration settings.
if ! .venv/bin/python -c 'import sys, pip; sys.exit(tuple(map(int, pip.__version__.split(".")[:2])) < (23, 1))' \
        2>/dev/null; then
    .venv/bin/python -m pip install -q --upgrade pip >/dev/null
fi
# The dependencies as pyproject.toml declares them (build tools, the
# package's own, the tests').
.venv/bin/python tools/pyproject_requirements.py > .venv/zentrovel-requirements.txt
.venv/bin/python -m pip install -q -r .venv/zentrovel-requirements.txt
./build.sh
