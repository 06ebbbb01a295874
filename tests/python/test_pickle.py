"""pickle, copy and deepcopy of ShapeParameter and SPlotResult, the checks of
a result's state, and ShapeParameter's value equality and hash."""

import copy
import math
import pickle
import struct
import warnings
import weakref
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tessfold
from tessfold import ShapeParameter, SPlotResult, splot

ARRAYS = ["yields", "yield_errors", "covariance", "sweights", "fit_covariance"]
SCALARS = ["minimum_nll", "success", "message", "objective_evaluations", "gradient_evaluations", "hessian_evaluations"]
INF = math.inf


def _pickled(protocol):
    return lambda obj: pickle.loads(pickle.dumps(obj, protocol))


def _out_of_band(obj):
    buffers = []
    data = pickle.dumps(obj, 5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=[b.raw().toreadonly() for b in buffers])


ROUND_TRIPS = {
    **{f"pickle protocol {p}": _pickled(p) for p in range(2, pickle.HIGHEST_PROTOCOL + 1)},
    "pickle protocol 5, read-only out-of-band buffers": _out_of_band,
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
}


def _bits(value):
    return struct.pack("<d", value)


def _gaussian(d, p):
    mu, s = p["mu"], p["sigma"]
    norm = 0.5 * (math.erf((1 - mu) / (s * math.sqrt(2))) - math.erf(-mu / (s * math.sqrt(2))))
    return np.exp(-0.5 * ((d[:, 0] - mu) / s) ** 2) / (s * math.sqrt(2 * math.pi) * norm)


def _flat(d, p):
    return np.ones(d.shape[0])


def _data(n=600, seed=3):
    rng = np.random.default_rng(seed)
    x = np.concatenate([rng.normal(0.5, 0.05, n // 3), rng.uniform(0, 1, n - n // 3)])
    return x[(x > 0) & (x < 1)][:, None]


def _shapes(mu=0.45, sigma=0.08):
    # Declared out of name order: the result lists them sorted.
    return [ShapeParameter("sigma", sigma, 0.01, 2.0), ShapeParameter("mu", mu, 0.0, 1.0)]


def _nan_errors():
    # One step from a far start: the Hessian is not positive along sigma.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        r = splot(_data(), [_gaussian, _flat], shape_parameters=_shapes(0.2, 0.5), max_steps=1)
    assert math.isnan(r.shape_errors["sigma"]) and not r.success
    return r


def _signed_weights():
    data = _data()
    weights = np.where(np.arange(data.shape[0]) % 7 == 0, -0.5, 1.0)
    r = splot(data, [_gaussian, _flat], shape_parameters=_shapes(), weights=weights)
    assert (r.sweights < 0).any()
    return r


RESULTS = {
    "shape parameters": lambda: splot(_data(), [_gaussian, _flat], shape_parameters=_shapes()),
    "NaN errors": _nan_errors,
    "signed weights": _signed_weights,
    "no shape parameters": lambda: splot(_data(), [lambda d, p: _gaussian(d, {"mu": 0.5, "sigma": 0.05}), _flat]),
}


@pytest.fixture(scope="module", params=list(RESULTS))
def result(request):
    return RESULTS[request.param]()


def assert_same_result(copied, original):
    assert type(copied) is SPlotResult
    for name in ARRAYS:
        a, b = getattr(original, name), getattr(copied, name)
        assert type(b) is np.ndarray and b.dtype == a.dtype and b.shape == a.shape, name
        assert b.tobytes() == a.tobytes(), name
        assert (b.flags.c_contiguous, b.flags.writeable, b.flags.owndata) == (
            a.flags.c_contiguous, a.flags.writeable, a.flags.owndata), name
        assert (b.base is None) == (a.base is None), name
        assert not np.shares_memory(a, b), name
    for name in ("shape_parameters", "shape_errors"):
        a, b = getattr(original, name), getattr(copied, name)
        assert list(b) == list(a)
        assert [_bits(v) for v in b.values()] == [_bits(v) for v in a.values()]
        assert all(type(v) is float for v in b.values())
    for name in SCALARS:
        a, b = getattr(original, name), getattr(copied, name)
        assert type(b) is type(a) and (b == a or _bits(b) == _bits(a)), name
    assert repr(copied) == repr(original)
    assert copied is not original and copied != original  # identity equality


@pytest.mark.parametrize("round_trip", list(ROUND_TRIPS))
def test_result_round_trip(result, round_trip):
    copied = ROUND_TRIPS[round_trip](result)
    assert_same_result(copied, result)
    assert not hasattr(copied, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(copied)
    with pytest.raises(AttributeError):
        copied.success = not copied.success
    before = result.sweights.copy()
    copied.sweights[0, 0] = 1e300
    copied.yields[0] = -1.0
    assert result.sweights.tobytes() == before.tobytes() and result.yields[0] != -1.0


@pytest.mark.parametrize("round_trip", list(ROUND_TRIPS))
@pytest.mark.parametrize(
    "args",
    [("mu", 1.0), ("x", math.nan, 3.0, 1.0), ("z", -0.0, -INF, 0.0), ("e\u0301\u00e9\u03bc\x00", 1e-300, -1e308, INF)],
)
def test_shape_parameter_round_trip(round_trip, args):
    p = ShapeParameter(*args)
    q = ROUND_TRIPS[round_trip](p)
    assert type(q) is ShapeParameter and q.name == p.name and repr(q) == repr(p)
    assert [_bits(getattr(q, k)) for k in ("initial", "lower", "upper")] == [
        _bits(getattr(p, k)) for k in ("initial", "lower", "upper")]
    assert (q == p) == (not any(math.isnan(v) for v in args[1:]))
    assert not hasattr(q, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(q)
    with pytest.raises(AttributeError):
        q.initial = 0.0


def test_the_reconstructor_is_private_and_pickled_by_reference():
    assert "_reconstruct_result" not in tessfold.__all__
    function, args = SPlotResult.__reduce__(RESULTS["no shape parameters"]())
    assert function is tessfold._reconstruct_result
    assert function.__module__ == "tessfold" and function.__name__ == "_reconstruct_result"
    assert pickle.loads(pickle.dumps(function)) is function
    assert len(args) == 1 and len(args[0]) == 14 and args[0][0] == 1
    assert pickle.dumps(ShapeParameter("mu", 1.0)).count(b"ShapeParameter") == 1
    with pytest.raises(TypeError):
        SPlotResult()


def _state():
    r = RESULTS["shape parameters"]()
    return list(SPlotResult.__reduce__(r)[1][0])


@pytest.mark.parametrize(
    ("index", "value", "exception", "message"),
    [
        (None, [], TypeError, "SPlotResult state must be a tuple, not 'list'"),
        (None, (), ValueError, "SPlotResult state must have 14 items, not 0"),
        (0, 2, ValueError, "unknown SPlotResult state format 2"),
        (0, 2**70, ValueError, "unknown SPlotResult state format 1180591620717411303424"),
        (0, 1.0, TypeError, "SPlotResult state field 'format' must be an int, not 'float'"),
        (1, [1.0, 2.0], TypeError, "SPlotResult state field 'yields' must be a numpy.ndarray, not 'list'"),
        (1, np.zeros(2).view(np.ma.MaskedArray), TypeError,
         "SPlotResult state field 'yields' must be a numpy.ndarray, not 'numpy.ma.MaskedArray'"),
        (1, np.zeros(2, np.int64), TypeError, "SPlotResult state field 'yields' must have dtype float64, not int64"),
        (2, np.zeros(2, ">f8"), TypeError, "SPlotResult state field 'yield_errors' must have dtype float64, not >f8"),
        (1, np.zeros(0), ValueError,
         "SPlotResult state field 'yields' must have shape (n_components,) with n_components > 0, not (0,)"),
        (1, np.zeros((2, 1)), ValueError,
         "SPlotResult state field 'yields' must have shape (n_components,) with n_components > 0, not (2, 1)"),
        (2, np.zeros(3), ValueError, "SPlotResult state field 'yield_errors' must have shape (2,), not (3,)"),
        (3, np.zeros((2, 3)), ValueError, "SPlotResult state field 'covariance' must have shape (2, 2), not (2, 3)"),
        (4, np.zeros((0, 2)), ValueError,
         "SPlotResult state field 'sweights' must have shape (n_events, 2) with n_events > 0, not (0, 2)"),
        (4, np.zeros((5, 3)), ValueError,
         "SPlotResult state field 'sweights' must have shape (n_events, 2) with n_events > 0, not (5, 3)"),
        (5, [("mu", 1.0)], TypeError, "SPlotResult state field 'shape_parameters' must be a dict, not 'list'"),
        (5, {1: 1.0, "mu": 1.0}, TypeError,
         "SPlotResult state field 'shape_parameters' must be a dict with str keys, not 'int'"),
        (6, {"mu": 1.0, "sigma": 1}, TypeError,
         "SPlotResult state field 'shape_errors' must be a dict with float values, not 'int'"),
        (5, {"sigma": 1.0, "mu": 1.0}, ValueError,
         "SPlotResult state field 'shape_parameters' must have its names sorted by their UTF-8 bytes"),
        (6, {"mu": 1.0}, ValueError, "SPlotResult state field 'shape_errors' must have the names of 'shape_parameters'"),
        (6, {"mu": 1.0, "tau": 1.0}, ValueError,
         "SPlotResult state field 'shape_errors' must have the names of 'shape_parameters'"),
        (7, np.zeros((2, 2)), ValueError, "SPlotResult state field 'fit_covariance' must have shape (4, 4), not (2, 2)"),
        (8, 1, TypeError, "SPlotResult state field 'minimum_nll' must be a float, not 'int'"),
        (9, 1, TypeError, "SPlotResult state field 'success' must be a bool, not 'int'"),
        (10, b"ok", TypeError, "SPlotResult state field 'message' must be a str, not 'bytes'"),
        (11, True, TypeError, "SPlotResult state field 'objective_evaluations' must be an int, not 'bool'"),
        (12, -1, ValueError, "SPlotResult state field 'gradient_evaluations' must be a count in [0, 2**64), not -1"),
        (13, 2**64, ValueError,
         "SPlotResult state field 'hessian_evaluations' must be a count in [0, 2**64), not 18446744073709551616"),
    ],
)
def test_refused_states(index, value, exception, message):
    state = _state()
    if index is None:
        state = value
    else:
        state[index] = value
        state = tuple(state)
    with pytest.raises(exception) as info:
        tessfold._reconstruct_result(state)
    assert type(info.value) is exception and str(info.value) == message


def test_unencodable_text_in_a_state_is_refused():
    state = _state()
    state[10] = "\ud800"
    with pytest.raises(UnicodeEncodeError):
        tessfold._reconstruct_result(tuple(state))
    with pytest.raises(TypeError):
        tessfold._reconstruct_result()


def test_a_state_written_by_hand_is_copied_into_canonical_arrays():
    state = _state()
    state[4] = np.asfortranarray(state[4])[::1]
    state[3] = state[3].copy()
    state[3].flags.writeable = False
    r = tessfold._reconstruct_result(tuple(state))
    assert r.sweights.flags.c_contiguous and r.covariance.flags.writeable and r.covariance.flags.owndata
    assert r.sweights.tobytes() == np.ascontiguousarray(state[4]).tobytes()


@pytest.mark.parametrize(
    ("a", "b", "equal"),
    [
        (("mu", 1.0), ("mu", 1), True),
        (("mu", 1.0), ("mu", 1.0, -INF, INF), True),
        (("mu", -0.0, -1.0, 1.0), ("mu", 0.0, -1.0, 1.0), True),
        (("\u03bc", 1.0), ("\u03bc", 1.0), True),
        (("mu", 1.0), ("nu", 1.0), False),
        (("mu", 1.0), ("mu", 2.0), False),
        (("mu", 1.0, 0.0), ("mu", 1.0, -1.0), False),
        (("mu", 1.0, 0.0, 2.0), ("mu", 1.0, 0.0, 3.0), False),
        (("mu", math.nan), ("mu", math.nan), False),
        (("mu", 1.0, math.nan), ("mu", 1.0, math.nan), False),
    ],
)
def test_shape_parameter_value_equality(a, b, equal):
    p, q = ShapeParameter(*a), ShapeParameter(*b)
    assert (p == q) is equal and (q == p) is equal and (p != q) is not equal
    as_tuple = (p.name, p.initial, p.lower, p.upper)
    assert (p == q) == (as_tuple == (q.name, q.initial, q.lower, q.upper))
    if equal:
        assert hash(p) == hash(q) == hash(as_tuple)
        assert len({p, q}) == 1


def test_shape_parameter_has_no_ordering_and_hashes_nan_by_identity():
    p, q = ShapeParameter("mu", 1.0), ShapeParameter("mu", 2.0)
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(p, op)(q) is NotImplemented
    with pytest.raises(TypeError):
        p < q  # noqa: B015
    assert p.__eq__(("mu", 1.0, -INF, INF)) is NotImplemented and p != ("mu", 1.0, -INF, INF)
    nan = ShapeParameter("mu", math.nan)
    assert nan != nan and hash(nan) == hash(nan)
    assert {nan: 1}[nan] == 1


def test_result_keeps_identity_equality_and_hash():
    r = RESULTS["no shape parameters"]()
    c = copy.copy(r)
    assert r == r and r != c and hash(r) != hash(c)
    assert SPlotResult.__eq__ is object.__eq__ and SPlotResult.__hash__ is object.__hash__


def test_threads_round_trip_shared_objects_at_once():
    # On a free-threaded CPython these run in parallel on the same objects.
    r = RESULTS["shape parameters"]()
    p = ShapeParameter("mu", 0.5, 0.0, 1.0)

    def work(_):
        for round_trip in list(ROUND_TRIPS.values()) * 4:
            assert_same_result(round_trip(r), r)
            q = round_trip(p)
            assert q == p and hash(q) == hash(p)

    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(work, range(8)))


def test_round_trips_leave_references_flat(assert_flat):
    r = RESULTS["shape parameters"]()
    p = ShapeParameter("mu", 0.5, 0.0, 1.0)
    bad = tuple(_state()[:13]) + (-1,)
    objects = [r, p, tessfold._reconstruct_result, ShapeParameter, SPlotResult, *(getattr(r, n) for n in ARRAYS), *bad]

    def run_all():
        for round_trip in ROUND_TRIPS.values():
            round_trip(r).sweights
            round_trip(p)
            hash(p), p == p
        with pytest.raises(ValueError):
            tessfold._reconstruct_result(bad)

    assert_flat(run_all, objects, repeats=100, memory_limit=None)
