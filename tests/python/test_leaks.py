"""Repeated calls, successful and failing, must not leak references or memory."""

import gc
import os
import resource
import sys

import numpy as np
import pytest

import tessfold
from tessfold import ShapeParameter, splot


def _rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


@pytest.mark.filterwarnings("ignore:tessfold.splot:RuntimeWarning")  # fits made to stop early or with unread parameters
def test_repeated_calls_leave_references_and_memory_flat():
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

    for _ in range(5):
        run_all()
    gc.collect()
    counts = [sys.getrefcount(o) for o in objects]
    rss = _rss_kib()
    for _ in range(150):
        run_all()
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == counts
    if not os.environ.get("TESSFOLD_SANITIZED"):  # ASan's quarantine keeps freed memory resident
        assert _rss_kib() - rss < 4096
