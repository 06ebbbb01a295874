#!/usr/bin/env bash
# Older x86-64 CPUs under qemu-x86_64 (user mode): a Haswell (AVX2 and FMA, no
# AVX-512) and a Nehalem (up to SSE4.2, no AVX). On each, the engine's event
# sum tests (every path the emulated CPU offers against the others) and the
# small fit of tests/portable/fit_digest.py, whose printed output must equal
# that of the native run bit for bit.
# Usage: run-emulated-cpu-tests.sh VENV_PYTHON NATIVE_OUTPUT
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV_PYTHON="$1"
NATIVE="$2"
# qemu runs the interpreter's own binary, which then does not see the venv:
# the venv's packages are passed on the path instead.
INTERPRETER="$("$VENV_PYTHON" -c 'import sys, os; print(os.path.realpath(sys.executable))')"
SITE="$("$VENV_PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
TESTS="$ROOT/build/engine-tests/tessfold_engine_tests"
OUT="$ROOT/build/portable"
for cpu in Haswell Nehalem; do
    qemu-x86_64 -cpu "$cpu" "$TESTS" --gtest_brief=1 \
        --gtest_filter='VectorLog.EveryPath*:EventSum.*:*EventSumStops*' 2>&1 | grep -v "^qemu-x86_64: warning"
    (cd "$OUT" && PYTHONPATH="$SITE" qemu-x86_64 -cpu "$cpu" "$INTERPRETER" "$ROOT/tests/portable/fit_digest.py") \
        > "$OUT/fit-$cpu.txt" 2> >(grep -v "^qemu-x86_64: warning" >&2)
    if ! diff "$NATIVE" "$OUT/fit-$cpu.txt"; then
        echo "tessfold: the fit on an emulated $cpu differs from the native one" >&2
        exit 1
    fi
    echo "tessfold: fit on an emulated $cpu equal bit for bit to the native one"
done
