"""The sWeighted functions' control and bins as NumPy takes them: 1-D or 2-D controls, bins as a count or edges."""

import re

import numpy as np
import pytest

from test_sweighted import fit, histogram, lifetime, toy  # noqa: F401 (toy is a fixture)


def with_edge_events(control, edges):
    """The control with events put on each inner edge and one ulp either side of it."""
    inner = edges[1:-1]
    moved = np.concatenate([inner, np.nextafter(inner, -np.inf), np.nextafter(inner, np.inf)])
    out = control.copy()
    out[: len(moved)] = moved
    return out


@pytest.mark.parametrize(
    ("bins", "range_"),
    [(10, None), (7, (0.1, 0.7)), (3, (2.0, 2.0)), (1, None), (np.int64(13), (-1.0, 3.3))],
)
def test_a_count_of_bins_has_numpys_edges(toy, bins, range_):
    _, t, _, result = toy
    control = with_edge_events(t, np.histogram_bin_edges(t, bins, range_))
    edges = np.histogram_bin_edges(control, bins, range_)
    counts, covariance = histogram(toy, control=control, bins=bins, range=range_)
    by_edges = histogram(toy, control=control, bins=edges)
    # Events one ulp from each edge tell apart edges that differ in the last bit.
    assert counts.tobytes() == by_edges[0].tobytes()
    assert covariance.tobytes() == by_edges[1].tobytes()
    # numpy's rule: [edges[b], edges[b + 1]), the last bin closed, none outside.
    np.testing.assert_allclose(counts, np.histogram(control, edges, weights=result.sweights[:, 0])[0],
                               rtol=1e-12, atol=1e-12)


def test_a_constant_control_widens_its_range_as_numpy(toy):
    control = np.full(len(toy[1]), 2.0)
    counts, _ = histogram(toy, control=control, bins=3)
    assert np.array_equal(np.histogram_bin_edges(control, 3), [1.5, 2.0 - 1 / 6, 2.0 + 1 / 6, 2.5])
    assert counts.tobytes() == histogram(toy, control=control, bins=np.histogram_bin_edges(control, 3))[0].tobytes()


@pytest.mark.parametrize(
    "control",
    [lambda t: t[:, None].copy(), lambda t: np.column_stack([t, t])[:, :1], lambda t: np.column_stack([t, t])[:, 0]],
    ids=["column", "strided column", "strided 1-D"],
)
def test_a_histograms_control_may_be_one_column(toy, control):
    expected = histogram(toy)
    got = histogram(toy, control=control(toy[1]))
    assert [a.tobytes() for a in got] == [a.tobytes() for a in expected]


def test_a_1d_control_reaches_the_control_pdf_as_given(toy):
    t = toy[1]
    seen = []

    def one_variable(control, p):
        seen.append(control)
        return np.exp(-control / p["tau"]) / p["tau"]

    expected = fit(toy)
    got = fit(toy, control=t, control_pdf=one_variable)
    assert all(c is t for c in seen) and seen
    assert got.values == expected.values and got.errors == expected.errors
    for name in ("covariance", "covariance_fixed_weights", "covariance_naive"):
        assert getattr(got, name).tobytes() == getattr(expected, name).tobytes()
    assert got.minimum_nll == expected.minimum_nll


def test_a_1d_control_identical_to_data_is_refused(toy):
    with pytest.raises(ValueError) as raised:
        fit(toy, control=toy[0][:, 0].copy(), control_pdf=lambda c, p: lifetime(c[:, None], p))
    assert str(raised.value) == (
        "control is identical to data column 0: sWeights are not valid for a discriminating variable")


FIT_CONTROL = "control must be a float64 array of shape (n_events,) or (n_events, n_columns), got "
HISTOGRAM_CONTROL = "control must be a float64 array of shape (n_events,) or (n_events, 1), got "
BINS = "bins must be a positive integer or a 1-D sequence of increasing edges, got "
RANGE = "range must be None or a pair (low, high) of floats, got "


@pytest.mark.parametrize(
    ("call", "changes", "exception", "message", "note"),
    [
        (fit, {"control": np.zeros((3, 4, 5))}, TypeError, FIT_CONTROL + "a float64 array of shape (3, 4, 5)",
         "control"),
        (fit, {"control": np.zeros(5, dtype=np.int64)}, TypeError, FIT_CONTROL + "an int64 array of shape (5,)",
         "control"),
        (fit, {"control": [1.0, 2.0]}, TypeError, FIT_CONTROL + "a list of length 2", "control"),
        (histogram, {"control": np.zeros((7, 2))}, ValueError, HISTOGRAM_CONTROL + "a float64 array of shape (7, 2)",
         "control"),
        (histogram, {"control": np.float64(1.5)}, TypeError, HISTOGRAM_CONTROL + "np.float64(1.5)", "control"),
        (histogram, {"control": None}, TypeError, HISTOGRAM_CONTROL + "an object of type 'NoneType'", "control"),
        (histogram, {"bins": 0}, ValueError, BINS + "0", "bins"),
        (histogram, {"bins": -3}, ValueError, BINS + "-3", "bins"),
        (histogram, {"bins": True}, TypeError, BINS + "True", "bins"),
        (histogram, {"bins": 2.5}, TypeError, BINS + "2.5", "bins"),
        (histogram, {"bins": "auto"}, TypeError, BINS + "an object of type 'str'", "bins"),
        (histogram, {"bins": np.zeros((2, 2))}, TypeError, BINS + "a float64 array of shape (2, 2)", "bins"),
        (histogram, {"bins": np.array(4)}, TypeError, BINS + "an int64 array of shape ()", "bins"),
        (histogram, {"bins": [0.0, "1"]}, TypeError,
         BINS + "a list of length 2 whose item 1 is an object of type 'str'", "bins"),
        (histogram, {"bins": [[0.0, 1.0]]}, TypeError, BINS + "a list of length 1 whose item 0 is a list of length 2",
         "bins"),
        (histogram, {"bins": 2**70}, OverflowError, "bins is too large, got 1180591620717411303424", "bins"),
        (histogram, {"bins": 4, "range": 1.0}, TypeError, RANGE + "1.0", "range"),
        (histogram, {"bins": 4, "range": (0.0, 1.0, 2.0)}, TypeError, RANGE + "a tuple of length 3", "range"),
        (histogram, {"bins": 4, "range": ("a", 1.0)}, TypeError,
         RANGE + "a tuple of length 2 whose item 0 is an object of type 'str'", "range"),
        (histogram, {"bins": 4, "range": (2, 1)}, ValueError, "range must have low <= high, got (2, 1)", None),
        (histogram, {"bins": 4, "range": (0.0, np.inf)}, ValueError, "range must be finite, got (0.0, inf)", None),
        (histogram, {"bins": 4, "range": [np.nan, 1.0]}, ValueError, "range must be finite, got [nan, 1.0]", None),
        (histogram, {"bins": [0.0, 1.0], "range": (0.0, 1.0)}, ValueError,
         "range must be None when bins are edges, got (0.0, 1.0)", None),
        (histogram, {"bins": 3, "control": np.full(800, np.nan)}, ValueError,
         lambda n: f"invalid input: control has 800 events, expected {n}", None),
        (histogram, {"bins": [1.0]}, ValueError,
         "invalid input: bins must be at least two finite, strictly increasing edges", None),
    ],
)
def test_argument_refusals_say_what_was_expected_and_what_came(toy, call, changes, exception, message, note):
    with pytest.raises(exception) as raised:
        call(toy, **changes)
    assert str(raised.value) == (message(len(toy[1])) if callable(message) else message)
    assert getattr(raised.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def test_a_nan_control_is_refused_by_the_engine_with_a_count_of_bins(toy):
    control = np.where(np.arange(len(toy[1])) == 3, np.nan, toy[1])
    with pytest.raises(ValueError) as raised:
        histogram(toy, control=control, bins=5)
    assert str(raised.value) == "invalid input: control values must be finite"


def test_too_many_bins_of_equal_width_are_refused_before_their_edges_are_made(toy):
    weights = toy[2]
    with pytest.raises(MemoryError) as raised:
        histogram(toy, bins=2**40, weights=weights[::-1].copy())
    assert re.fullmatch(r"not enough memory: sweighted_histogram needs about \d+\.\d GB for 1099511627776 bins "
                        r"\(8 x bins\^2 bytes for the covariance\), more than the \d+\.\d GB available",
                        str(raised.value))




def one_event_passes_another(m):
    """m with one event's value moved past the next larger value, every neighbour in event order kept on its side:
    only the sorted events show that it is no monotone function of m."""
    order = np.argsort(m)
    rank = np.empty_like(order)
    rank[order] = np.arange(len(m))
    for e in range(1, len(m) - 1):
        if rank[e] + 2 < len(m):
            moved = (m[order[rank[e] + 1]] + m[order[rank[e] + 2]]) / 2
            if all((m[e] < m[k]) == (moved < m[k]) for k in (e - 1, e + 1)):
                return np.where(np.arange(len(m)) == e, moved, m)
    raise AssertionError("no such event")


IDENTICAL = " is identical to data column 0: sWeights are not valid for a discriminating variable"


@pytest.mark.parametrize(
    ("call", "control", "message"),
    [
        (fit, lambda m, t: (1000 * m)[:, None], "control column 0" + IDENTICAL),
        (fit, lambda m, t: np.column_stack([t, np.exp(m)]), "control column 1" + IDENTICAL),
        (fit, lambda m, t: 1 / m, "control" + IDENTICAL),
        (histogram, lambda m, t: np.exp(m), "control" + IDENTICAL),
        (histogram, lambda m, t: np.round(m, 2), None),
        (histogram, lambda m, t: (m - 5.28) ** 2, None),
        (histogram, lambda m, t: one_event_passes_another(m), None),
        (histogram, lambda m, t: np.where(np.arange(len(m)) == 5, np.nan, m),
         "invalid input: control values must be finite"),
    ],
    ids=["1000 mass", "exp mass beside t", "inverse mass", "exp mass", "rounded mass", "squared distance",
         "one event passes another", "one nan"],
)
def test_a_control_that_is_a_monotone_function_of_a_data_column_is_refused(toy, call, control, message):
    mass, t = toy[0][:, 0], toy[1]
    changes = {"control": control(mass, t)}
    if call is fit:
        changes["control_pdf"] = lambda c, p: np.exp(-(c if c.ndim == 1 else c[:, 0]) / p["tau"]) / p["tau"]
    else:
        changes["bins"] = 5
    if message is None:
        counts, _ = call(toy, **changes)
        assert counts.shape == (5,)
        return
    with pytest.raises(ValueError) as raised:
        call(toy, **changes)
    assert str(raised.value) == message
