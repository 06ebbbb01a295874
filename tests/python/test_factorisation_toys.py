"""The factorisation-test and category benchmarks on a handful of toys: the chains run and their numbers are sane."""

import math
import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import category_toys as category  # noqa: E402
import factorisation_toys as factorisation  # noqa: E402


@pytest.mark.parametrize("model, method, bins", [("a", "likelihood-ratio", 3), ("a", "wald", 2),
                                                 ("b", "likelihood-ratio", 2), ("u", "wald", 2),
                                                 ("c", "wald", 2)])
def test_factorising_toys_give_p_values_in_the_unit_interval(model, method, bins):
    n_toys = 1 if model in "bu" else 3
    records = factorisation.run_factorising(model, method, n_toys, seed=5, bins=bins)
    assert len(records) == n_toys and all(r["error"] is None and r["success"] for r in records)
    ndof = {"a": 3, "b": 7, "u": 7, "c": 3}[model] * (bins - 1)
    for record in records:
        assert record["ndof"] == ndof and record["statistic"] >= 0.0 and 0.0 <= record["p_value"] <= 1.0
        # The likelihood ratio before rounding is the statistic, or a little below zero where it is 0.
        if method == "likelihood-ratio":
            assert record["raw_ratio"] == pytest.approx(record["statistic"], abs=1e-6)
        else:
            assert math.isnan(record["raw_ratio"])
    summary = factorisation.summarise_factorising(records)
    if n_toys > 1:
        assert summary["failed"] == 0 and summary["ndof"] == ndof and math.isfinite(summary["mean"][0])
        assert summary["ks"] is None or 0.0 <= summary["ks"] <= 1.0
        row = factorisation.factorising_row(model, method, bins, summary)
        assert row.count("|") == factorisation.FACTORISING_HEADER[1].count("|")


def test_nonfactorising_toys_give_p_values_and_finite_pulls():
    records = factorisation.run_power(1_000, 0.5, 3, seed=5)
    assert all(r["error"] is None for r in records)
    for record in records:
        assert 0.0 <= record["p_value"] <= 1.0
        assert all(math.isfinite(p) and abs(p) < 8 for p in record["pulls"] + record["shifts"])
    summary = factorisation.summarise_power(records)
    row = factorisation.power_row(0.5, 1_000, summary)
    assert row.count("|") == factorisation.POWER_HEADER[1].count("|")


def test_nonfactorising_background_keeps_its_mean_slope():
    rng = np.random.default_rng(3)
    rates = np.array([0.5, 3.0, -2.0, 8.0])
    draws = np.stack([factorisation.truncated_exponential(rng, rates, 5.0, 5.6) for _ in range(2000)])
    assert np.all((draws >= 5.0) & (draws <= 5.6))
    # The mean of rate e^(-rate (x - lo)) on [lo, lo + w]: 1/rate - w / (e^(rate w) - 1).
    expected = 5.0 + 1.0 / rates - 0.6 / np.expm1(rates * 0.6)
    assert draws.mean(axis=0) == pytest.approx(expected, abs=0.02)
    data, control = factorisation.nonfactorising_generate(rng, 2_000, 0.5)
    assert data.shape == (control.size, 1) and np.all((control >= 0.0) & (control <= 10.0))
    assert factorisation.background_mean_time() == pytest.approx(0.5, abs=1e-6)


def test_category_toys_give_finite_pulls_per_category_and_component():
    data, t, labels = category.generate(np.random.default_rng(2))
    assert data.shape == (t.size, 1) and set(np.unique(labels)) == {0, 1}
    records = category.run_toys(3, seed=5)
    assert all(r["error"] is None for r in records)
    for record in records:
        assert set(record["pulls"]) == {(c, name) for c in (0, 1) for name in category.COMPONENTS}
        assert all(math.isfinite(p) and abs(p) < 6 for pulls in record["pulls"].values() for p in pulls)
    rows = category.summary_rows(records)
    assert len(rows) == 4 and all(row.count("|") == category.HEADER[1].count("|") for row in rows)
