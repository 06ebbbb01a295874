"""ShapeParameter and SPlotResult compare and hash by identity, and neither
pickles nor copies: every pickle protocol, copy.copy and copy.deepcopy refuse
at once, so no half-written pickle ever reaches a file."""

import copy
import math
import pickle
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tessfold
from tessfold import ShapeParameter, SPlotResult, splot

INF = math.inf
PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))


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



REFUSALS = {
    **{f"pickle protocol {p}": (lambda p: lambda obj: pickle.dumps(obj, p))(p) for p in PROTOCOLS},
    "pickle protocol 5, out-of-band buffers": lambda obj: pickle.dumps(obj, 5, buffer_callback=list().append),
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    "copy.deepcopy inside a list": lambda obj: copy.deepcopy([obj]),
}


def _refused(make_copy, obj):
    with pytest.raises(TypeError) as info:
        make_copy(obj)
    assert "pickle" in str(info.value) and type(obj).__name__ in str(info.value)


@pytest.mark.parametrize("make_copy", list(REFUSALS))
def test_results_refuse_every_pickle_and_copy(result, make_copy):
    _refused(REFUSALS[make_copy], result)


@pytest.mark.parametrize("make_copy", list(REFUSALS))
@pytest.mark.parametrize("args", [("mu", 1.0), ("x", math.nan, 3.0, 1.0), ("\u03bc", -0.0, -INF, 0.0)])
def test_shape_parameters_refuse_every_pickle_and_copy(make_copy, args):
    _refused(REFUSALS[make_copy], ShapeParameter(*args))


def _wrappers():
    pdfs = [lambda d, p: np.ones(len(d))]
    return {"CategoryPdf": tessfold.category_pdfs(pdfs, [0, 1])[0],
            "FixedPdf": tessfold.fix_parameters(pdfs[0], a=1.0)}


@pytest.mark.parametrize("make_copy", list(REFUSALS))
@pytest.mark.parametrize("kind", ["CategoryPdf", "FixedPdf"])
def test_the_pdf_wrappers_refuse_every_pickle_and_copy(make_copy, kind):
    _refused(REFUSALS[make_copy], _wrappers()[kind])


def test_a_pickler_writing_to_a_file_writes_nothing_for_a_result(tmp_path):
    r = RESULTS["no shape parameters"]()
    path = tmp_path / "result.pkl"
    for protocol in PROTOCOLS:
        with open(path, "wb") as f, pytest.raises(TypeError):
            pickle.dump(r, f, protocol)
        # Protocols 0 and 1 must not leave a stream that only fails in loads.
        assert path.read_bytes()[:1] in (b"", b"\x80")
        with pytest.raises((EOFError, pickle.UnpicklingError)):
            pickle.loads(path.read_bytes())


@pytest.mark.parametrize(
    "args",
    [
        (("mu", 1.0), ("mu", 1.0)),
        (("mu", 1.0, -INF, INF), ("mu", 1.0)),
        (("\u03bc", 0.5, 0.0, 1.0), ("\u03bc", 0.5, 0.0, 1.0)),
    ],
)
def test_shape_parameters_with_equal_fields_are_distinct(args):
    p, q = ShapeParameter(*args[0]), ShapeParameter(*args[1])
    assert p == p and not (p != p)
    assert p != q and not (p == q)
    assert len({p, q}) == 2 and {p: 1}[p] == 1
    assert hash(p) == object.__hash__(p)
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(p, op)(q) is NotImplemented


@pytest.mark.parametrize("cls", [ShapeParameter, SPlotResult])
def test_equality_and_hash_are_the_inherited_identity_ones(cls):
    assert cls.__eq__ is object.__eq__ and cls.__ne__ is object.__ne__ and cls.__hash__ is object.__hash__
    for name in ("__eq__", "__ne__", "__hash__", "__reduce__", "__reduce_ex__", "__getstate__",
                 "__setstate__", "__copy__", "__deepcopy__", "__getnewargs__", "__getnewargs_ex__"):
        assert name not in vars(cls), name


def test_results_compare_by_identity():
    r, s = RESULTS["no shape parameters"](), RESULTS["no shape parameters"]()
    assert r.sweights.tobytes() == s.sweights.tobytes() and repr(r) == repr(s)
    assert r == r and r != s and len({r, s}) == 2
    with pytest.raises(TypeError):
        SPlotResult()


def test_threads_refuse_shared_objects_at_once():
    # On a free-threaded CPython these run in parallel on the same objects.
    r = RESULTS["shape parameters"]()
    p = ShapeParameter("mu", 0.5, 0.0, 1.0)

    def work(_):
        for make_copy in list(REFUSALS.values()) * 4:
            for obj in (r, p):
                with pytest.raises(TypeError):
                    make_copy(obj)

    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(work, range(8)))


def test_refusals_leave_references_flat(assert_flat):
    r = RESULTS["shape parameters"]()
    p = ShapeParameter("mu", 0.5, 0.0, 1.0)
    objects = [r, p, ShapeParameter, SPlotResult, *(getattr(r, n) for n in
               ("yields", "yield_errors", "covariance", "sweights", "fit_covariance"))]

    def run_all():
        for make_copy in REFUSALS.values():
            for obj in (r, p):
                try:
                    make_copy(obj)
                except TypeError:
                    pass
            hash(p), p == p, r == r

    assert_flat(run_all, objects, repeats=100, memory_limit=None)
