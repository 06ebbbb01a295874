"""pdf_integrals, the normalisation check, and covariance_labels, the names of fit_covariance's axes."""

import math
import warnings

import numpy as np
import pytest

import tessfold
from tessfold import ShapeParameter


def normal(d, p, column=0):
    return np.exp(-0.5 * ((d[:, column] - p["mu"]) / p["sigma"]) ** 2) / (p["sigma"] * math.sqrt(2 * math.pi))


def normal_mass(low, high, mu, sigma):
    return 0.5 * (math.erf((high - mu) / (sigma * math.sqrt(2))) - math.erf((low - mu) / (sigma * math.sqrt(2))))


def exponential(x, tau):
    return np.exp(-x / tau) / tau


def exponential_mass(low, high, tau):
    return math.exp(-low / tau) - math.exp(-high / tau)


def readme_background(d, p):
    # Normalised on [0, inf), not on the fitted range.
    return np.exp(-d[:, 0] / 3.0) / 3.0


def test_outside_all_and_documented():
    for name in ("pdf_integrals", "covariance_labels"):
        function = getattr(tessfold, name)
        assert name not in tessfold.__all__
        assert function.__doc__.split("\n")[0] in {
            "Integrate each PDF over a box: a check that the PDFs are normalised.",
            "The names of the axes of ``result.fit_covariance``, in its order.",
        }
    import inspect

    assert str(inspect.signature(tessfold.pdf_integrals)) == "(pdfs, ranges, *, shape_parameters=None)"
    assert str(inspect.signature(tessfold.covariance_labels)) == "(result, shape_parameters)"


# (scipy.stats distribution, its shape, loc and scale, its support, a sub-range)
TRUNCATED = [
    ("truncnorm", (-1.0, 2.0, 5.0, 0.3), (4.7, 5.6), (4.9, 5.2)),
    ("truncnorm", (-4.0, 4.0, 0.0, 0.05), (-0.2, 0.2), (-0.1, 0.03)),
    ("truncexpon", (2.0 / 3.0, 4.0, 3.0), (4.0, 6.0), (4.5, 5.0)),
    ("truncexpon", (5.0, 0.0, 0.2), (0.0, 1.0), (0.05, 0.9)),
]


@pytest.mark.parametrize("name, arguments, support, part", TRUNCATED)
def test_truncated_distributions_against_their_cdfs(name, arguments, support, part):
    stats = pytest.importorskip("scipy.stats")
    distribution = getattr(stats, name)(*arguments)
    pdf = lambda d, p: distribution.pdf(d[:, 0])
    whole, inner = tessfold.pdf_integrals([pdf, pdf], [support])[0], tessfold.pdf_integrals(pdf, part)[0]
    assert whole == pytest.approx(1.0, abs=1e-8)
    assert inner == pytest.approx(distribution.cdf(part[1]) - distribution.cdf(part[0]), abs=1e-8)


def test_the_readme_background_is_not_normalised_on_its_range():
    integrals = tessfold.pdf_integrals([normal, readme_background], [(4.0, 6.0)], shape_parameters=[
        ShapeParameter("mu", 5.0, lower=4.0, upper=6.0), ShapeParameter("sigma", 0.3, lower=0.05, upper=1.0)])
    assert integrals.dtype == np.float64 and integrals.shape == (2,)
    assert integrals[0] == pytest.approx(normal_mass(4.0, 6.0, 5.0, 0.3), abs=1e-12)
    assert integrals[1] == pytest.approx(math.exp(-4.0 / 3.0) - math.exp(-2.0), abs=1e-12)  # 0.128..., not 1


def test_two_and_three_dimensional_products():
    def product_2d(d, p):
        return normal(d, {"mu": 5.3, "sigma": 0.1}) * exponential(d[:, 1], 1.5)

    def product_3d(d, p):
        return (normal(d, {"mu": 0.2, "sigma": 0.5}) * normal(d, {"mu": 1.0, "sigma": 0.3}, column=1)
                * exponential(d[:, 2], p["tau"]))

    two = tessfold.pdf_integrals([product_2d], np.array([[4.5, 6.0], [0.0, 8.0]]))
    assert two[0] == pytest.approx(normal_mass(4.5, 6.0, 5.3, 0.1) * exponential_mass(0, 8, 1.5), abs=1e-8)
    three = tessfold.pdf_integrals([product_3d], [(-2, 2), (0, 3), (1, 4)], shape_parameters=[ShapeParameter("tau", 2.0)])
    expected = normal_mass(-2, 2, 0.2, 0.5) * normal_mass(0, 3, 1.0, 0.3) * exponential_mass(1, 4, 2.0)
    assert three[0] == pytest.approx(expected, abs=1e-8)


def test_pdfs_are_called_as_splot_calls_them_once_per_level():
    calls = []

    def undeclared(d, p):
        calls.append(("undeclared", d.shape, d.dtype, d.flags.c_contiguous, dict(p), d.min(axis=0), d.max(axis=0)))
        return np.ones(len(d))

    def declared(d, p):
        calls.append(("declared", d.shape, d.dtype, d.flags.c_contiguous, dict(p), d.min(axis=0), d.max(axis=0)))
        return normal(d, p) * np.exp(-d[:, 1])

    declared.shape_parameters = ("sigma", ShapeParameter("mu", 0.0))
    shapes = [ShapeParameter("zeta", 2.5), ShapeParameter("sigma", 0.02, 0.01, 1.0), ShapeParameter("mu", 0.1)]
    integrals = tessfold.pdf_integrals([undeclared, declared], [(0.0, 1.0), (0.0, 2.0)], shape_parameters=shapes)
    assert integrals[0] == pytest.approx(2.0, abs=1e-12)
    assert integrals[1] == pytest.approx(normal_mass(0, 1, 0.1, 0.02) * exponential_mass(0, 2, 1.0), abs=1e-8)
    # Alternating calls: each level calls PDF 0, then PDF 1, on the same nodes.
    assert [c[0] for c in calls] == ["undeclared", "declared"] * (len(calls) // 2) and len(calls) > 2
    for first, second in zip(calls[::2], calls[1::2]):
        assert first[1] == second[1] and first[1][1] == 2
        assert first[2] == np.float64 and first[3]
        assert np.all(first[5] > 0) and np.all(first[6] < [1.0, 2.0])
        assert first[4] == {"mu": 0.1, "sigma": 0.02, "zeta": 2.5}
        assert list(second[4]) == ["mu", "sigma"] and second[4] == {"mu": 0.1, "sigma": 0.02}
    assert calls[0][1] == (16 * 225, 2)


def test_a_control_pdf_with_its_control_parameters():
    def lifetime(control, p):
        return np.exp(-control[:, 0] / p["tau"]) / p["tau"]

    control_parameters = [ShapeParameter("tau", 1.5, lower=0.1, upper=10.0)]
    integral = tessfold.pdf_integrals(lifetime, [(0.0, 10.0)], shape_parameters=control_parameters)
    assert integral.shape == (1,)
    assert integral[0] == pytest.approx(exponential_mass(0.0, 10.0, 1.5), abs=1e-12)


def test_a_step_across_a_square_warns_and_returns_its_estimate():
    step = lambda d, p: (d[:, 0] + d[:, 1] < 1.0).astype(np.float64)
    with pytest.warns(RuntimeWarning) as record:
        integral = tessfold.pdf_integrals([step], [(0, 1), (0, 1)])
    assert integral[0] == pytest.approx(0.5, abs=1e-4)
    assert len(record) == 1
    text = str(record[0].message)
    assert text.startswith("tessfold.pdf_integrals: the integral of PDF 0 did not reach its tolerance within "
                           "4194304 evaluations: ")
    assert text.endswith(". A PDF with a step or a kink across ranges converges slowly in 2-D and 3-D.")


RANGES_EXPECTED = ("ranges must be (low, high) pairs, one per data column (1 to 3), as a sequence or an array of "
                   "shape (n_dim, 2)")
flat = lambda d, p: np.ones(len(d))

ARGUMENT_ERRORS = [
    ((5, [(0, 1)]), {}, TypeError, "pdfs must be a callable or a sequence of callables, got 'int'"),
    (("flat", [(0, 1)]), {}, TypeError, "pdfs must be a callable or a sequence of callables, got 'str'"),
    (([], [(0, 1)]), {}, ValueError, "pdfs must hold at least one PDF, got an empty sequence"),
    (([flat, 2.0], [(0, 1)]), {}, TypeError, "pdfs[1] must be callable, got 'float'"),
    ((flat, None), {}, TypeError, RANGES_EXPECTED + ", got 'NoneType'"),
    ((flat, 3.0), {}, TypeError, RANGES_EXPECTED + ", got 'float'"),
    ((flat, "0:1"), {}, TypeError, RANGES_EXPECTED + ", got 'str'"),
    ((flat, [(0, 1, 2)]), {}, ValueError, RANGES_EXPECTED + ", got shape (1, 3)"),
    ((flat, [(0, 1)] * 4), {}, ValueError, RANGES_EXPECTED + ", got shape (4, 2)"),
    ((flat, []), {}, ValueError, RANGES_EXPECTED + ", got shape (0,)"),
    ((flat, np.zeros((2, 2, 2))), {}, ValueError, RANGES_EXPECTED + ", got shape (2, 2, 2)"),
    ((flat, [("a", 1)]), {}, ValueError, RANGES_EXPECTED + ": could not convert string to float: 'a'"),
    ((flat, [(0, 1), (2, 3.5)][::-1] + [(4, 4)]), {}, ValueError, "ranges[2] is (4.0, 4.0): low must be less than high"),
    ((flat, (6, 4)), {}, ValueError, "ranges is (6.0, 4.0): low must be less than high"),
    ((flat, [(0, math.inf)]), {}, ValueError, "ranges[0] is (0.0, inf): both bounds must be finite"),
    ((flat, [(0, 1), (math.nan, 1)]), {}, ValueError, "ranges[1] is (nan, 1.0): both bounds must be finite"),
    ((flat, [(-1e308, 1e308)]), {}, ValueError,
     "invalid input: axis 0 of the box is (-1" + "0" * 308 + ", 1" + "0" * 308 + "): its width overflows a double"),
    ((flat, [(0, 1)]), {"shape_parameters": 3}, TypeError,
     "shape_parameters must be a sequence of ShapeParameter or None, got 'int'"),
    ((flat, [(0, 1)]), {"shape_parameters": ["mu"]}, TypeError, "shape_parameters[0] must be a ShapeParameter, got 'str'"),
    ((flat, [(0, 1)]), {"shape_parameters": [ShapeParameter("mu", 1.0), ShapeParameter("s", 1.0), ShapeParameter("mu", 2.0)]},
     ValueError, 'shape_parameters[2] repeats the name "mu" of shape_parameters[0]'),
    ((flat, [(0, 1)]), {"shape_parameters": [ShapeParameter("mu", 7.0, 4.0, 6.0)]}, ValueError,
     "invalid input: bounds must contain initial value: initial=7, bounds=(4, 6)"),
    ((flat,), {}, TypeError, "pdf_integrals() missing 1 required positional argument: 'ranges'"),
    ((flat, [(0, 1)], None), {}, TypeError, "pdf_integrals() takes 2 positional arguments but 3 were given"),
    ((flat, [(0, 1)]), {"shapes": None}, TypeError, "pdf_integrals() got an unexpected keyword argument 'shapes'"),
]


@pytest.mark.parametrize("args, kwargs, error, message", ARGUMENT_ERRORS)
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        tessfold.pdf_integrals(*args, **kwargs)
    assert str(raised.value) == message


# The first node above 0.5: the lowest Kronrod node of the ninth of 16 intervals, [0.5, 0.5625].
FIRST_NODE_ABOVE_HALF = repr(0.53125 - 0.03125 * 0.991455371120812639206854697526329)
PDF_ERRORS = [
    (lambda d, p: np.where(d[:, 0] > 0.5, np.nan, 1.0), ValueError,
     f"PDF 1 returned nan at x = {FIRST_NODE_ABOVE_HALF}: pdf_integrals needs finite values everywhere in ranges"),
    (lambda d, p: np.where(d[:, 0] > 0.5, -np.inf, 1.0), ValueError,
     f"PDF 1 returned -inf at x = {FIRST_NODE_ABOVE_HALF}: pdf_integrals needs finite values everywhere in ranges"),
    (lambda d, p: np.ones(3), ValueError, "PDF 1 returned 3 values, expected 240"),
    (lambda d, p: np.ones(len(d), dtype=np.float32), ValueError, "PDF 1 must return a one-dimensional float64 NumPy array"),
    (lambda d, p: [1.0] * len(d), ValueError, "PDF 1 must return a one-dimensional float64 NumPy array"),
]


@pytest.mark.parametrize("pdf, error, message", PDF_ERRORS)
def test_pdf_values_are_checked(pdf, error, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(error) as raised:
            tessfold.pdf_integrals([flat, pdf], [(0.0, 1.0)])
    assert str(raised.value) == message


def test_a_pdfs_exception_propagates_unchanged():
    failure = ZeroDivisionError("no density here")

    def failing(d, p):
        raise failure

    with pytest.raises(ZeroDivisionError) as raised:
        tessfold.pdf_integrals([flat, failing], [(0.0, 1.0)])
    assert raised.value is failure


def test_no_references_leak(assert_flat):
    shapes = [ShapeParameter("mu", 0.5), ShapeParameter("sigma", 0.2)]
    box = [(0.0, 1.0)]

    def run():
        tessfold.pdf_integrals([normal, flat], box, shape_parameters=shapes)
        with pytest.raises(ValueError):
            tessfold.pdf_integrals([normal], [(1.0, 0.0)], shape_parameters=shapes)
        with pytest.raises(ValueError):
            tessfold.pdf_integrals([lambda d, p: np.full(len(d), np.nan)], box)

    assert_flat(run, [normal, flat, box, *shapes], repeats=50)


@pytest.fixture(scope="module")
def fit():
    rng = np.random.default_rng(37)
    data = np.concatenate([rng.normal(5.0, 0.3, 1500), rng.uniform(4.0, 6.0, 2500)])[:, None]

    def signal(d, p):
        return np.exp(-0.5 * ((d[:, 0] - p["zmean"]) / p["awidth"]) ** 2) / (p["awidth"] * math.sqrt(2 * math.pi))

    uniform = lambda d, p: np.full(len(d), 0.5)
    # Declared out of alphabetical order: the result's dicts are ordered by name.
    shapes = [ShapeParameter("zmean", 5.0, 4.0, 6.0), ShapeParameter("awidth", 0.3, 0.05, 1.0)]
    return tessfold.splot(data, [signal, uniform], shape_parameters=shapes), shapes


def test_covariance_labels_follow_fit_covariance(fit):
    result, shapes = fit
    labels = tessfold.covariance_labels(result, shapes)
    assert labels == ["yield 0", "yield 1", "zmean", "awidth"]
    assert list(result.shape_errors) == ["awidth", "zmean"]
    errors = np.sqrt(np.diag(result.fit_covariance))
    for label, error in zip(labels, errors):
        expected = result.yield_errors[int(label[6:])] if label.startswith("yield ") else result.shape_errors[label]
        assert error == pytest.approx(expected, rel=1e-12)


def test_covariance_labels_of_a_yields_only_fit():
    data = np.linspace(0.01, 0.99, 50)[:, None]
    result = tessfold.splot(data, [lambda d, p: 2 * d[:, 0], lambda d, p: 2 - 2 * d[:, 0]])
    assert tessfold.covariance_labels(result, None) == ["yield 0", "yield 1"]
    assert tessfold.covariance_labels(result, []) == ["yield 0", "yield 1"]


def test_covariance_labels_refuse_a_mismatch(fit):
    result, shapes = fit
    expected = 'shape_parameters must be the result\'s 2 shape parameters ("awidth", "zmean") in the order given to splot'
    cases = [
        ((result, shapes[:1]), ValueError, expected + ', got 1 ("zmean")'),
        ((result, None), ValueError, expected + ", got 0 ()"),
        ((result, shapes + [ShapeParameter("q", 1.0)]), ValueError, expected + ', got 3 ("zmean", "awidth", "q")'),
        ((result, [shapes[0], ShapeParameter("width", 0.3)]), ValueError, expected + ', got 2 ("zmean", "width")'),
        ((result, [shapes[0], shapes[0]]), ValueError, 'shape_parameters[1] repeats the name "zmean" of shape_parameters[0]'),
        ((result, ["zmean", "awidth"]), TypeError, "shape_parameters[0] must be a ShapeParameter, got 'str'"),
        ((result, 2), TypeError, "shape_parameters must be a sequence of ShapeParameter or None, got 'int'"),
        (({"yields": [1, 2]}, shapes), TypeError, "result must be an SPlotResult, got 'dict'"),
        ((result,), TypeError, "covariance_labels() missing 1 required positional argument: 'shape_parameters'"),
    ]
    for args, error, message in cases:
        with pytest.raises(error) as raised:
            tessfold.covariance_labels(*args)
        assert str(raised.value) == message


def test_covariance_labels_refuse_the_order_of_the_dicts(fit):
    # Each shape parameter's error is the square root of its diagonal element,
    # so the order of the names is checked too.
    result, shapes = fit
    errors = result.shape_errors
    with pytest.raises(ValueError) as raised:
        tessfold.covariance_labels(result, shapes[::-1])
    assert str(raised.value) == (
        f'shape_parameters are not in the order given to splot: axis 2 of fit_covariance is not "awidth"\'s '
        f'(its error is {errors["awidth"]!r}, the axis gives {errors["zmean"]!r})')


def test_covariance_labels_leak_nothing(fit, assert_flat):
    result, shapes = fit

    def run():
        tessfold.covariance_labels(result, shapes)
        with pytest.raises(ValueError):
            tessfold.covariance_labels(result, shapes[:1])

    assert_flat(run, [result, *shapes], repeats=200)


def test_mypy_strict_knows_both_functions(tmp_path):
    pytest.importorskip("mypy")
    import subprocess
    import sys

    source = (
        "import numpy as np\nimport numpy.typing as npt\nimport tessfold\n"
        "def background(data: npt.NDArray[np.float64], p: dict[str, float]) -> npt.NDArray[np.float64]:\n"
        "    return np.exp(-data[:, 0] / 3.0) / 3.0\n"
        "shapes = [tessfold.ShapeParameter('mu', 5.0)]\n"
        "integrals: npt.NDArray[np.float64] = tessfold.pdf_integrals([background], [(4.0, 6.0)], shape_parameters=shapes)\n"
        "one = tessfold.pdf_integrals(background, np.array([[4.0, 6.0]]))\n"
        "result = tessfold.splot(np.zeros((3, 1)), [background], shape_parameters=shapes)\n"
        "labels: list[str] = tessfold.covariance_labels(result, shapes)\n"
        "wrong = tessfold.pdf_integrals([background], [(4.0, 6.0)], shape_parameters=3)\n"
    )
    checked_file = tmp_path / "integrals.py"
    checked_file.write_text(source)
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path.parent / "mypy-cache"),
         str(checked_file)], capture_output=True, text=True, cwd=tmp_path)
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1, checked.stdout + checked.stderr
    assert 'integrals.py:11: error: Argument "shape_parameters" to "pdf_integrals" has incompatible type "int"' in errors[0]


@pytest.mark.parametrize("written", ["dict", "nodes"])
def test_a_pdf_that_writes_into_its_arguments_changes_no_other_integral(written):
    def scribbler(d, p):
        values = normal(d, p)
        if written == "dict":
            p["sigma"] = 3 * p["sigma"]
        else:
            d[:] = 5.0
        return values

    shapes = [ShapeParameter("mu", 0.5), ShapeParameter("sigma", 0.1, 0.01, 1.0)]
    integrals = tessfold.pdf_integrals([scribbler, normal], [(0.3, 0.7)], shape_parameters=shapes)
    assert integrals == pytest.approx([normal_mass(0.3, 0.7, 0.5, 0.1)] * 2, abs=1e-12)


def gaussian(mu, sigma):
    mu = np.asarray(mu)

    def pdf(d, p):
        return (np.exp(-0.5 * ((d - mu) ** 2).sum(axis=1) / sigma**2)
                / (sigma * math.sqrt(2 * math.pi)) ** len(mu))

    return pdf


def gaussian_mass(mu, sigma):
    return math.prod(normal_mass(0.0, 1.0, m, sigma) for m in mu)


@pytest.mark.parametrize("dim, count", [(2, 40), (3, 8)])
def test_a_narrow_peak_is_found_or_warned_about_in_every_dimension(dim, count):
    # Width 1e-3 of the range: between the first level's nodes, where the
    # integral used to come out between 1e-24 and 1e-303 without a word.
    rng = np.random.default_rng(11)
    for mu in rng.uniform(0.1, 0.9, (count, dim)):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            value = tessfold.pdf_integrals([gaussian(mu, 1e-3)], [(0.0, 1.0)] * dim)[0]
        texts = [str(w.message) for w in record]
        assert value == pytest.approx(gaussian_mass(mu, 1e-3), abs=1e-8) or (
            len(texts) == 1 and texts[0].startswith("tessfold.pdf_integrals: the integral of PDF 0, ")), (mu, value)


@pytest.mark.parametrize("dim, reliable", [(1, "3e-4"), (2, "5e-4"), (3, "1e-3")])
def test_a_peak_zero_at_every_node_is_warned_about_by_name(dim, reliable):
    mu = [0.3712, 0.6127, 0.2871][:dim]
    with pytest.warns(RuntimeWarning) as record:
        values = tessfold.pdf_integrals([gaussian([0.5] * dim, 0.2), gaussian(mu, 1e-7)], [(0.0, 1.0)] * dim)
    assert values[0] == pytest.approx(gaussian_mass([0.5] * dim, 0.2), abs=1e-9) and values[1] == 0.0
    assert [str(w.message) for w in record] == [
        f"tessfold.pdf_integrals: the integral of PDF 1, 0.0, may miss a narrow peak: the PDF is zero at every "
        f"node. In {dim}-D a peak narrower than about {reliable} of a range can fall between the nodes; integrate "
        f"over a range around it as well."]

