"""Prints the constants of the event sum's vector logarithm (src/fit/vector_log.hpp).

The reduced argument z = x / 2^k lies in [1 - 1/64, 2 - 1/32); its top four
mantissa bits, counted from 1 - 1/64, pick one of 16 intervals. Interval 0,
[1 - 1/64, 1 + 1/32), holds 1 and uses c = 1; the others use their midpoints.
For each, invc is 1/c rounded to a double, and log(c) = -log(invc) is split
into a head on the grid 2^-42 (so that k ln2_hi + logc_hi is exact for every
exponent k of a double) and the rounded rest. Then the polynomial P of
degree 8 with ln(1 + r) - r ~ r^2 P(r): it interpolates (ln(1 + r) - r) / r^2
at the 9 Chebyshev nodes of |r| <= 1.001/32 (near-minimax), solved in exact
rational arithmetic. Run with any Python 3; the logarithms come from the
decimal module at 60 digits.
"""

import decimal
import math
import struct
from fractions import Fraction

decimal.getcontext().prec = 60
D = decimal.Decimal


def head_and_tail(value, grid_bits=42):
    head = Fraction(round(Fraction(value) * 2**grid_bits), 2**grid_bits)
    tail = float(Fraction(value) - head)
    return float(head), tail


def intervals():
    """The 16 intervals [lo, hi) of z: consecutive steps of 2^48 in the bits from 63/64."""
    bits_off = int.from_bytes(struct.pack(">d", 63 / 64), "big")
    for i in range(16):
        lo = struct.unpack(">d", (bits_off + (i << 48)).to_bytes(8, "big"))[0]
        hi = struct.unpack(">d", (bits_off + ((i + 1) << 48)).to_bytes(8, "big"))[0]
        yield i, Fraction(lo), Fraction(hi)


def series_part(r):
    """(ln(1 + r) - r) / r^2 = sum over k >= 2 of (-1)^(k+1) r^(k-2) / k, exactly to 2^-300."""
    total, power = Fraction(0), Fraction(1)
    for k in range(2, 80):
        total += Fraction((-1) ** (k + 1), k) * power
        power *= r
    return total


def polynomial(degree=8, half_width=Fraction(1, 32) * Fraction(1001, 1000)):
    n = degree + 1
    nodes = [half_width * Fraction(math.cos(math.pi * (i + 0.5) / n)) for i in range(n)]
    rows = [[x**j for j in range(n)] + [series_part(x)] for x in nodes]
    for i in range(n):
        pivot = max(range(i, n), key=lambda r: abs(rows[r][i]))
        rows[i], rows[pivot] = rows[pivot], rows[i]
        for r in range(i + 1, n):
            factor = rows[r][i] / rows[i][i]
            rows[r] = [a - factor * b for a, b in zip(rows[r], rows[i])]
    coefficients = [Fraction(0)] * n
    for i in reversed(range(n)):
        rest = sum(rows[i][c] * coefficients[c] for c in range(i + 1, n))
        coefficients[i] = (rows[i][n] - rest) / rows[i][i]
    coefficients = [float(c) for c in coefficients]
    worst = max(
        abs(sum(Fraction(c) * r**j for j, c in enumerate(coefficients)) - series_part(r)) * r * r
        for r in (half_width * Fraction(k, 400) for k in range(-400, 401))
    )
    return coefficients, float(worst)


def main():
    rows = []
    for i, lo, hi in intervals():
        c = Fraction(1) if i == 0 else (lo + hi) / 2
        invc = float(1 / c)
        logc = -D(invc).ln()
        logc_hi, logc_lo = head_and_tail(D(logc))
        worst = max(abs(lo * Fraction(invc) - 1), abs(hi * Fraction(invc) - 1))
        rows.append((invc, logc_hi, logc_lo, float(lo), float(hi), float(worst)))
    ln2 = D(2).ln()
    ln2_hi, ln2_lo = head_and_tail(ln2)
    print("invc:   ", ", ".join(r[0].hex() for r in rows))
    print("logc_hi:", ", ".join(r[1].hex() for r in rows))
    print("logc_lo:", ", ".join(r[2].hex() for r in rows))
    print("ln2_hi: ", ln2_hi.hex(), " ln2_lo:", ln2_lo.hex())
    coefficients, worst = polynomial()
    print("P:      ", ", ".join(c.hex() for c in coefficients))
    print(f"largest error of r^2 P: 2^{math.log2(worst):.1f}")
    print("largest |r|:", max(r[5] for r in rows))
    for r in rows:
        print(f"  [{r[3]:.6f}, {r[4]:.6f})  |r| <= {r[5]:.5f}")


if __name__ == "__main__":
    main()
