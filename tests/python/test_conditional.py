"""conditional_covariance: the errors of the fit with shape parameters held, and the warning that names it."""

import math

import numpy as np
import pytest

import tessfold
from tessfold import ShapeParameter

LO, HI = 0.0, 1.0


def signal(data, p):
    mu, sigma = p["mu"], p["sigma"]
    norm = 0.5 * (math.erf((HI - mu) / (sigma * math.sqrt(2))) - math.erf((LO - mu) / (sigma * math.sqrt(2))))
    return np.exp(-0.5 * ((data[:, 0] - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi) * norm)


def background(data, p):
    lam = p["lambda"]
    return lam * np.exp(-lam * data[:, 0]) / -math.expm1(-lam)


def shapes(sigma_lower=0.1):
    # The width's lower bound above its true value 0.08: the fit ends there.
    return [ShapeParameter("mu", 0.45, 0.3, 0.7), ShapeParameter("sigma", 0.12, sigma_lower, 0.3),
            ShapeParameter("lambda", 1.5, 0.1, 10.0)]


@pytest.fixture(scope="module")
def bounded():
    rng = np.random.default_rng(11)
    s = rng.normal(0.5, 0.08, 2000)
    b = -np.log(1 - rng.uniform(size=5000) * (1 - math.exp(-2.0))) / 2.0
    data = np.concatenate([s[(s > LO) & (s < HI)], b])[:, None]
    with pytest.warns(RuntimeWarning) as record:
        result = tessfold.splot(data, [signal, background], shape_parameters=shapes(), tolerance=1e-10)
    return data, result, [str(w.message) for w in record]


def test_the_warning_names_the_yields_and_the_function(bounded):
    data, result, texts = bounded
    assert result.shape_parameters["sigma"] == 0.1
    assert (
        "tessfold.splot: the yield errors, the fit covariance and every error built on them (sweighted_fit, "
        "sweighted_histogram, asymptotic_covariance) are not those of a minimum inside the bounds: shape parameter "
        '"sigma" ended at its bound. tessfold.conditional_covariance(result, shape_parameters, fixed=("sigma",)) '
        "gives the covariance with it held where the fit left it, which is what a fit with it fixed reports."
    ) in texts


def test_it_equals_the_covariance_of_the_fit_with_the_parameter_fixed(bounded):
    data, result, _ = bounded
    held = tessfold.conditional_covariance(result, shapes(), fixed=("sigma",))
    assert held.shape == result.fit_covariance.shape and held.flags.c_contiguous
    assert np.all(held[3] == 0) and np.all(held[:, 3] == 0)
    np.testing.assert_allclose(held, held.T, rtol=1e-9, atol=0)

    def fixed_width(d, p):
        return signal(d, {"mu": p["mu"], "sigma": 0.1})

    free = [ShapeParameter(name, result.shape_parameters[name], low, high)
            for name, low, high in (("mu", 0.3, 0.7), ("lambda", 0.1, 10.0))]
    refit = tessfold.splot(data, [fixed_width, background], shape_parameters=free,
                           initial_yields=list(result.yields), tolerance=1e-10)
    # The two Hessians are central differences at points that agree to the
    # fit's tolerance: their inverses agree far better than 1e-3.
    expected = refit.fit_covariance[np.ix_([0, 1, 2, 3], [0, 1, 2, 3])]
    np.testing.assert_allclose(held[np.ix_([0, 1, 2, 4], [0, 1, 2, 4])], expected, rtol=1e-3)
    # A single name is taken as one name, not as its characters.
    assert np.array_equal(tessfold.conditional_covariance(result, shapes(), fixed="sigma"), held)


def test_a_parameter_nothing_reads_can_be_held_but_not_left_free(rng):
    data = np.concatenate([rng.uniform(size=500), np.sqrt(rng.uniform(size=500))])[:, None]
    flat = [lambda d, p: np.ones(len(d)), lambda d, p: 2 * d[:, 0]]
    parameters = [ShapeParameter("unused", 1.0, 0.0, 2.0), ShapeParameter("also", 1.0, 0.0, 2.0)]
    with pytest.warns(RuntimeWarning, match="the data do not constrain"):
        result = tessfold.splot(data, flat, shape_parameters=parameters)
    held = tessfold.conditional_covariance(result, parameters, fixed=["unused", "also"])
    np.testing.assert_allclose(held[:2, :2], result.fit_covariance[:2, :2], rtol=1e-12)
    with pytest.raises(ValueError) as raised:
        tessfold.conditional_covariance(result, parameters, fixed=["unused"])
    assert str(raised.value) == (
        "the Hessian over the parameters left free is singular along 1 direction (a combination the data do not "
        "constrain), so it has no inverse to report: hold the degenerate parameters too")


@pytest.mark.parametrize("arguments, kind, message", [
    (dict(fixed=("width",)), ValueError,
     'fixed names "width", which is not a shape parameter of the result; its shape parameters are ("mu", "sigma", '
     '"lambda")'),
    (dict(fixed=("mu", "mu")), ValueError, 'fixed names "mu" twice'),
    (dict(fixed=()), ValueError, "fixed must name at least one shape parameter, got an empty sequence"),
    (dict(fixed=3), TypeError, "fixed must be a shape parameter's name or a sequence of names, got 'int'"),
    (dict(fixed=["mu", 2]), TypeError, "fixed[1] must be a str, got 'int'"),
    (dict(), TypeError, "conditional_covariance() missing 1 required keyword-only argument: 'fixed'"),
])
def test_refusals(bounded, arguments, kind, message):
    _, result, _ = bounded
    with pytest.raises(kind) as raised:
        tessfold.conditional_covariance(result, shapes(), **arguments)
    assert str(raised.value) == message


def test_refuses_other_results_and_orders(bounded):
    _, result, _ = bounded
    with pytest.raises(TypeError, match="^result must be an SPlotResult, got 'dict'$"):
        tessfold.conditional_covariance({}, shapes(), fixed="mu")
    with pytest.raises(ValueError, match="^shape_parameters must be the result's 3 shape parameters"):
        tessfold.conditional_covariance(result, shapes()[:2], fixed="mu")


def test_the_sweighted_errors_hold_a_shape_parameter_at_its_bound(bounded):
    data, result, _ = bounded
    rng = np.random.default_rng(5)
    n_signal = int(round(result.yields[0]))
    t = rng.exponential(0.7, len(data))
    t[:n_signal] = rng.exponential(1.5, n_signal)

    def lifetime(control, p):
        return np.exp(-control / p["tau"]) / p["tau"]

    tau = [ShapeParameter("tau", 1.0, 0.1, 10.0)]
    with pytest.warns(RuntimeWarning) as record:
        held = tessfold.sweighted_fit(data, [signal, background], result, t, lifetime, tau, shape_parameters=shapes())
    assert (
        'tessfold.sweighted_fit: the sPlot result\'s shape parameter "sigma" is 0.1, at its lower bound, where the fit '
        "has no minimum inside the bounds: the estimates' errors hold it where the fit left it, as "
        "tessfold.conditional_covariance does, so they leave out the uncertainty it would carry"
    ) in [str(w.message) for w in record]
    fixed = tessfold.fix_parameters(signal, sigma=0.1)
    free = [ShapeParameter(name, result.shape_parameters[name], low, high)
            for name, low, high in (("mu", 0.3, 0.7), ("lambda", 0.1, 10.0))]
    refit = tessfold.splot(data, [fixed, background], shape_parameters=free, initial_yields=list(result.yields),
                           tolerance=1e-10)
    expected = tessfold.sweighted_fit(data, [fixed, background], refit, t, lifetime, tau, shape_parameters=free)
    assert held.values["tau"] == pytest.approx(expected.values["tau"], rel=1e-6)
    np.testing.assert_allclose(held.covariance, expected.covariance, rtol=1e-4)
    with pytest.warns(RuntimeWarning, match="at its lower bound"):
        asymptotic = tessfold.asymptotic_covariance(data, [signal, background], result, shape_parameters=shapes())
    # sigma's row and column vanish to the rounding of the inverse's blocks.
    scale = np.abs(asymptotic).max()
    assert np.abs(asymptotic[3]).max() < 1e-12 * scale and np.abs(asymptotic[:, 3]).max() < 1e-12 * scale
