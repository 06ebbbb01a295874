"""fix_parameters: a PDF with shape parameters held at constants fits as the PDF with them written in, bit for bit."""

import math

import numpy as np
import pytest

import tessfold
from tessfold import ShapeParameter

LO, HI = 0.0, 1.0


def signal(data, p):
    mu, sigma = p["mu"], p["sigma"]
    norm = 0.5 * (math.erf((HI - mu) / (sigma * math.sqrt(2))) - math.erf((LO - mu) / (sigma * math.sqrt(2))))
    return np.exp(-0.5 * ((data[:, 0] - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi) * norm)


def signal_written_in(data, p):
    return signal(data, {"mu": p["mu"], "sigma": 0.1})


def declared_signal(data, p):
    return signal(data, p)


declared_signal.shape_parameters = ("mu", ShapeParameter("sigma", 0.1, 0.01, 1.0))


def declared_written_in(data, p):
    return signal_written_in(data, p)


declared_written_in.shape_parameters = ("mu",)


def background(data, p):
    lam = p["lambda"]
    return lam * np.exp(-lam * data[:, 0]) / -math.expm1(-lam)


def shapes():
    return [ShapeParameter("mu", 0.45, 0.3, 0.7), ShapeParameter("lambda", 1.5, 0.1, 10.0)]


@pytest.fixture(scope="module")
def toy():
    rng = np.random.default_rng(45)
    s = rng.normal(0.5, 0.1, 1500)
    b = -np.log(1 - rng.uniform(size=3500) * (1 - math.exp(-2.0))) / 2.0
    return np.concatenate([s[(s > LO) & (s < HI)], b])[:, None]


FIELDS = ("yields", "yield_errors", "covariance", "sweights", "fit_covariance", "shape_parameters", "shape_errors",
          "minimum_nll", "message", "objective_evaluations", "gradient_evaluations", "hessian_evaluations")


@pytest.mark.parametrize("pdf, written_in", [(signal, signal_written_in), (declared_signal, declared_written_in)])
def test_the_fit_equals_the_fit_with_the_constant_written_in(toy, pdf, written_in):
    held = tessfold.fix_parameters(pdf, sigma=0.1)
    a = tessfold.splot(toy, [held, background], shape_parameters=shapes())
    b = tessfold.splot(toy, [written_in, background], shape_parameters=shapes())
    for field in FIELDS:
        assert np.array_equal(getattr(a, field), getattr(b, field)), field


def test_every_function_that_takes_pdfs_takes_it(toy):
    held = tessfold.fix_parameters(signal, sigma=0.1)
    pdfs, written = [held, background], [signal_written_in, background]
    ranges, parameters = [(LO, HI)], shapes()
    assert np.array_equal(tessfold.pdf_integrals(pdfs, ranges, shape_parameters=parameters),
                          tessfold.pdf_integrals(written, ranges, shape_parameters=parameters))
    result = tessfold.splot(toy, pdfs, shape_parameters=parameters)
    t = np.random.default_rng(2).exponential(1.0, len(toy))

    def lifetime(control, p):
        return np.exp(-control / p["tau"]) / p["tau"]

    tau = [ShapeParameter("tau", 1.0, 0.1, 10.0)]
    fits = [tessfold.sweighted_fit(toy, ps, result, t, lifetime, tau, shape_parameters=parameters)
            for ps in (pdfs, written)]
    assert np.array_equal(fits[0].covariance, fits[1].covariance)
    period = np.arange(len(toy)) % 2
    categories = [tessfold.splot(toy, tessfold.category_pdfs(ps, period), shape_parameters=parameters)
                  for ps in (pdfs, written)]
    assert np.array_equal(categories[0].sweights, categories[1].sweights)


def test_attributes_and_repr():
    held = tessfold.fix_parameters(declared_signal, sigma=0.1)
    assert held.pdf is declared_signal
    assert held.values == {"sigma": 0.1}
    assert held.shape_parameters == ("mu",)
    assert repr(held) == f"FixedPdf({declared_signal!r}, values={{'sigma': 0.1}})"
    with pytest.raises(AttributeError):
        tessfold.fix_parameters(signal, sigma=0.1).shape_parameters
    # The PDF is called with the constants merged in name order.
    seen = []
    tessfold.fix_parameters(lambda d, p: seen.append(list(p.items())) or np.ones(len(d)), b=2.0, **{"a b": 1.0})(
        np.zeros((2, 1)), {"c": 3.0, "a": 0.5})
    assert seen == [[("a", 0.5), ("a b", 1.0), ("b", 2.0), ("c", 3.0)]]
    with pytest.raises(TypeError):
        type(held)()


@pytest.mark.parametrize("args, kwargs, kind, message", [
    ((signal,), {}, TypeError, "fix_parameters() needs at least one value to hold, as name=value"),
    ((3,), {"a": 1.0}, TypeError, "pdf must be callable, got an object of type 'int'"),
    ((), {"a": 1.0}, TypeError, "fix_parameters() takes 1 positional argument but 0 were given"),
    ((signal,), {"sigma": math.inf}, ValueError, 'the value of "sigma" must be finite, got inf'),
    ((declared_signal,), {"tau": 1.0}, ValueError,
     'the PDF declares no shape parameter "tau" to hold; it declares ("mu", "sigma")'),
])
def test_refusals(args, kwargs, kind, message):
    with pytest.raises(kind) as raised:
        tessfold.fix_parameters(*args, **kwargs)
    assert str(raised.value) == message


def test_a_value_that_is_no_float_is_named():
    with pytest.raises(TypeError) as raised:
        tessfold.fix_parameters(signal, sigma="wide")
    assert raised.value.__notes__ == ["while processing 'sigma'"]
