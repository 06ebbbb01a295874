"""Coverage of sWeighted control fits after a simultaneous sPlot fit over two categories.

Model: the classic toy (bench/sweighted_toys.py) in two categories, say two run periods, with their own
Poisson-fluctuated yields (category 0: 400 signal and 1,000 background events expected; category 1:
800 and 1,200) and the mass shapes shared: one Gaussian peak (mu 5.28, sigma 0.020) and one exponential
background (slope 3 /GeV) on [5.0, 5.6] GeV, mu, sigma and the slope floated in one fit of both
categories (`tessfold.category_pdfs`). Control: the decay time on [0, 10] ps, lifetimes 1.5 (signal) and
0.5 ps (background) in both categories.

Per toy: `splot` on the category PDFs, then for each category c and component j the sWeighted lifetime
fit `sweighted_fit(..., component=2 c + j)` (normalised truncated exponential). Reported per category and
component: the pull (tau - truth) / error with `covariance` (the sandwich of the whole chain, which
carries the shared shapes' uncertainty across the categories) and with `covariance_fixed_weights`: pull
mean, and width w with its uncertainty w / sqrt(2 (n - 1)). A row passes when the width with
`covariance` is within 1.00 ± 0.06.

Run: nice .venv/bin/python bench/category_toys.py [--toys 500] [--seed 1] [--workers 4] [--quick]
         [--output bench/results/category_toys.md]
"""

from __future__ import annotations

import os

# One thread per worker process: the toys are spread over processes instead.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import datetime  # noqa: E402
from importlib import metadata  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import tessfold  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

import factorisation_toys as common  # noqa: E402
import sweighted_toys as sweighted  # noqa: E402
import three_component_toys as three  # noqa: E402
import toy_study as classic  # noqa: E402

YIELDS = ((400.0, 1000.0), (800.0, 1200.0))  # per category: signal, background
COMPONENTS = ("signal", "background")
COVARIANCES = ("covariance", "covariance_fixed_weights")
TARGET = 0.06


def generate(rng, yields=YIELDS):
    """Masses (n, 1), decay times (n,) and category labels (n,) of one toy."""
    masses, times, categories = [], [], []
    for c, (signal, background) in enumerate(yields):
        mass, _, label = classic.generate(rng, signal, background)
        t = np.where(label, three.truncated_exponential(rng, 1.0 / sweighted.LIFETIMES[0], 0.0, sweighted.T_HI,
                                                        label.size),
                     three.truncated_exponential(rng, 1.0 / sweighted.LIFETIMES[1], 0.0, sweighted.T_HI,
                                                 label.size))
        masses.append(mass)
        times.append(t)
        categories.append(np.full(mass.size, c))
    return (np.ascontiguousarray(np.concatenate(masses)[:, None]), np.concatenate(times),
            np.concatenate(categories))


def category_toy(seed, index):
    """One toy: per category and component the lifetime pulls with each covariance; `error` if a fit failed."""
    data, t, category = generate(common.toy_rng(seed, index))
    record = {"pulls": {}, "taus": {}, "combined": {}, "warnings": 0, "error": None}
    pdfs = tessfold.category_pdfs(sweighted.classic_pdfs(), category)
    shapes = classic.shape_parameters()
    try:
        result, record["warnings"] = common.quiet(tessfold.splot, data, pdfs, shape_parameters=shapes)
        if not result.success:
            record["error"] = f"splot: {result.message}"
            return record
        control = t[:, None].copy()
        for c in range(len(YIELDS)):
            for j, (name, truth) in enumerate(zip(COMPONENTS, sweighted.LIFETIMES)):
                fit, w = common.quiet(tessfold.sweighted_fit, data, pdfs, result, control, sweighted.lifetime_pdf,
                                      sweighted.lifetime_parameters(), component=c * len(COMPONENTS) + j,
                                      shape_parameters=shapes)
                record["warnings"] += w
                if not fit.success:
                    record["error"] = f"sweighted_fit, category {c}, {name}: {fit.message}"
                    return record
                shift = fit.values["tau"] - truth
                record["pulls"][c, name] = [shift / fit.errors["tau"]] + [
                    shift / math.sqrt(getattr(fit, cov)[0, 0]) for cov in COVARIANCES[1:]]
                record["taus"][c, name] = (fit.values["tau"], fit.errors["tau"])
        # Each component over both categories: one fit to the sum of its
        # columns' sWeights, against the inverse-variance average of the
        # per-category fits (which ignores their correlation through the
        # shared shapes).
        for j, (name, truth) in enumerate(zip(COMPONENTS, sweighted.LIFETIMES)):
            columns = [c * len(COMPONENTS) + j for c in range(len(YIELDS))]
            fit, w = common.quiet(tessfold.sweighted_fit, data, pdfs, result, control, sweighted.lifetime_pdf,
                                  sweighted.lifetime_parameters(), component=columns, shape_parameters=shapes)
            record["warnings"] += w
            if not fit.success:
                record["error"] = f"sweighted_fit, both categories, {name}: {fit.message}"
                return record
            taus = np.array([record["taus"][c, name] for c in range(len(YIELDS))])
            precision = 1.0 / taus[:, 1] ** 2
            average = float(np.sum(taus[:, 0] * precision) / np.sum(precision))
            record["combined"][name] = [(fit.values["tau"] - truth) / fit.errors["tau"],
                                        (average - truth) * math.sqrt(float(np.sum(precision)))]
    except (tessfold.SPlotError, ValueError) as error:
        record["error"] = f"{type(error).__name__}: {error}"
    return record


def run_toys(n_toys, seed, workers=1):
    """The per-toy records of `n_toys` toys."""
    return common.pool_map(category_toy, [(seed, i) for i in range(n_toys)], workers)


HEADER = sweighted.table_header("category", "component", "yields (signal, background)", "toys",
                                "pull mean, `covariance`", "width, `covariance`", "pull mean, `covariance_fixed_weights`",
                                "width, `covariance_fixed_weights`", "width 1.00 ± 0.06 (`covariance`)")


def summary_rows(records, target=TARGET):
    good = [r for r in records if r["error"] is None]
    rows = []
    for c, yields in enumerate(YIELDS):
        for name in COMPONENTS:
            table = np.array([r["pulls"][c, name] for r in good])
            cells = [str(c), name, f"{yields[0]:g}, {yields[1]:g}", str(len(good))]
            if len(good) < 2:
                rows.append("| " + " | ".join(cells + ["-"] * 4 + ["not measured"]) + " |")
                continue
            for k in range(len(COVARIANCES)):
                (m, e), (w, we) = common.mean_error(table[:, k]), common.width(table[:, k])
                cells += [f"{m:+.3f} ± {e:.3f}", f"{w:.3f} ± {we:.3f}"]
            w = common.width(table[:, 0])[0]
            cells.append("met" if abs(w - 1.0) <= target else "**not met**")
            rows.append("| " + " | ".join(cells) + " |")
    return rows


COMBINED_HEADER = sweighted.table_header("component over both categories", "toys", "pull mean, one fit of the summed sWeights",
                                         "width, one fit of the summed sWeights",
                                         "pull mean, inverse-variance average", "width, inverse-variance average",
                                         "width 1.00 ± 0.06 (one fit)")


def combined_rows(records, target=TARGET):
    good = [r for r in records if r["error"] is None]
    rows = []
    for name in COMPONENTS:
        cells = [name, str(len(good))]
        if len(good) < 2:
            rows.append("| " + " | ".join(cells + ["-"] * 4 + ["not measured"]) + " |")
            continue
        table = np.array([r["combined"][name] for r in good])
        for k in range(2):
            (m, e), (w, we) = common.mean_error(table[:, k]), common.width(table[:, k])
            cells += [f"{m:+.3f} ± {e:.3f}", f"{w:.3f} ± {we:.3f}"]
        cells.append("met" if abs(common.width(table[:, 0])[0] - 1.0) <= target else "**not met**")
        rows.append("| " + " | ".join(cells) + " |")
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--toys", type=int, default=500, help="toys (500)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=4, help="worker processes (4; 1 runs in this process)")
    parser.add_argument("--quick", action="store_true", help="a few toys")
    parser.add_argument("--output", default=None, help="also write the report to this markdown file")
    args = parser.parse_args(argv)
    if args.quick:
        args.toys = min(args.toys, 8)

    start = time.perf_counter()
    commit = sweighted.head_commit()
    command = "python bench/category_toys.py " + " ".join(sys.argv[1:] if argv is None else argv)
    records = run_toys(args.toys, args.seed, args.workers)
    failed = [r["error"] for r in records if r["error"] is not None]
    notes = [f"- {failed.count(error)} toys failed: {error}" for error in sorted(set(failed))]
    warned = sum(r["warnings"] for r in records)
    lines = ["# sWeighted lifetime fits after a simultaneous fit over two categories", "",
             f"`{command.strip()}` on {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; commit "
             f"{commit or 'unknown'}; {args.toys} toys, seed {args.seed}, {args.workers} worker process(es); "
             f"{platform.machine()} with {os.cpu_count()} cores shared with other jobs; tessfold "
             f"{metadata.version('tessfold')}, numpy {np.__version__}, Python {sys.version.split()[0]}.", "",
             "Two categories with their own yields and the mass shapes shared (mu, sigma, slope floated in one "
             "`splot` over `category_pdfs([signal, background], category)`); per category and component the "
             "sWeighted lifetime fit (`sweighted_fit`, component 2 c + j), true lifetimes 1.5 ps (signal) and "
             "0.5 ps (background) in both. Pulls (tau - truth) / error; a width's uncertainty is "
             "w / sqrt(2 (n - 1)).", "",
             *HEADER, *summary_rows(records), "",
             "Each component over both categories: `sweighted_fit(..., component=[j, 2 + j])`, one fit of the sum "
             "of its columns' sWeights with the full covariance, beside the inverse-variance average of the two "
             "per-category fits above, whose error ignores their correlation through the shared shapes.", "",
             *COMBINED_HEADER, *combined_rows(records), "",
             f"{len(records) - len(failed)} of {len(records)} toys used, {warned} warnings.",
             *notes, "", f"Total run time {time.perf_counter() - start:.0f} s."]
    sweighted.write_report(lines, args.output)
    return lines


if __name__ == "__main__":
    main()
