#!/usr/bin/env bash
# Portability checks (called from run-tests.sh; needs root for the mount namespace):
#   1. the sdist, built into a wheel with the Debian Eigen headers hidden (so
#      Eigen comes from PyPI's cmeel-eigen), checked by auditwheel
#      (build-wheel.sh), installed into a fresh venv, running a small fit;
#   2. the engine cross-built for AArch64 (Debian's g++-aarch64-linux-gnu,
#      GoogleTest from /usr/src/googletest) and its tests run under qemu-aarch64;
#   3. the engine tests and the fit under qemu-x86_64 as a Haswell (AVX2, no
#      AVX-512) and a Nehalem (SSE4.2, no AVX), the fit's output equal bit for
#      bit to the native run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SECONDS=0
PYTHON="$(find_python)"
export PYTHON
cd "$ROOT"
WORK="$ROOT/build/portable"
mkdir -p "$WORK"

missing=()
for package in qemu-user g++-aarch64-linux-gnu googletest; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# 1. sdist -> wheel without the system's Eigen -> fresh venv -> fit.
"$VENV/bin/python" -m pip install -q build
rm -f "$ROOT"/dist/tessfold-*.tar.gz
"$VENV/bin/python" -m build -q --sdist -o "$ROOT/dist" "$ROOT" >/dev/null
SDIST="$(ls "$ROOT"/dist/tessfold-*.tar.gz)"
# Empty directories over the headers and CMake files of libeigen3-dev, seen
# only inside this mount namespace.
unshare -m bash -euo pipefail -c '
    for dir in /usr/include/eigen3 /usr/share/eigen3 /usr/lib/cmake/eigen3; do
        [ -d "$dir" ] && mount -t tmpfs none "$dir"
    done
    test ! -e /usr/include/eigen3/Eigen/Core
    bash "$0/scripts/build-wheel.sh" "$1" 2>&1 | tee "$2/wheel.log"
' "$ROOT" "$SDIST" "$WORK"
grep -qs "^Eigen3_DIR:PATH=.*cmeel.prefix" "$ROOT"/build/wheel/*/CMakeCache.txt \
    || { echo "tessfold: the wheel was not built with cmeel-eigen's headers" >&2; exit 1; }
rm -rf "$WORK/venv"
"$PYTHON" -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install -q --only-binary numpy "$ROOT"/dist/repaired/tessfold-*.whl
(cd "$WORK" && "$WORK/venv/bin/python" "$ROOT/tests/portable/fit_digest.py" | tee "$WORK/fit-native.txt")
echo "tessfold: sdist without system Eigen, wheel and fit done after ${SECONDS} s"

# 2. AArch64: cross build of the engine and its tests, run under qemu.
bash "$ROOT/scripts/run-aarch64-tests.sh"
echo "tessfold: AArch64 engine tests done after ${SECONDS} s"

# 3. Older x86-64 CPUs, emulated.
bash "$ROOT/scripts/run-emulated-cpu-tests.sh" "$WORK/venv/bin/python" "$WORK/fit-native.txt"
echo "tessfold: emulated-CPU tests done after ${SECONDS} s"
