import weakref

import numpy as np
import pytest

from tessfold import ShapeParameter, SPlotResult, splot

RESULT_DOC_START = "Result of a joint yield-and-shape fit and its sWeight calculation.\n\nAttributes\n----------\n"
PROPERTIES = [
    "yields", "yield_errors", "covariance", "sweights", "shape_parameters", "shape_errors",
    "fit_covariance", "minimum_nll", "success", "message", "objective_evaluations",
    "gradient_evaluations", "hessian_evaluations",
]


@pytest.fixture(scope="module")
def result():
    x = np.linspace(0.01, 0.99, 300)

    def rising(d, p):
        return 2.0 * d[:, 0] * p["b"] / p["b"]

    def falling(d, p):
        return 2.0 * (1.0 - d[:, 0])

    with pytest.warns(RuntimeWarning, match='the data do not constrain shape parameter "b" and shape parameter "a"'):
        return splot(x[:, None], [rising, falling], shape_parameters=[ShapeParameter("b", 1.0, 0.5, 2.0), ShapeParameter("a", 1.0)])


def test_type_properties():
    assert SPlotResult.__module__ == "tessfold"
    assert SPlotResult.__qualname__ == "SPlotResult"
    assert SPlotResult.__doc__.startswith(RESULT_DOC_START)
    assert SPlotResult.__doc__.endswith("hessian_evaluations : int\n    Number of Hessian evaluations.")
    assert SPlotResult.__text_signature__ is None
    with pytest.raises(TypeError):
        SPlotResult()
    with pytest.raises(TypeError):
        type("Derived", (SPlotResult,), {})
    assert [name for name in PROPERTIES if isinstance(SPlotResult.__dict__.get(name), type(SPlotResult.yields))] == PROPERTIES
    assert all(SPlotResult.__dict__[name].__doc__ is None for name in PROPERTIES)


def test_values_and_types(result):
    assert type(result.minimum_nll) is float
    assert type(result.success) is bool and result.success
    assert type(result.message) is str
    for name in ("objective_evaluations", "gradient_evaluations", "hessian_evaluations"):
        assert type(getattr(result, name)) is int
    assert result.hessian_evaluations == 1
    assert list(result.shape_parameters) == ["a", "b"]
    assert all(type(v) is float for v in result.shape_parameters.values())
    assert result.shape_errors["a"] == 0.0 and result.shape_errors["b"] == 0.0
    for name, shape in (("yields", (2,)), ("yield_errors", (2,)), ("covariance", (2, 2)), ("sweights", (300, 2)), ("fit_covariance", (4, 4))):
        array = getattr(result, name)
        assert type(array) is np.ndarray and array.dtype == np.float64 and array.shape == shape


def test_identities_and_flags(result):
    assert result.yields is result.yields
    assert result.sweights is result.sweights
    assert result.shape_parameters is not result.shape_parameters
    assert result.shape_parameters == result.shape_parameters
    for name in ("yields", "yield_errors"):
        flags = getattr(result, name).flags
        assert flags.writeable and flags.c_contiguous and not flags.owndata
        assert getattr(result, name).base is not None
    for name in ("covariance", "sweights", "fit_covariance"):
        flags = getattr(result, name).flags
        assert flags.writeable and flags.c_contiguous and flags.owndata


def test_immutability(result):
    with pytest.raises(AttributeError):
        result.success = True
    with pytest.raises(AttributeError):
        del result.yields
    with pytest.raises(AttributeError):
        result.other = 1
    with pytest.raises(TypeError):
        weakref.ref(result)
    d = result.shape_parameters
    d["a"] = 99.0
    assert result.shape_parameters["a"] != 99.0


def test_arrays_are_ordinary_writeable_arrays():
    x = np.linspace(0.01, 0.99, 50)[:, None]
    r = splot(x, [lambda d, p: 2 * d[:, 0], lambda d, p: 2 * (1 - d[:, 0])])
    text = repr(r)
    r.yields[0] = 0.0
    assert r.yields[0] == 0.0
    assert repr(r) == text
    yields = r.yields
    del r
    assert yields[0] == 0.0 and yields.base is not None  # the holder keeps the memory alive


def test_repr(result):
    text = repr(result)
    assert text == f"SPlotResult(yields=<2 components>, success=true, minimum_nll={result.minimum_nll:.6f})"
    assert str(result) == text


def test_repr_of_a_fit_stopped_by_the_step_limit():
    x = np.linspace(0.01, 0.99, 200)[:, None]
    pdfs = [lambda d, p: 2 * d[:, 0], lambda d, p: 2 * (1 - d[:, 0]), lambda d, p: 3 * d[:, 0] ** 2]
    with pytest.warns(RuntimeWarning, match="the fit did not converge|.*effective sample size"):
        r = splot(x, pdfs, max_steps=1, tolerance=1e-12)
    assert not r.success
    assert repr(r) == f"SPlotResult(yields=<3 components>, success=false, minimum_nll={r.minimum_nll:.6f})"
