#!/usr/bin/env bash
# Builds and installs the package into .venv.
#   ./build.sh              everything (incremental), and the test aids beside
#                           the package (never part of the wheel)
#   ./build.sh TARGET...    rebuild only these CMake targets (for example
#                           zv_local_server_fendrisk) and copy the modules into
#                           the installed package; for quick iteration after
#                           one full build
#   ./build.sh --sanitize   everything under AddressSanitizer and
#                           UndefinedBehaviorSanitizer, in a tree and venv of
#                           its own (build-sanitize/, .venv-sanitize); run the
#                           suite on it with ./run-tests.sh --sanitize
set -euo pipefail
cd "$(dirname "$0")"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
venv=.venv
build=build
options=()
if [ "${1:-}" = --sanitize ]; then
    shift
    [ $# -eq 0 ] || { echo "build: --sanitize builds everything; give no targets" >&2; exit 1; }
    [ -x .venv/bin/python ] || { echo "build: run ./setup.sh first" >&2; exit 1; }
    venv=.venv-sanitize
    build=build-sanitize
    options=(--config-settings=build-dir="$build/{wheel_tag}" --config-settings=cmake.define.ZENTROVEL_SANITIZE=ON
             --config-settings=cmake.build-type=RelWithDebInfo)
    if [ ! -x "$venv/bin/python" ]; then
        .venv/bin/python -m venv "$venv"
        "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
    fi
    "$venv/bin/python" tools/pyproject_requirements.py > "$venv/zentrovel-requirements.txt"
    "$venv/bin/python" -m pip install -q -r "$venv/zentrovel-requirements.txt"
fi
cmake="$venv/bin/cmake"
[ -x "$cmake" ] || cmake=cmake
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

install_test_aids() {
    "$cmake" --build "$1" --target zentrovel_test_aids -j "$jobs"
    "$cmake" --install "$1" --component test_aids --prefix "$site" >/dev/null
}

if [ $# -eq 0 ]; then
    CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
        "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall "${options[@]}" .
    install_test_aids "$(ls -d "$build"/cp312-* | head -n 1)"
    exit 0
fi
tree=$(ls -d "$build"/cp312-* 2>/dev/null | head -n 1)
[ -n "$tree" ] || { echo "build: run ./build.sh once without targets first" >&2; exit 1; }
"$cmake" --build "$tree" --target "$@" -j "$jobs"
"$cmake" --install "$tree" --prefix "$site" >/dev/null
install_test_aids "$tree"
