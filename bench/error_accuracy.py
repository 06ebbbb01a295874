"""Fit errors of the classic toy against a careful reference Hessian.

The reference differentiates the same negative log-likelihood, summed exactly
(math.fsum), with steps of 1% of each parameter's error, at tessfold's fitted
point, and inverts it. Prints, per number of events, the relative difference
of every yield and shape error from the reference.

Run: python bench/error_accuracy.py [--events 20000 200000 1000000]
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np

import tessfold
from bench_fit_speed import expo_pdf, gauss_pdf, shape_parameters, toy

NAMES = ["N_sig", "N_bkg", "mu", "sigma", "lambda"]


def nll(x, data):
    n_s, n_b, mu, sigma, lam = x
    density = n_s * gauss_pdf(data, mu, sigma) + n_b * expo_pdf(data, lam)
    terms = -np.log(np.maximum(density, 1e-300))
    return math.fsum([n_s + n_b, *terms.tolist()])


def reference_hessian(x, steps, data):
    n = len(x)
    x = np.asarray(x, float)
    f0 = nll(x, data)
    h = np.zeros((n, n))

    def f(*shifts):
        y = x.copy()
        for i, s in shifts:
            y[i] += s * steps[i]
        return nll(y, data)

    for i in range(n):
        h[i, i] = (f((i, 1)) - 2 * f0 + f((i, -1))) / steps[i] ** 2
        for j in range(i):
            h[i, j] = h[j, i] = (f((i, 1), (j, 1)) - f((i, 1), (j, -1)) - f((i, -1), (j, 1)) + f((i, -1), (j, -1))) / (
                4 * steps[i] * steps[j])
    return h


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, nargs="+", default=[20_000, 200_000, 1_000_000])
    args = parser.parse_args()
    print("| events | " + " | ".join(NAMES) + " | largest | fit time |")
    print("|---|" + "---|" * (len(NAMES) + 2))
    for n_events in args.events:
        x = toy(n_events)
        start = time.perf_counter()
        r = tessfold.splot(
            x[:, None],
            [lambda d, p: gauss_pdf(d[:, 0], p["mu"], p["sigma"]), lambda d, p: expo_pdf(d[:, 0], p["lambda"])],
            shape_parameters=shape_parameters(),
        )
        seconds = time.perf_counter() - start
        point = [r.yields[0], r.yields[1], r.shape_parameters["mu"], r.shape_parameters["sigma"],
                 r.shape_parameters["lambda"]]
        errors = [r.yield_errors[0], r.yield_errors[1], r.shape_errors["mu"], r.shape_errors["sigma"],
                  r.shape_errors["lambda"]]
        reference = np.sqrt(np.diag(np.linalg.inv(reference_hessian(point, 0.01 * np.array(errors), x))))
        rel = np.array(errors) / reference - 1.0
        print(f"| {n_events:,} | " + " | ".join(f"{v:+.2e}" for v in rel) + f" | {np.max(np.abs(rel)):.2e} | "
              f"{seconds:.1f} s |")


if __name__ == "__main__":
    main()
