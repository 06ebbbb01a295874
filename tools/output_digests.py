"""Digests of every output of the four fitting functions on three fixed models.

Prints one line per output: the model, the function, the output's name and the
SHA-256 of its bytes (arrays: dtype, shape and data; everything else: its repr),
and the number of calls each PDF received. Two builds give the same lines
exactly when they compute the same bits, call the PDFs in the same pattern and
print the same texts, so a refactoring is checked by

    python tools/output_digests.py > before.txt    # with the old build
    python tools/output_digests.py > after.txt     # with the new build
    diff before.txt after.txt

The models: the classic toy (a Gaussian mass peak over an exponential
background, decay time as the control variable), a three-component model in
two dimensions with seven floated shapes and a third column as the control,
and the classic toy with signed event weights.
"""

from __future__ import annotations

import hashlib
import math
import os
import sys
import warnings

import numpy as np

import tessfold
from tessfold import ShapeParameter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
import mass_peak_splot as classic  # noqa: E402
import three_component_toys as three  # noqa: E402


class Counted:
    """A PDF that counts its calls; keeps the declaration of the wrapped one."""

    def __init__(self, name, function):
        self.name = name
        self.function = function
        self.calls = 0
        if hasattr(function, "shape_parameters"):
            self.shape_parameters = function.shape_parameters

    def __call__(self, data, parameters):
        self.calls += 1
        return self.function(data, parameters)


def digest(value) -> str:
    h = hashlib.sha256()
    if isinstance(value, np.ndarray):
        h.update(str(value.dtype).encode())
        h.update(repr(value.shape).encode())
        h.update(np.ascontiguousarray(value).tobytes())
    elif isinstance(value, dict):
        for key in sorted(value):
            h.update(repr(key).encode())
            h.update(digest(value[key]).encode())
    elif isinstance(value, tuple):
        for item in value:
            h.update(digest(item).encode())
    elif isinstance(value, float):
        h.update(value.hex().encode())
    else:
        h.update(repr(value).encode())
    return h.hexdigest()[:16]


def report(model: str, function: str, outputs: dict, pdfs) -> None:
    for name in sorted(outputs):
        print(f"{model:13s} {function:22s} {name:26s} {digest(outputs[name])}")
    calls = " ".join(f"{pdf.name}={pdf.calls}" for pdf in pdfs)
    print(f"{model:13s} {function:22s} {'pdf calls':26s} {calls}")
    for pdf in pdfs:
        pdf.calls = 0


def members(result) -> dict:
    names = [name for name in dir(type(result)) if not name.startswith("_")]
    out = {name: getattr(result, name) for name in names}
    out["repr"] = repr(result)
    return out


def run_model(model, data, pdfs, shapes, control, control_pdf, control_parameters, edges, weights=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = tessfold.splot(data, pdfs, shape_parameters=shapes(), weights=weights)
        report(model, "splot", members(result), pdfs)
        fit = tessfold.sweighted_fit(
            data, pdfs, result, control, control_pdf, control_parameters(), component=0,
            shape_parameters=shapes(), weights=weights,
        )
        report(model, "sweighted_fit", members(fit), pdfs + [control_pdf])
        counts, covariance = tessfold.sweighted_histogram(
            data, pdfs, result, np.ascontiguousarray(control[:, 0]), edges, component=0,
            shape_parameters=shapes(), weights=weights,
        )
        report(model, "sweighted_histogram", {"counts": counts, "covariance": covariance}, pdfs)
        covariance = tessfold.asymptotic_covariance(data, pdfs, result, shape_parameters=shapes(), weights=weights)
        report(model, "asymptotic_covariance", {"covariance": covariance}, pdfs)
    texts = sorted(f"{w.category.__name__}: {w.message}" for w in caught)
    print(f"{model:13s} {'warnings':22s} {'texts':26s} {digest(tuple(texts))} ({len(texts)})")


def lifetime(control, p):
    tau = p["tau"]
    return np.exp(-control[:, 0] / tau) / tau


lifetime.shape_parameters = ("tau",)


def gaussian_z(control, p):
    mu = p["zmu"]
    return np.exp(-0.5 * ((control[:, 0] - mu) / three.Z_WIDTH) ** 2) / (three.Z_WIDTH * math.sqrt(2.0 * math.pi))


def classic_toy(weights_kind):
    mass, decay_time, _ = classic.generate(2_500, 7_500, seed=11)
    data = np.ascontiguousarray(mass[:, None])
    control = np.ascontiguousarray(decay_time[:, None])
    weights = None
    if weights_kind == "signed":
        rng = np.random.default_rng(3)
        weights = np.where(rng.uniform(size=mass.size) < 0.1, -0.5, 1.2)
    pdfs = [Counted("signal", classic.signal_pdf), Counted("background", classic.background_pdf)]

    def shapes():
        return [ShapeParameter("mu", 5.27, lower=5.2, upper=5.35), ShapeParameter("sigma", 0.03, lower=0.005, upper=0.1)]

    model = "classic" if weights is None else "signed"
    run_model(
        model, data, pdfs, shapes, control, Counted("lifetime", lifetime),
        lambda: [ShapeParameter("tau", 1.0, lower=0.1, upper=10.0)], np.linspace(0.0, 6.0, 13), weights,
    )


def three_component():
    table = three.toy(np.random.default_rng(5))
    data = np.ascontiguousarray(table[:, :2])
    control = np.ascontiguousarray(table[:, 2:3])
    pdfs = [Counted(f.__name__, f) for f in three.PDFS]

    def shapes():
        return [
            ShapeParameter(name, 0.97 * three.TRUE[name] if name != "mu_s" else 5.279, *three.BOUNDS[name])
            for name in three.TRUE
        ]

    run_model(
        "three", data, pdfs, shapes, control, Counted("gaussian_z", gaussian_z),
        lambda: [ShapeParameter("zmu", 0.8, lower=-1.0, upper=3.0)], np.linspace(-1.0, 3.0, 9),
    )


def main() -> None:
    classic_toy(None)
    three_component()
    classic_toy("signed")


if __name__ == "__main__":
    main()
