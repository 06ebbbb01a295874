"""Repeated calls, successful and failing, must not leak references or memory."""

import numpy as np
import pytest

import tessfold
from tessfold import ShapeParameter, splot


@pytest.mark.filterwarnings("ignore:tessfold.splot:RuntimeWarning")  # fits made to stop early or with unread parameters
def test_repeated_calls_leave_references_and_memory_flat(assert_flat):
    data = np.linspace(0.01, 0.99, 2000)[:, None]
    weights = np.ones(2000)

    def rising(d, p):
        return 2.0 * d[:, 0] * (p["s"] / p["s"])

    def falling(d, p):
        return 2.0 * (1.0 - d[:, 0])

    def raising(d, p):
        if p["s"] != 1.0:
            raise ValueError("bad")
        return falling(d, p)

    parameter = ShapeParameter("s", 1.0, 0.5, 2.0)
    pdfs = [rising, falling]
    failing_pdfs = [rising, raising]
    objects = [data, weights, rising, falling, raising, parameter, pdfs, failing_pdfs]

    def run_all():
        r = splot(data, pdfs, shape_parameters=[parameter], weights=weights)
        r.yields, r.sweights, r.shape_parameters, repr(r)
        with pytest.raises(tessfold.SPlotError):
            splot(data, failing_pdfs, shape_parameters=[parameter])
        with pytest.raises(ValueError):
            splot(data, pdfs, shape_parameters=[parameter], tolerance=-1.0)
        with pytest.raises(TypeError):
            splot(data, pdfs, weights=weights[::2])
        with pytest.raises(KeyError):
            splot(data, [lambda d, p: {}["k"]])
        with pytest.raises(ValueError):
            splot(data, [rising, 5], shape_parameters=[parameter])
        with pytest.raises(TypeError):
            ShapeParameter("a", "b")

    assert_flat(run_all, objects, repeats=150, warm_up=5, memory_limit=4 * 2**20)


@pytest.mark.filterwarnings("ignore:tessfold.:RuntimeWarning")  # a fit that ends at a bound
def test_the_pdf_wrappers_and_held_covariances_leave_references_flat(assert_flat):
    rng = np.random.default_rng(4)
    data = np.concatenate([rng.uniform(size=600), np.sqrt(rng.uniform(size=600))])[:, None]
    period = np.arange(len(data)) % 3
    control = rng.exponential(1.0, len(data))

    def power(d, p):
        return (p["s"] + 1.0) * d[:, 0] ** p["s"] * p["k"]

    def flat(d, p):
        return np.ones(len(d))

    parameter = ShapeParameter("s", 1.0, 0.5, 2.0)
    objects = [data, period, control, power, flat, parameter]

    def run_all():
        held = tessfold.fix_parameters(power, k=1.0)
        pdfs = tessfold.category_pdfs([held, flat], period)
        r = splot(data, pdfs, shape_parameters=[parameter])
        tessfold.conditional_covariance(r, [parameter], fixed="s")
        tessfold.sweight_diagnostics(r)
        tessfold.sweighted_histogram(data, pdfs, r, control, 3, component=[0, 2, 4], shape_parameters=[parameter])
        repr(held), repr(pdfs[0]), pdfs[0].mask, pdfs[0].rows, held.values
        with pytest.raises(ValueError):
            tessfold.conditional_covariance(r, [parameter], fixed="t")
        with pytest.raises(TypeError):
            pdfs[0](data.tolist(), {})
        with pytest.raises(ValueError):
            tessfold.category_pdfs([flat], [0.0, np.nan])
        with pytest.raises(ValueError):
            tessfold.sweighted_histogram(data, pdfs, r, control, 3, component=[0, 0], shape_parameters=[parameter])

    assert_flat(run_all, objects, repeats=20, memory_limit=None)
