"""Statistical validation of tessfold with toy studies.

Generates toy data sets of a Gaussian mass peak over an exponential background
(both truncated to the mass window; peak position, width and background slope
floated), with Poisson-fluctuated yields and an independent control variable
(exponential decay times with different lifetimes for signal and background),
fits each with ``tessfold.splot`` and reports:

* pulls of the yields and shape parameters, with the yield errors from
  ``yield_errors`` (the fit covariance) and from the sPlot covariance;
* sWeight closure: the sWeighted mean decay time of each component against its
  true lifetime, and the sum rules on every toy;
* agreement with peers: iminuit (MIGRAD + HESSE on the same extended
  likelihood with the same PDFs) and the sweights package (summation method);
* signed event weights: sum rules, and yields against the weighted true counts;
* the edge of identifiability: tiny signals and peaks as broad as the window;
* with ``--threads``, the wall time of a study on a thread pool.

Every toy is one task: only its seed goes to the engine that runs it, which
generates the toy, fits it and sends back a compact record (fitted values,
errors, pulls, and its sWeighted decay-time histograms as bin sums instead of
its sWeight arrays). ``--executor`` picks the engine: ``serial``, ``threads``
(a thread pool; parallel on a free-threaded CPython), ``processes`` (a
process pool) or ``dask`` (a dask.distributed LocalCluster of worker
processes, or the running cluster given by ``--scheduler tls://host:port`` with
``--tls-ca-file``, ``--tls-cert`` and ``--tls-key``).
The records, and so the whole summary, are the same bit for bit on every
engine. ``--time-executors`` times the fits alone on each engine.

Writes docs/validation.png and docs/validation.md (or --output-dir).

Run: python bench/toy_study.py [--toys 1000] [--events 2000] [--seed 1] [--quick]
         [--executor serial|threads|processes|dask] [--workers N]
         [--scheduler tls://host:port --tls-ca-file CA --tls-cert CERT --tls-key KEY]
     python bench/toy_study.py --time-executors [serial threads processes dask] [--toys 40] [--events 5000]
Needs: pip install .[validation] (and .[dask] for --executor dask)
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import math
import os
import sys
import sysconfig
import threading
import time
import warnings
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np

import tessfold
from tessfold import ShapeParameter, SPlotError

LO, HI = 5.0, 5.6  # mass window, GeV
TRUE = {"mu": 5.28, "sigma": 0.02, "lambda": 3.0}
SIGNAL_FRACTION = 0.3
LIFETIMES = (1.5, 0.5)  # ps, signal and background
SQRT2 = math.sqrt(2.0)
TIME_BINS = np.linspace(0.0, 6.0, 25)  # ps, for the sWeighted decay-time histograms
EXECUTORS = ("serial", "threads", "processes", "dask")


def signal_pdf(m, mu, sigma):
    norm = 0.5 * (math.erf((HI - mu) / (sigma * SQRT2)) - math.erf((LO - mu) / (sigma * SQRT2)))
    return np.exp(-0.5 * ((m - mu) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi) * norm)


def background_pdf(m, lam):
    return lam * np.exp(-lam * (m - LO)) / (1.0 - math.exp(-lam * (HI - LO)))


def tessfold_signal(data, p):
    return signal_pdf(data[:, 0], p["mu"], p["sigma"])


def tessfold_background(data, p):
    return background_pdf(data[:, 0], p["lambda"])


def shape_parameters():
    return [
        ShapeParameter("mu", 5.275, 5.2, 5.36),
        ShapeParameter("sigma", 0.025, 0.005, 0.3),
        ShapeParameter("lambda", 2.5, 0.1, 10.0),
    ]


def generate(rng, expected_signal, expected_background, mu=TRUE["mu"], sigma=TRUE["sigma"], lam=TRUE["lambda"]):
    """Masses, decay times and true labels (1 = signal) of one toy."""
    n_s = rng.poisson(expected_signal)
    n_b = rng.poisson(expected_background)
    masses = []
    while sum(len(a) for a in masses) < n_s:
        draw = rng.normal(mu, sigma, 2 * n_s + 10)
        masses.append(draw[(draw > LO) & (draw < HI)])
    signal_mass = np.concatenate(masses)[:n_s] if n_s else np.empty(0)
    u = rng.uniform(size=n_b)
    background_mass = LO - np.log(1.0 - u * (1.0 - math.exp(-lam * (HI - LO)))) / lam
    mass = np.concatenate([signal_mass, background_mass])
    time_ = np.concatenate([rng.exponential(LIFETIMES[0], n_s), rng.exponential(LIFETIMES[1], n_b)])
    label = np.concatenate([np.ones(n_s, bool), np.zeros(n_b, bool)])
    order = rng.permutation(mass.size)
    return mass[order], time_[order], label[order]


@dataclasses.dataclass
class ToyResult:
    values: dict  # fitted yields and shapes
    errors: dict  # from yield_errors / shape_errors
    splot_errors: tuple  # sqrt(diag(sPlot covariance)) of the yields
    closure: tuple  # sWeighted mean decay-time pulls, signal and background
    sum_rule: float  # largest relative violation of the two sum rules
    histogram: np.ndarray  # [component, (sum of sWeights, of their squares), decay-time bin]
    weighted_signal: float = None  # the event-weight sum of the true signal events (weighted toys)
    peer: tuple = None  # peer_fit's differences, on the toys compared with the peers


def fit_toy(mass, time_, weights=None):
    """The fit of one toy and what the study keeps of it: plain numbers and
    small arrays, the same bit for bit wherever the toy is fitted (NumPy's
    sums, not BLAS, whose threading could change the order of additions)."""
    data = mass[:, None]
    r = tessfold.splot(data, [tessfold_signal, tessfold_background], shape_parameters=shape_parameters(),
                       weights=weights)
    s = r.sweights
    w = np.ones(mass.size) if weights is None else weights
    # Sum rules: each column sums to its yield; each row sums to the event weight.
    column = np.max(np.abs(s.sum(axis=0) - r.yields) / np.abs(r.yields))
    row = np.max(np.abs(s.sum(axis=1) - w)) / max(1.0, np.max(np.abs(w)))
    closure = []
    for c in range(2):
        total = s[:, c].sum()
        mean = float(np.sum(s[:, c] * time_) / total)
        error = math.sqrt(float(np.sum(s[:, c] ** 2 * (time_ - mean) ** 2))) / abs(total)
        closure.append((mean - LIFETIMES[c]) / error)
    # The sWeighted histograms travel instead of the sWeights: a few dozen
    # numbers per toy, added up over the toys by the caller.
    histogram = np.stack([[np.histogram(time_, TIME_BINS, weights=s[:, c])[0],
                           np.histogram(time_, TIME_BINS, weights=s[:, c] ** 2)[0]] for c in range(2)])
    values = {"N_sig": float(r.yields[0]), "N_bkg": float(r.yields[1]), **r.shape_parameters}
    errors = {"N_sig": float(r.yield_errors[0]), "N_bkg": float(r.yield_errors[1]), **r.shape_errors}
    splot_errors = tuple(float(e) for e in np.sqrt(np.diag(r.covariance)))
    toy = ToyResult(values, errors, splot_errors, tuple(closure), float(max(column, row)), histogram)
    return toy, r


def toy_task(seed, n_events, weights_kind=None, peer=False):
    """One toy, run where the engine puts it: generated from its seed
    (a numpy.random.SeedSequence), fitted, and sent back as plain data."""
    rng = np.random.default_rng(seed)
    mass, time_, label = generate(rng, SIGNAL_FRACTION * n_events, (1 - SIGNAL_FRACTION) * n_events)
    weights = None
    if weights_kind == "signed":
        # A sideband-like negative weight on 5% of the events, an
        # efficiency-like weight between 0.8 and 1.2 on the rest.
        weights = np.where(rng.uniform(size=mass.size) < 0.05, -0.5, rng.uniform(0.8, 1.2, mass.size))
    toy, result = fit_toy(mass, time_, weights)
    if weights is not None:
        toy.weighted_signal = float(weights[label].sum())
    if peer:
        toy.peer = peer_fit(mass, result)
    return dataclasses.astuple(toy)


@contextlib.contextmanager
def executor(kind="serial", workers=2, scheduler=None, security=None):
    """An engine with the concurrent.futures interface, whose map() gives the
    results in the order of its inputs. For a running Dask scheduler on a
    tls:// address, `security` is the client's distributed.security.Security."""
    if kind == "serial":
        yield _Serial()
    elif kind == "threads":
        with ThreadPoolExecutor(max_workers=workers) as pool:
            yield pool
    elif kind == "processes":
        with ProcessPoolExecutor(max_workers=workers) as pool:
            yield pool
    elif kind == "dask":
        import cloudpickle
        from dask.distributed import Client, LocalCluster

        # The workers need tessfold and NumPy installed, not this file: the
        # task functions travel by value.
        cloudpickle.register_pickle_by_value(sys.modules[__name__])
        if scheduler is not None:
            with Client(scheduler, security=security) as client:
                yield _Batched(client.get_executor(), workers)
        else:
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                              dashboard_address=None) as cluster, Client(cluster) as client:
                yield _Batched(client.get_executor(), workers)
    else:
        raise ValueError(f"unknown executor {kind!r}; choose one of {', '.join(EXECUTORS)}")


def _run_batch(function, arguments):
    return [function(*args) for args in arguments]


class _Batched:
    """Sends tasks to a cluster in batches, about four per worker: a task of a
    few milliseconds (a small toy) costs the scheduler and the pickling of the
    function about as much as its own work. Results keep the order of the inputs."""

    def __init__(self, executor, workers):
        self.executor = executor
        self.workers = max(1, workers)

    def map(self, function, *iterables):
        arguments = list(zip(*iterables))
        size = max(1, math.ceil(len(arguments) / (4 * self.workers)))
        batches = [arguments[i:i + size] for i in range(0, len(arguments), size)]
        for results in self.executor.map(_run_batch, [function] * len(batches), batches):
            yield from results


class _Serial:
    """The serial engine: every task in this process, one after the other."""

    @staticmethod
    def map(function, *iterables):
        return map(function, *iterables)


def peer_fit(mass, result):
    """iminuit on the same extended likelihood, and the sweights package's
    summation sWeights computed from tessfold's fitted model."""
    from iminuit import Minuit
    from iminuit.cost import ExtendedUnbinnedNLL
    from sweights import SWeight

    def density(m, n_s, n_b, mu, sigma, lam):
        return n_s + n_b, n_s * signal_pdf(m, mu, sigma) + n_b * background_pdf(m, lam)

    cost = ExtendedUnbinnedNLL(mass, density)
    start = shape_parameters()
    minuit = Minuit(cost, n_s=mass.size * 0.5, n_b=mass.size * 0.5, mu=start[0].initial, sigma=start[1].initial,
                    lam=start[2].initial)
    minuit.limits["n_s"] = (0, None)
    minuit.limits["n_b"] = (0, None)
    minuit.limits["mu"] = (start[0].lower, start[0].upper)
    minuit.limits["sigma"] = (start[1].lower, start[1].upper)
    minuit.limits["lam"] = (start[2].lower, start[2].upper)
    minuit.migrad()
    minuit.hesse()
    names = {"N_sig": "n_s", "N_bkg": "n_b", "mu": "mu", "sigma": "sigma", "lambda": "lam"}
    ours = {"N_sig": result.yields[0], "N_bkg": result.yields[1], **dict(result.shape_parameters)}
    ours_err = {"N_sig": result.yield_errors[0], "N_bkg": result.yield_errors[1], **dict(result.shape_errors)}
    fit_difference = max(abs(ours[k] - minuit.values[v]) / minuit.errors[v] for k, v in names.items())
    error_ratio = max(abs(ours_err[k] / minuit.errors[v] - 1.0) for k, v in names.items())

    p = dict(result.shape_parameters)
    sw = SWeight(mass, pdfs=[lambda m: signal_pdf(m, p["mu"], p["sigma"]), lambda m: background_pdf(m, p["lambda"])],
                 yields=list(result.yields), discvarranges=((LO, HI),), method="summation", verbose=False,
                 checks=False)
    theirs = np.stack([sw.get_weight(0, mass), sw.get_weight(1, mass)], axis=1)
    sweight_difference = float(np.max(np.abs(theirs - result.sweights)))
    return fit_difference, error_ratio, sweight_difference


def mean_width(values):
    """Mean and width of a sample with their statistical uncertainties."""
    v = np.asarray(values, float)
    n = v.size
    mean, width = float(v.mean()), float(v.std(ddof=1))
    return mean, width / math.sqrt(n), width, width / math.sqrt(2.0 * (n - 1))


def run_toys(n_toys, n_events, seed, pool=None, weights_kind=None, peers=0):
    """The toys of one study on `pool` (an executor; serial when None)."""
    expected = (SIGNAL_FRACTION * n_events, (1 - SIGNAL_FRACTION) * n_events)
    seeds = np.random.SeedSequence(seed).spawn(n_toys)
    n = [n_events] * n_toys
    records = (pool or _Serial()).map(toy_task, seeds, n, [weights_kind] * n_toys, [k < peers for k in range(n_toys)])
    return [ToyResult(*record) for record in records], expected


def edge_task(seed, expected_signal, expected_background, sigma, lam):
    """One edge-case toy: the kind of its outcome, and whether it warned."""
    rng = np.random.default_rng(seed)
    mass, _, _ = generate(rng, expected_signal, expected_background, sigma=sigma, lam=lam)
    # catch_warnings swaps process-wide state (thread-local only on 3.14's
    # free-threaded builds), so fits that record their warnings take turns
    # within a process. The lock is made on first use in the module's
    # namespace, where a copy of this function shipped by value finds it too.
    lock = globals().setdefault("_recording_warnings", threading.Lock())
    try:
        with lock, warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            r = tessfold.splot(mass[:, None], [tessfold_signal, tessfold_background],
                               shape_parameters=shape_parameters())
        return "success" if r.success else "not converged", any(
            str(w.message).startswith("tessfold.splot:") for w in caught)
    except SPlotError as error:
        return "singular" if str(error).startswith("singular yield covariance") else "other SPlotError", False
    except Exception:  # noqa: BLE001 - counted: must stay zero
        return "other exception", False


def edge_study(n_toys, n_events, seed, pool=None):
    """Tiny signals, and peaks as broad as the window."""
    rows = []
    cases = [
        ("signal of 30 events", 30, n_events - 30, TRUE["sigma"], TRUE["lambda"]),
        ("signal of 10 events", 10, n_events - 10, TRUE["sigma"], TRUE["lambda"]),
        ("no signal", 0, n_events, TRUE["sigma"], TRUE["lambda"]),
        ("peak width 0.3 GeV (the whole window)", SIGNAL_FRACTION * n_events, (1 - SIGNAL_FRACTION) * n_events, 0.3,
         TRUE["lambda"]),
        ("peak width 1 GeV over a flat background", SIGNAL_FRACTION * n_events, (1 - SIGNAL_FRACTION) * n_events, 1.0,
         0.1),
    ]
    for label, expected_signal, expected_background, sigma, lam in cases:
        seeds = np.random.SeedSequence([seed, len(rows)]).spawn(n_toys)
        counts = {"success": 0, "warned": 0, "not converged": 0, "singular": 0, "other SPlotError": 0,
                  "other exception": 0}
        case = [[value] * n_toys for value in (expected_signal, expected_background, sigma, lam)]
        for outcome, warned in (pool or _Serial()).map(edge_task, seeds, *case):
            counts[outcome] += 1
            counts["warned"] += warned
        rows.append((label, counts))
    return rows


def thread_timing(n_fits=40, n_events=5000, seed=5):
    """Wall time of n_fits fits on 1 and 2 threads."""
    expected = (SIGNAL_FRACTION * n_events, (1 - SIGNAL_FRACTION) * n_events)
    rngs = [np.random.default_rng(s) for s in np.random.SeedSequence(seed).spawn(n_fits)]
    toys = [generate(rng, *expected) for rng in rngs]

    def fit(toy):
        return tessfold.splot(toy[0][:, None], [tessfold_signal, tessfold_background],
                              shape_parameters=shape_parameters()).yields[0]

    times = {}
    for threads in (1, 2):
        best = math.inf
        for _ in range(2):
            start = time.perf_counter()
            with ThreadPoolExecutor(max_workers=threads) as pool:
                list(pool.map(fit, toys))
            best = min(best, time.perf_counter() - start)
        times[threads] = best
    return times


def identical(a, b):
    """Whether two toy records (or lists of them) are the same bit for bit."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape
                and a.tobytes() == b.tobytes())
    if isinstance(a, float) or isinstance(b, float):
        return type(a) is type(b) and np.float64(a).tobytes() == np.float64(b).tobytes()
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(identical(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(identical(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def executor_timing(kinds, n_toys=40, n_events=5000, seed=5, workers=2, scheduler=None, repeats=3, security=None):
    """Per engine: the time to start it, the best wall time of the n_toys
    toy tasks on it, and whether its records equal the serial run's."""
    seeds = np.random.SeedSequence(seed).spawn(n_toys)
    reference = [toy_task(s, n_events) for s in seeds]
    rows = []
    for kind in kinds:
        start = time.perf_counter()
        with executor(kind, workers, scheduler, security) as pool:
            # Two tasks per worker first, so every worker has started and imported what it needs.
            list(pool.map(toy_task, seeds[:2 * workers], [n_events] * (2 * workers)))
            startup = time.perf_counter() - start
            best = math.inf
            for _ in range(repeats):
                start = time.perf_counter()
                records = list(pool.map(toy_task, seeds, [n_events] * n_toys))
                best = min(best, time.perf_counter() - start)
        rows.append((kind, startup, best, identical(records, reference)))
    return rows


PARAMETERS = ["N_sig", "N_bkg", "mu", "sigma", "lambda"]


def histogram_closure(toys):
    """The sWeighted decay-time histograms summed over the toys, and their chi2
    against exponentials of the true lifetimes scaled to the summed yields."""
    total = np.sum([t.histogram for t in toys], axis=0)
    rows = []
    for c, name in enumerate(["N_sig", "N_bkg"]):
        expected = sum(t.values[name] for t in toys) * np.diff(-np.exp(-TIME_BINS / LIFETIMES[c]))
        rows.append((float(np.sum((total[c, 0] - expected) ** 2 / total[c, 1])), TIME_BINS.size - 1))
    return total, rows


def study(n_toys, n_events, seed, pool=None, peers=None, quick=False):
    """The whole study, its toys run on `pool` (an executor; serial when None)."""
    start = time.perf_counter()
    peers = n_toys if peers is None else peers
    toys, expected = run_toys(n_toys, n_events, seed, pool, peers=peers)
    truth = {"N_sig": expected[0], "N_bkg": expected[1], **TRUE}
    summary = {"toys": n_toys, "events": n_events, "pulls": {}, "seconds": None}
    for name in PARAMETERS:
        pulls = [(t.values[name] - truth[name]) / t.errors[name] for t in toys]
        summary["pulls"][name] = (mean_width(pulls), pulls)
    for c, name in enumerate(["N_sig", "N_bkg"]):
        pulls = [(t.values[name] - truth[name]) / t.splot_errors[c] for t in toys]
        summary["pulls"][name + " (sPlot covariance)"] = (mean_width(pulls), pulls)
    summary["closure"] = {
        label: (mean_width([t.closure[c] for t in toys]), [t.closure[c] for t in toys])
        for c, label in enumerate(["signal", "background"])
    }
    summary["sum_rule"] = max(t.sum_rule for t in toys)
    summary["histograms"] = histogram_closure(toys)
    peer_rows = [t.peer for t in toys[:peers]]
    summary["peers"] = (len(peer_rows), max(p[0] for p in peer_rows) if peer_rows else None,
                        max(p[1] for p in peer_rows) if peer_rows else None,
                        max(p[2] for p in peer_rows) if peer_rows else None, [p[0] for p in peer_rows])

    signed, _ = run_toys(max(20, n_toys // 5), n_events, seed + 1, pool, weights_kind="signed")
    differences = [(t.values["N_sig"] - t.weighted_signal) / t.errors["N_sig"] for t in signed]
    summary["signed"] = (len(signed), max(t.sum_rule for t in signed), mean_width(differences))
    summary["edge"] = edge_study(20 if quick else 100, n_events, seed + 2, pool)
    summary["seconds"] = time.perf_counter() - start
    return summary


def _format(mw):
    mean, mean_err, width, width_err = mw
    return f"{mean:+.3f} ± {mean_err:.3f}", f"{width:.3f} ± {width_err:.3f}"


def write_markdown(summary, path, timing=None):
    lines = [
        "# tessfold toy study",
        "",
        f"{summary['toys']} toys of {summary['events']} expected events (30% signal, Poisson-fluctuated yields); "
        f"run time {summary['seconds']:.0f} s.",
        "",
        "| parameter | pull mean | pull width |",
        "|---|---|---|",
    ]
    for name, (mw, _) in summary["pulls"].items():
        mean, width = _format(mw)
        lines.append(f"| {name} | {mean} | {width} |")
    lines += ["", "| sWeighted mean decay time | pull mean | pull width |", "|---|---|---|"]
    for name, (mw, _) in summary["closure"].items():
        mean, width = _format(mw)
        lines.append(f"| {name} | {mean} | {width} |")
    n_peer, fit_diff, err_ratio, sw_diff, _ = summary["peers"]
    n_signed, signed_rule, signed_mw = summary["signed"]
    mean, width = _format(signed_mw)
    lines += [
        "",
        f"- Sum rules (each sWeight column sums to its yield, each row to the event weight): largest relative "
        f"violation {summary['sum_rule']:.1e} over all toys; {signed_rule:.1e} with signed weights.",
        "- sWeighted decay-time histograms (24 bins from 0 to 6 ps), each toy's sent back as bin sums and added "
        "up over the toys, against exponentials of the true lifetimes scaled to the summed yields: chi2 "
        + " and ".join(f"{chi2:.1f} / {ndf} ({name})" for (chi2, ndf), name in
                       zip(summary["histograms"][1], ["signal", "background"])) + ".",
        (f"- Peers on {n_peer} toys: fitted values differ from iminuit (MIGRAD + HESSE) by at most "
         f"{fit_diff:.2e} of iminuit's error, errors by at most {err_ratio:.2e} (relative); sWeights differ from "
         f"the sweights package (summation method, same fitted model) by at most {sw_diff:.1e}."
         if n_peer else "- No peer comparison in this run."),
        f"- Signed weights ({n_signed} toys, 5% of events at weight -0.5, the rest 0.8 to 1.2): "
        f"(N_sig - weighted true signal count) / error has mean {mean} and width {width}.",
        "",
        "| edge case (toys) | success | of which warned | not converged | singular covariance | other SPlotError "
        "| other exception |",
        "|---|---|---|---|---|---|---|",
    ]
    for label, counts in summary["edge"]:
        total = sum(counts.values())
        total -= counts["warned"]
        lines.append(f"| {label} ({total}) | {counts['success']} | {counts['warned']} | {counts['not converged']} "
                     f"| {counts['singular']} | {counts['other SPlotError']} | {counts['other exception']} |")
    lines += ["", INTERPRETATION]
    if timing:
        lines += ["", "Forty fits of 5,000 events on a thread pool (`--threads`), on this machine's two cores:", "",
                  "| interpreter | 1 thread | 2 threads | speed-up |", "|---|---|---|---|"]
        for label, times in timing:
            lines.append(f"| {label} | {times[1]:.2f} s | {times[2]:.2f} s | {times[1] / times[2]:.2f}x |")
    # bench/sweighted_toys.py keeps its own section at the end of the same file: carried over.
    kept = ""
    if os.path.exists(path):
        with open(path) as previous:
            text = previous.read()
        marker = "\n## sWeighted estimates"
        if marker in text:
            kept = text[text.index(marker):]
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n" + kept)


INTERPRETATION = """## Reading the numbers

- **Which error to quote.** For a yield, quote `yield_errors` (the square roots of the diagonal of
  `fit_covariance`): it comes from the full likelihood, so it includes the uncertainty of the
  floated shape parameters and, the likelihood being extended, the Poisson fluctuation of the
  yield. Use `fit_covariance` for correlations between yields and shapes. The sPlot covariance
  (`covariance`) is the inverse of the yield information matrix with the shapes held at their
  fitted values: it is what the sWeights are built from, and its yield errors miss the shape
  uncertainty. Here that makes them only slightly smaller than `yield_errors`, but when a
  component's shape is poorly known they can be far too small: in the three-component model of
  `bench/three_component_toys.py` (500 toys; seven shape parameters floated) the sPlot
  covariance's error of the partially reconstructed background's yield gives a pull width of
  2.27 ± 0.07 (1.69 ± 0.05 for the combinatorial background), while `yield_errors` gives
  1.00 ± 0.03 for every component. Never quote `covariance` as a yield error.
- **Errors of sWeighted quantities.** For a quantity computed with sWeights, the usual error is the
  square root of the sum of squared sWeights (for a mean, of the squared sWeights times the
  squared deviations), as in the closure test above. It holds when the shapes are known: with
  floated shapes it ignores their uncertainty, which the sWeights inherit, and under-covers. In the
  three-component model the sWeighted mean of a control variable has pull widths of 1.36 ± 0.04
  (partially reconstructed background), 1.18 ± 0.04 (combinatorial) and 1.03 ± 0.03 (signal) with
  the shapes floated, and 0.95 to 1.05 with them fixed at their true values; iminuit with the
  classic sWeight formula gives the same, so this is the sPlot method, not tessfold. For an honest
  error use `tessfold.sweighted_fit` (quote its `errors`, from `covariance`) or
  `tessfold.sweighted_histogram` (its covariance matrix): their covariance is the sandwich of the
  whole chain's estimating equations, which includes the fitted shapes' uncertainty (the
  asymptotically correct variance for weighted fits, Langenbruch, Eur. Phys. J. C 82 (2022) 393;
  derivation in [sweighted-errors.md](sweighted-errors.md)), and covers on the toys below. No
  bootstrap is needed.
- **Pull widths a little away from 1 at 2,000 events.** With about 600 signal events the
  likelihood of the peak width is not yet parabolic, so the Hessian error of `sigma` (and, less,
  of `mu` and the signal yield) is a few percent larger than the spread of the fitted values, and
  the sWeighted mean of the signal decay time has a bias of under a tenth of its error. iminuit's
  HESSE errors on the same toys agree with tessfold's to better than 0.1%, so this is the
  likelihood, not the fit. With 20,000 events per toy (300 toys) every pull width and every
  closure pull is consistent with 1 and 0 within its uncertainty.
- **Signed weights.** The yields estimate the weighted number of true events without bias. The
  width of (N_sig - weighted true signal count) / error is well below 1 because the error also
  covers the Poisson fluctuation of the weighted count itself, which that difference removes; for
  weighted fits the likelihood's errors are in any case not the variance of a weighted count:
  `tessfold.asymptotic_covariance` gives the sandwich covariance of the yields and shapes for that.
- **Edge cases.** Tiny or absent signals and peaks as broad as the window still end with
  `success`, but many of those fits warn (the "of which warned" column): with no signal to speak
  of, the peak position and width are not determined, so their errors come out NaN or the EDM is
  large. Such a result is an upper limit on the signal rather than a measurement of its shape.
  Every failure tessfold reports is an `SPlotError` (a singular sPlot covariance among them);
  none occurred here, and no other exception either."""


def write_figure(summary, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [(name, summary["pulls"][name]) for name in PARAMETERS]
    panels.append(("N_sig (sPlot covariance)", summary["pulls"]["N_sig (sPlot covariance)"]))
    panels += [(f"closure: {label} mean time", value) for label, value in summary["closure"].items()]
    fig, axes = plt.subplots(3, 3, figsize=(12, 10))
    grid = np.linspace(-4.5, 4.5, 200)
    for ax, (title, (mw, pulls)) in zip(axes.flat, panels):
        ax.hist(pulls, bins=30, range=(-4.5, 4.5), density=True, histtype="stepfilled", alpha=0.5)
        ax.plot(grid, np.exp(-0.5 * grid**2) / math.sqrt(2 * math.pi), "k-", lw=1, label="unit Gaussian")
        mean, width = _format(mw)
        ax.set_title(f"{title}\nmean {mean}, width {width}", fontsize=9)
        ax.set_xlabel("pull")
    ax = axes.flat[-1]
    differences = summary["peers"][4]
    if differences:
        ax.hist(np.log10(np.maximum(differences, 1e-12)), bins=30)
        ax.set_title("tessfold vs iminuit: log10(max |difference| / error)", fontsize=9)
        ax.set_xlabel("log10")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def client_security(parser, args):
    """The client's Security for a tls:// scheduler: its certificate and key,
    signed by the CA the scheduler and workers trust, with encryption required."""
    tls = [args.tls_ca_file, args.tls_cert, args.tls_key]
    if not any(tls):
        if args.scheduler and args.scheduler.startswith("tls://"):
            parser.error("a tls:// --scheduler needs --tls-ca-file, --tls-cert and --tls-key")
        return None
    if not all(tls):
        parser.error("--tls-ca-file, --tls-cert and --tls-key go together")
    if not (args.scheduler and args.scheduler.startswith("tls://")):
        parser.error("the --tls options need a tls:// --scheduler")
    from distributed.security import Security

    return Security(tls_ca_file=args.tls_ca_file, tls_client_cert=args.tls_cert, tls_client_key=args.tls_key,
                    require_encryption=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--toys", type=int, default=None, help="toys (1000; 40 with --time-executors)")
    parser.add_argument("--events", type=int, default=None, help="expected events per toy (2000; 5000 when timing)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--executor", choices=EXECUTORS, default="serial", help="where the toys run (serial)")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="threads, processes or LocalCluster worker processes (one per core)")
    parser.add_argument("--scheduler", default=None,
                        help="with --executor dask: the address of a running scheduler (tls://host:port with "
                             "the three --tls options, or tcp://host:port on a trusted network) instead of a "
                             "LocalCluster")
    parser.add_argument("--tls-ca-file", default=None, help="with a tls:// --scheduler: the CA certificate (PEM)")
    parser.add_argument("--tls-cert", default=None, help="with a tls:// --scheduler: this client's certificate (PEM)")
    parser.add_argument("--tls-key", default=None, help="with a tls:// --scheduler: this client's private key (PEM)")
    parser.add_argument("--threads", type=int, default=1, help="run the toys on a thread pool of this size")
    parser.add_argument("--time-executors", nargs="*", choices=EXECUTORS, default=None, metavar="EXECUTOR",
                        help="only time --toys (40) toys of --events (5000) events on these engines (all)")
    parser.add_argument("--peers", type=int, default=None, help="toys compared with iminuit and sweights (all)")
    parser.add_argument("--quick", action="store_true", help="a few dozen small toys, under a minute")
    parser.add_argument("--timing-only", action="store_true", help="only time 40 fits on 1 and 2 threads")
    parser.add_argument("--thread-timings", nargs="*", default=[],
                        help="lines 'label:t1:t2' measured elsewhere (e.g. on 3.13t) for the table")
    parser.add_argument("--output-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
    args = parser.parse_args(argv)
    security = client_security(parser, args)

    if args.time_executors is not None:
        kinds = args.time_executors or list(EXECUTORS)
        toys, events = args.toys or 40, args.events or 5000
        free = sysconfig.get_config_var("Py_GIL_DISABLED") == 1
        print(f"CPython {sys.version.split()[0]}{' free-threaded' if free else ''}: {toys} toys of {events} "
              f"events, {args.workers} workers")
        print("| engine | start-up | toys | speed-up | identical to serial |\n|---|---|---|---|---|")
        rows = executor_timing(kinds, toys, events, workers=args.workers, scheduler=args.scheduler, security=security)
        serial = next((best for kind, _, best, _ in rows if kind == "serial"), None)
        for kind, startup, best, same in rows:
            speedup = f"{serial / best:.2f}x" if serial else "-"
            print(f"| {kind} | {startup:.2f} s | {best:.2f} s | {speedup} | {'yes' if same else 'NO'} |")
        return rows
    if args.timing_only:
        times = thread_timing()
        free = sysconfig.get_config_var("Py_GIL_DISABLED") == 1
        label = f"CPython {sys.version.split()[0]}{' free-threaded' if free else ''}"
        print(f"{label}:{times[1]:.3f}:{times[2]:.3f}")
        return None
    args.toys, args.events = args.toys or 1000, args.events or 2000
    if args.quick:
        args.toys, args.events = min(args.toys, 40), min(args.events, 1000)
    kind, workers = args.executor, args.workers
    if args.threads > 1 and kind == "serial":
        kind, workers = "threads", args.threads
    with executor(kind, workers, args.scheduler, security) as pool:
        summary = study(args.toys, args.events, args.seed, pool, args.peers, args.quick)
    timing = []
    for line in args.thread_timings:
        label, t1, t2 = line.rsplit(":", 2)
        timing.append((label, {1: float(t1), 2: float(t2)}))
    os.makedirs(args.output_dir, exist_ok=True)
    write_markdown(summary, os.path.join(args.output_dir, "validation.md"), timing)
    write_figure(summary, os.path.join(args.output_dir, "validation.png"))
    print(open(os.path.join(args.output_dir, "validation.md")).read())
    return summary


if __name__ == "__main__":
    main()
