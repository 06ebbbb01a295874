"""A quick toy study: unbiased values, right errors, sWeight closure, sum
rules and agreement with iminuit and the sweights package."""

import importlib.util
import os
import sys

import pytest

pytest.importorskip("iminuit")
pytest.importorskip("sweights")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def summary():
    spec = importlib.util.spec_from_file_location("toy_study", os.path.join(ROOT, "bench", "toy_study.py"))
    toy_study = importlib.util.module_from_spec(spec)
    sys.modules["toy_study"] = toy_study  # dataclasses look their module up there
    spec.loader.exec_module(toy_study)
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
