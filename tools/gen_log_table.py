"""Prints the constants of the event sum's vector logarithm (src/fit/vector_log.cpp).

The reduced argument z = x / 2^k lies in [1 - 1/64, 2 - 1/32); its top four
mantissa bits, counted from 1 - 1/64, pick one of 16 intervals. Interval 0,
[1 - 1/64, 1 + 1/32), holds 1 and uses c = 1; the others use their midpoints.
For each, invc is 1/c rounded to a double, and log(c) = -log(invc) is split
into a head on the grid 2^-42 (so that k ln2_hi + logc_hi is exact for every
exponent k of a double) and the rounded rest. Run with any Python 3; the
logarithms come from the decimal module at 60 digits.
"""

import decimal
from fractions import Fraction

decimal.getcontext().prec = 60
D = decimal.Decimal


def head_and_tail(value, grid_bits=42):
    head = Fraction(round(Fraction(value) * 2**grid_bits), 2**grid_bits)
    tail = float(Fraction(value) - head)
    return float(head), tail


def intervals():
    off = Fraction(63, 64)
    bits_off = int.from_bytes(__import__("struct").pack(">d", 63 / 64), "big")
    import struct

    for i in range(16):
        lo_bits = bits_off + (i << 48)
        hi_bits = bits_off + ((i + 1) << 48)
        lo = Fraction(struct.unpack(">d", lo_bits.to_bytes(8, "big"))[0])
        hi = Fraction(struct.unpack(">d", hi_bits.to_bytes(8, "big"))[0])
        yield i, lo, hi
    del off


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
    print("largest |r|:", max(r[5] for r in rows))
    for r in rows:
        print(f"  [{r[3]:.6f}, {r[4]:.6f})  |r| <= {r[5]:.5f}")


if __name__ == "__main__":
    main()
