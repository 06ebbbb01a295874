"""The estimates after the sWeights: refusals, a NumPy re-implementation of the stacked sandwich, a toy coverage check."""

import copy
import gc
import math
import os
import pickle
import re
import subprocess
import sys
import warnings
import weakref

import numpy as np
import pytest

import tessfold

LO, HI = 5.1, 5.5


def erf(z):
    """erf of real values, or of values with an infinitesimal imaginary part (complex
    steps): erf(x + iy) = erf(x) + iy 2/sqrt(pi) exp(-x^2) + O(y^2)."""
    z = np.asarray(z)
    real = np.vectorize(math.erf, otypes=[float])(z.real)
    if not np.iscomplexobj(z):
        return real
    return real + 1j * z.imag * (2 / math.sqrt(math.pi)) * np.exp(-z.real**2)


def gauss(m, mu, sigma):
    """The Gaussian truncated to [LO, HI]; erf takes complex steps, so they differentiate it."""
    norm = 0.5 * (erf((HI - mu) / (sigma * np.sqrt(2))) - erf((LO - mu) / (sigma * np.sqrt(2))))
    return np.exp(-0.5 * ((m - mu) / sigma) ** 2) / (sigma * np.sqrt(2 * np.pi) * norm)


def signal(data, p):
    return gauss(data[:, 0], p["mu"], p["sigma"])


def background(data, p):
    return np.full(data.shape[0], 1.0 / (HI - LO))


def lifetime(control, p):
    return np.exp(-control[:, 0] / p["tau"]) / p["tau"]


PDFS = [signal, background]


def shapes():
    return [tessfold.ShapeParameter("mu", 5.28, 5.2, 5.35), tessfold.ShapeParameter("sigma", 0.025, 0.005, 0.1)]


def tau():
    return [tessfold.ShapeParameter("tau", 1.0, 0.1, 10.0)]


def make_toy(rng, n_signal=300, n_background=500):
    ns, nb = rng.poisson(n_signal), rng.poisson(n_background)
    m = np.concatenate([rng.normal(5.28, 0.02, ns), rng.uniform(LO, HI, nb)])
    t = np.concatenate([rng.exponential(1.5, ns), rng.exponential(0.5, nb)])
    keep = (m > LO) & (m < HI)
    return m[keep][:, None].copy(), t[keep]


@pytest.fixture(scope="module")
def toy():
    data, t = make_toy(np.random.default_rng(26))
    weights = np.where(np.arange(len(t)) % 5 == 0, 0.5, 1.2)
    result = tessfold.splot(data, PDFS, shape_parameters=shapes(), weights=weights)
    return data, t, weights, result


def fit(toy, **changes):
    data, t, weights, result = toy
    arguments = dict(data=data, pdfs=PDFS, result=result, control=t[:, None].copy(), control_pdf=lifetime,
                     control_parameters=tau(), shape_parameters=shapes(), weights=weights)
    arguments.update(changes)
    return tessfold.sweighted_fit(**arguments)


def histogram(toy, **changes):
    data, t, weights, result = toy
    arguments = dict(data=data, pdfs=PDFS, result=result, control=t, bins=[0.0, 1.0, 2.0, 4.0],
                     shape_parameters=shapes(), weights=weights)
    arguments.update(changes)
    return tessfold.sweighted_histogram(**arguments)


FOREIGN = "invalid input: the result does not belong to these data, PDFs, shape parameters and weights: "


@pytest.mark.parametrize(
    ("call", "changes", "exception", "message"),
    [
        (fit, lambda d, t, w: {"component": 2}, ValueError, "invalid input: component 2 is out of range for 2 PDFs"),
        (histogram, lambda d, t, w: {"component": -1}, ValueError, "invalid input: component -1 is out of range for 2 PDFs"),
        (fit, lambda d, t, w: {"control": t[:-1, None].copy()}, ValueError,
         lambda n: f"invalid input: control has {n - 1} events, expected {n}"),
        (fit, lambda d, t, w: {"control": np.column_stack([t, d[:, 0]])}, ValueError,
         "control column 1 is identical to data column 0: sWeights are not valid for a discriminating variable"),
        (histogram, lambda d, t, w: {"control": d[:, 0].copy()}, ValueError,
         "control is identical to data column 0: sWeights are not valid for a discriminating variable"),
        (histogram, lambda d, t, w: {"weights": w[::-1].copy()}, ValueError,
         FOREIGN + "the sWeights recomputed at its point differ from its own"),
        (histogram, lambda d, t, w: {"shape_parameters": shapes()[:1]}, ValueError,
         FOREIGN + "its shape parameters are not these shape_parameters"),
        (histogram, lambda d, t, w: {"pdfs": PDFS + [background]}, ValueError, FOREIGN + "it has 2 yields for 3 PDFs"),
        (histogram, lambda d, t, w: {"result": {}}, TypeError, "'dict' object is not an instance of 'SPlotResult'"),
        (histogram, lambda d, t, w: {"bins": [0.0, 2.0, 1.0]}, ValueError,
         "invalid input: bins must be at least two finite, strictly increasing edges"),
        (fit, lambda d, t, w: {"control_parameters": []}, ValueError,
         "invalid input: the control PDF needs at least one parameter"),
        (fit, lambda d, t, w: {"control_pdf": 3}, ValueError, "control PDF must be callable"),
        (fit, lambda d, t, w: {"control_pdf": lambda c, p: np.ones(3)}, ValueError,
         lambda n: f"control PDF returned 3 values, expected {n}"),
        (fit, lambda d, t, w: {"control_pdf": lambda c, p: np.ones(len(c), dtype=np.float32)}, ValueError,
         "control PDF must return a one-dimensional float64 NumPy array"),
        (fit, lambda d, t, w: {"control_pdf": lambda c, p: np.where(np.arange(len(c)) == 7, -1.0, lifetime(c, p))},
         ValueError, 'invalid input: the control PDF is not positive and finite for event 7 at the control '
         'parameters\' start ("tau" = 1): start the control fit where the density is valid'),
    ],
)
def test_refusals_name_the_fault(toy, call, changes, exception, message):
    data, t, weights, _ = toy
    with pytest.raises(exception) as raised:
        call(toy, **changes(data, t, weights))
    assert str(raised.value) == (message(len(t)) if callable(message) else message)


def test_names_are_attributes_outside_all():
    for name in ("sweighted_fit", "sweighted_histogram", "asymptotic_covariance", "SWeightedFitResult"):
        assert hasattr(tessfold, name) and name not in tessfold.__all__


# --- A NumPy re-implementation of the stacked estimating equations ----------

def equations(zeta, m, t, w, edges=None):
    """Summed U(zeta) and the per-event parts u_e, zeta = (N0, N1, mu, sigma, W00, W01, W10, W11, control)."""
    n0, n1, mu, sigma = zeta[:4]
    W = np.reshape(zeta[4:8], (2, 2))
    V = np.linalg.inv(W)
    f = np.stack([gauss(m, mu, sigma), np.full_like(m, 1 / (HI - LO))])
    D = n0 * f[0] + n1 * f[1]
    # Complex steps: derivatives of the signal density exact to rounding.
    h = 1e-20
    g = np.stack([gauss(m, mu + 1j * h, sigma).imag / h, gauss(m, mu, sigma + 1j * h).imag / h])
    s = w * (V[0] @ f) / D
    parts = [w * f[0] / D, w * f[1] / D, w * n0 * g[0] / D, w * n0 * g[1] / D]
    parts += [w * f[k] * f[l] / D**2 for k in range(2) for l in range(2)]
    if edges is None:
        tau_ = zeta[8]
        parts.append(s * (t / tau_**2 - 1 / tau_))
    else:
        parts += [s * ((t >= lo) & ((t < hi) | ((hi == edges[-1]) & (t == hi)))) for lo, hi in zip(edges[:-1], edges[1:])]
    u = np.stack(parts, axis=1)
    total = u.sum(axis=0)
    total[:2] -= 1
    total[4:8] -= zeta[4:8]
    if edges is not None:
        total[8:] -= zeta[8:]
    return total, u


def reference_covariance(zeta, m, t, w, edges=None):
    A = np.empty((len(zeta), len(zeta)))
    for j in range(len(zeta)):
        step = 1e-6 * (abs(zeta[j]) + 1)
        up, down = zeta.copy(), zeta.copy()
        up[j] += step
        down[j] -= step
        A[:, j] = (equations(up, m, t, w, edges)[0] - equations(down, m, t, w, edges)[0]) / (2 * step)
    _, u = equations(zeta, m, t, w, edges)
    A_inv = np.linalg.inv(A)
    return A_inv @ (u.T @ u) @ A_inv.T


def information(result, m, w):
    f = np.stack([gauss(m, result.shape_parameters["mu"], result.shape_parameters["sigma"]), np.full_like(m, 1 / (HI - LO))])
    D = result.yields @ f
    return (w * f / D**2) @ f.T


# The engine's second derivatives are central differences with steps of
# about 6e-6 (|x| + 1): relative errors of about eps / h^2 ~ 1e-5 in A; the
# reference's outer differences (steps 1e-6) add about 1e-9.
RTOL = 1e-3


def test_covariances_match_a_numpy_reimplementation(toy):
    data, t, weights, result = toy
    m = data[:, 0]
    head = np.concatenate([result.yields, [result.shape_parameters["mu"], result.shape_parameters["sigma"]],
                           information(result, m, weights).ravel()])

    fitted = fit(toy)
    zeta = np.concatenate([head, [fitted.values["tau"]]])
    expected = reference_covariance(zeta, m, t, weights)
    np.testing.assert_allclose(fitted.covariance, expected[8:, 8:], rtol=RTOL)
    assert fitted.errors["tau"] == np.sqrt(fitted.covariance[0, 0])

    edges = np.array([0.0, 1.0, 2.0, 4.0])
    counts, covariance = histogram(toy, bins=edges)
    sweights = result.sweights[:, 0]
    np.testing.assert_allclose(counts, np.histogram(t, edges, weights=sweights)[0], rtol=1e-12)
    expected = reference_covariance(np.concatenate([head, counts]), m, t, weights, edges)
    np.testing.assert_allclose(covariance, expected[8:, 8:], rtol=RTOL)

    asymptotic = tessfold.asymptotic_covariance(data, PDFS, result, shape_parameters=shapes(), weights=weights)
    np.testing.assert_allclose(asymptotic, expected[:4, :4], rtol=RTOL)


def test_result_repr_and_fixed_weight_covariance(toy):
    fitted = fit(toy)
    assert repr(fitted) == (f"SWeightedFitResult(values={fitted.values!r}, errors={fitted.errors!r}, "
                            f"success=True, minimum_nll={fitted.minimum_nll!r})")
    # With the sWeights as known constants: H^-1 (sum s^2 a^2) H^-1 at the fitted lifetime.
    _, t, _, result = toy
    s, tau_ = result.sweights[:, 0], fitted.values["tau"]
    a = t / tau_**2 - 1 / tau_
    hessian = np.sum(s * (2 * t / tau_**3 - 1 / tau_**2))
    np.testing.assert_allclose(fitted.covariance_fixed_weights[0, 0], np.sum(s**2 * a**2) / hessian**2, rtol=RTOL)
    np.testing.assert_allclose(fitted.covariance_naive[0, 0], 1 / hessian, rtol=RTOL)
    with pytest.raises(TypeError):
        tessfold.SWeightedFitResult()


def test_quick_toy_coverage_of_the_lifetime():
    # 60 toys: the width of 60 unit-normal pulls has a standard deviation of
    # 1/sqrt(120) ~ 0.09, so 1 +- 0.3 holds by more than three of them.
    rng = np.random.default_rng(2026)
    pulls = []
    for _ in range(60):
        data, t = make_toy(rng)
        result = tessfold.splot(data, PDFS, shape_parameters=shapes())
        fitted = tessfold.sweighted_fit(data, PDFS, result, t[:, None].copy(), lifetime, tau(), shape_parameters=shapes())
        pulls.append((fitted.values["tau"] - 1.5) / fitted.errors["tau"])
    assert abs(np.std(pulls) - 1) < 0.3


def test_a_histogram_larger_than_the_memory_is_refused_before_any_work(toy):
    # The reversed weights would be refused when the sWeights are recomputed:
    # the memory check comes first. 8 x (2e6)^2 bytes are 32,000 GB, the output alone.
    data, t, weights, _ = toy
    with pytest.raises(MemoryError) as raised:
        histogram(toy, bins=np.linspace(0.0, 4.0, 2_000_001), weights=weights[::-1].copy())
    assert re.fullmatch(r"not enough memory: sweighted_histogram needs about 320\d\d\.\d GB for 2000000 bins "
                        r"\(8 x bins\^2 bytes for the covariance\), more than the \d+\.\d GB available",
                        str(raised.value))


@pytest.fixture(scope="module")
def large_toy():
    # Many events under a narrow peak: the stacked Jacobian's blocks span
    # many orders of magnitude (yield curvatures ~1/N, bin rows ~N).
    data, t = make_toy(np.random.default_rng(7), n_signal=5000, n_background=15000)
    return data, t, tessfold.splot(data, PDFS, shape_parameters=shapes())


@pytest.mark.parametrize("component", [0, 1])
def test_one_bin_over_every_event_is_the_yield(large_toy, component):
    # Summed over all events the sWeights give the yield (the sum rule), so a
    # single bin's variance is the yield's sandwich variance.
    data, t, result = large_toy
    counts, covariance = tessfold.sweighted_histogram(data, PDFS, result, t, [0.0, 1e3], component=component,
                                                      shape_parameters=shapes())
    asymptotic = tessfold.asymptotic_covariance(data, PDFS, result, shape_parameters=shapes())
    assert counts[0] == pytest.approx(result.yields[component], rel=1e-10)
    assert covariance[0, 0] == pytest.approx(asymptotic[component, component], rel=1e-8)
    # Unit weights: the sandwich agrees with the inverse Hessian to its sampling noise.
    assert covariance[0, 0] == pytest.approx(result.fit_covariance[component, component], rel=0.02)


def test_many_bins_of_a_large_sample(large_toy):
    data, t, result = large_toy
    edges = np.linspace(0.0, 6.0, 13)
    counts, covariance = tessfold.sweighted_histogram(data, PDFS, result, t, edges, shape_parameters=shapes())
    assert np.all(np.linalg.eigvalsh(covariance) > 0)
    # The uncertainty of the fit correlates the bins, and adds to the sum of squared sWeights.
    squares = np.histogram(t, edges, weights=result.sweights[:, 0] ** 2)[0]
    assert np.all(np.diag(covariance) >= 0.99 * squares)
    assert counts.sum() == pytest.approx(np.histogram(t, edges, weights=result.sweights[:, 0])[0].sum(), rel=1e-12)


ROUND_TRIPS = {
    **{f"pickle protocol {p}": (lambda p: lambda obj: pickle.loads(pickle.dumps(obj, p)))(p)
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
}
MATRICES = ("covariance", "covariance_fixed_weights", "covariance_naive")


@pytest.mark.parametrize("round_trip", list(ROUND_TRIPS))
def test_fit_results_round_trip(toy, round_trip):
    fitted = fit(toy)
    copied = ROUND_TRIPS[round_trip](fitted)
    assert type(copied) is tessfold.SWeightedFitResult and copied is not fitted
    assert repr(copied) == repr(fitted) and copied.message == fitted.message and copied.success is fitted.success
    assert list(copied.values.items()) == list(fitted.values.items())
    assert list(copied.errors.items()) == list(fitted.errors.items())
    for name in MATRICES:
        a, b = getattr(fitted, name), getattr(copied, name)
        assert b.tobytes() == a.tobytes() and b.shape == a.shape and not np.shares_memory(a, b)
    copied.covariance[0, 0] = -1.0
    copied.values["tau"] = 0.0
    assert fitted.covariance[0, 0] > 0 and fitted.values["tau"] > 0


@pytest.mark.parametrize(
    ("alter", "exception", "message"),
    [
        (lambda f: f.covariance.resize((2, 2), refcheck=False), ValueError,
         "SWeightedFitResult field 'covariance' must have shape (1, 1), not (2, 2)"),
        (lambda f: f.covariance_naive.resize((1,), refcheck=False), TypeError,
         "SWeightedFitResult field 'covariance_naive' must be a two-dimensional float64 numpy.ndarray"),
        (lambda f: f.values.update(tau=1), TypeError, "SWeightedFitResult field 'values' must be a dict of str -> float"),
        (lambda f: f.errors.clear(), ValueError,
         "SWeightedFitResult field 'errors' must be keyed by the names of 'values', in their order"),
        (lambda f: f.values.clear() or f.errors.clear(), ValueError,
         "SWeightedFitResult field 'values' must be a dict of at least one parameter"),
    ],
)
def test_a_result_altered_in_place_is_refused_when_dumped(toy, alter, exception, message):
    fitted = fit(toy)
    alter(fitted)
    for make_copy in [*ROUND_TRIPS.values(), lambda obj: pickle.dumps(obj, 5, buffer_callback=list().append)]:
        with pytest.raises(exception) as raised:
            make_copy(fitted)
        assert str(raised.value) == message


@pytest.mark.parametrize(
    ("index", "value", "exception", "message"),
    [
        (2, np.zeros((1, 1), np.float32), TypeError,
         "SWeightedFitResult field 'covariance' must be a two-dimensional float64 numpy.ndarray"),
        (3, np.zeros((1, 1)).view(np.ma.MaskedArray), TypeError,
         "SWeightedFitResult field 'covariance_fixed_weights' must be a two-dimensional float64 numpy.ndarray"),
        (5, 1, TypeError, "SWeightedFitResult field 'minimum_nll' must be a float"),
        (6, 1, TypeError, "SWeightedFitResult field 'success' must be a bool"),
        (7, b"ok", TypeError, "SWeightedFitResult field 'message' must be a str"),
        (0, {1: 1.0}, TypeError, "SWeightedFitResult field 'values' must be a dict of str -> float"),
    ],
)
def test_the_unpickler_refuses_bad_states(toy, index, value, exception, message):
    state = list(fit(toy).__reduce__()[1])
    state[index] = value
    with pytest.raises(exception) as raised:
        tessfold._sweighted_fit_result(*state)
    assert str(raised.value) == message
    with pytest.raises(TypeError):
        tessfold._sweighted_fit_result(*state[:-1])
    assert "_sweighted_fit_result" not in tessfold.__all__


def test_pickling_leaves_references_flat(toy, assert_flat):
    fitted = fit(toy)
    objects = [fitted, *(getattr(fitted, name) for name in MATRICES), fitted.values, tessfold.SWeightedFitResult]

    def run():
        for round_trip in ROUND_TRIPS.values():
            round_trip(fitted).covariance

    assert_flat(run, objects, repeats=50, memory_limit=None)


def test_the_lifetime_example_runs(tmp_path):
    # The example prints the fitted lifetime with its three errors and the histogram.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    run = subprocess.run([sys.executable, "-W", "error::RuntimeWarning",
                          os.path.join(root, "examples", "sweighted_lifetime_fit.py"), "--events", "8000"],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "signal lifetime: " in run.stdout and "error from covariance_naive" in run.stdout
    assert run.stdout.count(" ps: ") == 12


# --- Results and inputs that must not be taken as they come ------------------

def call_each(toy, function, **changes):
    """One of the three functions on the toy's fit, with arguments changed."""
    data, t, weights, result = toy
    arguments = dict(data=data, pdfs=PDFS, result=result, shape_parameters=shapes(), weights=weights)
    if function is tessfold.sweighted_fit:
        arguments.update(control=t[:, None].copy(), control_pdf=lifetime, control_parameters=tau())
    elif function is tessfold.sweighted_histogram:
        arguments.update(control=t, bins=[0.0, 1.0, 2.0, 4.0])
    arguments.update(changes)
    return function(**arguments)


FUNCTIONS = [tessfold.sweighted_fit, tessfold.sweighted_histogram, tessfold.asymptotic_covariance]


def fresh_result(toy, **changes):
    """The toy's fit again, with its own arrays (a result is not copyable)."""
    data, _, weights, _ = toy
    arguments = dict(shape_parameters=shapes(), weights=weights)
    arguments.update(changes)
    return tessfold.splot(data, PDFS, **arguments)


def changed_copy(toy, field, change):
    """A fit of the toy whose array `field` was changed in place, as NumPy allows."""
    result = fresh_result(toy)
    array = getattr(result, field)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        change_in_place(array, change)
    return result


def change_in_place(array, change):
    if change == "strides":
        # Columns first: the same memory read as another table.
        array.strides = (array.itemsize, array.itemsize * array.shape[0])
    elif change == "dtype":
        array.dtype = np.float32
    elif change == "flat":
        array.shape = (array.size,)
    else:
        array.shape = (1, array.size)


@pytest.mark.parametrize(("field", "change", "now"), [
    ("sweights", "dtype", lambda n: f"float32 array of shape ({n}, 4)"),
    ("sweights", "flat", lambda n: f"float64 array of shape ({2 * n},)"),
    ("sweights", "row", lambda n: f"float64 array of shape (1, {2 * n})"),
    ("sweights", "strides", None),
    ("yields", "dtype", lambda n: "float32 array of shape (4,)"),
    ("yields", "row", lambda n: "float64 array of shape (1, 2)"),
])
def test_a_result_array_changed_in_place_is_refused_before_it_is_read(toy, field, change, now):
    if change == "strides":
        # Read through its new strides, the table is not the fit's sWeights.
        for function in FUNCTIONS:
            with pytest.raises(ValueError, match=FOREIGN + "the sWeights recomputed at its point differ from its own"):
                call_each((*toy[:3], changed_copy(toy, field, change)), function)
        return
    changed = changed_copy(toy, field, change)
    expected = "(2,)" if field == "yields" else "(n_events, 2)"
    for function in FUNCTIONS:
        with pytest.raises(ValueError) as raised:
            call_each((*toy[:3], changed), function)
        assert str(raised.value) == (f"the result's '{field}' was changed: expected a float64 array of shape "
                                     f"{expected}, got a {now(len(toy[1]))}")


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("scale", [2.0, 0.5, -1.0])
def test_weights_other_than_the_fits_are_refused(toy, function, scale):
    # The sWeights at the point do not change under a common scale of the
    # weights; the yields' sum rule does.
    weights = toy[2]
    with pytest.raises(ValueError, match=r"^invalid input: the result does not belong to these weights: its yields "
                                         r"sum to .* and the weights to .*, where the yields of a converged extended "
                                         r"fit sum to the sum of its weights; allow_unconverged=True uses it anyway"):
        call_each(toy, function, weights=scale * weights)


@pytest.fixture(scope="module")
def unconverged(toy):
    with pytest.warns(RuntimeWarning, match="the fit did not converge"):
        result = fresh_result(toy, max_steps=2)
    assert not result.success
    return (*toy[:3], result)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_an_unconverged_result_is_refused_unless_allowed(unconverged, function):
    with pytest.raises(ValueError, match=r'^invalid input: the sPlot fit did not converge: its minimiser stopped '
                                         r'with ".*"; allow_unconverged=True uses it anyway, with success=False$'):
        call_each(unconverged, function)
    with pytest.warns(RuntimeWarning, match=r"the sPlot result is not a converged fit \(the sPlot fit did not "
                                            r"converge: .*\): the estimates assume the fit's equations hold"):
        out = call_each(unconverged, function, allow_unconverged=True)
    if function is tessfold.sweighted_fit:
        assert out.success is False


def test_allow_unconverged_takes_a_bool(toy):
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        call_each(toy, tessfold.asymptotic_covariance, allow_unconverged=1)


def test_a_converged_result_gives_no_warning(toy):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for function in FUNCTIONS:
            call_each(toy, function)
        assert call_each(toy, tessfold.sweighted_fit).success


def test_a_control_pdf_in_single_precision_warns(toy):
    def coarse(control, p):
        return lifetime(control, p).astype(np.float32).astype(np.float64)

    with pytest.warns(RuntimeWarning, match=r"^tessfold.sweighted_fit: control PDF returned values that are all "
                                            r"exactly representable in single precision \(float32\)"):
        call_each(toy, tessfold.sweighted_fit, control_pdf=coarse)


@pytest.mark.parametrize(("function", "change", "message"), [
    (tessfold.asymptotic_covariance, lambda d, t: {"data": np.where(np.arange(len(d))[:, None] == 3, np.nan, d)},
     "invalid input: event coordinates must be finite"),
    (tessfold.sweighted_fit, lambda d, t: {"control": np.where(np.arange(len(t)) == 3, np.nan, t)[:, None]},
     "invalid input: control values must be finite"),
    (tessfold.sweighted_fit, lambda d, t: {"control_parameters": tau() + [tessfold.ShapeParameter("unused", 1.0)]},
     'invalid input: the control PDF does not change with control parameter "unused", so the control fit cannot '
     "measure it: check that the control PDF reads it under this name, or leave it out"),
])
def test_inputs_refused_as_splot_refuses_them(toy, function, change, message):
    with pytest.raises(ValueError) as raised:
        call_each(toy, function, **change(toy[0], toy[1]))
    assert str(raised.value) == message


def test_strided_weights_are_read_like_contiguous_ones(toy):
    strided = np.repeat(toy[2], 2)[::2]
    assert not strided.flags.c_contiguous
    np.testing.assert_array_equal(call_each(toy, tessfold.asymptotic_covariance, weights=strided),
                                  call_each(toy, tessfold.asymptotic_covariance))


def test_a_result_in_a_reference_cycle_is_collected(toy):
    class Marker:
        pass

    result = call_each(toy, tessfold.sweighted_fit)
    marker = Marker()
    alive = weakref.ref(marker)
    result.values["cycle"] = (result, marker)
    del result, marker
    gc.collect()
    assert alive() is None


def test_a_collapsed_component_warns_in_each_function():
    # Signal only: the background's yield ends at its lower bound.
    rng = np.random.default_rng(3)
    data = rng.normal(5.28, 0.02, 300)[:, None]
    data = data[(data[:, 0] > LO) & (data[:, 0] < HI)].copy()
    t = rng.exponential(1.5, len(data))
    with pytest.warns(RuntimeWarning, match=".*at its lower bound|.*effective sample size"):
        result = tessfold.splot(data, PDFS, shape_parameters=shapes())
    toy = (data, t, None, result)
    for function in FUNCTIONS:
        with pytest.warns(RuntimeWarning, match=r"the sPlot result's yield of component 1 is 0.0000000000000002220446049250313, at "
                                                r"its lower bound: the fit has no minimum inside the bounds there, so "
                                                r"the errors of this component and of the estimates built on it are "
                                                r"not meaningful"):
            call_each(toy, function)


@pytest.mark.parametrize("which", ["control_pdf", "pdfs"])
@pytest.mark.parametrize("exception", [KeyboardInterrupt, ValueError])
def test_an_exception_of_a_pdf_during_the_call_propagates(toy, which, exception):
    calls = [0]

    def failing(pdf):
        def wrapped(x, p):
            calls[0] += 1
            if calls[0] == 3:  # after the probe pass
                raise exception("stop here")
            return pdf(x, p)
        return wrapped

    changes = {"control_pdf": failing(lifetime)} if which == "control_pdf" else {"pdfs": [failing(signal), background]}
    expected = exception if exception is KeyboardInterrupt else tessfold.SPlotError
    with pytest.raises(expected) as raised:
        call_each(toy, tessfold.sweighted_fit, **changes)
    if exception is KeyboardInterrupt:
        assert str(raised.value) == "stop here"
    else:
        assert str(raised.value) == "PDF evaluation failed: ValueError: stop here"
        assert isinstance(raised.value.__cause__, ValueError)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_an_invalid_value_is_noted_with_the_fitted_point(toy, function):
    def spoiled(x, p):
        values = signal(x, p)
        values[3] = -0.5
        return values

    with pytest.raises(tessfold.SPlotError) as raised:
        call_each(toy, function, pdfs=[spoiled, background])
    fitted = toy[3].shape_parameters
    assert str(raised.value) == "PDF evaluation failed: PDF 0 returned an invalid value for event 3"
    assert raised.value.__notes__ == [f'the value is -0.5 at "mu" = {fitted["mu"]!r}, "sigma" = {fitted["sigma"]!r}']


def test_a_control_fit_at_a_bound_warns_of_the_bound_and_of_nothing_else(toy):
    # The naive curvature at a bound can be negative; the reported errors are
    # the sandwich's, and the warnings speak of those.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = call_each(toy, tessfold.sweighted_fit, control_parameters=[tessfold.ShapeParameter("tau", 1.0, 0.1, 1.2)])
    texts = [str(w.message) for w in caught]
    assert out.values["tau"] == 1.2 and math.isfinite(out.errors["tau"])
    assert len(texts) == 1 and texts[0].startswith('tessfold.sweighted_fit: the fit ended with shape parameter "tau" '
                                                   '= 1.2 at its upper bound')


def test_the_rebuilt_splot_stage_tests_as_the_fit_did_whatever_a_later_tolerance():
    # Two nearly identical components: whether the information matrix's
    # inverse passes the identifiability test depends on the tolerance. The
    # fit passed it with its own; the rebuilt stage must not refuse it with
    # another (a literal 1e-8, or the control fit's tolerance).
    x = np.random.default_rng(1).normal(0.0, 1.0, 2000)[:, None].copy()

    def normal(mu):
        return lambda d, p: np.exp(-0.5 * (d[:, 0] - mu) ** 2) / np.sqrt(2 * np.pi)

    pdfs = [normal(0.0), normal(3e-6)]
    with pytest.raises(tessfold.SPlotError, match="singular yield covariance"):
        tessfold.splot(x, pdfs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = tessfold.splot(x, pdfs, tolerance=1e-3)
        covariance = tessfold.asymptotic_covariance(x, pdfs, result, allow_unconverged=True)
    assert covariance.shape == (2, 2)
