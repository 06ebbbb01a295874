import numpy as np
import pytest

import tessfold


def test_module_docstring_and_public_names():
    assert tessfold.__doc__ == "Joint extended-likelihood fitting and sWeight calculation."
    assert tessfold.__all__ == ["ShapeParameter", "SPlotResult", "splot", "SPlotError"]
    namespace: dict = {}
    exec("from tessfold import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(tessfold.__all__)


def test_splot_error_type():
    error = tessfold.SPlotError
    assert issubclass(error, RuntimeError)
    assert error.__doc__ is None
    assert error.__module__ == "tessfold"
    assert error.__name__ == "SPlotError"
    with pytest.raises(RuntimeError, match="custom"):
        raise error("custom")
    assert error("a", 1).args == ("a", 1)


def _one_pdf(data, params):
    return np.ones(data.shape[0])


@pytest.mark.parametrize(
    ("kwargs", "exception", "message"),
    [
        ({"tolerance": -1.0}, ValueError, "invalid input: tolerance must be finite and positive"),
        ({"max_steps": 0}, ValueError, "invalid input: max_steps must be positive"),
        (
            {"initial_yields": [0.0]},
            ValueError,
            "invalid input: initial_yields must match the PDFs, be finite and nonnegative, and have positive sum",
        ),
    ],
)
def test_engine_errors_map_to_python_exceptions(kwargs, exception, message):
    data = np.linspace(0.0, 1.0, 20)[:, None]
    with pytest.raises(exception) as info:
        tessfold.splot(data, [_one_pdf], **kwargs)
    assert type(info.value) is exception
    assert str(info.value) == message
    assert info.value.args == (message,)
    assert info.value.__cause__ is None


def test_singular_covariance_is_an_splot_error():
    data = np.linspace(0.0, 1.0, 20)[:, None]
    with pytest.raises(tessfold.SPlotError) as info:
        tessfold.splot(data, [_one_pdf, _one_pdf])
    assert str(info.value) in (
        "singular yield covariance: the event-summed yield information matrix is not invertible",
        "singular yield covariance: the component PDFs are not independently identifiable",
    )
