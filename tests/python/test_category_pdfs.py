"""Category PDFs: each evaluates its PDF on its own rows, owns what it reads, and refuses what it cannot mask."""

import math

import numpy as np
import pytest

import tessfold

HI = 10.0


def signal(data, p):
    mu, sigma = p["mu"], 0.5
    norm = 0.5 * (math.erf((HI - mu) / (sigma * math.sqrt(2))) + math.erf(mu / (sigma * math.sqrt(2))))
    return np.exp(-0.5 * ((data[:, 0] - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi) * norm)


def background(data, p):
    lam = p["lam"]
    return lam * np.exp(-lam * data[:, 0]) / -math.expm1(-lam * HI)


def shapes():
    return [tessfold.ShapeParameter("mu", 5.0, 4.0, 6.0), tessfold.ShapeParameter("lam", 0.3, 0.01, 2.0)]


@pytest.fixture(scope="module")
def categories():
    """Three run periods of different sizes, their events interleaved."""
    rng = np.random.default_rng(43)
    n = 6000
    period = rng.choice([2, 5, 7], size=n, p=[0.5, 0.3, 0.2])
    is_signal = rng.random(n) < 0.3
    m = np.where(is_signal, rng.normal(5.0, 0.5, n), rng.exponential(1 / 0.3, n))
    keep = (m > 0) & (m < HI)
    return m[keep][:, None].copy(), period[keep].copy()


def test_each_pdf_is_called_on_its_own_rows_only(categories):
    data, period = categories
    seen = []

    def counted(d, p):
        seen.append(len(d))
        return signal(d, p)

    pdfs = tessfold.category_pdfs([counted, background], period)
    r = tessfold.splot(data, pdfs, shape_parameters=shapes())
    assert r.success
    sizes = [int(np.sum(period == c)) for c in (2, 5, 7)]
    # Every shape point costs the PDF one pass over all events, split by category.
    assert len(seen) % 3 == 0 and sorted(set(seen)) == sorted(sizes)
    assert sum(seen) == len(seen) // 3 * len(data)
    for c, value in enumerate((2, 5, 7)):
        assert np.array_equal(pdfs[2 * c].rows, np.flatnonzero(period == value))
        assert pdfs[2 * c].rows is pdfs[2 * c + 1].rows


def test_values_equal_the_pdf_times_the_mask_bit_for_bit(categories):
    data, period = categories
    pdfs = tessfold.category_pdfs([signal], period)
    point = {"mu": 5.1}
    for pdf, value in zip(pdfs, (2, 5, 7)):
        out = pdf(data, point)
        assert type(out) is np.ndarray and out.dtype == np.float64 and out.shape == (len(data),)
        assert np.array_equal(out, np.where(period == value, signal(data, point), 0.0))
    (whole,) = tessfold.category_pdfs([signal], np.zeros(len(data)))
    assert np.array_equal(whole(data, point), signal(data, point))


def test_the_rows_are_owned_and_read_only(categories):
    data, period = categories
    pdf = tessfold.category_pdfs([signal], period)[0]
    expected = pdf(data, {"mu": 5.0})
    with pytest.raises(ValueError, match="read-only"):
        pdf.rows[0] = 3
    # The mask is a new array on every read: changing one changes nothing.
    mask = pdf.mask
    mask[:] = 7.0
    assert np.array_equal(pdf(data, {"mu": 5.0}), expected)
    assert np.array_equal(pdf.mask, (period == 2).astype(float))


@pytest.mark.parametrize("wrap", [np.ma.asarray, lambda v: v[::-1].copy()[::-1], np.asarray])
def test_any_float64_array_type_is_masked(categories, wrap):
    data, period = categories
    pdf = tessfold.category_pdfs([lambda d, p: wrap(signal(d, p))], period)[1]
    out = pdf(data, {"mu": 5.0})
    assert type(out) is np.ndarray
    assert np.all(out[period != 5] == 0.0)
    assert np.array_equal(out[period == 5], signal(data[period == 5], {"mu": 5.0}))


@pytest.mark.parametrize("returned, described", [
    (lambda d: d[:, 0].astype(np.float32), "an array of dtype float32 and shape ({n},)"),
    (lambda d: d[:-1, 0], "an array of dtype float64 and shape ({m},)"),
    (lambda d: [1.0] * len(d), "an object of type 'list'"),
])
def test_outputs_that_cannot_be_masked_are_refused(categories, returned, described):
    data, period = categories
    pdf = tessfold.category_pdfs([lambda d, p: returned(d)], period)[0]
    n = int(np.sum(period == 2))
    with pytest.raises(TypeError) as raised:
        pdf(data, {})
    assert str(raised.value) == (
        f"the PDF of {pdf!r} must return a 1-D float64 array of one value per row it is given ({n} rows of its "
        f"category), got " + described.format(n=n, m=n - 1))


@pytest.mark.parametrize("category, message", [
    ([0.0, np.nan, 1.0], "category must hold no NaN, which equals no value and so names no category, got NaN at event 1"),
    (np.array([1 + 0j, np.nan * 1j]), "category must hold no NaN, which equals no value and so names no category, got NaN at event 1"),
])
def test_nan_categories_are_refused(category, message):
    with pytest.raises(ValueError) as raised:
        tessfold.category_pdfs([signal], category)
    assert str(raised.value) == message


def test_called_with_something_other_than_the_events(categories):
    data, period = categories
    pdf = tessfold.category_pdfs([signal], period)[0]
    with pytest.raises(TypeError) as raised:
        pdf(data.tolist(), {})
    assert str(raised.value) == "a CategoryPdf must be called with the array of the events it was made for, got an object of type 'list'"


def test_many_categories_hold_one_index_per_event():
    n, n_categories = 100_000, 4000
    period = np.arange(n) % n_categories
    pdfs = tessfold.category_pdfs([signal, background], period)
    assert len(pdfs) == 2 * n_categories
    assert sum(p.rows.nbytes for p in pdfs[::2]) == n * np.dtype(np.intp).itemsize


def test_diagnostics_count_each_category_column_within_its_category(categories):
    data, period = categories
    pdfs = tessfold.category_pdfs([signal, background], period)
    r = tessfold.splot(data, pdfs, shape_parameters=shapes())
    d = tessfold.sweight_diagnostics(r)
    s = r.sweights
    column_category = np.repeat([2, 5, 7], 2)
    within = [np.mean(s[period == c, j] < 0) for j, c in enumerate(column_category)]
    np.testing.assert_array_equal(d["negative_fraction"], within)
    assert np.all(s[period != 2, 0] == 0)
    # Zero-weight events leave the count within the category too.
    weights = np.where(np.arange(len(data)) % 5 == 0, 0.0, 1.0)
    rw = tessfold.splot(data, pdfs, shape_parameters=shapes(), weights=weights)
    dw = tessfold.sweight_diagnostics(rw, weights)
    sw = rw.sweights
    expected = [np.sum((sw[:, j] < 0) & (period == c) & (weights != 0)) / np.sum((period == c) & (weights != 0))
                for j, c in enumerate(column_category)]
    np.testing.assert_array_equal(dw["negative_fraction"], expected)


def test_the_factorisation_test_and_the_integrals_take_category_pdfs(categories):
    data, period = categories
    pdfs = tessfold.category_pdfs([signal, background], period)
    control = np.random.default_rng(8).uniform(size=len(data))
    r = tessfold.factorisation_test(data, pdfs, control, shape_parameters=shapes())
    assert r.success and r.ndof == 2 and len(r.shared_result.yields) == 2 * len(pdfs)
    # Each split fit sees the categories of its own rows.
    in_split = control < r.edges[1]
    split = r.split_results[0]
    assert split.sweights.shape == (int(in_split.sum()), len(pdfs))
    for j, value in enumerate(np.repeat([2, 5, 7], 2)):
        assert np.all(split.sweights[period[in_split] != value, j] == 0)
    integrals = tessfold.pdf_integrals(pdfs, [(0.0, HI)], shape_parameters=shapes())
    np.testing.assert_array_equal(integrals,
                                  np.tile(tessfold.pdf_integrals([signal, background], [(0.0, HI)],
                                                                 shape_parameters=shapes()), 3))


def test_categories_of_categories_evaluate_on_both(categories):
    data, period = categories
    charge = np.arange(len(data)) % 2
    by_period = tessfold.category_pdfs([signal], period)
    both = tessfold.category_pdfs(by_period, charge)
    assert [(p.pdf.category, p.category) for p in both] == [(2, 0), (5, 0), (7, 0), (2, 1), (5, 1), (7, 1)]
    seen = []

    def counted(d, p):
        seen.append(len(d))
        return signal(d, p)

    for pdf, (value, sign) in zip(tessfold.category_pdfs(tessfold.category_pdfs([counted], period), charge),
                                  [(2, 0), (5, 0), (7, 0), (2, 1), (5, 1), (7, 1)]):
        inside = (period == value) & (charge == sign)
        out = pdf(data, {"mu": 5.0})
        assert np.array_equal(out, np.where(inside, signal(data, {"mu": 5.0}), 0.0))
        assert seen[-1] == inside.sum()
    with pytest.raises(ValueError) as raised:
        tessfold.category_pdfs(by_period, charge[:10])
    assert str(raised.value) == (
        f"a CategoryPdf made for {len(data)} events cannot be split again by a category of 10 events")


def test_the_callers_arguments_are_left_as_they_were(categories):
    data, period = categories
    pdf = tessfold.category_pdfs([signal], period)[0]
    arguments = (data, {"mu": 5.0})
    pdf(*arguments)
    pdf.__call__(*arguments)
    assert arguments[0] is data
