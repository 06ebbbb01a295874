"""A small sPlot fit whose inputs are the same bits on every CPU, printed as hex.

Events and PDFs use only +, -, *, / and comparisons (correctly rounded in
IEEE arithmetic whatever the instruction set; no libm function, whose
implementation may be chosen per CPU, and no NumPy reduction, whose order may
depend on the SIMD width). Run on two CPUs, the printed lines are equal
exactly when the fit gives the same bits.
"""

import hashlib
import sys

import numpy as np

import tessfold

LO, HI = 0.0, 10.0


def triangle(data, shape):
    # Triangle of half-width w around mu: (w - |x - mu|)^+ / w^2; its
    # normalisation over [LO, HI] is 1 while the triangle lies inside.
    mu, w = shape["mu"], shape["w"]
    x = data[:, 0]
    return np.maximum(w - np.abs(x - mu), 0.0) / (w * w)


def flat(data, shape):
    return np.full(data.shape[0], 1.0 / (HI - LO))


def main(n=20000):
    rng = np.random.default_rng(11)
    u = rng.random((3, n))
    n_signal = n // 3
    # Sum of two uniforms: a triangle around 4.0 of half-width 1.5.
    signal = 4.0 + 1.5 * (u[0, :n_signal] + u[1, :n_signal] - 1.0)
    background = LO + (HI - LO) * u[2, n_signal:]
    data = np.ascontiguousarray(np.concatenate([signal, background])[:, None])
    result = tessfold.splot(
        data,
        [triangle, flat],
        shape_parameters=[
            tessfold.ShapeParameter("mu", 4.2, lower=3.0, upper=5.0),
            tessfold.ShapeParameter("w", 1.2, lower=0.5, upper=2.5),
        ],
    )
    print("success", result.success)
    print("yields", [float(v).hex() for v in result.yields])
    print("yield_errors", [float(v).hex() for v in result.yield_errors])
    print("shape", {k: float(v).hex() for k, v in result.shape_parameters.items()})
    print("shape_errors", {k: float(v).hex() for k, v in result.shape_errors.items()})
    print("minimum_nll", float(result.minimum_nll).hex())
    print("sweights", hashlib.sha256(np.ascontiguousarray(result.sweights).tobytes()).hexdigest())
    return 0 if result.success else 1


if __name__ == "__main__":
    sys.exit(main())
