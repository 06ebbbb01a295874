"""PDF calls and time of fits with declared PDFs, and a digest of their results.

Run it with two builds (say, before and after a change to the final Hessian)
and compare: equal digests mean bit-identical results; the difference in PDF
calls is what the final Hessian saves, since the minimiser's path is the same.

Run: python bench/bench_hessian_reuse.py [--events 100000] [--repeat 5]
"""

import argparse
import hashlib
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_declared  # noqa: E402

import tessfold  # noqa: E402


def digest(result):
    h = hashlib.sha256()
    for name in ("yields", "yield_errors", "covariance", "sweights", "fit_covariance"):
        h.update(np.ascontiguousarray(getattr(result, name)).tobytes())
    h.update(repr((sorted(result.shape_parameters.items()), sorted(result.shape_errors.items()),
                   result.minimum_nll, result.objective_evaluations, result.gradient_evaluations)).encode())
    return h.hexdigest()[:16]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    models = [bench_declared.classic_model(args.events), bench_declared.three_model(1.0),
              bench_declared.z_model(args.events)]
    print("| model | n | PDF calls (declared, per PDF) | fit time, best of "
          f"{args.repeat} | result digest |\n|---|---|---|---|---|")
    for model in models:
        times = []
        for _ in range(args.repeat):
            pdfs = model.wrapped(True)
            start = time.perf_counter()
            result = tessfold.splot(model.data, pdfs, shape_parameters=model.shapes)
            times.append(time.perf_counter() - start)
        n = len(model.pdfs) + len(model.shapes)
        calls = " + ".join(str(p.calls) for p in pdfs)
        print(f"| {model.label} | {n} | {calls} | {min(times):.3f} s | {digest(result)} |")


if __name__ == "__main__":
    main()
