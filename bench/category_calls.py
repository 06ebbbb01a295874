"""How many PDF evaluations per event a simultaneous fit over categories costs.

The classic toy's signal and background shapes (mu and sigma of the peak, the background slope) shared by
C run periods of equal size. Counted: the rows the user's signal and background functions are evaluated on,
over the whole `splot`, divided by the number of events, for
- one category's own fit on its events alone;
- the fit over all C categories with `tessfold.category_pdfs` (each evaluates its PDF on its own rows);
- the same fit with PDFs that evaluate on every event and multiply by the category's mask, as a
  hand-written category PDF does (and as `category_pdfs` did before it evaluated rows of its own).
Reported with the whole fit's time (one run each, so a rough figure).

Run: nice .venv/bin/python bench/category_calls.py [--events 20000] [--categories 2 5] [--output FILE]
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import sys
import time
import warnings

import numpy as np

import tessfold

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

import sweighted_toys as sweighted  # noqa: E402
import toy_study as classic  # noqa: E402


class Counted:
    """A PDF that counts the rows it is evaluated on."""

    def __init__(self, pdf):
        self.pdf, self.rows = pdf, 0
        self.shape_parameters = pdf.shape_parameters

    def __call__(self, data, p):
        self.rows += len(data)
        return self.pdf(data, p)


def masked(pdf, mask):
    out = sweighted.declared(lambda data, p: pdf(data, p) * mask, pdf.shape_parameters)
    return out


def fit(data, pdfs):
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = tessfold.splot(data, pdfs, shape_parameters=classic.shape_parameters())
    return result, time.perf_counter() - start


def measure(n_events, n_categories, seed=1):
    rng = np.random.default_rng(seed)
    masses, _, _ = classic.generate(rng, 0.3 * n_events, 0.7 * n_events)
    data = np.ascontiguousarray(np.asarray(masses, dtype=np.float64).reshape(len(masses), -1)[:, :1])
    category = np.arange(len(data)) % n_categories
    rows = []
    for label in ("one category alone", "category_pdfs", "PDF times mask"):
        counted = [Counted(p) for p in sweighted.classic_pdfs()]
        if label == "one category alone":
            events = data[category == 0]
            result, seconds = fit(events, counted)
            n = len(events)
        elif label == "category_pdfs":
            result, seconds = fit(data, tessfold.category_pdfs(counted, category))
            n = len(data)
        else:
            masks = [(category == c).astype(float) for c in range(n_categories)]
            result, seconds = fit(data, [masked(p, m) for m in masks for p in counted])
            n = len(data)
        per_event = sum(c.rows for c in counted) / n
        rows.append(f"| {n_categories} | {label} | {n} | {result.objective_evaluations} | {per_event:.0f} | "
                    f"{seconds:.2f} |")
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--categories", type=int, nargs="+", default=[2, 5])
    parser.add_argument("--output", default=None)
    args = parser.parse_args(argv)
    lines = ["# PDF evaluations per event in a simultaneous fit over categories", "",
             f"`python bench/category_calls.py {' '.join(sys.argv[1:] if argv is None else argv)}` on "
             f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; commit "
             f"{sweighted.head_commit() or 'unknown'}; {os.cpu_count()} cores shared with other jobs.", "",
             "Rows the user's two PDFs are evaluated on over the whole `splot`, per event of the fit.", "",
             *sweighted.table_header("categories", "fit", "events", "objective evaluations",
                                     "PDF rows per event", "seconds")]
    for n_categories in args.categories:
        lines += measure(args.events, n_categories)
    sweighted.write_report(lines, args.output)


if __name__ == "__main__":
    main()
