"""The sWeighted functions on a set of components: the sum of their sWeights with the covariance of the sum."""

import math

import numpy as np
import pytest

import tessfold
from tessfold import ShapeParameter

HI = 10.0


def signal(data, p):
    mu, sigma = p["mu"], 0.5
    norm = 0.5 * (math.erf((HI - mu) / (sigma * math.sqrt(2))) + math.erf(mu / (sigma * math.sqrt(2))))
    return np.exp(-0.5 * ((data[:, 0] - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi) * norm)


def background(data, p):
    lam = p["lam"]
    return lam * np.exp(-lam * data[:, 0]) / -math.expm1(-lam * HI)


PDFS = [signal, background]


def shapes():
    return [ShapeParameter("mu", 5.0, 4.0, 6.0), ShapeParameter("lam", 0.3, 0.01, 2.0)]


def lifetime(control, p):
    return np.exp(-control / p["tau"]) / p["tau"]


TAU = [ShapeParameter("tau", 1.0, 0.1, 10.0)]


@pytest.fixture(scope="module")
def toy():
    rng = np.random.default_rng(17)
    m = np.concatenate([rng.normal(5.0, 0.5, 2000), rng.exponential(1 / 0.3, 6000)])
    t = np.concatenate([rng.exponential(1.5, 2000), rng.exponential(0.7, 6000)])
    period = rng.integers(0, 2, len(m))
    keep = (m > 0) & (m < HI)
    return m[keep][:, None].copy(), t[keep].copy(), period[keep].copy()


@pytest.fixture(scope="module")
def fit(toy):
    data, _, _ = toy
    return tessfold.splot(data, PDFS, shape_parameters=shapes(), tolerance=1e-12)


def test_all_components_together_are_the_plain_histogram(toy, fit):
    # Sum_c s_c(e) = sum_k (sum_c V_ck) f_k / D = sum_k N_k f_k / D = 1 at the
    # fitted point whatever the shapes: the sum of every component's sWeights
    # is the histogram of the events, whose covariance is diag(counts).
    data, t, _ = toy
    edges = np.linspace(0.0, 5.0, 6)
    values, covariance = tessfold.sweighted_histogram(data, PDFS, fit, t, edges, component=[0, 1],
                                                      shape_parameters=shapes())
    counts = np.histogram(t, edges)[0]
    np.testing.assert_allclose(values, counts, rtol=1e-7)
    np.testing.assert_allclose(covariance, np.diag(counts.astype(float)), rtol=1e-6, atol=1e-6 * counts.max())


@pytest.mark.parametrize("component", [[1], (1,), np.array([1])])
def test_one_component_in_a_sequence_is_that_component_bit_for_bit(toy, fit, component):
    data, t, _ = toy
    alone = tessfold.sweighted_histogram(data, PDFS, fit, t, 4, range=(0.0, 4.0), component=1,
                                         shape_parameters=shapes())
    listed = tessfold.sweighted_histogram(data, PDFS, fit, t, 4, range=(0.0, 4.0), component=component,
                                          shape_parameters=shapes())
    assert all(np.array_equal(a, b) for a, b in zip(alone, listed))
    a = tessfold.sweighted_fit(data, PDFS, fit, t, lifetime, TAU, component=1, shape_parameters=shapes())
    b = tessfold.sweighted_fit(data, PDFS, fit, t, lifetime, TAU, component=component, shape_parameters=shapes())
    assert np.array_equal(a.covariance, b.covariance) and a.values == b.values


def test_the_signal_over_all_categories(toy):
    data, t, period = toy
    pdfs = tessfold.category_pdfs(PDFS, period)
    r = tessfold.splot(data, pdfs, shape_parameters=shapes(), tolerance=1e-12)
    edges = np.linspace(0.0, 6.0, 7)
    values, covariance = tessfold.sweighted_histogram(data, pdfs, r, t, edges, component=[0, 2],
                                                      shape_parameters=shapes())
    summed = r.sweights[:, 0] + r.sweights[:, 2]
    np.testing.assert_allclose(values, np.histogram(t, edges, weights=summed)[0], rtol=1e-12)
    parts = [tessfold.sweighted_histogram(data, pdfs, r, t, edges, component=c, shape_parameters=shapes())[1]
             for c in (0, 2)]
    # The shared shapes correlate the categories: the covariance of the sum is
    # not the sum of the categories' covariances.
    assert not np.allclose(covariance, parts[0] + parts[1], rtol=1e-3)
    joint = tessfold.sweighted_fit(data, pdfs, r, t, lifetime, TAU, component=[0, 2], shape_parameters=shapes())
    assert joint.success and abs(joint.values["tau"] - 1.5) < 4 * joint.errors["tau"]


@pytest.mark.parametrize("component, kind, message", [
    ([], ValueError, "component must name at least one component, got an empty sequence"),
    ([0, 0], ValueError, "component 0 is given twice: each component's sWeights are summed once"),
    ([0, 2], ValueError, "invalid input: component 2 is out of range for 2 PDFs"),
    ("0", TypeError, "component must be an integer or a sequence of integers, got 'str'"),
    ([0, 1.0], TypeError, "component[1] must be an integer, got 'float'"),
])
def test_refusals(toy, fit, component, kind, message):
    data, t, _ = toy
    for run in (lambda: tessfold.sweighted_histogram(data, PDFS, fit, t, 3, component=component,
                                                     shape_parameters=shapes()),
                lambda: tessfold.sweighted_fit(data, PDFS, fit, t, lifetime, TAU, component=component,
                                               shape_parameters=shapes())):
        with pytest.raises(kind) as raised:
            run()
        assert str(raised.value) == message
