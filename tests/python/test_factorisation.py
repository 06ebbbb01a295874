"""The factorisation test and the category PDFs: their statistics against direct computations, their refusals."""

import math
import warnings

import numpy as np
import pytest

import tessfold

HI = 10.0
SIGMA = 0.5


def signal(data, p):
    mu = p["mu"]
    norm = 0.5 * (math.erf((HI - mu) / (SIGMA * math.sqrt(2))) + math.erf(mu / (SIGMA * math.sqrt(2))))
    return np.exp(-0.5 * ((data[:, 0] - mu) / SIGMA) ** 2) / (SIGMA * math.sqrt(2 * math.pi) * norm)


def background(data, p):
    lam = p["lam"]
    return lam * np.exp(-lam * data[:, 0]) / -math.expm1(-lam * HI)


PDFS = [signal, background]


def shapes():
    return [tessfold.ShapeParameter("mu", 5.0, 4.0, 6.0), tessfold.ShapeParameter("lam", 0.3, 0.01, 2.0)]


def make_toy(rng, n_signal=1500, n_background=3000, slope_change=0.0):
    ns, nb = rng.poisson(n_signal), rng.poisson(n_background)
    t = np.concatenate([rng.exponential(1.5, ns), rng.exponential(0.7, nb)])
    lam = 0.3 * (1.0 + slope_change * (t[ns:] > 0.7))
    m_b = rng.exponential(1.0 / lam)
    m = np.concatenate([rng.normal(5.0, SIGMA, ns), m_b])
    keep = (m > 0) & (m < HI)
    return m[keep][:, None].copy(), t[keep].copy()


@pytest.fixture(scope="module")
def toy():
    return make_toy(np.random.default_rng(38))


@pytest.fixture(scope="module")
def weights(toy):
    return np.where(np.arange(len(toy[1])) % 4 == 0, -0.3, 1.4)


def quiet(function, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return function(*args, **kwargs)


def test_likelihood_ratio_is_twice_the_shared_fit_less_the_splits(toy):
    data, t = toy
    r = tessfold.factorisation_test(data, PDFS, t, shape_parameters=shapes())
    assert (r.method, r.ndof, r.success, r.message) == ("likelihood-ratio", 2, True, "all 3 fits converged")
    assert r.statistic == max(0.0, 2 * (r.shared_result.minimum_nll - sum(s.minimum_nll for s in r.split_results)))
    # Two degrees of freedom: P(chi2_2 >= x) = exp(-x / 2).
    assert r.p_value == pytest.approx(math.exp(-r.statistic / 2), rel=1e-14)
    assert repr(r) == (f"FactorisationTestResult(method='likelihood-ratio', statistic={r.statistic!r}, ndof=2, "
                       f"p_value={r.p_value!r}, success=True)")
    # Two splits of equal counts at the median; each split fit is splot on its events, started
    # from the shared fit's point (its yields of the split, the shared shapes).
    assert r.edges[0] == t.min() and r.edges[2] == t.max()
    below = t < r.edges[1]
    assert below.sum() == len(t) // 2
    start = [tessfold.ShapeParameter(p.name, r.shared_values[p.name], p.lower, p.upper) for p in shapes()]
    for c, (events, split, values, errors) in enumerate(zip((below, ~below), r.split_results, r.split_values,
                                                             r.split_errors)):
        direct = tessfold.splot(data[events], PDFS, shape_parameters=start,
                                initial_yields=list(r.shared_result.yields[2 * c:2 * c + 2]))
        assert np.array_equal(direct.yields, split.yields)
        assert values == direct.shape_parameters and errors == direct.shape_errors
    assert r.shared_values == r.shared_result.shape_parameters and r.shared_errors == r.shared_result.shape_errors
    assert r.shared_result.yields.shape == (4,)


def test_wald_statistic_is_the_precision_weighted_spread_of_the_splits(toy, weights):
    data, t = toy
    r = tessfold.factorisation_test(data, PDFS, t, shape_parameters=shapes(), weights=weights, bins=3)
    assert (r.method, r.ndof, r.success) == ("wald", 4, True)
    values, precisions = [], []
    for c, split in enumerate(r.split_results):
        events = (t >= r.edges[c]) & ((t < r.edges[c + 1]) if c < 2 else (t <= r.edges[c + 1]))
        covariance = tessfold.asymptotic_covariance(data[events], PDFS, split, shape_parameters=shapes(),
                                                    weights=weights[events])
        values.append(np.array([r.split_values[c]["mu"], r.split_values[c]["lam"]]))
        precisions.append(np.linalg.inv(covariance[2:, 2:]))
    mean = np.linalg.solve(sum(precisions), sum(p @ v for p, v in zip(precisions, values)))
    expected = sum((v - mean) @ p @ (v - mean) for p, v in zip(precisions, values))
    assert r.statistic == pytest.approx(expected, rel=1e-9)
    # Four degrees of freedom: exp(-x/2) (1 + x/2).
    assert r.p_value == pytest.approx(math.exp(-r.statistic / 2) * (1 + r.statistic / 2), rel=1e-13)


def test_the_wald_statistic_agrees_with_the_likelihood_ratio_for_unit_weights(toy):
    data, t = toy
    ratio = tessfold.factorisation_test(data, PDFS, t, shape_parameters=shapes())
    wald = tessfold.factorisation_test(data, PDFS, t, shape_parameters=shapes(), method="wald")
    assert wald.method == "wald" and wald.ndof == ratio.ndof
    # Asymptotically equal: within a fraction of a unit on a few thousand events.
    assert abs(wald.statistic - ratio.statistic) < 0.25 * (1 + ratio.statistic)


def test_a_slope_that_changes_with_the_control_is_found(rng):
    data, t = make_toy(rng, n_signal=3000, n_background=12000, slope_change=0.5)
    r = tessfold.factorisation_test(data, PDFS, t, shape_parameters=shapes())
    assert r.p_value < 1e-6
    assert r.split_values[1]["lam"] > r.split_values[0]["lam"]


def test_events_outside_the_edges_take_no_part(toy):
    data, t = toy
    edges = [0.2, 0.9, 3.0]
    inside = (t >= 0.2) & (t <= 3.0)
    r = tessfold.factorisation_test(data, PDFS, t, shape_parameters=shapes(), bins=edges)
    same = tessfold.factorisation_test(data[inside], PDFS, t[inside], shape_parameters=shapes(), bins=np.array(edges))
    assert np.array_equal(r.edges, edges)
    assert r.statistic == same.statistic and r.shared_values == same.shared_values


def test_given_starting_yields_are_shared_out_by_the_splits_weight(toy):
    data, t = toy
    r = tessfold.factorisation_test(data, PDFS, t, shape_parameters=shapes(), initial_yields=[1000.0, 3000.0],
                                    max_steps=None, tolerance=1e-9)
    assert r.success and r.ndof == 2


def test_a_failing_fit_is_named_in_a_note(toy):
    data, t = toy

    # Every fit calls the PDF on one split's rows (the shared fit's category
    # PDFs too); the shared fit runs first.
    def broken(d, p):
        if len(d) < len(t):
            raise ZeroDivisionError("no")
        return signal(d, p)

    with pytest.raises(ZeroDivisionError) as raised:
        tessfold.factorisation_test(data, [broken, background], t, shape_parameters=shapes())
    assert raised.value.__notes__ == ["in the shared fit of all 2 splits"]


def test_an_invalid_value_is_noted_with_its_point_before_the_fit_is_named(toy):
    data, t = toy

    def spoiled(d, p):
        values = signal(d, p)
        values[1] = np.nan
        return values

    with pytest.raises(tessfold.SPlotError) as raised:
        tessfold.factorisation_test(data, [spoiled, background], t, shape_parameters=shapes())
    assert str(raised.value) == "PDF evaluation failed: PDF 0 returned an invalid value for event 3"
    low, edge = float(t.min()), float(np.sort(t)[len(t) // 2])
    assert raised.value.__notes__ == [
        'the value is NaN at "lam" = 0.3, "mu" = 5', "in the shared fit of all 2 splits",
        f"the shared fit's PDF 0 is pdfs[0] in split 0 (control in [{low!r}, {edge!r})); its event 3 is event 3 of data"]


@pytest.mark.parametrize("changes, kind, message", [
    (dict(shape_parameters=[]), ValueError,
     "no shape parameter is floated: the test compares the splits' fitted shapes, so shape_parameters must hold "
     "at least one"),
    (dict(method="lr"), ValueError, "method must be 'likelihood-ratio', 'wald' or None, got 'lr'"),
    (dict(method=1), TypeError, "method must be 'likelihood-ratio', 'wald' or None, got 1"),
    (dict(method="likelihood-ratio", weights="w"), ValueError,
     "method='likelihood-ratio' needs unit weights: with event weights the likelihood ratio is not chi-square "
     "distributed; use method='wald'"),
    (dict(bins=1), ValueError,
     "bins must be an integer of at least 2 or a 1-D sequence of at least 3 increasing finite edges, got 1"),
    (dict(bins=[0.0, 1.0]), ValueError,
     "bins must be an integer of at least 2 or a 1-D sequence of at least 3 increasing finite edges, got [0.0, 1.0]"),
    (dict(bins=[0.0, 2.0, 1.0]), ValueError,
     "bins must be an integer of at least 2 or a 1-D sequence of at least 3 increasing finite edges, "
     "got [0.0, 2.0, 1.0]"),
    (dict(bins="2"), TypeError,
     "bins must be an integer of at least 2 or a 1-D sequence of at least 3 increasing finite edges, got '2'"),
    (dict(bins=[-2.0, -1.0, 1.0]), ValueError,
     "split 0 of 2, control in [-2.0, -1.0), holds no events: choose other bins"),
    (dict(control="mass"), ValueError,
     "control is identical to data column 0: the fit discriminates on it, so its independence of the "
     "discriminating variables cannot be tested"),
    (dict(control="mass in MeV"), ValueError,
     "control is identical to data column 0: the fit discriminates on it, so its independence of the "
     "discriminating variables cannot be tested"),
    (dict(control="short"), ValueError, "control has 10 events, expected {n}"),
    (dict(control="nan"), ValueError, "control must be finite, got nan at event 3"),
    (dict(control="int"), TypeError,
     "control must be a float64 array of shape (n_events,) or (n_events, 1), got a int64 array of shape ({n},)"),
    (dict(weights="short"), ValueError, "weights has length 10, expected {n}"),
])
def test_refusals(toy, weights, changes, kind, message):
    data, t = toy
    controls = {"mass": data[:, 0].copy(), "mass in MeV": 1000 * data[:, 0], "short": t[:10].copy(),
                "nan": np.where(np.arange(len(t)) == 3, np.nan, t), "int": np.arange(len(t))}
    arguments = dict(shape_parameters=shapes(), control=t)
    arguments.update(changes)
    if isinstance(arguments["control"], str):
        arguments["control"] = controls[arguments["control"]]
    if arguments.get("weights") == "w":
        arguments["weights"] = weights
    elif arguments.get("weights") == "short":
        arguments["weights"] = weights[:10].copy()
    control = arguments.pop("control")
    with pytest.raises(kind) as raised:
        tessfold.factorisation_test(data, PDFS, control, **arguments)
    assert str(raised.value) == message.format(n=len(t))


def test_shape_parameters_are_required(toy):
    data, t = toy
    with pytest.raises(TypeError, match="shape_parameters"):
        tessfold.factorisation_test(data, PDFS, t)


def category_toy(rng):
    """Two run periods with their own yields and the same shapes."""
    parts = [make_toy(rng, n_signal=800, n_background=2000), make_toy(rng, n_signal=400, n_background=2500)]
    data = np.concatenate([p[0] for p in parts])
    t = np.concatenate([p[1] for p in parts])
    period = np.concatenate([np.full(len(p[1]), k) for k, p in enumerate(parts)])
    return data, t, period


def test_category_fit_with_fixed_shapes_is_the_per_category_fits(rng):
    data, t, period = category_toy(rng)
    fixed = {"mu": 5.0, "lam": 0.3}
    pdfs = [lambda d, p: signal(d, fixed), lambda d, p: background(d, fixed)]
    joint = tessfold.splot(data, tessfold.category_pdfs(pdfs, period), tolerance=1e-12)
    for c in (0, 1):
        alone = tessfold.splot(data[period == c], pdfs, tolerance=1e-12)
        assert joint.yields[2 * c:2 * c + 2] == pytest.approx(alone.yields, rel=1e-7)
        assert joint.sweights[period == c][:, 2 * c:2 * c + 2] == pytest.approx(alone.sweights, rel=1e-6, abs=1e-9)
        assert np.all(joint.sweights[period != c][:, 2 * c:2 * c + 2] == 0)


def test_category_pdfs_share_the_shapes_and_carry_them_into_the_sweighted_fit(rng):
    data, t, period = category_toy(rng)
    pdfs = tessfold.category_pdfs(PDFS, period)
    assert [(p.pdf, p.category) for p in pdfs] == [(signal, 0), (background, 0), (signal, 1), (background, 1)]
    assert np.array_equal(pdfs[2].mask, (period == 1).astype(float))
    r = tessfold.splot(data, pdfs, shape_parameters=shapes())
    assert r.success and sorted(r.shape_parameters) == ["lam", "mu"]
    assert r.sweights[:, 0].sum() == pytest.approx(r.yields[0], rel=1e-6)

    def lifetime(control, p):
        return np.exp(-control / p["tau"]) / p["tau"]

    for component in (0, 2):
        f = tessfold.sweighted_fit(data, pdfs, r, t, lifetime, [tessfold.ShapeParameter("tau", 1.0, 0.1, 10.0)],
                                   component=component, shape_parameters=shapes())
        assert f.success and abs(f.values["tau"] - 1.5) < 5 * f.errors["tau"]


def test_category_pdf_calls_its_pdf_and_masks_the_values(rng):
    data, t, period = category_toy(rng)

    def declared(d, p):
        return background(d, p)

    declared.shape_parameters = ("lam",)
    plain, marked = tessfold.category_pdfs([signal, declared], period)[2:]
    assert repr(plain) == f"CategoryPdf({signal!r}, category=1)"
    assert marked.shape_parameters == ("lam",)
    with pytest.raises(AttributeError):
        plain.shape_parameters
    values = plain(data, {"mu": 5.0})
    assert np.array_equal(values, signal(data, {"mu": 5.0}) * (period == 1))
    with pytest.raises(ValueError) as raised:
        plain(data[:5], {"mu": 5.0})
    assert str(raised.value) == f"this CategoryPdf was made for {len(t)} events and is called with 5 rows"
    with pytest.raises(TypeError):
        type(plain)()


@pytest.mark.parametrize("pdfs, category, kind, message", [
    ([], [0, 1], ValueError, "pdfs must hold at least one PDF"),
    ([signal, 3], [0, 1], TypeError, "pdfs[1] must be callable, got an object of type 'int'"),
    ([signal], [[0, 1]], ValueError, "category must be a 1-D array of one value per event, got shape (1, 2)"),
    ([signal], [], ValueError, "category must be a 1-D array of one value per event, got shape (0,)"),
])
def test_category_pdfs_refusals(pdfs, category, kind, message):
    with pytest.raises(kind) as raised:
        tessfold.category_pdfs(pdfs, category)
    assert str(raised.value) == message


def test_repeated_calls_leave_references_flat(assert_flat):
    rng = np.random.default_rng(3)
    data, t = make_toy(rng, n_signal=150, n_background=300)
    weights = np.full(len(t), 1.1)
    parameters = shapes()
    objects = [data, t, weights, signal, background, *parameters]

    def run_all():
        r = quiet(tessfold.factorisation_test, data, PDFS, t, shape_parameters=parameters, weights=weights)
        r.split_results, r.shared_values, repr(r)
        with pytest.raises(ValueError):
            tessfold.factorisation_test(data, PDFS, data[:, 0], shape_parameters=parameters)
        with pytest.raises(ValueError):
            tessfold.factorisation_test(data, PDFS, t, shape_parameters=parameters, bins=[-3.0, -2.0, 100.0])
        pdfs = tessfold.category_pdfs(PDFS, t > 1)
        pdfs[0](data, {"mu": 5.0}), repr(pdfs[1])
        with pytest.raises(ValueError):
            pdfs[0](data[:3], {"mu": 5.0})

    assert_flat(run_all, objects, repeats=20, warm_up=3, memory_limit=None)


def test_concurrent_tests_equal_serial_ones_bit_for_bit(toy, weights):
    import threading

    data, t = toy
    cases = [dict(), dict(weights=weights, bins=3), dict(method="wald")]

    def run(case):
        r = quiet(tessfold.factorisation_test, data, PDFS, t, shape_parameters=shapes(), **case)
        return r.statistic, r.p_value, r.shared_values, r.split_values, r.shared_result.sweights.tobytes()

    serial = [run(case) for case in cases]
    barrier = threading.Barrier(len(cases))
    parallel = [None] * len(cases)

    def worker(k):
        barrier.wait()
        parallel[k] = run(cases[k])

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(len(cases))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert parallel == serial


@pytest.mark.parametrize("case, message", [
    ("shape", 'the fit of split 0 ended with shape parameter "lam" at its upper bound: the chi-square distribution '
              'does not hold there'),
    ("yield", "the fit of split 0 ended with yield 0 at its lower bound: too few events of that component for the "
              "chi-square distribution to hold"),
])
def test_a_parameter_at_a_bound_makes_the_test_unsuccessful(toy, case, message):
    data, t = toy
    parameters = shapes()
    bins = 2
    if case == "shape":
        parameters[1] = tessfold.ShapeParameter("lam", 0.2, 0.01, 0.25)
    else:
        # No signal in the first split: the low masses, far below the peak.
        t = np.where(data[:, 0] < 2.5, 0.5, 1.5) + np.random.default_rng(1).uniform(0, 0.1, len(t))
        bins = [0.0, 1.0, 2.0]
    r = quiet(tessfold.factorisation_test, data, PDFS, t, shape_parameters=parameters, bins=bins)
    assert (r.success, r.message) == (False, message)
    assert r.split_results[0].success and 0 <= r.p_value <= 1


def test_no_pdf_is_handed_the_callers_rows(toy):
    data, t = toy
    kept = data.copy()

    def sorting(d, p):
        # Sorting the rows in place keeps the sample, and so the fit, as it was.
        d.sort(axis=0)
        return signal(d, p)

    r = tessfold.factorisation_test(data, [sorting, background], t, shape_parameters=shapes())
    assert np.array_equal(data, kept)
    assert r.success and r.statistic > 0


def test_a_shape_no_pdf_reads_counts_in_no_degree_of_freedom(toy):
    data, t = toy
    unread = shapes() + [tessfold.ShapeParameter("nu", 1.0, 0.0, 2.0)]
    with pytest.warns(RuntimeWarning, match='the data do not constrain shape parameter "nu"'):
        r = tessfold.factorisation_test(data, PDFS, t, shape_parameters=unread)
    plain = tessfold.factorisation_test(data, PDFS, t, shape_parameters=shapes())
    assert (r.ndof, r.success, r.statistic) == (2, True, pytest.approx(plain.statistic, rel=1e-6))
    assert r.p_value == pytest.approx(math.exp(-r.statistic / 2), rel=1e-14)
    assert r.message == ('all 3 fits converged; shape parameter "nu" is constrained by no fit (error 0 in the shared '
                         'fit) and counted in no degree of freedom')
    with pytest.warns(RuntimeWarning, match='the data do not constrain shape parameter "nu"'):
        with pytest.raises(ValueError) as raised:
            tessfold.factorisation_test(data, PDFS, t, shape_parameters=unread, method="wald")
    assert str(raised.value) == (
        'shape parameter "nu" is constrained by no fit (error 0 in the shared fit: no PDF reads it): the Wald '
        'statistic needs the covariance of every one; leave it out of shape_parameters')


@pytest.mark.parametrize("bins", ["events + 1", 10**8, 2**62, 2**70])
def test_more_splits_than_events_are_refused_before_any_allocation(toy, bins):
    data, t = toy
    bins = len(t) + 1 if bins == "events + 1" else bins
    with pytest.raises(ValueError) as raised:
        tessfold.factorisation_test(data, PDFS, t, shape_parameters=shapes(), bins=bins)
    assert str(raised.value) == f"bins must be at most the number of events, {len(t)}, as a number of splits, got {bins}"


@pytest.mark.parametrize("case", ["nan", "negative", "zero split"])
def test_weights_are_refused_by_name_and_fault(toy, case):
    data, t = toy
    median = float(np.median(t))
    low, high = float(t.min()), float(t.max())
    bins = 2
    if case == "nan":
        weights = np.where(np.arange(len(t)) == 3, np.nan, 1.0)
        message = "weights must be finite, got nan at event 3"
    elif case == "negative":
        weights = -np.ones(len(t))
        below = int((t < np.sort(t)[len(t) // 2]).sum())
        message = (f"weights sum to {-float(below)!r} in split 0 of 2, control in [{low!r}, "
                   f"{float(np.sort(t)[len(t) // 2])!r}): the yields of every split need a positive summed weight")
    else:
        weights = np.where(t < median, 0.0, 1.0)
        bins = [low, median, high]
        message = f"split 0 of 2, control in [{low!r}, {median!r}), holds only events of weight zero: choose other bins"
    with pytest.raises(ValueError) as raised:
        tessfold.factorisation_test(data, PDFS, t, shape_parameters=shapes(), weights=weights, bins=bins)
    assert str(raised.value) == message


def test_strided_weights_are_read_as_they_are(toy, weights):
    data, t = toy
    spaced = np.empty(2 * len(t))
    spaced[::2] = weights
    contiguous = quiet(tessfold.factorisation_test, data, PDFS, t, shape_parameters=shapes(), weights=weights)
    strided = quiet(tessfold.factorisation_test, data, PDFS, t, shape_parameters=shapes(), weights=spaced[::2])
    assert (strided.statistic, strided.p_value) == (contiguous.statistic, contiguous.p_value)


@pytest.mark.parametrize("fit", ["shared", "split 1"])
def test_a_fit_error_names_the_callers_pdf_and_event(toy, fit):
    data, t = toy
    bins = [float(np.sort(t)[40]), float(np.median(t)), float(t.max())]
    inside = np.flatnonzero(t >= bins[0])
    # Split 0's last event for the shared fit (whose category PDFs call the
    # PDF on each split's rows, first of all fits), split 1's for its own fit.
    rows = np.flatnonzero((t >= bins[0]) & (t < bins[1])) if fit == "shared" else np.flatnonzero(t >= bins[1])
    event = int(rows[-1])
    seen = {"first": None, "split": False}

    def broken(d, p):
        values = background(d, p)
        # The shared fit calls its category PDFs in pairs, one split's rows
        # after the other's; a split fit calls on the same rows again.
        seen["split"] = seen["split"] or d[0, 0] == seen["first"]
        seen["first"] = d[0, 0]
        if len(d) == len(rows) and p["lam"] != 0.3 and seen["split"] == (fit != "shared"):
            values = np.where(d[:, 0] == data[event, 0], np.nan, values)
        return values

    with pytest.raises(tessfold.SPlotError) as raised:
        tessfold.factorisation_test(data, [signal, broken], t, shape_parameters=shapes(), bins=bins)
    row = int(np.flatnonzero(inside == event)[0]) if fit == "shared" else len(rows) - 1
    assert str(raised.value) == f"PDF evaluation failed: PDF 1 returned an invalid value for event {row}"
    # First the invalid value with its point, then the fit and the caller's numbering.
    assert raised.value.__notes__[0].startswith('the value is NaN at "lam" = ')
    if fit == "shared":
        assert raised.value.__notes__[1:] == [
            "in the shared fit of all 2 splits",
            f"the shared fit's PDF 1 is pdfs[1] in split 0 (control in [{bins[0]!r}, {bins[1]!r})); its event "
            f"{row} is event {event} of data"]
    else:
        assert raised.value.__notes__[1:] == [
            f"in the fit of split 1 of 2 (control in [{bins[1]!r}, {bins[2]!r}])",
            f"the fit of split 1's event {row} is event {event} of data"]

@pytest.mark.parametrize("method", ["likelihood-ratio", "wald"])
def test_a_shape_one_split_leaves_unconstrained_is_named(method):
    # "nu" shapes the background above 9 only, and split 0 holds no event there.
    rng = np.random.default_rng(4)
    m = np.concatenate([rng.normal(5.0, SIGMA, 1000), rng.uniform(0.0, HI, 3000)])
    m = m[(m > 0) & (m < HI)]
    t = rng.uniform(0, 0.5, len(m)) + np.where((m > 9) | (rng.uniform(size=len(m)) < 0.4), 1.0, 0.0)

    def tail(d, p):
        return np.where(d[:, 0] > 9.0, 0.1 * (1 + p["nu"] * (d[:, 0] - 9.5)), 0.1)

    parameters = [tessfold.ShapeParameter("mu", 5.0, 4.0, 6.0), tessfold.ShapeParameter("nu", 0.0, -1.5, 1.5)]
    what = 'shape parameter "nu" unconstrained (error 0, while the shared fit constrains it)'
    with pytest.warns(RuntimeWarning, match='the data do not constrain shape parameter "nu"'):
        if method == "wald":
            with pytest.raises(ValueError) as raised:
                tessfold.factorisation_test(m[:, None], [signal, tail], t, shape_parameters=parameters, bins=[0, 1, 1.5],
                                            method=method)
        else:
            r = tessfold.factorisation_test(m[:, None], [signal, tail], t, shape_parameters=parameters,
                                            bins=[0, 1, 1.5])
    if method == "wald":
        assert str(raised.value) == (f"the fit of split 0 leaves {what}: the Wald statistic needs its covariance in "
                                     "every split; choose other bins")
    else:
        assert (r.success, r.ndof) == (False, 2)
        assert r.message == f"the fit of split 0 ended with {what}: the chi-square distribution does not hold"


@pytest.mark.parametrize("protocol", [0, 1, 2, 5])
def test_the_result_refuses_every_pickle_protocol(toy, protocol):
    import pickle

    data, t = toy
    r = tessfold.factorisation_test(data, PDFS, t, shape_parameters=shapes())
    with pytest.raises(TypeError) as raised:
        pickle.dumps(r, protocol)
    assert str(raised.value) == "cannot pickle 'tessfold.FactorisationTestResult' object"
