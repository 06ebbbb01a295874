# Shared by the setup and test scripts: find CPython >= 3.13, install the
# Debian build dependencies, create .venv and install tessfold into it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# TESSFOLD_JOBS=N limits every build (pip's CMake builds too) and CTest to N
# parallel jobs; by default they use every core.
if [ -n "${TESSFOLD_JOBS:-}" ]; then
    export CMAKE_BUILD_PARALLEL_LEVEL="$TESSFOLD_JOBS"
fi
VENV="$ROOT/.venv"
DEBIAN_PACKAGES=(libeigen3-dev libgtest-dev)

find_python() {
    local candidate
    for candidate in python3.13 python3.14 python3 python; do
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" - <<'PY' >/dev/null 2>&1
import sys, sysconfig, os
ok = sys.version_info >= (3, 13) and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
sys.exit(0 if ok else 1)
PY
        then
            command -v "$candidate"
            return 0
        fi
    done
    for candidate in $(ls -d /root/.pyenv/versions/3.1[3-9]* "$HOME"/.pyenv/versions/3.1[3-9]* 2>/dev/null | sort -Vr); do
        if [ -x "$candidate/bin/python3" ]; then
            echo "$candidate/bin/python3"
            return 0
        fi
    done
    if [ -x /usr/bin/python3.13 ]; then
        echo /usr/bin/python3.13
        return 0
    fi
    return 1
}

# Installs what is missing of DEBIAN_PACKAGES (not with --toolchain-only), a
# C++ compiler, CMake (unless it comes from PyPI) and the -dev and -venv
# packages a Debian interpreter needs. Nothing is installed when all are there.
install_debian_packages() {
    local wanted=("${DEBIAN_PACKAGES[@]}")
    [ "${1:-}" = --toolchain-only ] && wanted=()
    local missing=()
    local package
    for package in ${wanted[@]+"${wanted[@]}"}; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ "${TESSFOLD_CMAKE_FROM_PYPI:-0}" = 1 ] || command -v cmake >/dev/null 2>&1 || missing+=(cmake)
    command -v g++ >/dev/null 2>&1 || command -v c++ >/dev/null 2>&1 || missing+=(g++)
    # A Debian interpreter needs its own -dev and -venv packages.
    if [ "${PYTHON:-}" = /usr/bin/python3.13 ]; then
        for package in python3.13-dev python3.13-venv; do
            dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
        done
    fi
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "tessfold: installing Debian packages: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        echo "tessfold: please install these packages first: ${missing[*]}" >&2
        echo "    on Debian: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

# Creates (or reuses) the virtual environment $1 for the interpreter $2 and
# installs the build and test tools $4 (space-separated) and tessfold with the
# extras $3 into it; further arguments go to the pip install of tessfold
# (build settings). Skipped when nothing that goes into the build changed
# since the last install into that environment.
install_into_venv() {
    local venv="$1" python="$2" extras="$3" tools="$4"
    shift 4
    if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info < (3, 13))' \
        || [ "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_config_var("Py_GIL_DISABLED") or 0)')" \
             != "$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("Py_GIL_DISABLED") or 0)')" ]; then
        rm -rf "$venv"
        "$python" -m venv "$venv"
    fi
    local stamp_file="$venv/.tessfold-stamp"
    local stamp
    stamp="$( (cd "$ROOT" && cat pyproject.toml CMakeLists.txt $(find src tools stubs -type f | sort); echo "$extras $tools $*") \
        | sha256sum | cut -d' ' -f1)"
    if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ]; then
        return 0
    fi
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
    # NumPy only as a binary wheel: never a build of NumPy from source.
    # shellcheck disable=SC2086
    "$venv/bin/python" -m pip install -q --only-binary numpy "scikit-build-core>=0.10" "numpy>=2.1" $tools
    # Without build isolation the build directory under build/ is reused, so
    # a second install only recompiles what changed. The first build compiles
    # for minutes: the compiler's steps are shown as they happen ([3/32] ...),
    # the whole output goes to a log that is shown when the build fails.
    local log="$venv/.tessfold-build.log"
    echo "tessfold: building tessfold into $venv (the first build takes a few minutes; log: $log)"
    local status=0
    "$venv/bin/python" -m pip install -v --progress-bar off --no-build-isolation "$@" "$ROOT$extras" 2>&1 \
        | tee "$log" | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |^Successfully installed' || true; } \
        || status=$?
    if [ "$status" -ne 0 ]; then
        # The compiler's messages where there are any, else the end of pip's output.
        grep -B 2 -A 8 -E 'error:|warning:' "$log" >&2 || tail -n 60 "$log" >&2
        echo "tessfold: building tessfold failed (exit status $status); the whole output is in $log" >&2
        exit "$status"
    fi
    echo "$stamp" > "$stamp_file"
}

# Only what building and running the example needs: a C++20 compiler and the
# interpreter's headers from the system; Eigen (cmeel-eigen), and CMake and
# Ninja when the system has none, from PyPI into .venv. No root needed when
# a compiler is there.
setup_example_environment() {
    PYTHON="$(find_python)" || { echo "tessfold: no CPython >= 3.13 found (PATH or pyenv)" >&2; exit 1; }
    local tools="cmeel-eigen>=3.3"
    TESSFOLD_CMAKE_FROM_PYPI=0
    if ! command -v cmake >/dev/null 2>&1; then
        tools="$tools cmake>=3.24"
        TESSFOLD_CMAKE_FROM_PYPI=1
    fi
    command -v make >/dev/null 2>&1 || command -v ninja >/dev/null 2>&1 || tools="$tools ninja"
    install_debian_packages --toolchain-only
    install_into_venv "$VENV" "$PYTHON" "[example]" "$tools"
}

# The main environment, .venv, with the test, example, validation and dask
# extras (the toy-study tests run on a Dask LocalCluster there).
setup_environment() {
    PYTHON="$(find_python)" || { echo "tessfold: no CPython >= 3.13 found (PATH or pyenv)" >&2; exit 1; }
    install_debian_packages
    install_into_venv "$VENV" "$PYTHON" "[test,example,validation,dask]" "pytest>=8 mypy>=1.10"
}
