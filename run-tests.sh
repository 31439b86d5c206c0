#!/usr/bin/env bash
# Runs the test suite against the package installed in .venv.
#   ./run-tests.sh [PYTEST ARGS...]
#   ./run-tests.sh --sanitize [PYTEST ARGS...]
#       against the sanitizer build (./build.sh --sanitize), with the
#       interpreter in development mode (-X dev, also in the processes the
#       tests start) and AddressSanitizer's runtime preloaded: the interpreter
#       is not built with it. Leak detection is off, since the interpreter
#       frees not everything at exit; any other finding ends the run.
set -euo pipefail
cd "$(dirname "$0")"
if [ "${1:-}" = --sanitize ]; then
    shift
    [ -x .venv-sanitize/bin/python ] || { echo "run-tests: run ./build.sh --sanitize first" >&2; exit 1; }
    LD_PRELOAD="$(g++ -print-file-name=libasan.so)"
    export LD_PRELOAD PYTHONDEVMODE=1
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
    exec .venv-sanitize/bin/python -X dev -m pytest -q "$@"
fi
exec .venv/bin/python -m pytest -q "$@"
