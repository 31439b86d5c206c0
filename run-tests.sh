#!/usr/bin/env bash
# Runs the test suite against the package installed in .venv.
#   ./run-tests.sh [PYTEST ARGS...]
#   ./run-tests.sh --sanitize [PYTEST ARGS...]
#       against the sanitizer build (./build.sh --sanitize), with the
#       interpreter in development mode (-X dev, also in the processes the
#       tests start) and AddressSanitizer's runtime preloaded: the interpreter
#       is not built with it. Run with -s to see a finding's report: it ends
#       the process before the captured output is shown. Leak detection is off, since the interpreter
#       frees not everything at exit; any other finding ends the run.
set -euo pipefail
cd "$(dirname "$0")"
if [ "${1:-}" = --sanitize ]; then
    shift
    [ -x .venv-sanitize/bin/python ] || { echo "run-tests: run ./build.sh --sanitize first" >&2; exit 1; }
    # libstdc++ too: ASan resolves the C++ runtime's throw when it starts,
    # and the interpreter does not load that runtime itself.
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    export LD_PRELOAD PYTHONDEVMODE=1
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
    # Without /proc, AddressSanitizer cannot find the stack's bounds and
    # reports false positives: the cases that hide it do not run here.
    exec .venv-sanitize/bin/python -X dev -m pytest -q \
        --deselect tests/search_templates/test_tivlock.py::test_without_proc_total_comes_from_sysconf \
        --deselect tests/search_templates/test_tivlock.py::test_psutil_answers_last "$@"
fi
exec .venv/bin/python -m pytest -q "$@"
