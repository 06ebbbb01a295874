"""Toy studies of `tessfold.factorisation_test`: its calibration where the model factorises, and its power
where it does not, beside the bias the sWeights take from a model that does not factorise.

Models (those of bench/sweighted_toys.py):

* (a) classic toy: a Gaussian mass peak (mu 5.28, sigma 0.020) over an exponential (slope 3 /GeV) on
  [5.0, 5.6] GeV, 600 / 1,400 expected events, Poisson-fluctuated; mu, sigma and the slope floated.
  Control: the decay time on [0, 10] ps, lifetimes 1.5 (signal) and 0.5 ps (background), independent of
  the mass within each component.
* (b) three-component model (bench/three_component_toys.py): mass times decay time, seven shapes floated;
  the decay time is a discriminating variable there, so the control is the column z the fit never sees.
  Its means differ between the components (1.0 / 0.5 / 0.0), so the split below the median of z holds few
  signal events under much background; the same toys with a control drawn uniform on [0, 1], independent
  of everything, give splits with the same mixture of the components.
* (c) the classic toy with signed event weights (5% of the events at -0.5, the rest uniform in
  [0.8, 1.2]).
* (d) the classic toy whose background slope in mass changes with the decay time,
  lambda(t) = 3 (1 + k (t - <t>_bkg)) /GeV with <t>_bkg the background's mean decay time, so that the
  slope averaged over the background is still 3 /GeV; k = 0 is the classic toy.

Calibration, on (a), (b), (c): per row the statistic's mean against its degrees of freedom and the
p-values' distribution against uniform (Kolmogorov-Smirnov, scipy.stats.kstest). A row passes when the
KS p-value exceeds 0.01 and the mean statistic is within 3 standard errors of ndof.

Power, on (d): per k and sample size, the fraction of toys whose likelihood-ratio test (bins=2) gives
p < 0.05, and beside it the pulls (value - truth) / error of the sWeighted lifetime fits of each
component (`tessfold.sweighted_fit`, a normalised truncated exponential, error from `covariance`).

Run: nice .venv/bin/python bench/factorisation_toys.py [--toys 500] [--power-toys N] [--seed 1]
         [--workers 4] [--quick] [--output bench/results/factorisation_toys.md]
Needs scipy (the validation extra) for the KS p-values; without it they are not given.
"""

from __future__ import annotations

import os

# One thread per worker process: the toys are spread over processes instead.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import datetime  # noqa: E402
from concurrent.futures import ProcessPoolExecutor  # noqa: E402
from importlib import metadata  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

import tessfold  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

import sweighted_toys as sweighted  # noqa: E402
import three_component_toys as three  # noqa: E402
import toy_study as classic  # noqa: E402

LR, WALD = "likelihood-ratio", "wald"
# (model, method, bins): the calibration rows. "u" is model (b) with a control drawn uniform and independent
# of everything, so that every split holds the same mixture of the components.
FACTORISING_ROWS = (("a", LR, 2), ("a", LR, 3), ("a", WALD, 2), ("b", LR, 2), ("b", WALD, 2), ("u", LR, 2),
                    ("u", WALD, 2), ("c", WALD, 2))
# A likelihood ratio below this is not rounding: a split's fit ended above the shared fit's minimum.
NEGATIVE_RATIO = -1e-3
POWER_SLOPES = (0.0, 0.2, 0.5)
POWER_EVENTS = (1_000, 3_000, 10_000, 30_000)
LEVEL = 0.05


# --- the pool --------------------------------------------------------------------


def pool_map(function, arguments, workers):
    """`function` over `arguments` in order, on `workers` processes (1: in this process)."""
    arguments = list(arguments)
    if workers <= 1 or len(arguments) < 2:
        return [function(*a) for a in arguments]
    with ProcessPoolExecutor(max_workers=min(workers, len(arguments))) as pool:
        return list(pool.map(function, *zip(*arguments), chunksize=max(1, len(arguments) // (8 * workers))))


def quiet(function, *args, **kwargs):
    """Call with warnings recorded instead of shown; return (value, number of warnings)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = function(*args, **kwargs)
    return value, len(caught)


def toy_rng(seed, *keys):
    # One stream per toy: the records are the same whatever the number of workers.
    return np.random.default_rng([seed, *keys])


# --- calibration -----------------------------------------------------------------


def factorising_toy(key, method, bins, seed, index):
    """One toy of a factorising model and its test: a dict, with `error` set if the test refused or failed."""
    model = sweighted.models()["b" if key == "u" else key]
    rng = toy_rng(seed, ord(model.key), index)
    data, control, weights = model.generate(rng)
    if key == "u":
        control = rng.uniform(size=control.size)
    record = {"statistic": math.nan, "p_value": math.nan, "ndof": None, "success": False, "warnings": 0,
              "error": None, "raw_ratio": math.nan}
    try:
        result, record["warnings"] = quiet(tessfold.factorisation_test, data, model.pdfs, control, bins=bins,
                                           shape_parameters=model.shapes(), weights=weights, method=method)
    except (tessfold.SPlotError, ValueError) as error:
        record["error"] = f"{type(error).__name__}: {error}"
        return record
    record.update(statistic=result.statistic, p_value=result.p_value, ndof=result.ndof, success=result.success)
    if method == LR:
        record["raw_ratio"] = raw_ratio(result)
    if not result.success:
        record["error"] = result.message
    return record


def raw_ratio(result):
    """Twice the shared fit's minimum NLL less the splits', before any rounding to zero."""
    return 2.0 * (result.shared_result.minimum_nll - sum(split.minimum_nll for split in result.split_results))


def run_factorising(model, method, n_toys, seed, bins=2, workers=1):
    """The test on `n_toys` toys of model "a", "b" or "c"; the toys of a model are the same for every
    method and binning. Returns the per-toy records."""
    return pool_map(factorising_toy, [(model, method, bins, seed, i) for i in range(n_toys)], workers)


def ks_uniform(p_values):
    """The Kolmogorov-Smirnov p-value of the sample against uniform on [0, 1]; None without scipy."""
    try:
        from scipy import stats
    except ImportError:
        return None
    return float(stats.kstest(p_values, "uniform").pvalue)


def negative_ratios(records):
    """(count, lowest) of the likelihood ratios below NEGATIVE_RATIO before rounding."""
    raw = [r["raw_ratio"] for r in records if r.get("raw_ratio", math.nan) < NEGATIVE_RATIO]
    return len(raw), min(raw, default=math.nan)


def mean_error(values):
    v = np.asarray(values, float)
    return float(v.mean()), float(v.std(ddof=1) / math.sqrt(v.size)) if v.size > 1 else math.nan


def width(values):
    """Width of a sample and its uncertainty w / sqrt(2 (n - 1))."""
    v = np.asarray(values, float)
    if v.size < 2:
        return math.nan, math.nan
    w = float(v.std(ddof=1))
    return w, w / math.sqrt(2.0 * (v.size - 1))


def fraction(flags):
    """A fraction with its binomial error."""
    f = float(np.mean(flags))
    return f, math.sqrt(f * (1.0 - f) / len(flags))


def summarise_factorising(records):
    """Failures, ndof, mean statistic with its error, KS p-value, fraction below the level, verdict."""
    good = [r for r in records if r["error"] is None]
    summary = {"toys": len(records), "failed": len(records) - len(good),
               "errors": sorted({r["error"] for r in records if r["error"] is not None}),
               "warnings": sum(r["warnings"] for r in records), "negative": negative_ratios(good)}
    if len(good) < 2:
        return summary | {"ndof": None, "mean": (math.nan, math.nan), "ks": None, "below": (math.nan, math.nan),
                          "passed": None}
    ndofs = {r["ndof"] for r in good}
    assert len(ndofs) == 1, ndofs
    ndof = ndofs.pop()
    p_values = np.array([r["p_value"] for r in good])
    m = mean_error([r["statistic"] for r in good])
    ks = ks_uniform(p_values)
    passed = None if ks is None else bool(ks > 0.01 and abs(m[0] - ndof) < 3.0 * m[1])
    return summary | {"ndof": ndof, "mean": m, "ks": ks, "below": fraction(p_values < LEVEL), "passed": passed}


MODEL_LABELS = {"a": "(a) classic toy", "b": "(b) three-component, control z",
                "u": "(b) three-component, control uniform", "c": "(c) classic toy"}
WEIGHT_LABELS = {"a": "unit", "b": "unit", "u": "unit", "c": "signed"}
FACTORISING_HEADER = sweighted.table_header("method", "model", "weights", "bins", "toys", "failed", "ndof",
                                            "mean statistic", "KS p-value vs uniform", "fraction p < 0.05",
                                            "KS p > 0.01 and abs(mean - ndof) < 3 s.e.")


def factorising_row(key, method, bins, summary):
    ndof = "-" if summary["ndof"] is None else str(summary["ndof"])
    ks = "-" if summary["ks"] is None else f"{summary['ks']:.3f}"
    verdict = {None: "not measured", True: "passed", False: "**failed**"}[summary["passed"]]
    m, below = summary["mean"], summary["below"]
    return (f"| {method} | {MODEL_LABELS[key]} | {WEIGHT_LABELS[key]} | {bins} | {summary['toys']} "
            f"| {summary['failed']} | {ndof} | {m[0]:.3f} ± {m[1]:.3f} | {ks} | {below[0]:.3f} ± {below[1]:.3f} "
            f"| {verdict} |")


# --- power -----------------------------------------------------------------------


def background_mean_time():
    """Mean of the background's decay time, exponential of lifetime tau truncated to [0, T]."""
    tau, t_hi = sweighted.LIFETIMES[1], sweighted.T_HI
    return tau - t_hi / math.expm1(t_hi / tau)


def truncated_exponential(rng, rates, lo, hi):
    """One draw per rate from rate e^(-rate (x - lo)) on [lo, hi] by inversion (any sign of the rate)."""
    u = rng.uniform(size=rates.size)
    return lo - np.log1p(-u * -np.expm1(-rates * (hi - lo))) / rates


def nonfactorising_generate(rng, n_events, k):
    """The classic toy at `n_events` expected events, the background slope lambda(t) = 3 (1 + k (t - <t>))."""
    fraction_s = classic.SIGNAL_FRACTION
    counts = rng.poisson([fraction_s * n_events, (1.0 - fraction_s) * n_events])
    t_hi = sweighted.T_HI
    t = [three.truncated_exponential(rng, 1.0 / tau, 0.0, t_hi, n) for tau, n in zip(sweighted.LIFETIMES, counts)]
    rates = classic.TRUE["lambda"] * (1.0 + k * (t[1] - background_mean_time()))
    mass = [three.truncated_normal(rng, classic.TRUE["mu"], classic.TRUE["sigma"], counts[0]),
            truncated_exponential(rng, rates, classic.LO, classic.HI)]
    return np.ascontiguousarray(np.concatenate(mass)[:, None]), np.concatenate(t)


def power_toy(n_events, k, seed, index):
    """The likelihood-ratio test (bins=2) and each component's sWeighted lifetime fit on one toy of (d)."""
    model = sweighted.models()["a"]
    # The same stream for every k: the toys differ only in the background masses' slopes.
    data, control = nonfactorising_generate(toy_rng(seed, n_events, index), n_events, k)
    record = {"p_value": math.nan, "pulls": [math.nan, math.nan], "shifts": [math.nan, math.nan], "warnings": 0,
              "error": None, "raw_ratio": math.nan}
    try:
        test, w = quiet(tessfold.factorisation_test, data, model.pdfs, control, bins=2,
                        shape_parameters=model.shapes(), method=LR)
        record["warnings"] += w
        if not test.success:
            record["error"] = f"test: {test.message}"
            return record
        record["p_value"] = test.p_value
        record["raw_ratio"] = raw_ratio(test)
        shapes = model.shapes()
        result, w = quiet(tessfold.splot, data, model.pdfs, shape_parameters=shapes)
        record["warnings"] += w
        if not result.success:
            record["error"] = f"splot: {result.message}"
            return record
        for c, truth in enumerate(sweighted.LIFETIMES):
            fit, w = quiet(tessfold.sweighted_fit, data, model.pdfs, result, control[:, None].copy(),
                           sweighted.lifetime_pdf, sweighted.lifetime_parameters(), component=c,
                           shape_parameters=shapes)
            record["warnings"] += w
            if not fit.success:
                record["error"] = f"sweighted_fit: {fit.message}"
                return record
            record["shifts"][c] = fit.values["tau"] - truth
            record["pulls"][c] = record["shifts"][c] / math.sqrt(fit.covariance[0, 0])
    except (tessfold.SPlotError, ValueError) as error:
        record["error"] = f"{type(error).__name__}: {error}"
    return record


def run_power(n_events, k, n_toys, seed, workers=1):
    """Toys of (d) at `n_events` expected events and slope change k; returns the per-toy records."""
    return pool_map(power_toy, [(n_events, k, seed, i) for i in range(n_toys)], workers)


def summarise_power(records):
    good = [r for r in records if r["error"] is None]
    summary = {"toys": len(records), "failed": len(records) - len(good),
               "errors": sorted({r["error"] for r in records if r["error"] is not None}),
               "negative": negative_ratios(good)}
    if len(good) < 2:
        return summary | {"power": (math.nan, math.nan), "components": None}
    components = []
    for c in range(len(sweighted.LIFETIMES)):
        pulls = [r["pulls"][c] for r in good]
        components.append({"pull": mean_error(pulls), "width": width(pulls),
                           "shift": mean_error([r["shifts"][c] for r in good])})
    return summary | {"power": fraction(np.array([r["p_value"] for r in good]) < LEVEL), "components": components}


POWER_HEADER = sweighted.table_header("k", "expected events", "toys", "failed", "power at 5%",
                                      "signal: pull mean", "pull width", "tau - 1.5 ps",
                                      "background: pull mean", "pull width", "tau - 0.5 ps")


def power_row(k, n_events, summary):
    power = summary["power"]
    cells = [f"{k:g}", f"{n_events:,}", str(summary["toys"]), str(summary["failed"]),
             f"{power[0]:.3f} ± {power[1]:.3f}"]
    for c in range(len(sweighted.LIFETIMES)):
        if summary["components"] is None:
            cells += ["-", "-", "-"]
            continue
        component = summary["components"][c]
        (m, e), (w, we), (s, se) = component["pull"], component["width"], component["shift"]
        cells += [f"{m:+.3f} ± {e:.3f}", f"{w:.3f} ± {we:.3f}", f"{s:+.4f} ± {se:.4f}"]
    return "| " + " | ".join(cells) + " |"


# --- driver ----------------------------------------------------------------------


def failure_notes(label, summary):
    notes = [f"- {label}: {summary['failed']} failed: {error}" for error in summary["errors"]]
    count, lowest = summary["negative"]
    if count:
        notes.append(f"- {label}: in {count} toys the splits' fits ended above the shared fit's minimum (twice the "
                     f"NLL difference down to {lowest:.2f}): statistic reported as 0, p-value 1, success True.")
    return notes


def calibration_section(n_toys, seed, workers):
    rows, notes = [], []
    for key, method, bins in FACTORISING_ROWS:
        summary = summarise_factorising(run_factorising(key, method, n_toys, seed, bins=bins, workers=workers))
        rows.append(factorising_row(key, method, bins, summary))
        notes += failure_notes(f"{method}, {MODEL_LABELS[key]}, bins {bins}", summary)
        notes += [f"- {method}, {MODEL_LABELS[key]}, bins {bins}: {summary['warnings']} warnings."] \
            if summary["warnings"] else []
    return ["## Factorising models: calibration", "",
            "Per toy `factorisation_test(data, pdfs, control, bins=..., shape_parameters=..., method=...)` with "
            "every shape parameter compared between the splits (equal-count splits of the control; equal sums of "
            "|weight| for signed weights). The toys of a model are the same in each of its rows. The mean "
            "statistic's error is the sample's standard error; the fraction below 0.05 has its binomial error.",
            "", *FACTORISING_HEADER, *rows, "", *(notes or ["No test failed and none warned."])]


def power_section(n_toys, seed, workers, slopes=POWER_SLOPES, sizes=POWER_EVENTS):
    rows, notes = [], []
    for k in slopes:
        for n_events in sizes:
            summary = summarise_power(run_power(n_events, k, n_toys, seed, workers=workers))
            rows.append(power_row(k, n_events, summary))
            notes += failure_notes(f"k = {k:g}, {n_events:,} events", summary)
    return ["## A model that does not factorise: power and the bias it protects against", "",
            f"Model (d): the classic toy (30% signal) with the background slope lambda(t) = 3 (1 + k (t - "
            f"{background_mean_time():.4f} ps)) /GeV, the background's mean decay time subtracted. Power: the "
            "fraction of toys with p < 0.05 of the likelihood-ratio test with bins=2 (ndof 3; at k = 0 it is the "
            "test's size). Beside it, from `splot` on the same toy, the sWeighted lifetime fit of each component "
            "(`sweighted_fit`, normalised truncated exponential on [0, 10] ps): the pull (tau - truth) / error "
            "with the error from `covariance`, its width, and the mean shift of tau in ps (a bias that stays "
            "while the error shrinks as 1/sqrt(N)).",
            "", *POWER_HEADER, *rows, "", *(notes or ["No fit failed."])]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--toys", type=int, default=500, help="toys per row (500)")
    parser.add_argument("--power-toys", type=int, default=None, help="toys per power row (the --toys value)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=4, help="worker processes (4; 1 runs in this process)")
    parser.add_argument("--quick", action="store_true", help="a few toys, two sample sizes")
    parser.add_argument("--output", default=None, help="also write the report to this markdown file")
    args = parser.parse_args(argv)
    sizes = POWER_EVENTS
    if args.quick:
        args.toys, sizes = min(args.toys, 8), POWER_EVENTS[:2]
    power_toys = args.toys if args.power_toys is None else args.power_toys

    start = time.perf_counter()
    commit = sweighted.head_commit()
    command = "python bench/factorisation_toys.py " + " ".join(sys.argv[1:] if argv is None else argv)
    header = [f"`{command.strip()}` on {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; commit "
              f"{commit or 'unknown'}; {args.toys} toys per calibration row, {power_toys} per power row, seed "
              f"{args.seed}, {args.workers} worker process(es); {platform.machine()} with {os.cpu_count()} cores "
              f"shared with other jobs (load average {os.getloadavg()[0]:.1f} at the start); tessfold "
              f"{metadata.version('tessfold')}, numpy {np.__version__}, Python {sys.version.split()[0]}."]
    lines = ["# Toy studies of the factorisation test", "", *header, "",
             *calibration_section(args.toys, args.seed, args.workers), "",
             *power_section(power_toys, args.seed, args.workers, sizes=sizes), "",
             f"Total run time {time.perf_counter() - start:.0f} s."]
    sweighted.write_report(lines, args.output)
    return lines


if __name__ == "__main__":
    main()
