#!/usr/bin/env bash
# The C++ engine tests and the Python suite with AddressSanitizer and
# UndefinedBehaviorSanitizer. Any report fails the run: ASan stops at its
# first error, and undefined behaviour is not recovered from. The builds live
# in their own directories (build/asan-*) and their own .venv-asan, so the
# ordinary test run stays fast.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
PYTHON="$(find_python)" || { echo "tessfold: no CPython >= 3.13 found (PATH or pyenv)" >&2; exit 1; }
install_debian_packages
cd "$ROOT"
SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S . -B build/asan-engine -DTESSFOLD_BUILD_PYTHON=OFF -DTESSFOLD_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS=$SANITIZE" >/dev/null
cmake --build build/asan-engine -j "${TESSFOLD_JOBS:-$(nproc)}" >/dev/null
(cd build/asan-engine && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure)

ASAN_VENV="$ROOT/.venv-asan"
install_into_venv "$ASAN_VENV" "$PYTHON" "" "pytest>=8" -C "build-dir=build/asan-{wheel_tag}" \
    -C cmake.build-type=RelWithDebInfo -C "cmake.define.CMAKE_CXX_FLAGS=$SANITIZE"
# The interpreter itself is not instrumented: the sanitizer runtimes are
# preloaded. CPython's own allocations at exit are not leaks.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 TESSFOLD_SANITIZED=1 \
    "$ASAN_VENV/bin/python" -m pytest -q -p no:cacheprovider tests/python
