#!/usr/bin/env bash
# Builds and installs the package into .venv.
#   ./build.sh              everything (incremental)
#   ./build.sh TARGET...    rebuild only these CMake targets (for example
#                           zv_local_server_fendrisk) and copy the modules into
#                           the installed package; for quick iteration after
#                           one full build
set -euo pipefail
cd "$(dirname "$0")"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
if [ $# -eq 0 ]; then
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
        .venv/bin/python -m pip install -q --no-build-isolation --no-deps --force-reinstall .
    exit 0
fi
tree=$(ls -d build/cp312-* 2>/dev/null | head -n 1)
[ -n "$tree" ] || { echo "build: run ./build.sh once without targets first" >&2; exit 1; }
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
cmake --build "$tree" --target "$@" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --install "$tree" --prefix "$site" >/dev/null
