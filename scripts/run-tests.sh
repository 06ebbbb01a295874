#!/usr/bin/env bash
# Sets up the machine like run-example.sh, then runs the tests.
#
#   bash scripts/run-tests.sh         the C++ engine tests (CTest) and the Python
#                                     suite (pytest) on .venv: a few minutes;
#   bash scripts/run-tests.sh --all   those, then the full matrix that CI runs:
#   1. the Python suite and the concurrency stress test on a free-threaded
#      CPython 3.13t (built once into ~/.cache/tessfold; run-free-threaded-tests.sh);
#   2. both suites under AddressSanitizer and UndefinedBehaviorSanitizer
#      (run-sanitizer-tests.sh), then both built with Clang, warnings as
#      errors, and compared bit for bit with the GCC build (run-clang-tests.sh);
#   3. portability (run-portable-tests.sh): the sdist built without the
#      system's Eigen into a wheel checked by auditwheel, a fit from a fresh
#      venv, the engine tests cross-built for AArch64 under qemu, and the event
#      sum and the fit on emulated AVX2-only and SSE-only CPUs;
#   4. both suites on a current Debian (forky: GCC 16, Eigen 5, CPython 3.14
#      and 3.15) in a chroot cached in ~/.cache/tessfold (run-forky-tests.sh);
#   5. the documentation site, warnings as errors, the tutorial executed and
#      the pages checked in a headless browser (build-docs.sh).
# Root is needed only to install missing Debian packages (GoogleTest for the
# engine tests; for --all also the stages' own tools and chroots).
# TESSFOLD_JOBS limits the build and CTest parallelism (default: every core).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ALL=0
for argument in "$@"; do
    case "$argument" in
        --all) ALL=1 ;;
        *) echo "usage: bash scripts/run-tests.sh [--all]" >&2; exit 2 ;;
    esac
done
JOBS="${TESSFOLD_JOBS:-$(nproc)}"
SECONDS=0
setup_environment
cd "$ROOT"
cmake -S . -B build/engine-tests -DTESSFOLD_BUILD_PYTHON=OFF -DTESSFOLD_BUILD_TESTS=ON \
    -DTESSFOLD_BUILD_TOOLS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/engine-tests -j "$JOBS"
(cd build/engine-tests && ctest --output-on-failure -j "$JOBS")
"$VENV/bin/python" -m pytest -q tests/python
echo "tessfold: main tests done after ${SECONDS} s"
[ "$ALL" = 1 ] || exit 0
bash "$ROOT/scripts/run-free-threaded-tests.sh"
echo "tessfold: free-threaded tests done after ${SECONDS} s"
bash "$ROOT/scripts/run-sanitizer-tests.sh"
echo "tessfold: sanitizer tests done after ${SECONDS} s"
bash "$ROOT/scripts/run-clang-tests.sh"
echo "tessfold: Clang tests done after ${SECONDS} s"
bash "$ROOT/scripts/run-portable-tests.sh"
echo "tessfold: portable tests done after ${SECONDS} s"
bash "$ROOT/scripts/run-forky-tests.sh"
echo "tessfold: forky tests done after ${SECONDS} s"
bash "$ROOT/scripts/build-docs.sh"
echo "tessfold: documentation built and checked after ${SECONDS} s"
