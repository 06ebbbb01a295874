#!/usr/bin/env bash
# The Python test suite and the concurrency stress test on a free-threaded
# CPython (3.13t), where several splot calls run at once. Builds the
# interpreter once (see free-threaded-python.sh), keeps its own .venv-ft, and
# checks that importing tessfold leaves the interpreter lock off.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$ROOT/scripts/free-threaded-python.sh"
install_debian_packages
FT_PYTHON="$(find_free_threaded_python)" || { build_free_threaded_python; FT_PYTHON="$(find_free_threaded_python)"; }
FT_VENV="$ROOT/.venv-ft"
# Only what has free-threaded wheels: pytest and NumPy (mypy's compiled parts
# have none yet; the tests that need it are skipped here and run on .venv).
install_into_venv "$FT_VENV" "$FT_PYTHON" "" "pytest>=8"
cd "$ROOT"
"$FT_VENV/bin/python" - <<'PY'
import sys
import tessfold  # noqa: F401
if sys._is_gil_enabled():
    sys.exit("tessfold: importing tessfold turned the interpreter lock on")
print(f"tessfold: free-threaded {sys.version.split()[0]}, interpreter lock off after import")
PY
"$FT_VENV/bin/python" -m pytest -q tests/python
