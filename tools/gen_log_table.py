"""Prints the constants of the event sum's vector logarithm (src/fit/vector_log.hpp).

The reduced argument z = x / 2^k lies in [1 - 1/64, 2 - 1/32); its top four
mantissa bits, counted from 1 - 1/64, pick one of 16 intervals. Interval 0,
[1 - 1/64, 1 + 1/32), holds 1 and uses invc = 1; the others use a double invc
within 2^-26 (relative) of 1 over their midpoint c, chosen so that
log(c) = -log(invc) lies within 2^-67 of the grid 2^-42: the table holds
log(c) on that grid (logc_hi, so that k ln2_hi + logc_hi is exact for every
exponent k of a double) and no tail. Then the polynomial P of degree 8 with
ln(1 + r) - r ~ r^2 P(r): it interpolates (ln(1 + r) - r) / r^2 at the 9
Chebyshev nodes of |r| <= 1.001/32 (near-minimax), solved in exact rational
arithmetic. The logarithms come from the decimal module at 60 digits; the
search for invc uses NumPy. Prints the C++ declarations.
"""

import decimal
import math
import struct
from fractions import Fraction

import numpy as np

decimal.getcontext().prec = 60
D = decimal.Decimal

GRID_BITS = 42   # logc_hi and ln2_hi lie on the grid 2^-GRID_BITS
TAIL_BITS = 67   # |log(c) - logc_hi| < 2^-TAIL_BITS
SEARCH = 1 << 26  # invc is sought among the doubles within SEARCH ulps of 1 / c
HALF_WIDTH = Fraction(1, 32) * Fraction(1001, 1000)


def head_and_tail(value, grid_bits=GRID_BITS):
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


def neg_log_fraction(invc):
    """-ln(invc) in units of 2^-(GRID_BITS + 64), rounded to an integer."""
    return int((-D(invc).ln() * D(2) ** (GRID_BITS + 64)).to_integral_value())


def closest_invc(c):
    """The double invc near 1 / c (within SEARCH ulps) whose -ln(invc) is closest to the grid.

    With e = ulp / invc0 and invc_j = invc0 (1 + j e):
    -ln(invc_j) = -ln(invc0) - j e + (j e)^2 / 2 - (j e)^3 / 3 + ..., here in units of
    2^-(GRID_BITS + 64) taken modulo 2^64 (one grid step), so that the distance to
    the grid is that residue read as a signed 64-bit integer. The cubic term stays
    below 2^26 units and is left out of the search (each candidate is checked exactly).
    """
    invc0 = float(1 / c)
    ulp = math.ulp(invc0)
    unit = Fraction(2) ** (GRID_BITS + 64)
    base = neg_log_fraction(invc0) % (1 << 64)
    linear = round(Fraction(ulp) / Fraction(invc0) * unit)
    quadratic = float(Fraction(ulp) ** 2 / Fraction(invc0) ** 2 / 2 * unit)
    best = None
    chunk = 1 << 22
    for start in range(-SEARCH, SEARCH, chunk):
        j = np.arange(start, start + chunk, dtype=np.int64)
        square = np.rint((j.astype(np.float64) ** 2) * quadratic).astype(np.int64).astype(np.uint64)
        residue = np.uint64(base) - j.astype(np.uint64) * np.uint64(linear) + square
        distance = np.abs(residue.view(np.int64))
        k = int(np.argmin(distance))
        if best is None or distance[k] < best[0]:
            best = (int(distance[k]), int(j[k]))
    return invc0 + best[1] * ulp


def series_part(r):
    """(ln(1 + r) - r) / r^2 = sum over k >= 2 of (-1)^(k+1) r^(k-2) / k, exactly to 2^-300."""
    total, power = Fraction(0), Fraction(1)
    for k in range(2, 80):
        total += Fraction((-1) ** (k + 1), k) * power
        power *= r
    return total


def polynomial(degree=8, half_width=HALF_WIDTH):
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


def cpp_array(name, values):
    lines = [f"alignas(64) inline constexpr double {name}[{len(values)}] = {{"]
    for start in range(0, len(values), 4):
        lines.append("    " + " ".join(f"{v.hex()}," for v in values[start : start + 4]))
    lines.append("};")
    return "\n".join(lines)


def main():
    invcs, heads, worst_r, worst_tail = [], [], 0.0, 0.0
    for i, lo, hi in intervals():
        invc = 1.0 if i == 0 else closest_invc((lo + hi) / 2)
        logc_hi, logc_lo = head_and_tail(-D(invc).ln())
        assert abs(logc_lo) < 2.0**-TAIL_BITS or i == 0, (i, logc_lo)
        worst_tail = max(worst_tail, abs(logc_lo))
        worst = max(abs(lo * Fraction(invc) - 1), abs(hi * Fraction(invc) - 1))
        assert worst <= HALF_WIDTH, (i, float(worst))
        worst_r = max(worst_r, float(worst))
        invcs.append(invc)
        heads.append(logc_hi)
    ln2_hi, _ = head_and_tail(D(2).ln())
    # ln2_lo with at most 42 significant bits, so that k ln2_lo is exact for
    # every exponent k (|k| < 2^11); ln2 - ln2_hi - ln2_lo is below 2^-86.
    ln2_lo = float(Fraction(round((Fraction(D(2).ln()) - Fraction(ln2_hi)) * 2**85), 2**85))
    coefficients, error = polynomial()
    print("// Generated by tools/gen_log_table.py.")
    print(cpp_array("kInvC", invcs))
    print(cpp_array("kLogC", heads))
    print(f"inline constexpr double kP[{len(coefficients)}] = {{")
    for start in range(0, len(coefficients), 3):
        print("    " + " ".join(f"{c.hex()}," for c in coefficients[start : start + 3]))
    print("};")
    print(f"inline constexpr double kLn2Hi = {ln2_hi.hex()};")
    print(f"inline constexpr double kLn2Lo = {ln2_lo.hex()};")
    print(f"// largest |r|: {worst_r!r}; largest |ln(c) - logc|: 2^{math.log2(worst_tail):.1f};"
          f" largest error of r^2 P: 2^{math.log2(error):.1f}")


if __name__ == "__main__":
    main()
