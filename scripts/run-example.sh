#!/usr/bin/env bash
# Sets up what the example needs (a C++ compiler from the system when missing;
# .venv with Eigen, NumPy and matplotlib from PyPI; tessfold) and runs the example fit.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_example_environment
cd "$ROOT"
"$VENV/bin/python" examples/mass_peak_splot.py "$@"
