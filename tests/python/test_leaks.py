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
