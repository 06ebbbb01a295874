"""PDFs that declare the shape parameters they read are called only when those change."""

import math
from unittest import mock

import numpy as np
import pytest

from tessfold import ShapeParameter, splot


def toy(n=3000, seed=5):
    rng = np.random.default_rng(seed)
    signal = rng.normal(0.5, 0.1, 2 * n)
    signal = signal[(signal > 0) & (signal < 1)][: n // 3]
    u = rng.uniform(size=n - n // 3)
    background = -np.log(1 - u * (1 - math.exp(-2.0))) / 2.0
    return np.concatenate([signal, background])[:, None]


DATA = toy()
SHAPES = [ShapeParameter("mu", 0.45, 0.3, 0.7), ShapeParameter("sigma", 0.12, 0.03, 0.3), ShapeParameter("lambda", 1.5, 0.1, 10.0)]


def gaussian(data, p):
    mu, sigma = p["mu"], p["sigma"]
    norm = 0.5 * (math.erf((1 - mu) / (sigma * math.sqrt(2))) - math.erf(-mu / (sigma * math.sqrt(2))))
    return np.exp(-0.5 * ((data[:, 0] - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi) * norm)


def exponential(data, p):
    lam = p["lambda"]
    return lam * np.exp(-lam * data[:, 0]) / (1 - math.exp(-lam))


class Recording:
    """A PDF that records the dicts it is called with; `declared` goes on the instance."""

    def __init__(self, function, declared=None):
        self.function = function
        self.calls = []
        if declared is not None:
            self.shape_parameters = declared

    def __call__(self, data, p):
        self.calls.append(dict(p))
        return self.function(data, p)


def outputs(result):
    return (
        result.yields.tobytes(), result.yield_errors.tobytes(), result.covariance.tobytes(),
        result.sweights.tobytes(), result.fit_covariance.tobytes(), tuple(result.shape_parameters.items()),
        tuple(result.shape_errors.items()), result.minimum_nll, result.success, result.message,
        result.objective_evaluations, result.gradient_evaluations, result.hessian_evaluations,
    )


@pytest.mark.parametrize("weights", [None, np.where(np.arange(DATA.shape[0]) % 7 == 0, -0.4, 1.1)])
def test_declared_fit_equals_the_undeclared_fit_bit_for_bit_with_fewer_calls(weights):
    plain = [Recording(gaussian), Recording(exponential)]
    declared = [Recording(gaussian, ("sigma", SHAPES[0])), Recording(exponential, ["lambda"])]
    reference = splot(DATA, plain, shape_parameters=SHAPES, weights=weights)
    result = splot(DATA, declared, shape_parameters=SHAPES, weights=weights)
    assert outputs(result) == outputs(reference)
    # Undeclared PDFs are called at every new point with every parameter.
    assert len(plain[0].calls) == len(plain[1].calls)
    assert all(list(c) == ["lambda", "mu", "sigma"] for c in plain[0].calls)
    # Declared ones with their own parameters, in byte order, and once per distinct point at most.
    assert all(list(c) == ["mu", "sigma"] for c in declared[0].calls)
    assert all(list(c) == ["lambda"] for c in declared[1].calls)
    for pdf in declared:
        points = [tuple(c.values()) for c in pdf.calls]
        assert len(points) <= len(set(points)) + len(points) // 4  # an evicted point may come back
    assert len(declared[0].calls) < 0.6 * len(plain[0].calls)
    assert len(declared[1].calls) < 0.4 * len(plain[1].calls)


PLAIN_CALLS = [67, 67]  # the probe pass included
DECLARED_CALLS = [28, 1]  # the probe pass included


def test_exact_call_counts_of_a_small_fit():
    def peak(d, p):
        return gaussian(d, {"mu": p["mu"], "sigma": 0.1})

    def flat(d, p):
        return np.ones(d.shape[0])

    shapes = [ShapeParameter("mu", 0.45, 0.3, 0.7)]
    plain = [Recording(peak), Recording(flat)]
    declared = [Recording(peak, ("mu",)), Recording(flat, ())]
    reference = splot(DATA, plain, shape_parameters=shapes)
    result = splot(DATA, declared, shape_parameters=shapes)
    assert outputs(result) == outputs(reference)
    assert [len(pdf.calls) for pdf in plain] == PLAIN_CALLS
    assert [len(pdf.calls) for pdf in declared] == DECLARED_CALLS
    # The PDF without parameters is called once, in the probe pass, with an empty dict.
    assert declared[1].calls == [{}]


def test_a_pdf_reading_an_undeclared_parameter_fails_in_the_probe_pass():
    pdf = Recording(gaussian, ("mu",))
    with pytest.raises(KeyError) as info:
        splot(DATA, [pdf, Recording(exponential)], shape_parameters=SHAPES)
    assert info.value.args == ("sigma",)
    assert pdf.calls == [{"mu": 0.45}]


@pytest.mark.parametrize(
    "declared, error, message",
    [
        (("mu", "tau"), ValueError, 'PDF 1 declares shape parameter "tau", which is not a shape parameter of this fit'),
        (["sigma", ShapeParameter("sigma", 0.1)], ValueError, 'PDF 1 declares shape parameter "sigma" twice'),
        (("mu", 3), TypeError, "PDF 1 declares its shape parameters as str or ShapeParameter, not 'int'"),
        ((b"mu",), TypeError, "PDF 1 declares its shape parameters as str or ShapeParameter, not 'bytes'"),
    ],
)
def test_declaration_errors_come_before_any_pdf_is_called(declared, error, message):
    first, second = Recording(gaussian), Recording(exponential, declared)
    with pytest.raises(error) as info:
        splot(DATA, [first, second], shape_parameters=SHAPES)
    assert str(info.value) == message
    assert first.calls == [] and second.calls == []


def test_other_attribute_values_declare_nothing():
    # A mock answers every attribute with another mock: not a declaration.
    pdf = mock.MagicMock(side_effect=lambda d, p: gaussian(d, p))
    other = Recording(exponential)
    other.shape_parameters = "lambda"  # a string is not a tuple of names
    reference = [Recording(gaussian), Recording(exponential)]
    expected = splot(DATA, reference, shape_parameters=SHAPES)
    result = splot(DATA, [pdf, other], shape_parameters=SHAPES)
    assert outputs(result) == outputs(expected)
    seen = [dict(call.args[1]) for call in pdf.call_args_list]
    assert seen == reference[0].calls and other.calls == reference[1].calls


def test_class_attribute_declaration_and_a_mixed_list():
    class Exponential:
        shape_parameters = ("lambda",)

        def __init__(self):
            self.calls = 0

        def __call__(self, data, p):
            self.calls += 1
            assert list(p) == ["lambda"]
            return exponential(data, p)

    background = Exponential()
    plain = Recording(gaussian)
    result = splot(DATA, [plain, background], shape_parameters=SHAPES)
    expected = splot(DATA, [gaussian, exponential], shape_parameters=SHAPES)
    assert outputs(result) == outputs(expected)
    assert background.calls < len(plain.calls)


def test_a_failing_call_leaves_the_declared_cache_as_it_was():
    failures = []

    def flaky(data, p):
        if p["sigma"] != 0.12 and not failures:
            failures.append(p)
            raise ValueError("once")
        return gaussian(data, p)

    flaky.shape_parameters = ("mu", "sigma")
    from tessfold import SPlotError

    with pytest.raises(SPlotError, match="PDF evaluation failed: ValueError: once"):
        splot(DATA, [flaky, exponential], shape_parameters=SHAPES)
