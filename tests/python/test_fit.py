"""Whole fits through the Python API: results, sum rules, the PDF cache and fit-time errors."""

import math
import weakref

import numpy as np
import pytest

import tessfold
from tessfold import ShapeParameter, splot

LO, HI = 0.0, 10.0


def gaussian(data, shape):
    mu, sigma = shape["mu"], shape["sigma"]
    norm = 0.5 * (math.erf((HI - mu) / (sigma * math.sqrt(2))) - math.erf((LO - mu) / (sigma * math.sqrt(2))))
    x = data[:, 0]
    return np.exp(-0.5 * ((x - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi) * norm)


def exponential(data, shape):
    lam = 0.3
    return lam * np.exp(-lam * data[:, 0]) / (1 - math.exp(-lam * HI))


@pytest.fixture(scope="module")
def toy():
    rng = np.random.default_rng(11)
    signal = rng.normal(5.0, 0.5, 4000)
    signal = signal[(signal > LO) & (signal < HI)][:2000]
    background = rng.exponential(1 / 0.3, 20000)
    background = background[background < HI][:6000]
    return np.concatenate([signal, background])[:, None]


def shapes():
    return [ShapeParameter("sigma", 0.8, 0.05, 3.0), ShapeParameter("mu", 4.5, 2.0, 8.0)]


@pytest.fixture(scope="module")
def fitted(toy):
    return splot(toy, [gaussian, exponential], shape_parameters=shapes())


def test_fit_recovers_the_toy(fitted, toy):
    r = fitted
    assert r.success and r.message.startswith("Success: ")
    assert abs(r.yields[0] - 2000) < 3 * r.yield_errors[0]
    assert abs(r.yields[1] - 6000) < 3 * r.yield_errors[1]
    assert abs(r.shape_parameters["mu"] - 5.0) < 3 * r.shape_errors["mu"]
    assert abs(r.shape_parameters["sigma"] - 0.5) < 3 * r.shape_errors["sigma"]
    assert 30 < r.yield_errors[0] < 80
    assert r.hessian_evaluations == 1
    # Every evaluation of the search computes the value; only some need the gradient.
    assert r.objective_evaluations >= r.gradient_evaluations >= 3
    assert r.sweights.shape == (toy.shape[0], 2)
    assert r.fit_covariance.shape == (4, 4)
    # fit_covariance keeps declaration order: sigma at 2, mu at 3.
    assert math.isclose(math.sqrt(r.fit_covariance[2, 2]), r.shape_errors["sigma"], rel_tol=1e-12)
    assert math.isclose(math.sqrt(r.fit_covariance[3, 3]), r.shape_errors["mu"], rel_tol=1e-12)
    assert list(r.shape_parameters) == ["mu", "sigma"]
    assert list(r.shape_errors) == ["mu", "sigma"]


def test_sweight_sum_rules(fitted):
    r = fitted
    np.testing.assert_allclose(r.sweights.sum(axis=0), r.yields, rtol=1e-5)
    np.testing.assert_allclose(r.sweights.sum(axis=1), 1.0, atol=1e-5)
    np.testing.assert_allclose(r.covariance, r.covariance.T, rtol=1e-10)


def test_weighted_fit_sum_rules(toy):
    weights = np.where(np.arange(toy.shape[0]) % 3 == 0, 0.5, 1.25)
    r = splot(toy, [gaussian, exponential], shape_parameters=shapes(), weights=weights)
    np.testing.assert_allclose(r.sweights.sum(axis=0), r.yields, rtol=1e-5)
    np.testing.assert_allclose(r.sweights.sum(axis=1), weights, atol=1e-5)
    assert math.isclose(r.yields.sum(), weights.sum(), rel_tol=1e-5)


def test_single_component_sweights_equal_the_weights(toy):
    r = splot(toy, [exponential])
    assert r.success
    np.testing.assert_allclose(r.sweights[:, 0], 1.0, rtol=1e-6)
    assert math.isclose(r.yields[0], toy.shape[0], rel_tol=1e-6)
    assert math.isclose(r.covariance[0, 0], r.yields[0] ** 2 / toy.shape[0], rel_tol=1e-9)
    assert r.shape_parameters == {} and r.shape_errors == {}
    assert r.fit_covariance.shape == (1, 1)


class Counter:
    def __init__(self, pdf):
        self.pdf = pdf
        self.points = []

    def __call__(self, data, shape):
        self.points.append(dict(shape))
        return self.pdf(data, shape)


def test_cache_means_no_python_calls_without_shape_parameters(toy):
    g = Counter(lambda d, p: gaussian(d, {"mu": 5.0, "sigma": 0.5}))
    e = Counter(exponential)
    r = splot(toy, [g, e])
    assert r.success
    # Only the probe pass calls Python: every later request is at the same (empty) point.
    assert len(g.points) == 1 and len(e.points) == 1


@pytest.mark.filterwarnings("ignore:tessfold.splot:RuntimeWarning")
def test_cache_calls_python_once_per_new_shape_point(toy):
    g = Counter(gaussian)
    e = Counter(exponential)
    splot(toy, [g, e], shape_parameters=shapes(), max_steps=1)
    # Consecutive requests at one point are answered from the cache.
    for counter in (g, e):
        assert counter.points[0] == {"mu": 4.5, "sigma": 0.8}
        assert all(a != b for a, b in zip(counter.points, counter.points[1:]))
    assert len(g.points) == len(e.points)


@pytest.mark.parametrize(
    ("exception", "message"),
    [
        (ValueError("bad"), "PDF evaluation failed: ValueError: bad"),
        (ValueError(), "PDF evaluation failed: ValueError: "),
        (KeyboardInterrupt(), "PDF evaluation failed: KeyboardInterrupt: "),
        (SystemExit(3), "PDF evaluation failed: SystemExit: 3"),
        (np.linalg.LinAlgError("singular"), "PDF evaluation failed: LinAlgError: singular"),
    ],
)
def test_pdf_exception_during_the_fit(toy, exception, message):
    def failing(data, shape):
        if shape["mu"] != 4.5:
            raise exception
        return gaussian(data, shape)

    with pytest.raises(tessfold.SPlotError) as info:
        splot(toy, [failing, exponential], shape_parameters=shapes())
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_exception_whose_str_fails(toy):
    class Weird(Exception):
        def __str__(self):
            raise RuntimeError("no")

    def failing(data, shape):
        if shape["mu"] != 4.5:
            raise Weird()
        return gaussian(data, shape)

    with pytest.raises(tessfold.SPlotError, match=r"^PDF evaluation failed: test_exception_whose_str_fails\.<locals>\.Weird: <exception str\(\) failed>$"):
        splot(toy, [failing, exponential], shape_parameters=shapes())


@pytest.mark.parametrize(
    ("bad_output", "message"),
    [
        (lambda n: [1.0] * n, "PDF evaluation failed: PDF 1 must return a one-dimensional float64 NumPy array"),
        (lambda n: np.ones(n, np.float32), "PDF evaluation failed: PDF 1 must return a one-dimensional float64 NumPy array"),
        (lambda n: np.ones((n, 1)), "PDF evaluation failed: PDF 1 must return a one-dimensional float64 NumPy array"),
        (lambda n: np.ones(n + 1), None),
        (lambda n: -np.ones(n), None),
    ],
)
def test_bad_pdf_output_during_the_fit(toy, bad_output, message):
    n = toy.shape[0]

    def changing(data, shape):
        if shape["mu"] != 4.5:
            return bad_output(n)
        return exponential(data, shape)

    with pytest.raises(tessfold.SPlotError) as info:
        splot(toy, [gaussian, changing], shape_parameters=shapes())
    expected = message or {
        n + 1: f"PDF evaluation failed: PDF 1 returned {n + 1} values, expected {n}",
    }.get(len(bad_output(n)), "PDF evaluation failed: PDF 1 returned an invalid value for event 0")
    assert str(info.value) == expected


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({5000: -1e-300}, "PDF evaluation failed: PDF 1 returned an invalid value for event 5000"),
        ({7999: np.inf}, "PDF evaluation failed: PDF 1 returned an invalid value for event 7999"),
        ({3: np.nan, 7000: -0.5}, "PDF evaluation failed: PDF 1 returned an invalid value for event 3"),
        ({4000: -0.0, 6000: -0.0}, None),
    ],
)
def test_faults_in_the_last_pdfs_output_during_the_fit(toy, changes, message):
    # Past the first evaluation, one bad value among thousands of good ones,
    # where the mixture density may stay positive: the same error as at the start.
    def with_changes(changes):
        def pdf(data, shape):
            values = exponential(data, shape)
            if shape["mu"] != 4.5:
                for event, value in changes.items():
                    values[event] = value
            return values

        return pdf

    if message is None:
        # -0.0 is a valid density: the fit is that of +0.0.
        r = splot(toy, [gaussian, with_changes(changes)], shape_parameters=shapes())
        reference = splot(toy, [gaussian, with_changes(dict.fromkeys(changes, 0.0))], shape_parameters=shapes())
        assert r.minimum_nll == reference.minimum_nll
        assert np.array_equal(r.sweights, reference.sweights)
        return
    with pytest.raises(tessfold.SPlotError) as info:
        splot(toy, [gaussian, with_changes(changes)], shape_parameters=shapes())
    assert str(info.value) == message


@pytest.mark.parametrize(("value", "shown"), [(np.nan, "NaN"), (np.inf, "inf"), (-0.5, "-0.5")])
@pytest.mark.parametrize("which", [0, 1])
@pytest.mark.parametrize("at_start", [True, False])
def test_an_invalid_value_is_noted_with_its_point(toy, value, shown, which, at_start):
    # The message stays as it is; a note gives the value and the shape point
    # of the call that returned it, in ascending UTF-8 order of the names. PDF
    # 0's values are checked as they come, PDF 1's by the event sum's pass.
    calls = []

    def spoiled(pdf):
        def wrapped(data, shape):
            values = pdf(data, shape)
            calls.append(dict(shape))
            if at_start or shape["mu"] != 4.5:
                values[77] = value
            return values

        return wrapped

    pdfs = [gaussian, exponential]
    pdfs[which] = spoiled(pdfs[which])
    with pytest.raises(tessfold.SPlotError) as info:
        splot(toy, pdfs, shape_parameters=shapes())
    assert str(info.value) == f"PDF evaluation failed: PDF {which} returned an invalid value for event 77"
    if at_start:
        assert info.value.__notes__ == [f'the value is {shown} at "mu" = 4.5, "sigma" = 0.8']
    else:
        point = ", ".join(f'"{name}" = {np.format_float_positional(calls[-1][name], unique=True, trim="-")}'
                          for name in ("mu", "sigma"))
        assert calls[-1]["mu"] != 4.5
        assert info.value.__notes__ == [f"the value is {shown} at {point}"]


def test_an_invalid_value_without_shape_parameters_notes_the_value_alone():
    data = np.linspace(0, 1, 5)[:, None]
    with pytest.raises(tessfold.SPlotError) as info:
        splot(data, [lambda d, p: np.array([1.0, 1.0, -1e-300, 1.0, 1.0])])
    assert str(info.value) == "PDF evaluation failed: PDF 0 returned an invalid value for event 2"
    assert info.value.__notes__ == ["the value is -0." + "0" * 299 + "1"]


def test_first_evaluation_checks_reach_python_as_splot_error():
    data = np.linspace(0, 1, 5)[:, None]
    cases = [
        (lambda d, p: np.array([1.0, 1.0, np.nan, 1.0, 1.0]), "PDF evaluation failed: PDF 0 returned an invalid value for event 2"),
        (lambda d, p: np.array([1.0, 0.0, 1.0, 1.0, 1.0]), "PDF evaluation failed: all PDFs are zero for event 1"),
    ]
    for pdf, message in cases:
        with pytest.raises(tessfold.SPlotError) as info:
            splot(data, [pdf])
        assert str(info.value) == message
    with pytest.raises(tessfold.SPlotError) as info:
        splot(data, [lambda d, p: np.ones(5), lambda d, p: d[:, 0] + 1.0], initial_yields=[1e308, 1e308])
    assert str(info.value) == "optimization failed: mixture density is not finite for event 0"


def test_identical_pdfs_are_not_identifiable():
    data = np.linspace(0, 1, 50)[:, None]
    with pytest.raises(tessfold.SPlotError) as info:
        splot(data, [lambda d, p: 2 * d[:, 0] + 0.1] * 2)
    assert str(info.value).startswith("singular yield covariance: ")


def test_step_limit_result_is_complete(toy):
    # One step from the start leaves the width where the likelihood is not yet convex.
    with pytest.warns(RuntimeWarning) as record:
        r = splot(toy, [gaussian, exponential], shape_parameters=shapes(), max_steps=1)
    texts = [str(w.message) for w in record]
    assert texts[0].startswith('tessfold.splot: the fit did not converge: the minimiser stopped with "Message: '
                               'Maximum number of steps reached (1)". The result is returned as it is')
    assert any('the error of shape parameter "sigma" is NaN' in text for text in texts)
    assert not r.success
    assert r.message == "Message: Maximum number of steps reached (1)"
    assert r.sweights.shape == (toy.shape[0], 2)
    assert r.hessian_evaluations == 1


def test_unused_shape_parameter_has_zero_error(toy):
    params = shapes() + [ShapeParameter("unused", 1.0, -1.0, 2.0)]
    with pytest.warns(RuntimeWarning) as record:
        r = splot(toy, [gaussian, exponential], shape_parameters=params)
    # An error of 0 is no measurement: the parameter is named, and nothing else is said.
    assert [str(w.message) for w in record] == [
        'tessfold.splot: the data do not constrain shape parameter "unused": the negative log-likelihood does not '
        "change measurably along it, so its error of 0 is not a measurement. Check that a PDF reads it under this "
        "name, and that the event weights are not vanishingly small."
    ]
    assert r.shape_errors["unused"] == 0.0
    assert r.shape_parameters["unused"] == 1.0
    assert np.all(r.fit_covariance[4, :] == 0.0) and np.all(r.fit_covariance[:, 4] == 0.0)


def test_pdf_writing_into_data_does_not_change_the_fit_rows():
    data = np.linspace(0.05, 0.95, 40)[:, None].copy()
    original = data.copy()

    def vandal(d, p):
        values = 2 * d[:, 0].clip(0, 1)
        d[:] = 0.5
        return values + 0.01

    def flat(d, p):
        return np.ones(d.shape[0])

    with pytest.warns(RuntimeWarning, match="effective sample size"):
        r = splot(data, [vandal, flat])
    assert np.all(data == 0.5)
    rows_sum = r.sweights.sum(axis=1)
    np.testing.assert_allclose(rows_sum, 1.0, atol=1e-6)
    assert original.shape == data.shape


def test_concurrent_calls_from_threads_are_independent(toy):
    from concurrent.futures import ThreadPoolExecutor

    reference = splot(toy, [gaussian, exponential], shape_parameters=shapes())
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: splot(toy, [gaussian, exponential], shape_parameters=shapes()), range(8)))
    for r in results:
        np.testing.assert_array_equal(r.yields, reference.yields)
        np.testing.assert_array_equal(r.sweights, reference.sweights)
        assert r.message == reference.message


def _same_result(a, b):
    assert a.yields.tobytes() == b.yields.tobytes()
    assert a.fit_covariance.tobytes() == b.fit_covariance.tobytes()
    assert a.sweights.tobytes() == b.sweights.tobytes()
    assert a.minimum_nll == b.minimum_nll
    assert dict(a.shape_parameters) == dict(b.shape_parameters)
    assert (a.objective_evaluations, a.gradient_evaluations) == (b.objective_evaluations, b.gradient_evaluations)


@pytest.mark.parametrize("keep", ["keep-the-array", "return-a-view"])
def test_pdf_output_reused_by_the_pdf_never_changes_cached_values(toy, keep):
    # The signal PDF keeps what it returned (or returns a view of what it
    # keeps); the background PDF, called next, scribbles over it. The cached
    # signal values must be a copy, so the fit is the ordinary one.
    kept = []

    def signal(data, shape):
        values = gaussian(data, shape)
        kept.append(values)
        return values[:] if keep == "return-a-view" else values

    def background(data, shape):
        if kept:
            kept[-1][:] = 1e-3
        return exponential(data, shape)

    reference = splot(toy, [gaussian, exponential], shape_parameters=shapes())
    result = splot(toy, [signal, background], shape_parameters=shapes())
    _same_result(result, reference)


class _Subclass(np.ndarray):
    pass


def _weakly_cached(pdf, key, cache):
    # The memoising idiom: one output buffer per key, kept in a
    # WeakValueDictionary, so on return the caller holds the only reference.
    def call(data, shape):
        out = cache.get(key)
        if out is None:
            out = np.empty(data.shape[0])
            cache[key] = out
        out[:] = pdf(data, shape)
        return out

    return call


def _subclass_instance(pdf, key, cache):
    def call(data, shape):
        out = _Subclass(data.shape[0])
        out[:] = pdf(data, shape)
        return out

    return call


def _read_only(pdf, key, cache):
    def call(data, shape):
        out = pdf(data, shape)
        out.flags.writeable = False
        return out

    return call


@pytest.mark.parametrize("declared", [False, True], ids=["undeclared", "declared"])
@pytest.mark.parametrize(
    ("wrap", "shared"),
    [(_weakly_cached, False), (_weakly_cached, True), (_subclass_instance, False), (_read_only, False)],
    ids=["weak buffer per PDF", "one weak buffer shared", "ndarray subclass", "read-only output"],
)
def test_outputs_others_can_reach_are_copied(toy, wrap, shared, declared):
    # Only a plain array that nothing else can reach is kept without a copy;
    # any other output gives the fit of PDFs returning fresh arrays, bit for bit.
    cache = weakref.WeakValueDictionary()

    def declare(pdfs):
        if declared:
            pdfs[0].shape_parameters, pdfs[1].shape_parameters = ("mu", "sigma"), ()
        return pdfs

    def fresh(pdf):
        return lambda data, shape: pdf(data, shape)

    reference = splot(toy, declare([fresh(gaussian), fresh(exponential)]), shape_parameters=shapes())
    wrapped = [wrap(gaussian, "signal", cache), wrap(exponential, "signal" if shared else "background", cache)]
    result = splot(toy, declare(wrapped), shape_parameters=shapes())
    assert reference.success
    _same_result(result, reference)


def test_yield_errors_are_accurate_for_a_large_fit():
    # Yields only: the Hessian is sum_e f_j f_k / D^2 in closed form. The
    # numerical one divides differences of an NLL of ~3e5 terms by h^2, so the
    # rounding of the event sum matters; a plain sum was off by ~1% here.
    rng = np.random.default_rng(3)
    n = 300_000
    x = np.concatenate([rng.normal(5.0, 0.5, n // 3), rng.exponential(1 / 0.3, 3 * n)])
    x = x[(x > 0) & (x < 10)]
    rng.shuffle(x)
    data = x[:n, None]
    shape = {"mu": 5.0, "sigma": 0.5}

    def signal(data, _):
        return gaussian(data, shape)

    result = splot(data, [signal, exponential])
    f = np.stack([signal(data, shape), exponential(data, shape)], axis=1)
    scaled = f / (f @ result.yields)[:, None]
    exact = np.linalg.inv(scaled.T @ scaled)
    np.testing.assert_allclose(result.fit_covariance, exact, rtol=1e-3)


def test_large_fit_is_the_same_whether_pdf_outputs_are_copied_or_adopted():
    # 600,000 events: every PDF column (and the weights) is large enough for
    # the engine's huge-page buffers. A PDF that keeps its output makes the
    # adapter copy it; a fresh output is adopted as it is. Same fit, bit for bit.
    rng = np.random.default_rng(5)
    x = np.concatenate([rng.normal(5.0, 0.5, 200_000), rng.exponential(1 / 0.3, 600_000)])
    x = x[(x > LO) & (x < HI)][:600_000]
    rng.shuffle(x)
    data = x[:, None]
    weights = np.where(np.arange(x.size) % 7 == 0, 0.5, 1.0)
    kept = []

    def keeping(pdf):
        def call(data, shape):
            kept[:] = [pdf(data, shape)]
            return kept[0]

        return call

    adopted = splot(data, [gaussian, exponential], shape_parameters=shapes(), weights=weights)
    copied = splot(data, [keeping(gaussian), keeping(exponential)], shape_parameters=shapes(), weights=weights)
    assert adopted.success
    _same_result(copied, adopted)
    assert abs(adopted.yields.sum() - weights.sum()) < 1e-5 * weights.sum()
