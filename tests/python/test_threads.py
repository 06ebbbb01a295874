"""Many splot calls at once. On a free-threaded CPython they run in parallel;
every result must equal the same fit run alone, bit for bit."""

import math
import subprocess
import sys
import sysconfig
import textwrap
import threading

import numpy as np
import pytest

from tessfold import ShapeParameter, SPlotError, splot

FREE_THREADED = sysconfig.get_config_var("Py_GIL_DISABLED") == 1
THREADS = 8


def test_the_interpreter_lock_stays_off():
    if not FREE_THREADED:
        pytest.skip("interpreter with a global lock")
    assert not sys._is_gil_enabled()


def _toy():
    rng = np.random.default_rng(17)
    signal = rng.normal(0.5, 0.1, 1600)
    signal = signal[(signal > 0) & (signal < 1)][:800]
    u = rng.uniform(size=2200)
    background = -np.log(1 - u * (1 - math.exp(-2.0))) / 2.0
    return np.concatenate([signal, background])[:, None]


DATA = _toy()
DATA.flags.writeable = False  # shared read-only by every thread


def signal(data, p):
    mu, sigma = p["mu"], p["sigma"]
    norm = 0.5 * (math.erf((1 - mu) / (sigma * math.sqrt(2))) - math.erf(-mu / (sigma * math.sqrt(2))))
    return np.exp(-0.5 * ((data[:, 0] - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi) * norm)


def background(data, p):
    return 2.0 * np.exp(-2.0 * data[:, 0]) / (1 - math.exp(-2.0))


def failing_signal(data, p):
    # Fine at the starting point (the first evaluation), fails once the fit moves.
    if p["mu"] != 0.45:
        raise ValueError(f"no density at mu={p['mu']!r}")
    return signal(data, p)


SHAPES = [ShapeParameter("mu", 0.45, 0.3, 0.7), ShapeParameter("sigma", 0.12, 0.03, 0.3)]


# The same PDFs declaring what they read: cached by their own parameters, same results.
def declared_signal(data, p):
    return signal(data, p)


def declared_background(data, p):
    return background(data, p)


declared_signal.shape_parameters = ("sigma", "mu")
declared_background.shape_parameters = ()


def _job(thread, index):
    """The fit that `thread` runs as its `index`-th: its own weights and initial yields."""
    n = DATA.shape[0]
    weights = np.where(np.arange(n) % (thread + 3) == 0, 0.5 + 0.1 * thread, 1.0)
    initial_yields = [800.0 + 50 * thread + index, 2200.0 - 20 * index]
    pdfs = [failing_signal if (thread + index) % 4 == 3 else signal, background]
    if (thread + index) % 4 == 1:
        pdfs = [declared_signal, declared_background]
    return pdfs, dict(shape_parameters=SHAPES, weights=weights, initial_yields=initial_yields)


def _run(thread, index):
    pdfs, options = _job(thread, index)
    try:
        r = splot(DATA, pdfs, **options)
    except SPlotError as error:
        return ("error", str(error))
    return (
        "result",
        r.yields.tobytes(),
        r.yield_errors.tobytes(),
        r.covariance.tobytes(),
        r.sweights.tobytes(),
        r.fit_covariance.tobytes(),
        tuple(r.shape_parameters.items()),
        tuple(r.shape_errors.items()),
        r.minimum_nll,
        r.message,
        r.objective_evaluations,
        r.gradient_evaluations,
    )


def test_parallel_fits_equal_serial_fits_bit_for_bit():
    jobs = 4
    serial = {(t, i): _run(t, i) for t in range(THREADS) for i in range(jobs)}
    assert any(outcome[0] == "error" for outcome in serial.values())
    assert all(
        outcome[1].startswith("PDF evaluation failed: ValueError: no density at mu=")
        for outcome in serial.values()
        if outcome[0] == "error"
    )

    barrier = threading.Barrier(THREADS)
    parallel = {}
    failures = []

    def worker(t):
        try:
            barrier.wait()
            for i in range(jobs):
                parallel[(t, i)] = _run(t, i)
        except BaseException as error:  # reported below, in the main thread
            failures.append(error)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    assert parallel == serial


def test_concurrent_first_import_in_fresh_interpreters():
    code = textwrap.dedent(
        """
        import sys, sysconfig, threading
        barrier = threading.Barrier(8)
        seen = []
        def work():
            barrier.wait()
            import numpy as np
            import tessfold
            data = np.linspace(0.01, 0.99, 500)[:, None]
            r = tessfold.splot(data, [lambda d, p: 2 * d[:, 0], lambda d, p: 2 * (1 - d[:, 0])])
            seen.append((id(tessfold), id(tessfold.SPlotResult), id(tessfold.SPlotError), r.yields.tobytes()))
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(seen) == 8 and len(set(seen)) == 1, seen
        if sysconfig.get_config_var("Py_GIL_DISABLED") == 1:
            assert not sys._is_gil_enabled()
        """
    )
    processes = [subprocess.Popen([sys.executable, "-c", code], stderr=subprocess.PIPE, text=True) for _ in range(3)]
    for process in processes:
        _, stderr = process.communicate(timeout=120)
        assert process.returncode == 0, stderr
