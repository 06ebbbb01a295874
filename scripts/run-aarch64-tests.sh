#!/usr/bin/env bash
# The engine and its tests cross-built for AArch64 with Debian's
# g++-aarch64-linux-gnu (GoogleTest compiled from /usr/src/googletest by the
# same compiler) and run under qemu-aarch64: the generic event-sum path and
# its logarithm on a CPU other than x86-64. Eigen is the system's (headers only).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/aarch64"
cat > "$ROOT/build/aarch64-toolchain.cmake" <<'CMAKE'
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/usr/aarch64-linux-gnu)
CMAKE
# GoogleTest from Debian's sources, installed into a prefix of the cross build.
if [ ! -f "$BUILD/gtest-prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$BUILD/gtest" -DCMAKE_TOOLCHAIN_FILE="$ROOT/build/aarch64-toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$BUILD/gtest-prefix" >/dev/null
    nice -n 10 cmake --build "$BUILD/gtest" -j 2 >/dev/null
    cmake --install "$BUILD/gtest" >/dev/null
fi
cmake -S "$ROOT" -B "$BUILD/engine" -DCMAKE_TOOLCHAIN_FILE="$ROOT/build/aarch64-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTESSFOLD_BUILD_PYTHON=OFF -DTESSFOLD_BUILD_TESTS=ON \
    -DCMAKE_FIND_ROOT_PATH="/usr/aarch64-linux-gnu;$BUILD/gtest-prefix" \
    -DGTest_DIR="$BUILD/gtest-prefix/lib/cmake/GTest" -DEigen3_DIR=/usr/share/eigen3/cmake >/dev/null
nice -n 10 cmake --build "$BUILD/engine" -j 2 2>&1 | grep -E "warning:|error:" && exit 1
file "$BUILD/engine/tessfold_engine_tests" | grep -q "ARM aarch64"
(cd "$BUILD/engine" && ctest --output-on-failure)
