"""Time tessfold.splot against a NumPy/SciPy sPlot baseline in the same run.

The baseline fits the same extended likelihood with scipy.optimize.minimize
(L-BFGS-B, finite-difference gradient) and computes the sWeights with NumPy.
Its yields are fitted as fractions of the event count, the usual trick that
keeps SciPy's unscaled L-BFGS-B from stopping early on yields of 10^5 and more.
Both call the same vectorised Python PDFs. The figure of merit is the ratio
of the two wall-clock times, measured back to back on this machine.

Run: .venv/bin/python bench/bench_splot.py [--events 100000 1000000] [--repeat 3]
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np
from scipy.optimize import minimize

import tessfold

LO, HI = 0.0, 10.0


def gaussian(data, shape):
    mu, sigma = shape["mu"], shape["sigma"]
    norm = 0.5 * (math.erf((HI - mu) / (sigma * math.sqrt(2))) - math.erf((LO - mu) / (sigma * math.sqrt(2))))
    return np.exp(-0.5 * ((data[:, 0] - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi) * norm)


def exponential(data, shape):
    return 0.3 * np.exp(-0.3 * data[:, 0]) / (1 - math.exp(-3.0))


def toy(n_events, seed=3):
    rng = np.random.default_rng(seed)
    n_signal = n_events // 4
    signal = rng.normal(5.0, 0.5, 2 * n_signal)
    signal = signal[(signal > LO) & (signal < HI)][:n_signal]
    background = rng.exponential(1 / 0.3, 3 * n_events)
    background = background[background < HI][: n_events - signal.size]
    return np.concatenate([signal, background])[:, None]


def baseline(data):
    pdfs = [gaussian, exponential]

    n = data.shape[0]

    def nll(x):
        shape = {"mu": x[2], "sigma": x[3]}
        density = n * (x[0] * gaussian(data, shape) + x[1] * exponential(data, shape))
        return n * (x[0] + x[1]) - np.sum(np.log(np.maximum(density, 1e-300)))

    x0 = np.array([0.5, 0.5, 4.5, 0.8])
    fit = minimize(nll, x0, method="L-BFGS-B", bounds=[(1e-16, None), (1e-16, None), (2, 8), (0.05, 3)],
                   options={"ftol": 1e-15, "gtol": 1e-8})
    yields = n * fit.x[:2]
    shape = {"mu": fit.x[2], "sigma": fit.x[3]}
    f = np.stack([p(data, shape) for p in pdfs], axis=1)
    density = f @ yields
    information = (f / density[:, None]).T @ (f / density[:, None])
    covariance = np.linalg.inv(information)
    return yields, (f @ covariance) / density[:, None]


def ours(data):
    result = tessfold.splot(data, [gaussian, exponential], shape_parameters=[
        tessfold.ShapeParameter("mu", 4.5, 2.0, 8.0), tessfold.ShapeParameter("sigma", 0.8, 0.05, 3.0)])
    return result.yields, result.sweights


def best_time(function, data, repeat):
    best, output = math.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        output = function(data)
        best = min(best, time.perf_counter() - start)
    return best, output


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"{'events':>10s} {'tessfold [s]':>13s} {'baseline [s]':>13s} {'ratio':>7s} {'max |yield diff|/sqrt(N)':>26s}")
    for n in args.events:
        data = toy(n)
        t_ours, (y_ours, _) = best_time(ours, data, args.repeat)
        t_base, (y_base, _) = best_time(baseline, data, args.repeat)
        print(f"{n:10d} {t_ours:13.3f} {t_base:13.3f} {t_base / t_ours:7.2f} {np.max(np.abs(y_ours - y_base) / np.sqrt(y_base)):26.2e}")


if __name__ == "__main__":
    main()
