"""Weighted fits of an angular control PDF that is not positive everywhere in its parameter space.

Three components in mass on [5.0, 5.6] GeV (a Gaussian peak, a wider Gaussian, an exponential
background; all shapes fixed), each with its own distribution of x = cos(theta) on [-1, 1]. The
signal's sWeights are fitted with h(x; a, b) = (1 + a x + b x^2) / (2 + 2b/3) from the start
(a, b) = (0, 0), unclipped: h is negative at some events for parts of the (a, b) plane, and the
signal's true (a, b) lies close to that region, so a trial step of the minimiser can land there.
A fit that meets such a point must step back from it; an error from the control fit is a failure.

Reported: the number of toys whose control fit raised, those that did not converge, and the pull
width of a and b (with its uncertainty w / sqrt(2 (n - 1))).

Run: nice .venv/bin/python bench/angular_control_toys.py [--toys 200] [--seed 1] [--signal-ab 0.7 0.2]
"""

from __future__ import annotations

import argparse
import math
import warnings

import numpy as np

import tessfold

LO, HI = 5.0, 5.6
TRUE_AB = {"signal": (0.7, 0.2), "wide": (-0.3, 0.0), "background": (0.0, 0.5)}
YIELDS = {"signal": 600.0, "wide": 500.0, "background": 1400.0}
SLOPE = 3.0


def gauss(m, mu, sigma):
    norm = 0.5 * (math.erf((HI - mu) / (sigma * math.sqrt(2))) - math.erf((LO - mu) / (sigma * math.sqrt(2))))
    return np.exp(-0.5 * ((m - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi) * norm)


def signal(data, p):
    return gauss(data[:, 0], 5.28, 0.02)


def wide(data, p):
    return gauss(data[:, 0], 5.2, 0.06)


def background(data, p):
    norm = (math.exp(-SLOPE * LO) - math.exp(-SLOPE * HI)) / SLOPE
    return np.exp(-SLOPE * data[:, 0]) / norm


def angular(control, p):
    x = control[:, 0]
    return (1.0 + p["a"] * x + p["b"] * x * x) / (2.0 + 2.0 * p["b"] / 3.0)


def sample_angle(rng, n, a, b):
    out = np.empty(0)
    bound = 1.0 + abs(a) + abs(b)
    while len(out) < n:
        x = rng.uniform(-1.0, 1.0, 2 * n)
        keep = rng.uniform(0.0, bound, 2 * n) < 1.0 + a * x + b * x * x
        out = np.concatenate([out, x[keep]])
    return out[:n]


def sample_mass(rng, n, name):
    out = np.empty(0)
    while len(out) < n:
        if name == "signal":
            m = rng.normal(5.28, 0.02, 2 * n)
        elif name == "wide":
            m = rng.normal(5.2, 0.06, 2 * n)
        else:
            m = LO - np.log1p(-rng.uniform(0, 1, 2 * n) * (1 - math.exp(-SLOPE * (HI - LO)))) / SLOPE
        out = np.concatenate([out, m[(m > LO) & (m < HI)]])
    return out[:n]


def make_toy(rng):
    masses, angles = [], []
    for name, expected in YIELDS.items():
        n = rng.poisson(expected)
        masses.append(sample_mass(rng, n, name))
        angles.append(sample_angle(rng, n, *TRUE_AB[name]))
    return np.concatenate(masses)[:, None].copy(), np.concatenate(angles)[:, None].copy()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--toys", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--signal-ab", type=float, nargs=2, default=TRUE_AB["signal"],
                        help="the signal's true (a, b); (0.9, 0.3) puts its minimum near the edge")
    args = parser.parse_args()
    TRUE_AB["signal"] = tuple(args.signal_ab)
    rng = np.random.default_rng(args.seed)
    failures, unconverged, pulls = [], 0, {"a": [], "b": []}
    for toy in range(args.toys):
        data, control = make_toy(rng)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = tessfold.splot(data, [signal, wide, background])
            parameters = [tessfold.ShapeParameter("a", 0.0, -10.0, 10.0), tessfold.ShapeParameter("b", 0.0, -10.0, 10.0)]
            try:
                fit = tessfold.sweighted_fit(data, [signal, wide, background], result, control, angular, parameters)
            except (ValueError, tessfold.SPlotError) as error:
                failures.append((toy, str(error)))
                continue
        unconverged += not fit.success
        for name, true in zip("ab", TRUE_AB["signal"]):
            pulls[name].append((fit.values[name] - true) / fit.errors[name])
    n = args.toys
    print(f"angular control fits, signal (a, b) = {TRUE_AB['signal']}: {n} toys, {len(failures)} raised, "
          f"{unconverged} not converged")
    for toy, message in failures[:10]:
        print(f"  toy {toy}: {message[:160]}")
    for name, values in pulls.items():
        if len(values) > 1:
            width = float(np.std(values, ddof=1))
            print(f"  pull of {name}: mean {np.mean(values):+.3f}, width {width:.3f} +- {width / math.sqrt(2 * (len(values) - 1)):.3f}")


if __name__ == "__main__":
    main()
