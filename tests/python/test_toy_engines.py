"""A small toy study (bench/toy_study.py) on a thread pool, a process pool and
a Dask LocalCluster: every toy's record, and the histograms gathered from
them, equal the serial run's bit for bit."""

import os
import pickle
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import toy_study  # noqa: E402

N_TOYS, N_EVENTS, SEED = 6, 1000, 11


def _study(pool):
    toys, _ = toy_study.run_toys(N_TOYS, N_EVENTS, SEED, pool)
    signed, _ = toy_study.run_toys(2, N_EVENTS, SEED + 1, pool, weights_kind="signed")
    seeds = np.random.SeedSequence(SEED + 2).spawn(2)
    edge = list((pool or toy_study._Serial()).map(toy_study.edge_task, seeds, [10] * 2, [990] * 2, [0.3] * 2,
                                                  [3.0] * 2))
    return toys, signed, toy_study.histogram_closure(toys), edge


@pytest.fixture(scope="module")
def serial():
    return _study(None)


@pytest.mark.parametrize("kind", ["threads", "processes", "dask"])
def test_engines_give_the_serial_records(serial, kind):
    if kind == "dask":
        pytest.importorskip("distributed")
    with toy_study.executor(kind, workers=2) as pool:
        toys, signed, histograms, edge = _study(pool)
    assert toy_study.identical([t.__dict__ for t in toys + signed], [t.__dict__ for t in serial[0] + serial[1]])
    assert toy_study.identical(histograms, serial[2]) and edge == serial[3]
    assert all(t.weighted_signal is not None for t in signed)


def test_records_are_compact():
    record = toy_study.toy_task(np.random.SeedSequence(1), 5000)
    assert len(pickle.dumps(record)) < 3000  # a few dozen numbers and two small histograms, not 5,000 sWeights


def test_identical_tells_bits_apart():
    assert toy_study.identical([0.0, {"a": np.ones(2)}], [0.0, {"a": np.ones(2)}])
    assert not toy_study.identical(0.0, -0.0)
    assert toy_study.identical(float("nan"), float("nan"))
    assert not toy_study.identical({"a": 1.0, "b": 2.0}, {"b": 2.0, "a": 1.0})
    assert not toy_study.identical(np.ones(2), np.ones(2, np.float32))


def test_unknown_engine_is_refused():
    with pytest.raises(ValueError, match="unknown executor 'gpu'; choose one of serial, threads, processes, dask"):
        with toy_study.executor("gpu"):
            pass
