"""A quick toy study: unbiased values, right errors, sWeight closure, sum
rules and agreement with iminuit and the sweights package."""

import os
import sys

import pytest

pytest.importorskip("iminuit")
pytest.importorskip("sweights")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def summary():
    # Imported like the other tests import it: one module object, so process
    # pools pickle its functions by name whatever the order of the tests.
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    import toy_study

    return toy_study.study(n_toys=40, n_events=1000, seed=3, peers=10, quick=True)


def test_sum_rules_hold_on_every_toy(summary):
    assert summary["sum_rule"] < 1e-6
    assert summary["signed"][1] < 1e-6


def test_pulls_and_closure_are_standard_normal(summary):
    # Within 5 of their own uncertainties: never fails by chance, but a wrong
    # error formula (a factor sqrt(2), a missing weight) moves a width by far more.
    rows = {**{k: mw for k, (mw, _) in summary["pulls"].items()}, **{k: mw for k, (mw, _) in summary["closure"].items()}}
    for name, (mean, mean_err, width, width_err) in rows.items():
        assert abs(mean) < 5 * mean_err, (name, mean, mean_err)
        assert abs(width - 1.0) < 5 * width_err, (name, width, width_err)


def test_peers_agree(summary):
    n_peer, fit_difference, error_ratio, sweight_difference, _ = summary["peers"]
    assert n_peer == 10
    assert fit_difference < 0.05  # in units of iminuit's errors
    assert error_ratio < 0.01
    assert sweight_difference < 1e-8


def test_edge_cases_fail_only_cleanly(summary):
    for _, counts in summary["edge"]:
        assert counts["other exception"] == 0
