"""Convergence diagnostics: a success far from the minimum, and NaN errors, warn."""

import gc
import math
import os
import sys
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


def test_a_warning_turned_into_an_error_is_raised_and_releases_everything():
    data = tev_toy(2)
    pdfs = [tev_signal, tev_background]
    shapes = [ShapeParameter("mu", 0.000527, 0.00051, 0.00055), ShapeParameter("sigma", 3e-6, 5e-7, 1e-5)]
    objects = [data, tev_signal, tev_background, pdfs, *shapes]

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning, match="may not have converged"):
                splot(data, pdfs, shape_parameters=shapes)

    for _ in range(3):
        run()
    gc.collect()
    counts = [sys.getrefcount(o) for o in objects]
    with open("/proc/self/statm") as f:
        rss = int(f.read().split()[1])
    for _ in range(40):
        run()
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == counts
    if not os.environ.get("TESSFOLD_SANITIZED"):  # ASan's quarantine keeps freed memory resident
        with open("/proc/self/statm") as f:
            assert (int(f.read().split()[1]) - rss) * 4096 < 8 * 2**20
