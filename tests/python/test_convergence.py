"""Convergence diagnostics: a success far from the minimum, and NaN errors, warn."""

import math
import warnings

import numpy as np
import pytest

from tessfold import ShapeParameter, splot

LO, HI = 0.0005, 0.00056  # a mass window in TeV
SLOPE = -1 / 0.00002


def tev_toy(seed):
    rng = np.random.default_rng(seed)
    signal = rng.normal(0.000528, 2e-6, 20000)
    signal = signal[(signal > LO) & (signal < HI)][:5000]
    u = rng.uniform(size=15000)
    background = LO + np.log(1 - u * (1 - math.exp(SLOPE * (HI - LO)))) / SLOPE
    return np.concatenate([signal, background])[:, None]


def tev_signal(data, p):
    mu, sigma = p["mu"], p["sigma"]
    norm = 0.5 * (math.erf((HI - mu) / (sigma * math.sqrt(2))) - math.erf((LO - mu) / (sigma * math.sqrt(2))))
    return np.exp(-0.5 * ((data[:, 0] - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi) * norm)


def tev_background(data, p):
    return SLOPE * np.exp(SLOPE * (data[:, 0] - LO)) / (math.exp(SLOPE * (HI - LO)) - 1)


def tev_fit(seed):
    return splot(
        tev_toy(seed),
        [tev_signal, tev_background],
        shape_parameters=[ShapeParameter("mu", 0.000527, 0.00051, 0.00055), ShapeParameter("sigma", 3e-6, 5e-7, 1e-5)],
    )


def test_success_far_from_the_minimum_warns_and_keeps_the_result():
    with pytest.warns(RuntimeWarning) as record:
        result = tev_fit(seed=2)
    assert result.success and result.message == "Success: F_EVAL CONVERGED"
    texts = [str(w.message) for w in record]
    assert len(texts) == 1
    text = texts[0]
    assert text.startswith("tessfold.splot: the fit may not have converged although the minimiser reported success")
    assert "estimated distance to the minimum (EDM) is " in text
    assert "The largest contribution comes from " in text
    assert "6e-6 * (|x| + 1)" in text and "other units" in text


def test_nan_errors_warn_with_the_parameters_named():
    with pytest.warns(RuntimeWarning) as record:
        result = tev_fit(seed=1)
    assert np.isnan(result.yield_errors).all()
    nan_warnings = [str(w.message) for w in record if "NaN" in str(w.message)]
    assert nan_warnings == [
        'tessfold.splot: the errors of yield 0, yield 1, shape parameter "mu", shape parameter "sigma" are NaN: '
        "the Hessian of the negative log-likelihood at the fitted point is not positive along them, so the fit "
        "did not end at a proper minimum there."
    ]


def classic_toy(n, seed=7):
    rng = np.random.default_rng(seed)
    n_signal = int(0.3 * n)
    signal = rng.normal(0.5, 0.1, 2 * n_signal)
    signal = signal[(signal > 0) & (signal < 1)][:n_signal]
    u = rng.uniform(size=n - n_signal)
    background = -np.log(1 - u * (1 - math.exp(-2.0))) / 2.0
    return np.concatenate([signal, background])[:, None]


def classic_signal(data, p):
    mu, sigma = p["mu"], p["sigma"]
    norm = 0.5 * (math.erf((1 - mu) / (sigma * math.sqrt(2))) - math.erf(-mu / (sigma * math.sqrt(2))))
    return np.exp(-0.5 * ((data[:, 0] - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi) * norm)


def classic_background(data, p):
    lam = p["lambda"]
    return lam * np.exp(-lam * data[:, 0]) / (1 - math.exp(-lam))


def classic_shapes():
    return [
        ShapeParameter("mu", 0.45, 0.3, 0.7),
        ShapeParameter("sigma", 0.12, 0.03, 0.3),
        ShapeParameter("lambda", 1.5, 0.1, 10.0),
    ]


@pytest.mark.parametrize("n", [1_000, 10_000, 100_000])
@pytest.mark.parametrize("signed", [False, True])
def test_ordinary_fits_do_not_warn(n, signed):
    data = classic_toy(n)
    weights = None
    if signed:
        weights = np.where(np.arange(n) % 10 == 0, -0.5, 1.2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = splot(data, [classic_signal, classic_background], shape_parameters=classic_shapes(), weights=weights)
    assert result.success


def test_a_warning_turned_into_an_error_is_raised_and_releases_everything(assert_flat):
    data = tev_toy(2)
    pdfs = [tev_signal, tev_background]
    shapes = [ShapeParameter("mu", 0.000527, 0.00051, 0.00055), ShapeParameter("sigma", 3e-6, 5e-7, 1e-5)]
    objects = [data, tev_signal, tev_background, pdfs, *shapes]

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning, match="may not have converged"):
                splot(data, pdfs, shape_parameters=shapes)

    assert_flat(run, objects, repeats=40)


def single_precision(pdf):
    # As a PDF written in float32 (float32 columns, or JAX's default precision) computes.
    def computed_in_float32(data, p):
        values = pdf(data.astype(np.float32), {k: np.float32(v) for k, v in p.items()})
        return values.astype(np.float32).astype(np.float64)

    return computed_in_float32


def bounded_width_shapes():
    # The width's lower bound is its true value: about half the toys end there.
    return [ShapeParameter("mu", 0.45, 0.3, 0.7), ShapeParameter("sigma", 0.12, 0.1, 0.3), ShapeParameter("lambda", 1.5, 0.1, 10.0)]


SIGNED = np.where(np.arange(20_000) % 10 == 0, -0.5, 1.2)

WARNING_CASES = {
    "weights 1e-9": (
        dict(weights=np.full(20_000, 1e-9)),
        ["the fit may not have converged although the minimiser reported success: the estimated distance to the "
         "minimum (EDM) is ", " in units of the weights' scale sum(w^2)/sum(w) = 0.000000001,",
         "scale the event weights to a mean of about 1."],
    ),
    "signed weights 1e-9": (
        dict(weights=1e-9 * SIGNED),
        ["the fit may not have converged although the minimiser reported success",
         " in units of the weights' scale sum(w^2)/sum(w) = 0.000000001"],
    ),
    "weights 1e-300": (
        dict(weights=np.full(20_000, 1e-300)),
        ['the data do not constrain yield 0, yield 1, shape parameter "mu", shape parameter "sigma" and shape '
         'parameter "lambda": the negative log-likelihood does not change measurably along them'],
    ),
    "minimum at a bound": (
        dict(shape_parameters=bounded_width_shapes(), n=5_000, seed=3),
        ['the fit ended with shape parameter "sigma" = 0.1 at its lower bound. This is not a convergence failure, '
         "but its error is the curvature's at the bound, and the likelihood's minimum may lie beyond it"],
    ),
    "single precision PDF": (
        dict(pdfs=[single_precision(classic_signal), classic_background]),
        ["PDF 0 returned values that are all exactly representable in single precision (float32): the numerical "
         "derivatives (steps of about 6e-6 * (|x| + 1)) need PDFs computed in double precision"],
    ),
    "degenerate parameters": (
        dict(pdfs=[lambda d, p: classic_signal(d, {"mu": p["a"] + p["b"], "sigma": p["sigma"]}), classic_background],
             shape_parameters=[ShapeParameter("a", 0.2, 0.0, 0.5), ShapeParameter("b", 0.25, 0.0, 0.5),
                               *classic_shapes()[1:]]),
        ['shape parameter "a" and shape parameter "b" are degenerate: only a combination of them is constrained by '
         "the data, so their individual errors are not measurements"],
    ),
    "step limit": (
        dict(max_steps=3),
        ['the fit did not converge: the minimiser stopped with "Message: Maximum number of steps reached (3)". '
         "The result is returned as it is"],
    ),
}


@pytest.mark.parametrize("case", WARNING_CASES)
def test_each_diagnostic_warns_on_its_case_and_returns_the_result(case):
    arguments, fragments = WARNING_CASES[case]
    arguments = dict(arguments)
    data = classic_toy(arguments.pop("n", 20_000), seed=arguments.pop("seed", 7))
    pdfs = arguments.pop("pdfs", [classic_signal, classic_background])
    arguments.setdefault("shape_parameters", classic_shapes())
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result = splot(data, pdfs, **arguments)
    texts = [str(w.message) for w in record if w.category is RuntimeWarning]
    matching = [t for t in texts if all(f in t for f in fragments)]
    assert len(matching) == 1, texts
    assert matching[0].startswith("tessfold.splot: ")
    assert result.sweights.shape == (data.shape[0], 2)
    if case == "minimum at a bound":
        # A minimum at a bound is a true statement, not a convergence failure;
        # the yields' errors are then those of the curvature at the bound.
        assert texts == matching + [
            "tessfold.splot: the yield errors, the fit covariance and every error built on them (sweighted_fit, "
            "sweighted_histogram, asymptotic_covariance) are not those of a minimum inside the bounds: shape "
            'parameter "sigma" ended at its bound. tessfold.conditional_covariance(result, shape_parameters, '
            'fixed=("sigma",)) gives the covariance with it held where the fit left it, which is what a fit with it '
            "fixed reports."
        ] and result.success
    if case == "single precision PDF":
        assert sum("single precision" in t for t in texts) == 1  # once per PDF, not per call
    if case == "degenerate parameters":
        # The fitted mean is measured; a and b alone are not.
        assert texts == matching and result.success
        assert abs(result.shape_parameters["a"] + result.shape_parameters["b"] - 0.5) < 0.01


def _float32_template(data, p):
    # A fixed background histogram stored in float32, as templates read from files often are.
    edges = np.linspace(0.0, 1.0, 21)
    centres = 0.5 * (edges[1:] + edges[:-1])
    density = (2.0 * np.exp(-2.0 * centres) / (1 - math.exp(-2.0))).astype(np.float32)
    return density[np.clip(np.searchsorted(edges, data[:, 0]) - 1, 0, 19)].astype(np.float64)


def _fixed_signal(data, p):
    return classic_signal(data, {"mu": 0.5, "sigma": 0.1})


@pytest.mark.parametrize(
    ("signal", "declaration", "shape_parameters", "warns"),
    [
        (classic_signal, (), "floated", False),
        (classic_signal, None, "floated", True),
        (_fixed_signal, None, None, False),
        (_fixed_signal, (), None, False),
    ],
    ids=["template declaring ()", "undeclared template", "yields alone", "yields alone, declared"],
)
def test_single_precision_check_skips_pdfs_that_read_no_shape_parameter(signal, declaration, shape_parameters, warns):
    def template(data, p):
        return _float32_template(data, p)

    if declaration is not None:
        template.shape_parameters = declaration
    shapes = [ShapeParameter("mu", 0.45, 0.3, 0.7), ShapeParameter("sigma", 0.12, 0.03, 0.3)]
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result = splot(classic_toy(20_000), [signal, template],
                       shape_parameters=shapes if shape_parameters else None)
    texts = [str(w.message) for w in record]
    assert result.success
    if warns:
        assert texts == [
            "tessfold.splot: PDF 1 returned values that are all exactly representable in single precision (float32): "
            "the numerical derivatives (steps of about 6e-6 * (|x| + 1)) need PDFs computed in double precision, so "
            "the fitted values and above all the errors may be wrong. Compute the PDF in float64; a fixed template "
            "that reads no shape parameter can declare `shape_parameters = ()`."]
    else:
        assert texts == []


def test_unit_weight_fit_of_the_scaled_cases_is_silent():
    # The 1e-9 cases above differ from this fit only in the scale of the weights.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for weights in (None, SIGNED):
            assert splot(classic_toy(20_000), [classic_signal, classic_background], shape_parameters=classic_shapes(),
                         weights=weights).success
