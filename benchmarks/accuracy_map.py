"""Accuracy map of mie_efficiencies and mie_amplitudes over the validated domain.

    python benchmarks/accuracy_map.py             # compare, plot, print the table
    python benchmarks/accuracy_map.py --reference # regenerate the reference first (a few minutes)

The reference values come from mpmath at high precision through the functions
of tools/reference/ (series coefficients by Bohren and Huffman's recurrences at
a working precision that covers the digits the upward recurrence loses, their
efficiency sums, and the angular functions pi_n, tau_n by their three-term
recurrence, checked against mpmath's Legendre functions at low order). They are
cached in benchmarks/accuracy_reference.txt, one line per (x, m) cell.

For every cell the worst relative error over the five efficiencies and over S1
and S2 at five cosines is taken. Amplitudes at side angles are sums of terms
much larger than the result once x is large, so a double-precision sum loses
digits there whatever the solver does; each amplitude's condition number
kappa = sum |terms| / |S| is cached alongside and the error is also reported
in units of eps * kappa. At m = 1 nothing scatters and every reference value is
0: those cells are judged by the size of what is returned, not by relative error. The plot (accuracy_map.png,
needs matplotlib) shows the trusted digits, -log10 of the worst relative error.
"""

import argparse
import math
import os
import sys
from multiprocessing import Pool

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "accuracy_reference.txt")
PLOT = os.path.join(HERE, "accuracy_map.png")

XS = [1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 0.1, 0.3, 1.0, 3.0, 10.0, 30.0, 100.0, 300.0, 1e3, 3e3, 1e4, 2e4]
RE_MS = [0.1, 0.5, 1.0, 1.33, 2.0, 5.0, 10.0]
IM_MS = [0.0, 1e-8, 1e-4, 0.01, 1.0, 10.0]
MUS = [1.0, 0.5, 0.0, -0.5, -1.0]
QUANTITIES = ["Q_ext", "Q_sca", "Q_abs", "Q_back", "g", "S1, S2"]
EPS = np.finfo(float).eps


def cells():
    return [(x, re, im) for x in XS for re in RE_MS for im in IM_MS]


# ---------------------------------------------------------------- reference

def _angular(mu, N):
    """pi_n, tau_n (n = 1..N) by upward recurrence in mpmath (Bohren and Huffman 4.47)."""
    import mpmath as mp
    mu = mp.mpf(mu)
    pis, taus = [], []
    pi_prev, pi = mp.mpf(0), mp.mpf(1)
    for n in range(1, N + 1):
        if n > 1:
            pi_prev, pi = pi, ((2 * n - 1) * mu * pi - n * pi_prev) / (n - 1)
        pis.append(pi)
        taus.append(n * mu * pi - (n + 1) * pi_prev)
    return pis, taus


def _check_angular():
    import mpmath as mp
    from amplitudes import angular
    for mu in (0.5, 0.0, -0.5, 1.0, -1.0):
        with mp.workdps(40):
            ours, theirs = _angular(mu, 40), angular(mu, 40)
            for u, v in zip(ours[0] + ours[1], theirs[0] + theirs[1]):
                assert abs(u - v) <= mp.mpf(10) ** -30 * max(1, abs(v)), (mu, u, v)


def _reference_cell(cell):
    import mpmath as mp
    from efficiencies import coefficients, efficiencies, n_terms, working_dps
    x, re, im = cell
    m = complex(re, im)
    N = n_terms(x)
    dps = working_dps(x, N)
    a, b = coefficients(x, m, N, dps, 0)
    with mp.workdps(dps):
        q = efficiencies(x, a, b, im != 0)
        amps = []
        for mu in MUS:
            pis, taus = _angular(mu, N)
            s1 = s2 = mp.mpc(0)
            k1 = k2 = mp.mpf(0)
            for n in range(1, N + 1):
                c = mp.mpf(2 * n + 1) / (n * (n + 1))
                t1a, t1b = c * a[n - 1] * pis[n - 1], c * b[n - 1] * taus[n - 1]
                t2a, t2b = c * a[n - 1] * taus[n - 1], c * b[n - 1] * pis[n - 1]
                s1 += t1a + t1b
                s2 += t2a + t2b
                k1 += abs(t1a) + abs(t1b)
                k2 += abs(t2a) + abs(t2b)
            amps.append((s1, s2, k1, k2))
    fields = [repr(x), repr(re), repr(im), str(N)] + ["%.17g" % float(v) for v in q]
    for s1, s2, k1, k2 in amps:
        fields += ["%.17g" % float(v) for v in (s1.real, s1.imag, s2.real, s2.imag, k1, k2)]
    return " ".join(fields)


def generate(processes):
    sys.path.insert(0, os.path.join(HERE, "..", "tools", "reference"))
    _check_angular()
    todo = sorted(cells(), key=lambda c: -c[0] * max(1.0, abs(complex(c[1], c[2]))))
    lines = {}
    with Pool(processes) as pool:
        for i, line in enumerate(pool.imap_unordered(_reference_cell, todo)):
            fields = line.split()
            lines[(float(fields[0]), float(fields[1]), float(fields[2]))] = line
            if i % 50 == 0:
                print(f"{i}/{len(todo)} cells", flush=True)
    with open(REFERENCE, "w") as f:
        f.write("# Reference for benchmarks/accuracy_map.py (mpmath); one cell a line:\n"
                "# x re_m im_m N Q_ext Q_sca Q_abs Q_back g, then for mu in " + " ".join(map(repr, MUS)) +
                ": S1_re S1_im S2_re S2_im sum|S1 terms| sum|S2 terms|\n")
        for cell in cells():
            f.write(lines[cell] + "\n")


# ---------------------------------------------------------------- comparison

def load():
    rows = np.loadtxt(REFERENCE)
    x, re, im = rows[:, 0], rows[:, 1], rows[:, 2]
    q = rows[:, 4:9].T
    amp = rows[:, 9:].reshape(len(rows), len(MUS), 6)
    s = np.stack([amp[:, :, 0] + 1j * amp[:, :, 1], amp[:, :, 2] + 1j * amp[:, :, 3]])  # (2, cells, mu)
    kappa_sum = np.stack([amp[:, :, 4], amp[:, :, 5]])
    return x, re + 1j * im, q, s, kappa_sum


def relative(value, reference):
    err = np.abs(value - reference)
    with np.errstate(divide="ignore", invalid="ignore"):
        rel = np.where(reference != 0, err / np.abs(reference), np.where(err == 0, 0.0, np.inf))
    return rel


def compare():
    import velkor
    x, m, q_ref, s_ref, kappa_sum = load()
    q, _ = velkor.mie_efficiencies(x, m, None, False, False)
    s, _ = velkor.mie_amplitudes(x, m, np.array(MUS), None, False, False)
    rel_q = relative(q, q_ref)                          # (5, cells)
    rel_s = relative(s, s_ref)                          # (2, cells, mu)
    with np.errstate(divide="ignore", invalid="ignore"):
        kappa = np.where(np.abs(s_ref) > 0, kappa_sum / np.abs(s_ref), 1.0)
    worst = np.vstack([rel_q, rel_s.max(axis=2).max(axis=0)[None, :]])  # (6, cells)
    # Digits lost beyond what rounding the terms of the amplitude sums explains.
    beyond = (rel_s / (EPS * np.maximum(kappa, 1.0))).max(axis=(0, 2))
    # m = 1 scatters nothing: every reference value is 0 and a relative error
    # means nothing; what is returned there is judged by its size.
    nothing = m == 1
    noise = np.vstack([np.abs(q), np.abs(s).max(axis=(0, 2))[None, :]])[:, nothing].max(axis=1)
    worst[:, nothing] = np.nan
    return x, m, worst, beyond, noise


def digits(rel):
    return np.clip(-np.log10(np.maximum(rel, EPS / 2)), 0, 16)


BANDS = [(1e-6, 1e-3), (1e-2, 1.0), (3.0, 100.0), (300.0, 3e3), (1e4, 2e4)]


def table(x, worst, select):
    head = "| quantity | " + " | ".join(f"x in [{lo:g}, {hi:g}]" for lo, hi in BANDS) + " |"
    lines = [head, "|" + " --- |" * (len(BANDS) + 1)]
    for k, name in enumerate(QUANTITIES):
        row = []
        for lo, hi in BANDS:
            sel = select & (x >= lo) & (x <= hi)
            row.append(f"{digits(np.nanmax(worst[k, sel])):.1f}")
        lines.append(f"| {name} | " + " | ".join(row) + " |")
    return "\n".join(lines)


def plot(x, m, worst):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    nothing = np.all(np.isnan(worst), axis=0)
    d = digits(np.where(nothing, 0.0, np.nanmax(np.where(np.isnan(worst), 0.0, worst), axis=0)))
    d = np.where(nothing, np.nan, d).reshape(len(XS), len(RE_MS), len(IM_MS))
    cmap = plt.get_cmap("viridis").copy()
    cmap.set_bad("lightgrey")
    fig, axes = plt.subplots(2, 3, figsize=(15, 8.5), sharex=True, sharey=True, constrained_layout=True)
    for j, ax in enumerate(axes.flat):
        image = ax.imshow(np.ma.masked_invalid(d[:, :, j].T), origin="lower", aspect="auto", cmap=cmap,
                          vmin=0, vmax=16)
        for i in range(len(XS)):
            for r in range(len(RE_MS)):
                v = d[i, r, j]
                ax.text(i, r, "m=1" if np.isnan(v) else f"{v:.0f}", ha="center", va="center",
                        fontsize=6 if np.isnan(v) else 7, color="black" if np.isnan(v) or v >= 9 else "white")
        ax.set_title(f"Im m = {IM_MS[j]:g}")
        ax.set_xticks(range(len(XS)), [f"{v:g}" for v in XS], rotation=60, fontsize=8)
        ax.set_yticks(range(len(RE_MS)), [f"{v:g}" for v in RE_MS])
        if j >= 3:
            ax.set_xlabel("size parameter x")
        if j % 3 == 0:
            ax.set_ylabel("Re m")
    fig.colorbar(image, ax=axes, label="trusted digits = -log10(worst relative error)", shrink=0.9)
    fig.suptitle("velkor against mpmath: worst relative error over Q_ext, Q_sca, Q_abs, Q_back, g (mie_efficiencies)\n"
                 "and S1, S2 at mu = 1, 0.5, 0, -0.5, -1 (mie_amplitudes); grey: m = 1 scatters nothing")
    fig.savefig(PLOT, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference", action="store_true", help="regenerate the mpmath reference first")
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--no-plot", action="store_true")
    args = parser.parse_args()
    if args.reference or not os.path.exists(REFERENCE):
        generate(args.processes)
    x, m, worst, beyond, noise = compare()
    near = (np.abs(m - 1) < 0.01) & (m != 1)
    print("Trusted digits (-log10 of the worst relative error), |m - 1| >= 0.01:")
    print(table(x, worst, ~near & (m != 1)))
    print()
    print("The same for m = 1 + 1e-8i and m = 1 + 1e-4i:")
    print(table(x, worst, near))
    print()
    for k, name in enumerate(QUANTITIES):
        bulk = np.where(near, np.nan, worst[k])
        i = int(np.nanargmax(bulk))
        print(f"worst {name} (|m - 1| >= 0.01): {worst[k, i]:.2e} at x = {x[i]:g}, m = {m[i]:g}")
    print(f"m = 1 (every reference value 0): largest Q_ext, Q_sca, Q_back returned {noise[:4].max():.1e}, "
          f"largest |S| {noise[5]:.1e}; g there is a ratio of rounding noise")
    sel = ~near & (m != 1)
    i = int(np.argmax(np.where(sel, beyond, 0)))
    print(f"amplitudes, |m - 1| >= 0.01: error at most {beyond[i]:.0f} eps times the sum of the magnitudes of the "
          f"terms (at x = {x[i]:g}, m = {m[i]:g})")
    if not args.no_plot:
        plot(x, m, worst)
        print(f"wrote {PLOT}")


if __name__ == "__main__":
    main()
