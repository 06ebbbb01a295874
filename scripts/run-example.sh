#!/usr/bin/env bash
# Sets up a fresh machine (Debian packages, .venv, tessfold) and runs the example fit.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_environment
cd "$ROOT"
"$VENV/bin/python" examples/mass_peak_splot.py "$@"
