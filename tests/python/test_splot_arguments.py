"""splot's argument binding, conversion and the checks before the engine runs."""

import numpy as np
import pytest

import tessfold
from tessfold import ShapeParameter, splot

DATA = np.linspace(0.1, 0.9, 10)[:, None]


def ones(data, shape):
    return np.ones(data.shape[0])


def test_signature_and_docstring():
    assert splot.__text_signature__ == (
        "(data, pdfs, *, shape_parameters=None, initial_yields=None, weights=None, max_steps=..., tolerance=1e-8)"
    )
    assert splot.__doc__.startswith("Fit component yields and shared shape parameters, then calculate sWeights.\n\n")
    assert splot.__doc__.endswith("matrix indefinite or singular for some datasets.")
    assert splot.__module__ == "tessfold"


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((DATA, [ones], None), {}, "splot() takes 2 positional arguments but 3 were given"),
        ((DATA,), {}, "splot() missing 1 required positional argument: 'pdfs'"),
        ((), {}, "splot() missing 2 required positional arguments: 'data' and 'pdfs'"),
        ((DATA, [ones]), {"bogus": 1, "data": DATA}, "splot() got an unexpected keyword argument 'bogus'"),
        ((DATA, [ones]), {"data": DATA, "bogus": 1}, "splot() got multiple values for argument 'data'"),
        ((), {"pdfs": [ones], "max_step": 3}, "splot() got an unexpected keyword argument 'max_step'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        splot(*args, **kwargs)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) is None


def _column_major_reversed():
    return np.asfortranarray(np.arange(12.0).reshape(6, 2) + 1.0)[::-1]


# The functions beyond splot report a missing required keyword-only parameter
# as the interpreter does: the positional ones first, then the keyword-only.
@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((DATA, [ones]), {}, "factorisation_test() missing 1 required positional argument: 'control'"),
        ((DATA, [ones], DATA[:, 0]), {}, "factorisation_test() missing 1 required keyword-only argument: 'shape_parameters'"),
        ((), {"shape_parameters": []}, "factorisation_test() missing 3 required positional arguments: 'data', 'pdfs', and 'control'"),
    ],
)
def test_missing_keyword_only_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        tessfold.factorisation_test(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("kwargs", "exception", "message", "note"),
    [
        ({"data": DATA.astype(np.float32)}, TypeError, "'ndarray' object is not an instance of 'ndarray'", "data"),
        ({"data": DATA[:, 0]}, TypeError, "'ndarray' object is not an instance of 'ndarray'", "data"),
        ({"data": DATA.tolist()}, TypeError, "'list' object is not an instance of 'ndarray'", "data"),
        ({"data": None}, TypeError, "'None' is not an instance of 'ndarray'", "data"),
        ({"data": DATA.astype(">f8")}, TypeError, "'ndarray' object is not an instance of 'ndarray'", "data"),
        ({"pdfs": "abc"}, TypeError, None, "pdfs"),
        ({"pdfs": ones}, TypeError, "'function' object is not an instance of 'Sequence'", "pdfs"),
        ({"pdfs": {ones: 1}}, TypeError, "'dict' object is not an instance of 'Sequence'", "pdfs"),
        ({"shape_parameters": "ab"}, TypeError, None, "shape_parameters"),
        ({"shape_parameters": [ShapeParameter("a", 1.0), 3]}, TypeError, "'int' object is not an instance of 'ShapeParameter'", "shape_parameters"),
        ({"shape_parameters": [None]}, TypeError, "'None' is not an instance of 'ShapeParameter'", "shape_parameters"),
        ({"initial_yields": [1.0, "x"]}, TypeError, None, "initial_yields"),
        ({"initial_yields": 5.0}, TypeError, "'float' object is not an instance of 'Sequence'", "initial_yields"),
        ({"weights": np.ones((10, 1))}, TypeError, "'ndarray' object is not an instance of 'ndarray'", "weights"),
        ({"weights": [1.0] * 10}, TypeError, "'list' object is not an instance of 'ndarray'", "weights"),
        ({"max_steps": -1}, OverflowError, None, "max_steps"),
        ({"max_steps": 2**64}, OverflowError, None, "max_steps"),
        ({"max_steps": 3.0}, TypeError, None, "max_steps"),
        ({"tolerance": None}, TypeError, None, "tolerance"),
        ({"tolerance": "small"}, TypeError, None, "tolerance"),
        # Shape checks after every conversion.
        ({"data": np.empty((0, 3)), "pdfs": []}, ValueError, "data must have shape (n_events, n_features) with both dimensions nonzero", None),
        ({"data": np.empty((5, 0))}, ValueError, "data must have shape (n_events, n_features) with both dimensions nonzero", None),
        ({"pdfs": []}, ValueError, "at least one PDF is required", None),
        ({"pdfs": [], "weights": np.ones(20)[::2]}, ValueError, "at least one PDF is required", None),
        ({"weights": np.ones(20)[::2]}, TypeError, "The given array is not contiguous or is misaligned.", None),
        ({"shape_parameters": [ShapeParameter("a", 5.0, 0.0, 1.5)]}, ValueError, "invalid input: bounds must contain initial value: initial=5, bounds=(0, 1.5)", None),
        ({"shape_parameters": [ShapeParameter("a", 1.0), ShapeParameter("", 1.0)]}, ValueError, "invalid input: shape parameter has an invalid name or initial value", None),
        ({"shape_parameters": [ShapeParameter("x", float("nan"), 3.0, 1.0)]}, ValueError, "invalid input: shape parameter has an invalid name or initial value", None),
        ({"shape_parameters": [ShapeParameter("x", 0.0, float("nan"), 1.0)]}, ValueError, "invalid input: lower or upper bound is NaN: lower=NaN, upper=1", None),
        ({"pdfs": [ones, 3]}, ValueError, "PDF 1 must be callable", None),
        ({"pdfs": [lambda d, p: [1.0] * 10]}, ValueError, "PDF 0 must return a one-dimensional float64 NumPy array", None),
        ({"pdfs": [ones, lambda d, p: np.ones((10, 1))]}, ValueError, "PDF 1 must return a one-dimensional float64 NumPy array", None),
        ({"pdfs": [lambda d, p: np.ones(10, dtype=np.int64)]}, ValueError, "PDF 0 must return a one-dimensional float64 NumPy array", None),
        ({"pdfs": [lambda d, p: np.ones(9)]}, ValueError, "PDF 0 returned 9 values, expected 10", None),
    ],
)
def test_conversion_and_check_errors(kwargs, exception, message, note):
    arguments = {"data": DATA, "pdfs": [ones]}
    arguments.update(kwargs)
    with pytest.raises(exception) as info:
        splot(**arguments)
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"max_steps": 0}, "invalid input: max_steps must be positive"),
        ({"tolerance": -1.0}, "invalid input: tolerance must be finite and positive"),
        ({"tolerance": float("nan")}, "invalid input: tolerance must be finite and positive"),
        ({"weights": np.empty(0)}, "invalid input: event_weights has length 0, expected 10"),
        ({"weights": np.ones(3)}, "invalid input: event_weights has length 3, expected 10"),
        ({"weights": np.r_[np.ones(9), np.inf]}, "invalid input: event weights must be finite"),
        ({"initial_yields": [0.0]}, "invalid input: initial_yields must match the PDFs, be finite and nonnegative, and have positive sum"),
        ({"initial_yields": [1.0, 2.0]}, "invalid input: initial_yields must match the PDFs, be finite and nonnegative, and have positive sum"),
        ({"weights": np.r_[np.ones(5), -np.ones(5)]}, "invalid input: initial_yields must match the PDFs, be finite and nonnegative, and have positive sum"),
        ({"shape_parameters": [ShapeParameter("mu", 1.0), ShapeParameter("mu", 2.0)]}, 'invalid input: shape parameter name "mu" is duplicated'),
        ({"data": np.r_[DATA, [[np.nan]]], "pdfs": [lambda d, p: np.ones(11)]}, "invalid input: event coordinates must be finite"),
    ],
)
def test_engine_validation_runs_after_the_probe_pass(kwargs, message):
    calls = []

    def counting(data, shape):
        calls.append(shape)
        return np.ones(data.shape[0])

    arguments = {"data": DATA, "pdfs": [counting]}
    arguments.update(kwargs)
    with pytest.raises(ValueError) as info:
        splot(**arguments)
    assert str(info.value) == message
    if arguments["pdfs"][0] is counting:
        assert len(calls) == 1


@pytest.mark.filterwarnings("ignore:tessfold.splot:RuntimeWarning")  # fits made to stop early or with unread parameters
def test_probe_pass_gets_the_callers_array_and_one_shared_dict():
    seen = []

    def record(data, shape):
        seen.append((data, shape, list(shape.items())))
        return np.ones(data.shape[0])

    def record_rising(data, shape):
        record(data, shape)
        return 2.0 * data[:, 0]

    shapes = [ShapeParameter("b", 2.0, 0, 5), ShapeParameter("a", 1.0, 0, 5)]
    splot(DATA, [record, record_rising], shape_parameters=shapes, max_steps=1)
    assert seen[0][0] is DATA and seen[1][0] is DATA
    assert seen[0][1] is seen[1][1]
    assert seen[0][2] == [("a", 1.0), ("b", 2.0)]
    assert all(type(k) is str and type(v) is float for k, v in seen[0][2])

    empty = []
    splot(DATA, [lambda d, p: empty.append(p) or np.ones(10)])
    assert empty == [{}]


def test_probe_pass_exception_propagates_unchanged():
    error = KeyError("missing")

    def raising(data, shape):
        raise error

    with pytest.raises(KeyError) as info:
        splot(DATA, [ones, raising])
    assert info.value is error
    assert getattr(info.value, "__notes__", None) is None


@pytest.mark.filterwarnings("ignore:tessfold.splot:RuntimeWarning")  # fits made to stop early or with unread parameters
def test_accepted_argument_forms():
    data = _column_major_reversed()
    rows = []

    def record(d, p):
        rows.append(np.array(d))
        return np.exp(-d[:, 0] / 10.0)

    result = splot(data, (record,), shape_parameters=(), initial_yields=np.array([4.0]),
                   weights=np.ones(6), max_steps=True, tolerance=1e-12)
    assert result.message == "Message: Maximum number of steps reached (1)"
    np.testing.assert_array_equal(rows[0], data)
    result = splot(DATA, np.array([ones], dtype=object), max_steps=None, tolerance=np.float32(1e-6))
    assert result.success
    assert splot(DATA, [ones], weights=np.ones((10, 1))[:, 0]).success


def test_misaligned_arrays():
    raw = np.zeros(8 * 10 + 1, dtype=np.uint8)
    data = np.ndarray((10, 1), dtype=np.float64, buffer=raw, offset=1)
    data[:, 0] = DATA[:, 0]
    assert not data.flags.aligned
    rising = [lambda d, p: 2.0 * d[:, 0], lambda d, p: 2.0 - 2.0 * d[:, 0]]
    # Ten events: every fit warns that its sWeights carry little information.
    with pytest.warns(RuntimeWarning, match="effective sample size"):
        aligned = splot(DATA, rising)
        misaligned = splot(data, rising)
    np.testing.assert_array_equal(misaligned.sweights, aligned.sweights)
    weights = np.ndarray((10,), dtype=np.float64, buffer=raw, offset=1)
    with pytest.raises(TypeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        splot(DATA, rising, weights=weights)
