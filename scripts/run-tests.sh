#!/usr/bin/env bash
# Sets up the machine like run-example.sh, then runs the C++ engine tests
# (CTest) and the Python test suite (pytest).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_environment
cd "$ROOT"
cmake -S . -B build/engine-tests -DTESSFOLD_BUILD_PYTHON=OFF -DTESSFOLD_BUILD_TESTS=ON \
    -DTESSFOLD_BUILD_TOOLS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/engine-tests -j "$(nproc)"
(cd build/engine-tests && ctest --output-on-failure -j "$(nproc)")
"$VENV/bin/python" -m pytest -q tests/python
