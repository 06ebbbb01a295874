"""How the time of a simultaneous sPlot fit grows with the number of categories, beside a baseline build.

Model: 2e4 events on [5.0, 5.6] GeV, 30 % in a Gaussian peak (mu 5.28 fixed, sigma 0.020) and 70 % in an
exponential background (slope 3 /GeV), spread uniformly over C categories; `splot` over
`tessfold.category_pdfs([peak, background], category)`, so 2 C yields and the two shared shapes sigma
and the slope. Reported per C: the median whole `splot` time over a few runs and the objective
evaluations; then the ordinary two-component fit (no categories) at 2e5 events, the same way.

With `--baseline DIR` every measurement is also run with the tessfold module found in DIR first on
the path (for example one built from main), each build in a process of its own, so the two stand
side by side in one run; the fit results must agree to the last bit.

Run: nice .venv/bin/python bench/category_scaling.py [--baseline DIR] [--repeats 3]
         [--output bench/results/category_scaling.md]
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import datetime  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

LO, HI = 5.0, 5.6
MU, SIGMA, SLOPE = 5.28, 0.020, 3.0
CATEGORIES = (2, 10, 20, 50)
N_EVENTS = 20_000
N_ORDINARY = 200_000


def peak(m, sigma):
    norm = 0.5 * (math.erf((HI - MU) / (sigma * math.sqrt(2.0))) - math.erf((LO - MU) / (sigma * math.sqrt(2.0))))
    return np.exp(-0.5 * ((m - MU) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi) * norm)


def background(m, slope):
    return slope * np.exp(-slope * (m - LO)) / (1.0 - math.exp(-slope * (HI - LO)))


def generate(n, seed):
    """Masses (n, 1): a truncated Gaussian and a truncated exponential, by inversion."""
    rng = np.random.default_rng(seed)
    n_peak = int(0.3 * n)
    masses = []
    while sum(a.size for a in masses) < n_peak:
        draw = rng.normal(MU, SIGMA, 2 * n_peak)
        masses.append(draw[(draw > LO) & (draw < HI)])
    u = rng.uniform(size=n - n_peak)
    tail = -np.log1p(-u * (1.0 - math.exp(-SLOPE * (HI - LO)))) / SLOPE + LO
    m = np.concatenate([np.concatenate(masses)[:n_peak], tail])
    return np.ascontiguousarray(rng.permutation(m)[:, None])


def measure(categories, repeats):
    """Median splot time, evaluations and the result's bits for one model (run in the child process)."""
    import tessfold

    pdfs = [lambda d, p: peak(d[:, 0], p["sigma"]), lambda d, p: background(d[:, 0], p["slope"])]
    shapes = [tessfold.ShapeParameter("sigma", 0.025, 0.005, 0.3), tessfold.ShapeParameter("slope", 2.5, 0.1, 10.0)]
    n = N_ORDINARY if categories == 0 else N_EVENTS
    data = generate(n, 7)
    if categories:
        category = np.random.default_rng(11).integers(0, categories, n)
        pdfs = tessfold.category_pdfs(pdfs, category)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = tessfold.splot(data, pdfs, shape_parameters=shapes)
        times.append(time.perf_counter() - start)
    values = list(result.yields) + [result.shape_parameters[name] for name in ("sigma", "slope")] + [result.minimum_nll]
    return {"time": float(np.median(times)), "evaluations": result.objective_evaluations,
            "gradients": result.gradient_evaluations, "success": bool(result.success),
            "bits": [float(v).hex() for v in values]}


def run_child(path, categories, repeats):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    code = (f"import sys, json; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
            f"import category_scaling as b; print(json.dumps(b.measure({categories}, {repeats})))")
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default=None, help="directory holding the baseline tessfold module")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--output", default=None)
    args = parser.parse_args(argv)
    builds = [("this build", None)] + ([("baseline", args.baseline)] if args.baseline else [])
    rows = []
    for categories in CATEGORIES + (0,):
        results = {name: run_child(path, categories, args.repeats) for name, path in builds}
        rows.append((categories, results))
        label = f"C = {categories}" if categories else f"ordinary, {N_ORDINARY} events"
        print(label, {name: (round(r["time"], 3), r["evaluations"]) for name, r in results.items()}, flush=True)
    lines = ["# Fit time against the number of categories", "",
             f"{datetime.date.today().isoformat()}, {platform.machine()}, Python {platform.python_version()}; "
             f"`bench/category_scaling.py --repeats {args.repeats}`" +
             (" with `--baseline` a module built from main" if args.baseline else "") + ".", "",
             f"A simultaneous fit of {N_EVENTS} events over C categories (2 C yields, two shared shapes, "
             "`category_pdfs`), and the ordinary two-component fit of "
             f"{N_ORDINARY} events: the median whole `splot` time and the objective evaluations.", ""]
    header = "| model | " + " | ".join(f"{name}: time (s) | {name}: evaluations" for name, _ in builds)
    if args.baseline:
        header += " | speed-up | same result bits"
    lines += [header + " |", "|" + "---|" * (header.count("|"))]
    for categories, results in rows:
        label = f"C = {categories}" if categories else f"ordinary, {N_ORDINARY} events"
        cells = [label] + [f"{results[name]['time']:.3f} | {results[name]['evaluations']}" for name, _ in builds]
        if args.baseline:
            mine, base = results["this build"], results["baseline"]
            cells += [f"{base['time'] / mine['time']:.1f}x", "yes" if mine["bits"] == base["bits"] else "NO"]
        lines.append("| " + " | ".join(cells) + " |")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
