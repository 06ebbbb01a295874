#!/usr/bin/env bash
# The engine tests and the Python suite on a current Debian (forky, testing):
# GCC 16, Eigen 5, CPython 3.14 and 3.15. Builds a forky chroot once with
# debootstrap into ~/.cache/tessfold/ (rebuilt when the package list or this
# setup changes, or when an earlier build was interrupted); later runs only copy
# the sources in, rebuild what changed and test. A compiler warning in the
# project's code fails the run. Needs root (debootstrap, chroot, mounts).
# Run inside the chroot with --inside (done by the script itself).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FORKY_PACKAGES=(g++ make cmake libeigen3-dev libgtest-dev
                python3.14-dev python3.14-venv python3.15-dev python3.15-venv)
FORKY_PYTHONS=(3.14 3.15)
FORKY_GCC=16
FORKY_EIGEN=5
FORKY_CACHE="${HOME}/.cache/tessfold"
CHROOT_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The chroot's mounts, unmounted on every exit (see the trap below).
ACTIVE_ROOT=""

# ---- inside the chroot ----------------------------------------------------

test_inside_chroot() {
    cd "$ROOT"
    local gcc eigen
    gcc="$(g++ -dumpfullversion)"
    eigen="$(dpkg-query -W -f='${Version}' libeigen3-dev)"
    eigen="${eigen%-*}"
    echo "tessfold: forky: GCC $gcc, Eigen $eigen, $(cmake --version | head -n 1)," \
        "Python $(python3.14 -V | cut -d' ' -f2) and $(python3.15 -V | cut -d' ' -f2)"
    # The point of this stage is the newer toolchain: say so when forky moves on.
    if [ "${gcc%%.*}" != "$FORKY_GCC" ] || [ "${eigen%%.*}" != "$FORKY_EIGEN" ]; then
        echo "tessfold: expected GCC $FORKY_GCC and Eigen $FORKY_EIGEN in forky; update run-forky-tests.sh" >&2
        exit 1
    fi

    # Warnings are errors here, so a warning also fails every later run (no
    # object file is left behind); the log check catches the linker's too.
    local log=build/forky-engine.log
    mkdir -p build
    if ! { cmake -S . -B build/forky-engine -DTESSFOLD_BUILD_PYTHON=OFF -DTESSFOLD_BUILD_TESTS=ON \
               -DTESSFOLD_BUILD_TOOLS=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
           && cmake --build build/forky-engine -j "${TESSFOLD_JOBS:-$(nproc)}"; } >"$log" 2>&1; then
        cat "$log" >&2
        echo "tessfold: the engine build under GCC $gcc failed" >&2
        exit 1
    fi
    if grep -q 'warning:' "$log"; then
        grep -B 2 -A 6 'warning:' "$log" >&2
        echo "tessfold: the engine build under GCC $gcc printed warnings" >&2
        exit 1
    fi
    (cd build/forky-engine && ctest --output-on-failure -j "${TESSFOLD_JOBS:-$(nproc)}")

    local version venv
    for version in "${FORKY_PYTHONS[@]}"; do
        venv="/root/venv-$version"
        # pip shows the compiler's output when the build fails, as it does
        # on a warning here.
        install_into_venv "$venv" "/usr/bin/python$version" "[test]" "" \
            -C cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON
        echo "tessfold: forky: Python suite on $("$venv/bin/python" -V)"
        "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python
    done
}

# ---- on the host ----------------------------------------------------------

# The Debian mirror the host's apt uses (one-line or deb822 sources).
host_debian_mirror() {
    local uri
    uri="$( { grep -h -E '^[[:space:]]*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}'
              grep -h -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
                  | sed -E 's/\[[^]]*\]//' | awk '{print $2}'
            } | sed -E 's#/+$##' | grep -E '/debian$' | head -n 1 || true)"
    echo "${uri:-http://deb.debian.org/debian}"
}

# Unmounts everything mounted below $1, deepest first (also what an earlier,
# killed run or debootstrap left behind).
unmount_under() {
    local dir="$1" point
    [ -n "$dir" ] || return 0
    while read -r point; do
        umount "$point" 2>/dev/null || umount -l "$point" || true
    done < <(awk -v d="$dir/" 'index($5, d) == 1 {print $5}' /proc/self/mountinfo | sort -r)
}

# Never follows a mount out of the chroot: a bind mount that failed to unmount
# stops the run rather than have the host's files under it deleted.
remove_tree() {
    unmount_under "$1"
    if awk -v d="$1/" 'index($5, d) == 1 {found = 1} END {exit !found}' /proc/self/mountinfo; then
        echo "tessfold: cannot unmount everything under $1; not removing it" >&2
        exit 1
    fi
    rm -rf --one-file-system "$1"
}

mount_chroot() {
    local dir="$1" point
    unmount_under "$dir"
    ACTIVE_ROOT="$dir"
    for point in proc sys dev dev/pts dev/shm; do
        # /dev/pts and /dev/shm are mounts of their own on most hosts.
        case "$point" in dev/*) mountpoint -q "/$point" || continue ;; esac
        mkdir -p "$dir/$point"
        mount --bind "/$point" "$dir/$point"
    done
}

in_chroot() {
    local dir="$1"
    shift
    chroot "$dir" /usr/bin/env -i PATH="$CHROOT_PATH" HOME=/root LANG=C.UTF-8 "$@"
}

build_chroot() {
    local stage="$CHROOT.partial"
    if ! command -v debootstrap >/dev/null 2>&1; then
        echo "tessfold: installing Debian's debootstrap"
        apt-get -o Acquire::Check-Valid-Until=false update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
    fi
    echo "tessfold: building a Debian forky chroot from $MIRROR into $CHROOT (once, a few minutes)"
    remove_tree "$stage"
    ACTIVE_ROOT="$stage"
    # Debian 12's debootstrap has no script for forky; sid's suits testing too.
    if ! debootstrap --variant=minbase forky "$stage" "$MIRROR" /usr/share/debootstrap/scripts/sid \
        >"$FORKY_CACHE/debootstrap.log" 2>&1; then
        tail -n 30 "$FORKY_CACHE/debootstrap.log" >&2
        echo "tessfold: debootstrap failed; see $FORKY_CACHE/debootstrap.log" >&2
        exit 1
    fi
    echo "deb $MIRROR forky main" >"$stage/etc/apt/sources.list"
    cat >"$stage/etc/apt/apt.conf.d/99tessfold" <<'EOF'
// A mirror may serve the testing suite's Release file past its Valid-Until date.
Acquire::Check-Valid-Until "false";
APT::Install-Recommends "false";
Acquire::Languages "none";
EOF
    mount_chroot "$stage"
    in_chroot "$stage" apt-get update -qq
    in_chroot "$stage" DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${FORKY_PACKAGES[@]}" >/dev/null
    in_chroot "$stage" apt-get clean
    unmount_under "$stage"
    # Only a finished chroot gets its final name.
    touch "$stage/.tessfold-complete"
    mv "$stage" "$CHROOT"
}

# The host's pip settings (index, certificates, proxies) for pip in the chroot.
copy_host_settings() {
    cp -L /etc/resolv.conf "$CHROOT/etc/resolv.conf" 2>/dev/null || true
    local bundle="${PIP_CERT:-${REQUESTS_CA_BUNDLE:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}}"
    mkdir -p "$CHROOT/etc/ssl/certs"
    [ -f "$bundle" ] && cp -L "$bundle" "$CHROOT/etc/ssl/certs/ca-certificates.crt"
    local source target
    for source in /etc/pip.conf /etc/xdg/pip "$HOME/.config/pip" "$HOME/.pip"; do
        target="$CHROOT${source/#$HOME//root}"
        rm -rf "$target"
        if [ -e "$source" ]; then
            mkdir -p "$(dirname "$target")"
            cp -rL "$source" "$target"
        fi
    done
    CHROOT_ENV=(PIP_CERT=/etc/ssl/certs/ca-certificates.crt REQUESTS_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
                SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt TERM="${TERM:-dumb}")
    if [ -n "${PIP_CONFIG_FILE:-}" ] && [ -f "$PIP_CONFIG_FILE" ]; then
        cp -L "$PIP_CONFIG_FILE" "$CHROOT/etc/tessfold-pip.conf"
        CHROOT_ENV+=(PIP_CONFIG_FILE=/etc/tessfold-pip.conf)
    fi
    local name
    for name in $(compgen -e); do
        case "$name" in
            PIP_CERT | PIP_CONFIG_FILE) ;;
            PIP_* | http_proxy | https_proxy | no_proxy | all_proxy | HTTP_PROXY | HTTPS_PROXY | NO_PROXY | ALL_PROXY)
                CHROOT_ENV+=("$name=${!name}") ;;
        esac
    done
}

# Package indexes and wheel folders on the host's disk named by its pip
# settings (index-url, extra-index-url, find-links), one path a line. For an
# index in a folder named simple, its parent: the pages there link to the
# files beside it.
host_pip_local_locations() {
    local files=(/etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf")
    [ -n "${PIP_CONFIG_FILE:-}" ] && files+=("$PIP_CONFIG_FILE")
    { cat "${files[@]}" 2>/dev/null \
          | awk '/^[[:space:]]*(index-url|extra-index-url|find-links)[[:space:]]*[=:]/ {sub(/^[^=:]*[=:]/, ""); print; more = 1; next}
                 /^[[:space:]]+[^[:space:]]/ && more {print; next} {more = 0}'
      printf '%s\n' "${PIP_INDEX_URL:-}" "${PIP_EXTRA_INDEX_URL:-}" "${PIP_FIND_LINKS:-}"
    } | tr ' \t' '\n\n' | sed -nE 's#^file://##; s#/+$##; s#/simple$##; \#^/.#p' | sort -u
}

# The same locations, read-only in the chroot, so pip there sees the same
# packages as on the host.
bind_pip_locations() {
    local location
    while read -r location; do
        if [ -d "$location" ]; then
            mkdir -p "$CHROOT$location"
        elif [ -f "$location" ]; then
            mkdir -p "$(dirname "$CHROOT$location")"
            touch "$CHROOT$location"
        else
            continue
        fi
        mount --bind "$location" "$CHROOT$location"
        mount -o remount,bind,ro "$CHROOT$location"
    done < <(host_pip_local_locations)
}

# The working tree as git sees it (tracked and new files, no build output),
# over the previous copy; build/ stays for an incremental rebuild.
copy_sources() {
    local dest="$CHROOT/src"
    mkdir -p "$dest"
    find "$dest" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
    if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard \
            | while IFS= read -r -d '' file; do if [ -f "$file" ]; then printf '%s\0' "$file"; fi; done \
            | tar --null -T - -cf -) | tar -xf - -C "$dest"
    else
        (cd "$ROOT" && tar --exclude=./build --exclude='./.venv*' -cf - .) | tar -xf - -C "$dest"
    fi
}

run_on_host() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "tessfold: the forky tests need root (debootstrap, chroot, mount)" >&2
        exit 1
    fi
    mkdir -p "$FORKY_CACHE"
    # One run at a time per machine: runs share the chroot.
    exec 9>"$FORKY_CACHE/forky.lock"
    flock 9
    trap 'status=$?; unmount_under "$ACTIVE_ROOT"; exit $status' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP

    MIRROR="$(host_debian_mirror)"
    local key
    key="$( { echo "$MIRROR ${FORKY_PACKAGES[*]}"; declare -f build_chroot mount_chroot in_chroot; } \
        | sha256sum | cut -c 1-16)"
    CHROOT="$FORKY_CACHE/forky-$key"
    local old
    for old in "$FORKY_CACHE"/forky-*; do
        if [ -d "$old" ] && [ "$old" != "$CHROOT" ] && [ "$old" != "$CHROOT.partial" ]; then
            echo "tessfold: removing the outdated chroot $old"
            remove_tree "$old"
        fi
    done
    [ -f "$CHROOT/.tessfold-complete" ] || { remove_tree "$CHROOT"; build_chroot; }
    # Mounts a killed run left behind go before anything in the chroot is replaced.
    unmount_under "$CHROOT"

    copy_host_settings
    copy_sources
    mount_chroot "$CHROOT"
    bind_pip_locations
    in_chroot "$CHROOT" "${CHROOT_ENV[@]}" bash /src/scripts/run-forky-tests.sh --inside
}

if [ "${1:-}" = --inside ]; then
    test_inside_chroot
else
    run_on_host
fi
