"""sweight_diagnostics against NumPy, its refusals, and splot's low-information warning."""

import math
import os
import sys
import warnings

import numpy as np
import pytest

import tessfold
from tessfold import ShapeParameter, splot
from test_convergence import classic_background, classic_shapes, classic_signal, classic_toy

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EPS = np.finfo(np.float64).eps
N_EVENTS = 2_000

SIGNED = np.where(np.arange(N_EVENTS) % 10 == 0, -0.5, 1.2)
WEIGHTS = {"none": None, "signed": SIGNED, "signed with zeros": np.where(np.arange(N_EVENTS) % 7 == 3, 0.0, SIGNED)}


@pytest.fixture(scope="module", params=WEIGHTS)
def fitted(request):
    weights = WEIGHTS[request.param]
    result = splot(classic_toy(N_EVENTS), [classic_signal, classic_background], shape_parameters=classic_shapes(),
                   weights=weights)
    return result, weights


def sum_tolerance(terms):
    # Two orders of summing n terms differ by at most n * eps * sum |term|.
    return terms.shape[0] * EPS * np.abs(terms).sum(axis=0)


def test_the_four_arrays_agree_with_numpy_and_events_of_weight_0_are_not_counted(fitted):
    result, weights = fitted
    s = result.sweights
    total, squares = s.sum(axis=0), (s**2).sum(axis=0)
    magnitudes, negative = np.abs(s).sum(axis=0), np.where(s < 0, -s, 0.0).sum(axis=0)
    counted = np.ones(s.shape[0], bool) if weights is None else weights != 0
    d = tessfold.sweight_diagnostics(result, weights)
    assert list(d) == ["effective_sample_size", "negative_fraction", "negative_weight_fraction", "sum_rule_pull"]
    assert all(a.dtype == np.float64 and a.shape == (2,) for a in d.values())
    # Relative errors of a ratio add up: 2 for the squared sum, 1 for the sum of squares.
    ess_rtol = 2 * sum_tolerance(s) / np.abs(total) + sum_tolerance(s**2) / squares + 4 * EPS
    np.testing.assert_array_less(np.abs(d["effective_sample_size"] - total**2 / squares),
                                 ess_rtol * total**2 / squares)
    np.testing.assert_array_equal(d["negative_fraction"], ((s < 0) & counted[:, None]).sum(axis=0) / counted.sum())
    nwf_rtol = sum_tolerance(np.where(s < 0, s, 0.0)) / negative + sum_tolerance(s) / magnitudes + 4 * EPS
    np.testing.assert_array_less(np.abs(d["negative_weight_fraction"] - negative / magnitudes),
                                 nwf_rtol * negative / magnitudes)
    pull = (total - result.yields) / result.yield_errors
    pull_atol = (sum_tolerance(s) + 2 * EPS * np.abs(total)) / result.yield_errors + 2 * EPS * np.abs(pull)
    np.testing.assert_array_less(np.abs(d["sum_rule_pull"] - pull), pull_atol)
    assert (d["negative_weight_fraction"] > 0).all() and (np.abs(d["sum_rule_pull"]) < 1e-3).all()
    # The weights only count events: without them every sum is the same.
    unweighted = tessfold.sweight_diagnostics(result)
    for key in ("effective_sample_size", "negative_weight_fraction", "sum_rule_pull"):
        np.testing.assert_array_equal(unweighted[key], d[key])
    np.testing.assert_array_equal(unweighted["negative_fraction"], (s < 0).sum(axis=0) / s.shape[0])
    # An event of weight 0 has an sWeight of 0: it leaves the count of events, not that of negative sWeights.
    assert (s[~counted] == 0).all()
    if not counted.all():
        assert (d["negative_fraction"] > unweighted["negative_fraction"]).all()


REFUSALS = {
    "not a result": ((42,), {}, TypeError, "result must be an SPlotResult, got 'int'"),
    "weights too short": (("result",), {"weights": np.ones(N_EVENTS - 1)}, ValueError,
                          f"invalid input: weights must hold one weight per event of the result: "
                          f"expected {N_EVENTS}, got {N_EVENTS - 1}"),
    "weights a list": (("result", [1.0] * N_EVENTS), {}, TypeError, "'list' object is not an instance of 'ndarray'"),
}


@pytest.fixture(scope="module")
def unweighted_fit():
    return splot(classic_toy(N_EVENTS), [classic_signal, classic_background], shape_parameters=classic_shapes())


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals(unweighted_fit, case):
    args, kwargs, error, text = REFUSALS[case]
    args = tuple(unweighted_fit if a == "result" else a for a in args)
    with pytest.raises(error) as raised:
        tessfold.sweight_diagnostics(*args, **kwargs)
    assert str(raised.value) == text


@pytest.mark.parametrize(("change", "now"), [
    (lambda a: setattr(a, "dtype", np.float32), "float32 array of shape (4,)"),
    (lambda a: setattr(a, "shape", (1, 2)), "float64 array of shape (1, 2)"),
], ids=["dtype", "row"])
def test_a_changed_yield_errors_array_is_refused(change, now):
    result = splot(classic_toy(1_000), [classic_signal, classic_background], shape_parameters=classic_shapes())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        change(result.yield_errors)
    with pytest.raises(ValueError) as raised:
        tessfold.sweight_diagnostics(result)
    assert str(raised.value) == ("the result's 'yield_errors' was changed: expected a float64 array of shape (2,), "
                                 f"got a {now}")


# A narrow peak of 20 events over an exponential background of 100,000 on [0, 10].
PEAK_MU, PEAK_SIGMA, SLOPE, HI = 5.0, 0.01, 0.5, 10.0


def peak(data, p):
    return np.exp(-0.5 * ((data[:, 0] - PEAK_MU) / PEAK_SIGMA) ** 2) / (PEAK_SIGMA * math.sqrt(2 * math.pi))


def exponential(data, p):
    return SLOPE * np.exp(-SLOPE * data[:, 0]) / -math.expm1(-SLOPE * HI)


def test_a_component_of_20_events_among_100000_warns():
    rng = np.random.default_rng(1)
    background = -np.log1p(rng.uniform(size=100_000) * math.expm1(-SLOPE * HI)) / SLOPE
    data = np.concatenate([rng.normal(PEAK_MU, PEAK_SIGMA, 20), background])[:, None]
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result = splot(data, [peak, exponential])
    ess = tessfold.sweight_diagnostics(result)["effective_sample_size"]
    assert ess[0] < 10 < ess[1]
    # The number as the other warnings write numbers: the shortest decimal that reads back, never an exponent.
    number = np.format_float_positional(ess[0], trim="-")
    assert [(w.category, str(w.message)) for w in record] == [(
        RuntimeWarning,
        f"tessfold.splot: component 0's sWeights have an effective sample size of {number} (below 10): its "
        "sWeighted distributions carry little information; see tessfold.sweight_diagnostics.",
    )]
    # With unit weights it is the yield squared over its sPlot variance.
    assert ess[0] == pytest.approx(result.yields[0] ** 2 / result.covariance[0, 0], rel=1e-9)


def three_component_fit():
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    import three_component_toys as three

    data = np.ascontiguousarray(three.toy(np.random.default_rng(5))[:, :2])
    shapes = [ShapeParameter(name, 0.97 * value if name != "mu_s" else 5.279, *three.BOUNDS[name])
              for name, value in three.TRUE.items()]
    return splot(data, three.PDFS, shape_parameters=shapes)


ORDINARY_MODELS = {
    "classic toy": lambda: splot(classic_toy(10_000), [classic_signal, classic_background],
                                 shape_parameters=classic_shapes()),
    "three components": three_component_fit,
}


@pytest.mark.parametrize("model", ORDINARY_MODELS)
def test_ordinary_models_stay_silent(model):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = ORDINARY_MODELS[model]()
    assert result.success
    assert (tessfold.sweight_diagnostics(result)["effective_sample_size"] > 10).all()


def test_repeated_calls_and_refusals_leave_references_and_memory_flat(unweighted_fit, assert_flat):
    weights, short = np.ones(N_EVENTS), np.ones(3)

    def run():
        tessfold.sweight_diagnostics(unweighted_fit, weights)
        for args in ((unweighted_fit, short), (weights,)):
            with pytest.raises((ValueError, TypeError)):
                tessfold.sweight_diagnostics(*args)

    assert_flat(run, [unweighted_fit, weights, short], repeats=300)
