#!/usr/bin/env bash
# The tree built with Debian's Clang instead of GCC, warnings as errors: the
# C++ engine tests and the Python suite, then the same bits as the GCC build
# (run-tests.sh builds that first): the event sum on every instruction-set
# path this CPU runs, and the small fit of tests/portable/fit_digest.py.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SECONDS=0
PYTHON="$(find_python)"
DEBIAN_PACKAGES=(clang libeigen3-dev libgtest-dev)
install_debian_packages
cd "$ROOT"
CLANG_SETTINGS=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
echo "tessfold: $(clang++ --version | head -n 1)"
cmake -S . -B build/clang-engine-tests "${CLANG_SETTINGS[@]}" -DTESSFOLD_BUILD_PYTHON=OFF \
    -DTESSFOLD_BUILD_TESTS=ON -DTESSFOLD_BUILD_TOOLS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/clang-engine-tests -j "${TESSFOLD_JOBS:-$(nproc)}"
(cd build/clang-engine-tests && ctest --output-on-failure -j "${TESSFOLD_JOBS:-$(nproc)}")

CLANG_VENV="$ROOT/build/clang-venv"
install_into_venv "$CLANG_VENV" "$PYTHON" "" "pytest>=8" -C "build-dir=build/clang-{wheel_tag}" \
    $(printf -- '-Ccmake.define.%s ' "${CLANG_SETTINGS[@]#-D}")
"$CLANG_VENV/bin/python" -m pytest -q tests/python

# The instruction-set regions' code has internal linkage: a weak (shared)
# function there could be picked by the linker for callers on any CPU.
for build in engine-tests clang-engine-tests; do
    weak="$(nm -C "build/$build/CMakeFiles/tessfold_fit.dir/src/fit/event_sum.cpp.o" | grep -E ' [WV] ' \
        | grep -v 'log_table::\|__gxx_personality' || true)"
    if [ -n "$weak" ]; then
        echo "tessfold: weak symbols in $build's event_sum.cpp.o:" >&2
        echo "$weak" >&2
        exit 1
    fi
done

OUT="$ROOT/build/clang-compare"
mkdir -p "$OUT"
for build in engine-tests clang-engine-tests; do
    # 200,000 events, one repetition: only the sums' bits are compared.
    "$ROOT/build/$build/event_sum_speed" 200000 1 | grep ' sum ' | sed -E 's/[0-9.]+ ms//g; s/\([0-9.]+x std::log loop\)//g' \
        > "$OUT/event-sums-$build.txt"
done
if ! diff "$OUT/event-sums-engine-tests.txt" "$OUT/event-sums-clang-engine-tests.txt"; then
    echo "tessfold: the Clang build's event sums differ from the GCC build's" >&2
    exit 1
fi
(cd "$OUT" && "$VENV/bin/python" "$ROOT/tests/portable/fit_digest.py") > "$OUT/fit-gcc.txt"
(cd "$OUT" && "$CLANG_VENV/bin/python" "$ROOT/tests/portable/fit_digest.py") > "$OUT/fit-clang.txt"
if ! diff "$OUT/fit-gcc.txt" "$OUT/fit-clang.txt"; then
    echo "tessfold: the fit of the Clang build differs from the GCC build's" >&2
    exit 1
fi
echo "tessfold: Clang build equal bit for bit to the GCC build ($(wc -l < "$OUT/event-sums-engine-tests.txt") paths, and the fit), after ${SECONDS} s"
