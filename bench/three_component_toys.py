"""Error coverage on a three-component, two-dimensional model.

Mass m in [5.0, 5.6] GeV and decay time t in [0, 10] ps, a third column z that
the fit never sees:

* signal: Gaussian in m (mean 5.28, width 0.020, both floated) times an
  exponential in t (lifetime 1.5 ps, floated); z ~ Normal(1.0, 0.5);
* partially reconstructed background: Gaussian in m (mean 5.10 fixed, width
  0.060 floated) times an exponential in t (lifetime 1.0 ps, floated);
  z ~ Normal(0.5, 0.5);
* combinatorial background: exponential in m (slope 2.0 /GeV, floated) times
  an exponential in t (lifetime 0.5 ps, floated); z ~ Normal(0.0, 0.5).

Expected yields 2,000 / 1,500 / 10,000, Poisson-fluctuated. Each toy is fitted
twice: with the seven shape parameters floated, and with them fixed at their
true values (yields only). Reported, per component, the pull widths of

* the yield with `yield_errors` (fit covariance) and with the sPlot covariance;
* the sWeighted mean of z with the error from the squared sWeights,
  sqrt(sum s^2 (z - mean)^2) / sum s.

Run: python bench/three_component_toys.py [--toys 300] [--seed 1]
"""

from __future__ import annotations

import argparse
import math
import time
import warnings

import numpy as np

import tessfold
from tessfold import ShapeParameter

M_LO, M_HI = 5.0, 5.6
T_HI = 10.0
SQRT2 = math.sqrt(2.0)
YIELDS = (2000.0, 1500.0, 10000.0)
NAMES = ("signal", "partial", "combinatorial")
Z_MEANS = (1.0, 0.5, 0.0)
Z_WIDTH = 0.5
TRUE = {"mu_s": 5.28, "sigma_s": 0.020, "tau_s": 1.5, "sigma_p": 0.060, "tau_p": 1.0, "slope_c": 2.0, "tau_c": 0.5}
MU_P = 5.10
BOUNDS = {
    "mu_s": (5.2, 5.4),
    "sigma_s": (0.005, 0.1),
    "tau_s": (0.2, 5.0),
    "sigma_p": (0.01, 0.2),
    "tau_p": (0.1, 5.0),
    "slope_c": (-10.0, 10.0),
    "tau_c": (0.05, 5.0),
}


def gaussian(m, mu, sigma):
    norm = 0.5 * (math.erf((M_HI - mu) / (sigma * SQRT2)) - math.erf((M_LO - mu) / (sigma * SQRT2)))
    return np.exp(-0.5 * ((m - mu) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi) * norm)


def falling(x, slope, lo, hi):
    # slope * exp(-slope (x - lo)) normalised on [lo, hi]; flat in the limit slope -> 0.
    if abs(slope) < 1e-12:
        return np.full_like(x, 1.0 / (hi - lo))
    return slope * np.exp(-slope * (x - lo)) / (-math.expm1(-slope * (hi - lo)))


def decay(t, tau):
    return falling(t, 1.0 / tau, 0.0, T_HI)


def signal(data, p):
    return gaussian(data[:, 0], p["mu_s"], p["sigma_s"]) * decay(data[:, 1], p["tau_s"])


def partial(data, p):
    return gaussian(data[:, 0], MU_P, p["sigma_p"]) * decay(data[:, 1], p["tau_p"])


def combinatorial(data, p):
    return falling(data[:, 0], p["slope_c"], M_LO, M_HI) * decay(data[:, 1], p["tau_c"])


PDFS = [signal, partial, combinatorial]


def truncated_normal(rng, mu, sigma, n):
    out = np.empty(0)
    while out.size < n:
        x = rng.normal(mu, sigma, 2 * n + 100)
        out = np.concatenate([out, x[(x > M_LO) & (x < M_HI)]])
    return out[:n]


def truncated_exponential(rng, rate, lo, hi, n):
    u = rng.uniform(size=n)
    return lo - np.log1p(-u * (-math.expm1(-rate * (hi - lo)))) / rate


def toy(rng):
    counts = [rng.poisson(y) for y in YIELDS]
    m = [
        truncated_normal(rng, TRUE["mu_s"], TRUE["sigma_s"], counts[0]),
        truncated_normal(rng, MU_P, TRUE["sigma_p"], counts[1]),
        truncated_exponential(rng, TRUE["slope_c"], M_LO, M_HI, counts[2]),
    ]
    taus = (TRUE["tau_s"], TRUE["tau_p"], TRUE["tau_c"])
    t = [truncated_exponential(rng, 1.0 / tau, 0.0, T_HI, n) for tau, n in zip(taus, counts)]
    z = [rng.normal(mean, Z_WIDTH, n) for mean, n in zip(Z_MEANS, counts)]
    return np.column_stack([np.concatenate(m), np.concatenate(t), np.concatenate(z)])


def pulls_of_one_fit(data, floated):
    if floated:
        shapes = [ShapeParameter(name, 0.97 * TRUE[name] if name != "mu_s" else 5.279, *BOUNDS[name]) for name in TRUE]
        pdfs = PDFS
    else:
        shapes = []
        pdfs = [(lambda f: lambda d, p: f(d, TRUE))(f) for f in PDFS]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = tessfold.splot(data, pdfs, shape_parameters=shapes)
    if not result.success:
        return None
    z = data[:, 2]
    row = []
    for k in range(3):
        row.append((result.yields[k] - YIELDS[k]) / result.yield_errors[k])
        row.append((result.yields[k] - YIELDS[k]) / math.sqrt(result.covariance[k, k]))
        s = result.sweights[:, k]
        total = s.sum()
        mean = (s * z).sum() / total
        error = math.sqrt((s**2 * (z - mean) ** 2).sum()) / total
        row.append((mean - Z_MEANS[k]) / error)
    return row


def width(values):
    values = np.asarray(values)
    w = values.std(ddof=1)
    return w, w / math.sqrt(2.0 * (values.size - 1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--toys", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    rows = {True: [], False: []}
    start = time.perf_counter()
    for _ in range(args.toys):
        data = toy(rng)
        for floated in (True, False):
            row = pulls_of_one_fit(data, floated)
            if row is not None:
                rows[floated].append(row)
    elapsed = time.perf_counter() - start
    print(f"{args.toys} toys in {elapsed:.0f} s; converged: {len(rows[True])} floated, {len(rows[False])} fixed")
    print()
    print("| component | shapes | yield pull width, `yield_errors` | yield pull width, sPlot `covariance` "
          "| sWeighted mean of z, pull width |")
    print("|---|---|---|---|---|")
    for floated in (True, False):
        table = np.array(rows[floated])
        for k, name in enumerate(NAMES):
            cells = [width(table[:, 3 * k + c]) for c in range(3)]
            print(f"| {name} | {'floated' if floated else 'fixed'} | "
                  + " | ".join(f"{w:.2f} ± {e:.2f}" for w, e in cells) + " |")


if __name__ == "__main__":
    main()
