"""Reference values for the double-double arithmetic (core/tests/test_dd.cpp).

Cases are drawn from a fixed seed. Exact cases (TwoSum, the exact product of
two float64) are checked here with rationals (fractions.Fraction) and listed
with their exact result; the other operations are referenced by mpmath at 60
significant digits, written as the nearest double-double hi + lo of the true
value. All numbers are hex floats.

Line formats (core/tests/fixtures/double_double.txt):
    two_sum a b s e              s = fl(a + b), e = a + b - s exactly
    exact_product a b p e        p = fl(a b),   e = a b - p exactly
    add|sub|mul|div_dd  a_hi a_lo b_hi b_lo  ref_hi ref_lo
    div_f64  a_hi a_lo d  ref_hi ref_lo
    sin_taylor|cos_taylor  r_hi r_lo  ref_hi ref_lo
    reduce  x  k  r_hi r_lo      x = k pi/2 + r, k = round(fl(x fl(2/pi)))
    sine|cosine  x  ref          the float64 nearest sin x, cos x
    inverse_factorial  n  hi lo  1/n! to the nearest double-double

    python3 tools/reference/double_double.py
"""
import os
import random
from fractions import Fraction

import mpmath
from mpmath import mp

mp.dps = 60

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "core", "tests", "fixtures", "double_double.txt")

rng = random.Random(20261212)


def h(x):
    return float(x).hex()


def split(value):
    """Nearest double-double of an mpf value."""
    hi = float(value)
    lo = float(value - mp.mpf(hi))
    return hi, lo


def dd_value(hi, lo):
    return mp.mpf(hi) + mp.mpf(lo)


def random_double(emin=-30, emax=30):
    return rng.choice([-1, 1]) * rng.uniform(1, 2) * 2.0 ** rng.randint(emin, emax)


def random_dd(emin=-30, emax=30):
    return split(mp.mpf(random_double(emin, emax)) * (1 + mp.mpf(rng.random()) * mp.mpf(2) ** -60))


def cases():
    lines = []

    # TwoSum: operands of near and distant magnitudes, with cancellation.
    pairs = [(1.0, 2.0**-60), (2.0**-60, 1.0), (1.0, -1.0 + 2.0**-53), (0.1, 0.2), (1e300, -1e284)]
    pairs += [(random_double(), random_double()) for _ in range(40)]
    pairs += [(a, -a * (1 + rng.choice([-1, 1]) * 2.0**-rng.randint(1, 52))) for a in
              (random_double() for _ in range(10))]
    for a, b in pairs:
        s = a + b
        e = Fraction(a) + Fraction(b) - Fraction(s)
        assert Fraction(float(e)) == e
        lines.append(f"two_sum {h(a)} {h(b)} {h(s)} {h(float(e))}")

    # Exact products of two float64 (no underflow of the error term).
    for _ in range(40):
        a, b = random_double(-200, 200), random_double(-200, 200)
        p = a * b
        e = Fraction(a) * Fraction(b) - Fraction(p)
        assert Fraction(float(e)) == e
        lines.append(f"exact_product {h(a)} {h(b)} {h(p)} {h(float(e))}")

    # The four arithmetic operations on random double-doubles, with some
    # operands made to cancel in the additions.
    for _ in range(60):
        a, b = random_dd(), random_dd()
        if rng.random() < 0.25:
            b = split(-dd_value(*a) * (1 + mp.mpf(rng.choice([-1, 1])) * mp.mpf(2) ** -rng.randint(20, 100)))
        A, B = dd_value(*a), dd_value(*b)
        for op, value in (("add", A + B), ("sub", A - B), ("mul", A * B), ("div_dd", A / B)):
            r = split(value)
            lines.append(f"{op} {h(a[0])} {h(a[1])} {h(b[0])} {h(b[1])} {h(r[0])} {h(r[1])}")
    # Divisors whose reciprocal overflows or lies above 2^960 (rescaled), and
    # a quotient next to the overflow limit (dividend halved).
    for a, b in (((1.0, 0.0), (3.0, 0.0)), ((1e-300, 0.0), (1e-310, 0.0)), ((1e300, 0.0), (1e299, 0.0)),
                 ((2.0**-1000, 0.0), (2.0**-1070, 0.0)), ((1e308, 1e291), (2.0**1000, -2.0**940))):
        r = split(dd_value(*a) / dd_value(*b))
        lines.append(f"div_dd {h(a[0])} {h(a[1])} {h(b[0])} {h(b[1])} {h(r[0])} {h(r[1])}")
    largest = float.fromhex("0x1.fffffffffffffp+1023")
    d = float.fromhex("0x1.896ee7c079523p+0")
    assert d * (largest / d) == float("inf")
    r = split(mp.mpf(largest) / d)
    lines.append(f"div_f64 {h(largest)} {h(0.0)} {h(d)} {h(r[0])} {h(r[1])}")
    for _ in range(30):
        a, d = random_dd(), random_double()
        r = split(dd_value(*a) / mp.mpf(d))
        lines.append(f"div_f64 {h(a[0])} {h(a[1])} {h(d)} {h(r[0])} {h(r[1])}")
    for j in (3, 7, 49, 99, 100):  # the recurrence coefficients of the rules
        for num in (2 * j - 1, j - 1):
            r = split(mp.mpf(num) / j)
            lines.append(f"div_f64 {h(float(num))} {h(0.0)} {h(float(j))} {h(r[0])} {h(r[1])}")

    # Taylor series on |r| <= pi/4.
    quarter = float(mp.pi / 4)
    rs = [split(mp.mpf(rng.uniform(-quarter, quarter)) * (1 + mp.mpf(rng.random()) * mp.mpf(2) ** -60))
          for _ in range(40)]
    rs += [split(mp.mpf(quarter)), split(-mp.mpf(quarter)), (1e-10, 0.0), (2.0**-40, 2.0**-100), (0.5, 0.0)]
    for r in rs:
        R = dd_value(*r)
        s, c = split(mp.sin(R)), split(mp.cos(R))
        lines.append(f"sin_taylor {h(r[0])} {h(r[1])} {h(s[0])} {h(s[1])}")
        lines.append(f"cos_taylor {h(r[0])} {h(r[1])} {h(c[0])} {h(c[1])}")

    # Reductions and the float64 sine and cosine: small, moderate and huge
    # arguments, away from the ties of k.
    xs = [0.75, 1.0, 2.0, 3.0, 3.141592653589793, 1.5707963267948966, 10.0, 100.0, 1e6, 2.0**50, -2.0**50,
          355.0, 103993.0, 0.7853981633974484]
    xs += [rng.uniform(-10, 10) for _ in range(40)]
    xs += [rng.choice([-1, 1]) * rng.uniform(1, 2) * 2.0 ** rng.randint(4, 49) for _ in range(40)]
    for x in xs:
        q = mp.mpf(x) / (mp.pi / 2)
        if abs(abs(q - mp.floor(q)) - mp.mpf(0.5)) < 1e-6:
            continue
        # The quadrant is the float64 product x * fl(2/pi) rounded half away
        # from zero; near 2^50 it may be one off the nearest integer to
        # 2x/pi, and r then lies a little beyond pi/4.
        product = Fraction(x * 0.6366197723675814)
        k = int(abs(product) + Fraction(1, 2)) * (1 if product >= 0 else -1)
        if abs(x) > float(mp.pi / 4):
            r = split(mp.mpf(x) - k * mp.pi / 2)
            lines.append(f"reduce {h(x)} {k} {h(r[0])} {h(r[1])}")
        lines.append(f"sine {h(x)} {h(float(mp.sin(x)))}")
        lines.append(f"cosine {h(x)} {h(float(mp.cos(x)))}")

    for n in range(31):
        r = split(1 / mp.factorial(n))
        lines.append(f"inverse_factorial {n} {h(r[0])} {h(r[1])}")
    return lines


def main():
    lines = cases()
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write(f"# tools/reference/double_double.py, mpmath {mpmath.__version__}, {mp.dps} digits\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
