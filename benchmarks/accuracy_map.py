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
kappa = sum |terms| / |S| is cached alongside, and an amplitude error counts as
a defect only when it exceeds 100 * eps * kappa. The plot (accuracy_map.png,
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
    # An amplitude error beyond what rounding its terms can explain.
    excess = rel_s > 100 * EPS * np.maximum(kappa, 1.0)
    worst = np.vstack([rel_q, rel_s.max(axis=2).max(axis=0)[None, :]])  # (6, cells)
    return x, m, worst, excess.any(axis=(0, 2)), kappa.max(axis=(0, 2))


def digits(rel):
    return np.clip(-np.log10(np.maximum(rel, EPS / 2)), 0, 16)


def table(x, worst):
    bands = [(1e-6, 1e-3), (1e-2, 1.0), (3.0, 100.0), (300.0, 3e3), (1e4, 2e4)]
    head = "| quantity | " + " | ".join(f"x in [{lo:g}, {hi:g}]" for lo, hi in bands) + " |"
    lines = [head, "|" + " --- |" * (len(bands) + 1)]
    for k, name in enumerate(QUANTITIES):
        row = []
        for lo, hi in bands:
            sel = (x >= lo) & (x <= hi)
            row.append(f"{digits(worst[k, sel].max()):.1f}")
        lines.append(f"| {name} | " + " | ".join(row) + " |")
    return "\n".join(lines)


def plot(x, m, worst):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    d = digits(worst.max(axis=0)).reshape(len(XS), len(RE_MS), len(IM_MS))
    fig, axes = plt.subplots(2, 3, figsize=(15, 8), sharex=True, sharey=True, constrained_layout=True)
    for j, ax in enumerate(axes.flat):
        image = ax.imshow(d[:, :, j].T, origin="lower", aspect="auto", cmap="viridis", vmin=0, vmax=16)
        for i in range(len(XS)):
            for r in range(len(RE_MS)):
                v = d[i, r, j]
                ax.text(i, r, f"{v:.0f}", ha="center", va="center", fontsize=7,
                        color="white" if v < 9 else "black")
        ax.set_title(f"Im m = {IM_MS[j]:g}")
        ax.set_xticks(range(len(XS)), [f"{v:g}" for v in XS], rotation=60, fontsize=8)
        ax.set_yticks(range(len(RE_MS)), [f"{v:g}" for v in RE_MS])
        if j >= 3:
            ax.set_xlabel("size parameter x")
        if j % 3 == 0:
            ax.set_ylabel("Re m")
    fig.colorbar(image, ax=axes, label="trusted digits: -log10(worst relative error)", shrink=0.9)
    fig.suptitle("mie_efficiencies and mie_amplitudes against mpmath: worst relative error over "
                 "Q_ext, Q_sca, Q_abs, Q_back, g and S1, S2 at mu = 1, 0.5, 0, -0.5, -1")
    fig.savefig(PLOT, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference", action="store_true", help="regenerate the mpmath reference first")
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--no-plot", action="store_true")
    args = parser.parse_args()
    if args.reference or not os.path.exists(REFERENCE):
        generate(args.processes)
    x, m, worst, excess, kappa = compare()
    print(table(x, worst))
    for k, name in enumerate(QUANTITIES):
        i = int(np.argmax(worst[k]))
        print(f"worst {name}: {worst[k, i]:.2e} at x = {x[i]:g}, m = {m[i]:g}")
    for i in np.flatnonzero(excess):
        print(f"amplitude error beyond rounding of its terms at x = {x[i]:g}, m = {m[i]:g} "
              f"(kappa {kappa[i]:.1e}, worst {worst[5, i]:.1e})")
    if not args.no_plot:
        plot(x, m, worst)
        print(f"wrote {PLOT}")


if __name__ == "__main__":
    main()
