# Sourced by run-free-threaded-tests.sh: finds a free-threaded CPython >= 3.13
# (built without the global interpreter lock), or builds one once from the
# CPython source of Debian's python3.13 source package into a cache folder
# outside the clone, reused by later runs.

FT_CACHE="${HOME}/.cache/tessfold"
FT_PREFIX="$FT_CACHE/python-3.13t"
FT_BUILD_PACKAGES=(build-essential pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev
                   libsqlite3-dev libreadline-dev uuid-dev)

is_free_threaded_python() {
    [ -x "$1" ] && "$1" - <<'PY' >/dev/null 2>&1
import sys, sysconfig, os
ok = (sys.version_info >= (3, 13) and sysconfig.get_config_var("Py_GIL_DISABLED") == 1
      and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))
sys.exit(0 if ok else 1)
PY
}

find_free_threaded_python() {
    local candidate
    for candidate in "$FT_PREFIX/bin/python3.13t" $(command -v python3.13t python3.14t 2>/dev/null) \
        $(ls -d /root/.pyenv/versions/3.1[3-9]*t/bin/python3 "$HOME"/.pyenv/versions/3.1[3-9]*t/bin/python3 2>/dev/null); do
        if is_free_threaded_python "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

build_free_threaded_python() {
    local missing=() package
    for package in "${FT_BUILD_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "tessfold: please install: sudo apt-get install ${missing[*]}" >&2
            exit 1
        fi
        echo "tessfold: installing Debian packages: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi

    # Debian's source package, fetched with apt's own signature and checksum
    # checks, through a private source list and package index, so the
    # system's apt configuration stays as it is.
    local work="$FT_CACHE/build"
    rm -rf "$work"
    mkdir -p "$work/apt/lists/partial" "$work/source"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
        > "$work/apt/sources.list"
    local apt_options=(-q -o "Dir::Etc::SourceList=$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
                       -o "Dir::State::Lists=$work/apt/lists" -o APT::Sandbox::User=root)
    echo "tessfold: fetching the CPython 3.13 source package from Debian"
    apt-get "${apt_options[@]}" update >/dev/null
    (cd "$work/source" && apt-get "${apt_options[@]}" source --download-only python3.13 >/dev/null)
    local tarball
    tarball="$(ls "$work"/source/python3.13_*.orig.tar.xz | head -n 1)"
    tar -xf "$tarball" -C "$work/source"
    local source_dir
    source_dir="$(ls -d "$work"/source/Python-3.13*/ | head -n 1)"

    echo "tessfold: building a free-threaded CPython (./configure --disable-gil) into $FT_PREFIX; a few minutes, once"
    (cd "$source_dir" \
        && ./configure -q --disable-gil --prefix="$FT_PREFIX" --with-ensurepip=install >"$work/configure.log" 2>&1 \
        && make -s -j "${TESSFOLD_JOBS:-$(nproc)}" >"$work/make.log" 2>&1 \
        && make -s install DESTDIR="$work/stage" >"$work/install.log" 2>&1) \
        || { echo "tessfold: the CPython build failed; see $work/*.log" >&2; exit 1; }
    # Installed into a staging folder first: the prefix appears only complete.
    rm -rf "$FT_PREFIX"
    mv "$work/stage$FT_PREFIX" "$FT_PREFIX"
    rm -rf "$work"
}
