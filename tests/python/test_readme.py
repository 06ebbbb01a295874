"""The README's Python code: it type-checks under mypy --strict and, run as one script, is right."""

import os
import re
import subprocess
import sys

import pytest

import tessfold

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
# SciPy ships no type information; everything else is checked strictly.
MYPY_CONFIG = "[mypy]\nstrict = True\n\n[mypy-scipy.*]\nignore_missing_imports = True\n"


def readme_script():
    with open(README, encoding="utf-8") as f:
        return "\n".join(re.findall(r"^```python\n(.*?)^```", f.read(), re.S | re.M))


def _mypy(tmp_path, name, source):
    pytest.importorskip("mypy")
    (tmp_path / "mypy.ini").write_text(MYPY_CONFIG)
    (tmp_path / name).write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", "mypy.ini", "--no-error-summary",
         "--cache-dir", str(tmp_path.parent / "mypy-cache"), name],
        capture_output=True, text=True, cwd=tmp_path,
    )


def test_the_quick_start_is_two_commands():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    quick_start = text[text.index("\n## Quick start\n"):]
    block = re.match(r"\n## Quick start\n\n```bash\n(.*?)```", quick_start, re.S)
    assert block is not None
    assert block.group(1).splitlines() == ["bash scripts/run-example.sh", "bash scripts/run-tests.sh"]
    with open(os.path.join(ROOT, ".ci", "run"), encoding="utf-8") as f:
        assert "bash scripts/run-tests.sh --all\n" in f.read()
    assert len(text.splitlines()) < 300


def test_mypy_strict_passes_the_readme(tmp_path):
    pytest.importorskip("scipy")
    checked = _mypy(tmp_path, "readme.py", readme_script())
    assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.mark.parametrize("source, error", [
    ("tessfold.sweighted_histgram", 'Module has no attribute "sweighted_histgram"'),
    ("tessfold.SPlotResult.yeilds", '"type[SPlotResult]" has no attribute "yeilds"'),
    ("tessfold.__version__ + 1", 'Unsupported operand types for + ("str" and "int")'),
])
def test_mypy_strict_catches_misspelt_names(tmp_path, source, error):
    # A module name of its own: mypy's shared cache must not answer for another case.
    name = "misspelt_" + "".join(c if c.isalnum() else "_" for c in source) + ".py"
    checked = _mypy(tmp_path, name, f"import tessfold\n{source}\n")
    assert checked.returncode == 1
    assert error in checked.stdout, checked.stdout


def test_the_readme_runs_and_its_fit_is_right():
    pytest.importorskip("scipy")
    namespace: dict = {"__name__": "readme"}
    exec(compile(readme_script(), README, "exec"), namespace)
    result, truth = namespace["result"], (5_000, 20_000)
    assert result.success
    for value, error, true in zip(result.yields, result.yield_errors, truth):
        assert abs(value - true) < 2 * error
    integrals = tessfold.pdf_integrals(namespace["pdfs"], [(4.0, 6.0)], shape_parameters=namespace["shapes"])
    assert integrals == pytest.approx([1.0, 1.0], abs=1e-6)
    labels = tessfold.covariance_labels(result, namespace["shapes"])
    assert len(labels) == 4 and labels[2:] == ["mu", "sigma"]
    fit = namespace["fit"]
    assert abs(fit.values["tau"] - 1.5) < 2 * fit.errors["tau"]


def test_the_normalisation_check_flags_a_pdf_normalised_on_the_wrong_range():
    import numpy as np

    def unnormalised(data, p):
        return np.exp(-data[:, 0] / 3.0) / 3.0

    (integral,) = tessfold.pdf_integrals([unnormalised], [(4.0, 6.0)])
    assert integral == pytest.approx(np.exp(-4.0 / 3.0) - np.exp(-2.0), rel=1e-8)
