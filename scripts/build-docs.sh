#!/usr/bin/env bash
# Builds the documentation site from docs/ into build/docs/html with Sphinx,
# warnings as errors, executing the tutorial notebook (a failing cell fails the
# build), then checks the built pages in headless Chromium (tools/check_docs.py).
# Installs the docs extra into .venv, and Debian's chromium when it is missing.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_environment
cd "$ROOT"
# The docs extra's requirements, without rebuilding tessfold for them.
mapfile -t requirements < <("$VENV/bin/python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["docs"]))')
"$VENV/bin/python" -m pip install -q --only-binary numpy "${requirements[@]}" 2>&1 \
    | { grep -v "^WARNING: Location 'file:" || true; }
if ! command -v chromium >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "tessfold: installing Debian's chromium for the page checks"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null
    else
        echo "tessfold: the page checks need chromium: sudo apt-get install chromium" >&2
        exit 1
    fi
fi
rm -rf build/docs
mkdir -p build/docs
# The kernel that executes the tutorial is this venv's own interpreter.
PATH="$VENV/bin:$PATH" "$VENV/bin/python" -m sphinx -W --keep-going -q -b html \
    -d build/docs/doctrees docs build/docs/html
"$VENV/bin/python" tools/check_docs.py build/docs
echo "tessfold: documentation built in build/docs/html (open index.html)"
