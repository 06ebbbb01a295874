"""Yield errors at the model's edge: a Crystal Ball peak whose tail exponent n ends at its bound.

Model: a D0 -> K pi like peak, a Crystal Ball (mu 1.865 GeV, sigma 8 MeV, alpha 1.5, n 1.3) truncated to
and normalised over [1.80, 1.93] GeV, over a second-order Chebyshev polynomial (c1 -0.2, c2 0.05), 1,500
signal and 3,500 background events expected (Poisson-fluctuated), all six shapes floated with n in
[1.05, 50]. n = 1.3 is weakly constrained, so many fits end with n at its lower bound, where the Hessian
is not that of a minimum.

Per toy: `splot`; whether a shape parameter ended at a bound; the signal yield's reported error and, where
one did, its error from `conditional_covariance` with those parameters held; whether splot's warning named
the yields' errors. Reported: how often each happens, how often a reported error is below sqrt(N) (which no
extended fit gives) and whether each such toy warned, and the yield pulls (N - 1500) / error with each
error over the toys at a bound, with the width's uncertainty w / sqrt(2 (n - 1)).

Run: nice .venv/bin/python bench/edge_toys.py [--toys 200] [--seed 1] [--workers 4] [--quick]
         [--output bench/results/edge_toys.md]
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import datetime  # noqa: E402
from importlib import metadata  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
from scipy import stats  # noqa: E402

import tessfold  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

import factorisation_toys as common  # noqa: E402
import sweighted_toys as sweighted  # noqa: E402

LO, HI = 1.80, 1.93
TRUTH = {"mu": 1.865, "sigma": 0.008, "alpha": 1.5, "n": 1.3, "c1": -0.2, "c2": 0.05}
YIELDS = (1500.0, 3500.0)
YIELD_WARNING = "the yield errors, the fit covariance"


def crystal_ball(x, mu, sigma, alpha, n):
    """The Crystal Ball density normalised over [LO, HI] (SciPy's, divided by its integral there)."""
    d = stats.crystalball(alpha, n, loc=mu, scale=sigma)
    return d.pdf(x) / (d.cdf(HI) - d.cdf(LO))


def chebyshev(x, c1, c2):
    """1 + c1 T1(u) + c2 T2(u) over u in [-1, 1], normalised over [LO, HI]."""
    u = (2.0 * x - (LO + HI)) / (HI - LO)
    return (1.0 + c1 * u + c2 * (2.0 * u * u - 1.0)) / ((HI - LO) / 2.0 * (2.0 - 2.0 * c2 / 3.0))


def signal(data, p):
    return crystal_ball(data[:, 0], p["mu"], p["sigma"], p["alpha"], p["n"])


def background(data, p):
    return chebyshev(data[:, 0], p["c1"], p["c2"])


def shape_parameters():
    S = tessfold.ShapeParameter
    return [S("mu", 1.865, 1.85, 1.88), S("sigma", 0.008, 0.003, 0.02), S("alpha", 1.5, 0.3, 5.0),
            S("n", 3.0, 1.05, 50.0), S("c1", -0.1, -1.0, 1.0), S("c2", 0.05, -0.5, 0.5)]


def generate(rng):
    d = stats.crystalball(TRUTH["alpha"], TRUTH["n"], loc=TRUTH["mu"], scale=TRUTH["sigma"])
    s = d.ppf(rng.uniform(d.cdf(LO), d.cdf(HI), rng.poisson(YIELDS[0])))
    n_background = rng.poisson(YIELDS[1])
    top = chebyshev(np.linspace(LO, HI, 1001), TRUTH["c1"], TRUTH["c2"]).max()
    b = np.empty(0)
    while b.size < n_background:
        x = rng.uniform(LO, HI, 2 * n_background)
        b = np.concatenate([b, x[rng.uniform(0.0, top, x.size) < chebyshev(x, TRUTH["c1"], TRUTH["c2"])]])
    return np.concatenate([s, b[:n_background]])[:, None].copy()


def edge_toy(seed, index):
    data = generate(common.toy_rng(seed, index))
    parameters = shape_parameters()
    record = {"error": None}
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = tessfold.splot(data, [signal, background], shape_parameters=parameters)
    except (tessfold.SPlotError, ValueError) as error:
        record["error"] = f"{type(error).__name__}: {error}"
        return record
    texts = [str(w.message) for w in caught]
    at_bound = [p.name for p in parameters
                if min(result.shape_parameters[p.name] - p.lower, p.upper - result.shape_parameters[p.name]) <= 2**-26]
    record.update(n_events=len(data), success=result.success, yield_value=float(result.yields[0]),
                  reported=float(result.yield_errors[0]), at_bound=at_bound,
                  n_at_bound="n" in at_bound, warned=any(YIELD_WARNING in t for t in texts), conditional=math.nan)
    if at_bound:
        try:
            held = tessfold.conditional_covariance(result, parameters, fixed=at_bound)
            record["conditional"] = float(math.sqrt(held[0, 0]))
        except ValueError as error:
            record["conditional_refused"] = str(error)
    return record


def pulls(records, key):
    return np.array([(r["yield_value"] - YIELDS[0]) / r[key] for r in records if math.isfinite(r[key]) and r[key] > 0])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--toys", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--output", default=None)
    args = parser.parse_args(argv)
    if args.quick:
        args.toys = min(args.toys, 8)
    start = time.perf_counter()
    records = common.pool_map(edge_toy, [(args.seed, i) for i in range(args.toys)], args.workers)
    good = [r for r in records if r["error"] is None]
    bounded = [r for r in good if r["at_bound"]]
    n_bounded = [r for r in good if r["n_at_bound"]]
    small = [r for r in good if not r["reported"] >= math.sqrt(r["yield_value"])]
    small_silent = [r for r in small if not r["warned"]]
    nan_errors = [r for r in good if math.isnan(r["reported"])]
    command = "python bench/edge_toys.py " + " ".join(sys.argv[1:] if argv is None else argv)
    lines = ["# Yield errors when a shape parameter ends at its bound", "",
             f"`{command.strip()}` on {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; commit "
             f"{sweighted.head_commit() or 'unknown'}; {args.toys} toys, seed {args.seed}, {args.workers} worker "
             f"process(es); {platform.machine()} with {os.cpu_count()} cores shared with other jobs; tessfold "
             f"{metadata.version('tessfold')}, numpy {np.__version__}, Python {sys.version.split()[0]}.", "",
             "A Crystal Ball (n = 1.3, floated in [1.05, 50]) over a second-order Chebyshev polynomial on "
             "[1.80, 1.93] GeV, 1,500 signal and 3,500 background events expected; every shape floated.", "",
             f"- toys fitted: {len(good)} of {len(records)}; a shape parameter at a bound in {len(bounded)} "
             f"(n in {len(n_bounded)}); splot's warning about the yields' errors in "
             f"{sum(r['warned'] for r in good)}, of which {sum(r['warned'] and not r['at_bound'] for r in good)} "
             "without a parameter at a bound (a negative direction of the free Hessian);",
             f"- a reported signal-yield error below sqrt(N) (or NaN) in {len(small)} toys ({len(nan_errors)} NaN), "
             f"of which {len(small_silent)} without the warning that names the yields;",
             f"- conditional_covariance refused in {sum('conditional_refused' in r for r in bounded)} of the toys "
             "at a bound.",
             *[f"- {sum(r['error'] == e for r in records)} toys failed: {e}"
               for e in sorted({r['error'] for r in records if r['error'] is not None})], "",
             *sweighted.table_header("toys", "error", "pulls", "pull mean", "width"), ]
    for label, subset, key in (("at a bound", bounded, "reported"), ("at a bound", bounded, "conditional"),
                               ("inside the bounds, no warning", [r for r in good if not r["at_bound"] and not r["warned"]],
                                "reported"),
                               ("inside the bounds, free Hessian indefinite (warned)",
                                [r for r in good if not r["at_bound"] and r["warned"]], "reported")):
        values = pulls(subset, key)
        if values.size < 2:
            lines.append(f"| {label} | {key} | {values.size} | - | - |")
            continue
        (m, e), (w, we) = common.mean_error(values), common.width(values)
        lines.append(f"| {label} | {key} | {values.size} | {m:+.3f} ± {e:.3f} | {w:.3f} ± {we:.3f} |")
    lines += ["", "`reported` is `yield_errors[0]` (the fit covariance, NaN or imaginary where the Hessian is "
              "indefinite: those toys have no pull in that row); `conditional` the error from "
              "`conditional_covariance(result, shape_parameters, fixed=<the parameters at a bound>)`, the error of "
              "the fit with them held.", "", f"Total run time {time.perf_counter() - start:.0f} s."]
    sweighted.write_report(lines, args.output)
    return lines


if __name__ == "__main__":
    main()
