"""Cross-check tessfold's L-BFGS-B against SciPy's on classic bound-constrained problems.

Builds the C++ driver bench/lbfgsb_problems (CMake option TESSFOLD_BUILD_TOOLS),
runs the same problems through scipy.optimize.minimize(method="L-BFGS-B") and
prints, per problem, the distance between the two final points, both final
values and both evaluation counts.

Run: .venv/bin/python bench/compare_lbfgsb.py   (needs scipy: pip install .[bench])
"""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys

import numpy as np
from scipy.optimize import minimize

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "tools")
INF = math.inf

A = np.array([1.0, 10.0, 100.0])
C = np.array([1.0, -2.0, 3.0])


def quadratic(x):
    return float(np.sum(A * (x - C) ** 2)), 2.0 * A * (x - C)


def rosenbrock(x):
    f = (1 - x[0]) ** 2 + 100 * (x[1] - x[0] ** 2) ** 2
    g = np.array([-2 * (1 - x[0]) - 400 * x[0] * (x[1] - x[0] ** 2), 200 * (x[1] - x[0] ** 2)])
    return float(f), g


# Mirrors tests/cpp/classic_problems.hpp.
PROBLEMS = {
    "quadratic": (quadratic, [0.0, 0.0, 0.0], [(-INF, INF)] * 3),
    "rosenbrock": (rosenbrock, [-1.2, 1.0], [(-INF, INF)] * 2),
    "quadratic-lower-bounds": (quadratic, [5.0, 5.0, 5.0], [(2.0, INF), (0.0, INF), (-INF, INF)]),
    "rosenbrock-box": (rosenbrock, [-1.2, 1.0], [(-1.5, 0.5), (-0.5, 2.0)]),
    "rosenbrock-upper-bound": (rosenbrock, [-1.2, 1.0], [(-INF, 0.8), (-INF, INF)]),
    "quadratic-narrow-box": (quadratic, [0.0, 1.5, 0.0], [(-INF, INF), (1.5 - 5e-10, 1.5 + 5e-10), (-INF, INF)]),
}


def build_driver() -> str:
    subprocess.run(
        ["cmake", "-S", ROOT, "-B", BUILD, "-DTESSFOLD_BUILD_PYTHON=OFF", "-DTESSFOLD_BUILD_TOOLS=ON",
         "-DCMAKE_BUILD_TYPE=Release"],
        check=True, stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", BUILD, "--target", "lbfgsb_problems"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "lbfgsb_problems")


def main() -> int:
    tolerance = 1e-10
    driver = build_driver()
    ours = {}
    for line in subprocess.run([driver, repr(tolerance)], check=True, capture_output=True, text=True).stdout.splitlines():
        record = json.loads(line)
        ours[record["name"]] = record
    print(f"{'problem':24s} {'|x_ours - x_scipy|':>19s} {'f ours':>12s} {'f scipy':>12s} "
          f"{'nfev ours':>9s} {'nfev scipy':>10s}  message (ours)")
    worst = 0.0
    for name, (function, x0, bounds) in PROBLEMS.items():
        scipy_bounds = [(None if math.isinf(lo) else lo, None if math.isinf(hi) else hi) for lo, hi in bounds]
        reference = minimize(function, np.array(x0), jac=True, method="L-BFGS-B", bounds=scipy_bounds,
                             options={"ftol": 1e-15, "gtol": tolerance, "maxiter": 10000})
        record = ours[name]
        distance = float(np.max(np.abs(np.array(record["x"]) - reference.x)))
        worst = max(worst, distance)
        print(f"{name:24s} {distance:19.3e} {record['f']:12.4e} {reference.fun:12.4e} "
              f"{record['nfev']:9d} {reference.nfev:10d}  {record['message']}")
    print(f"largest difference of final points: {worst:.3e}")
    return 0 if worst < 1e-4 else 1


if __name__ == "__main__":
    sys.exit(main())
