"""The sWeighted-estimates benchmark on a handful of toys: the chain runs and its numbers are sane."""

import math
import os
import shutil
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import sweighted_toys as bench  # noqa: E402


@pytest.mark.parametrize("key", ["a", "b", "c"])
def test_toys_give_finite_pulls_histograms_and_yields(key):
    model = bench.models()[key]
    records, failed, refused = bench.run_toys(model, 4, seed=5)
    assert failed == 0 and not refused and len(records) == 4 and not any(r["refused"] for r in records)
    parameters = sum(len(truth) for truth in model.truths)
    for record in records:
        assert len(record["pulls"]) == parameters
        # Six unit-normal-ish pulls per parameter at most a few units away; the naive error is the smallest.
        assert all(abs(p) < 6 for pulls in record["pulls"].values() for p in pulls)
        for binning, bins in model.binnings.items():
            for (edges, probabilities), histogram in zip(bins, record["histograms"][binning]):
                assert probabilities.shape == (len(edges) - 1,) and np.all(np.diff(edges) > 0)
                if histogram is not None:
                    residual, covariance = histogram
                    assert residual.shape == probabilities.shape
                    assert np.all(np.diag(covariance) > 0)
        if model.signed:
            assert all(math.isfinite(p) and abs(p) < 6 for pair in record["yields"] for p in pair)
    # The first component's histograms are computed on every model.
    assert all(record["histograms"][b][0] is not None for record in records for b in model.binnings)
    # Equal-probability bins: each holds a tenth of the component within its range.
    for edges, probabilities in model.binnings["quantile"]:
        assert probabilities == pytest.approx(np.full(10, probabilities.sum() / 10), rel=1e-9)
    rows = bench.coverage_rows(model, records)
    assert len(rows) == parameters and all(row.count("|") == bench.COVERAGE_HEADER[1].count("|") for row in rows)


def test_peers_agree_on_the_fixed_weight_error():
    pytest.importorskip("iminuit")
    sweights = pytest.importorskip("sweights")
    import sweights.covariance

    original = sweights.covariance.derivative
    try:
        sweights.covariance.derivative = bench.finite_difference
        rng = np.random.default_rng(11)
        records = [bench.peer_record(bench.models()["a"], rng) for _ in range(2)]
    finally:
        sweights.covariance.derivative = original
    for record in records:
        ours_full, ours_fixed, theirs_full, theirs_fixed = record["errors"]
        # H^-1 (sum s^2 d d^T) H^-1 on both sides; the full errors differ by the yields' term only.
        assert ours_fixed == pytest.approx(theirs_fixed, rel=1e-3)
        assert ours_full == pytest.approx(theirs_full, rel=0.1)
        assert abs(record["values"][0] - record["values"][1]) < 0.05 * ours_full


def test_quick_run_writes_the_output_and_one_docs_section(tmp_path):
    docs = tmp_path / "validation.md"
    shutil.copy(os.path.join(ROOT, "docs", "validation.md"), docs)
    before = docs.read_text()
    output = tmp_path / "sweighted.txt"
    for _ in range(2):
        bench.main(["--quick", "--toys", "3", "--replicas", "3", "--peer-toys", "0", "--scaled-toys", "0",
                    "--output", str(output), "--docs", str(docs)])
    text = docs.read_text()
    assert text.startswith(before.split(bench.SECTION)[0].rstrip("\n")) and text.count(bench.SECTION) == 1
    report = output.read_text()
    for heading in ("## Coverage of the control fits", "## sWeighted histograms", "## Bootstrap of the whole chain",
                    "## Speed"):
        assert heading in report
    # One section alone leaves the docs as they are.
    bench.main(["--quick", "--sections", "speed", "--output", str(output), "--docs", str(docs)])
    assert docs.read_text() == text
    report = output.read_text()
    assert "## Speed" in report and "## Coverage of the control fits" not in report
