#!/usr/bin/env bash
# Creates bench/.root-venv with ROOT from PyPI (the `root` wheel, a pre-release)
# for the RooFit side of bench/bench_declared.py. Exits non-zero, with a message,
# when no CPython the wheel supports is found or the install fails.
set -euo pipefail

BENCH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
VENV="$BENCH/.root-venv"

if [ -x "$VENV/bin/python" ] && "$VENV/bin/python" -c "import ROOT; ROOT.RooStats.SPlot" >/dev/null 2>&1; then
    echo "bench/.root-venv: ROOT already importable"
    exit 0
fi

python=""
for candidate in python3.13 python3.14 python3; do
    if command -v "$candidate" >/dev/null 2>&1 &&
        "$candidate" -c "import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)" >/dev/null 2>&1; then
        python="$(command -v "$candidate")"
        break
    fi
done
if [ -z "$python" ]; then
    for candidate in $(ls -d /root/.pyenv/versions/3.1[3-9]* "$HOME"/.pyenv/versions/3.1[3-9]* 2>/dev/null | sort -Vr); do
        if [ -x "$candidate/bin/python3" ]; then
            python="$candidate/bin/python3"
            break
        fi
    done
fi
if [ -z "$python" ]; then
    echo "bench/setup_root_venv.sh: no CPython >= 3.13 found" >&2
    exit 1
fi

"$python" -m venv "$VENV"
# numpy for the toy data; ROOT's wheel is only published as a pre-release.
"$VENV/bin/python" -m pip install -q --pre root numpy
"$VENV/bin/python" -c "import ROOT; ROOT.RooStats.SPlot; print('ROOT', ROOT.gROOT.GetVersion())"
