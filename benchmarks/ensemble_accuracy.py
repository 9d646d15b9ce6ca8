"""Accuracy against cost of ensemble_compute and of a fixed composite Gauss-Legendre rule.

    python benchmarks/ensemble_accuracy.py    # print the table, draw ensemble_accuracy.png

One wavelength of the lognormal of benchmarks/bench_ensemble.py (median radius
0.5 um, width e^0.5, wavelength 0.55 um, m = 1.45 + 0.001i). The true relative
error of <C_ext>, and of <C_abs> relative to <C_ext>, is taken against the
brute-force reference cached in benchmarks/ensemble_reference.txt, and drawn
against the number of Mie solves:

- the engine at rtol 1e-3 ... 1e-10: solves of pass 1 and pass 2, counted
  under callgrind and cached in benchmarks/ensemble_solves.txt (regenerate both
  with bench_ensemble.py --reference / --count); beside each true error, the
  error bar the engine reports (`errors`, divided by the reference <C_ext>);
- a fixed composite rule a user might write: equal panels in ln r of 15
  Gauss-Legendre nodes over the engine's optical radius range at rtol 1e-10,
  2 to 8192 panels; its solves are its nodes.
"""

import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_ensemble as bench  # noqa: E402  (sets VELKOR_NUM_THREADS=1 before velkor is imported)

PLOT = os.path.join(HERE, "ensemble_accuracy.png")
FLOOR = 1e-17  # where an error of exactly 0 is drawn


def main():
    _, ref = bench.load_reference()
    counts = bench.load_counts()
    engine = []
    for rtol in bench.RTOLS:
        result = bench.ensemble(rtol)
        panels, p1, p2, _, _ = counts[rtol]
        assert panels == int(result["panels"][0]), (rtol, panels, result["panels"])
        v, e = result["values"][:3, 0], result["errors"][:3, 0]
        engine.append((rtol, p1 + p2, abs(v[0] - ref[0]) / ref[0], e[0] / ref[0],
                       abs(v[2] - ref[2]) / ref[0], e[2] / ref[0]))
    _, _, _, r_min, r_max = counts[1e-10]
    fixed = []
    for panels in 2 ** np.arange(1, 14):
        t, w = bench.composite(math.log(r_min), math.log(r_max), int(panels), 15)
        v = bench.cross_sections(t, w)
        fixed.append((len(t), abs(v[0] - ref[0]) / ref[0], abs(v[2] - ref[2]) / ref[0]))

    print("| engine rtol | Mie solves | true error C_ext | reported C_ext | true error C_abs / C_ext | "
          "reported C_abs / C_ext |")
    print("| --- | --- | --- | --- | --- | --- |")
    for rtol, n, e_ext, b_ext, e_abs, b_abs in engine:
        print(f"| {rtol:g} | {n} | {e_ext:.1e} | {b_ext:.1e} | {e_abs:.1e} | {b_abs:.1e} |")
    print()
    print("| fixed rule, nodes | true error C_ext | true error C_abs / C_ext |")
    print("| --- | --- | --- |")
    for n, e_ext, e_abs in fixed:
        print(f"| {n} | {e_ext:.1e} | {e_abs:.1e} |")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    engine = np.array(engine)
    fixed = np.array(fixed)
    fig, axes = plt.subplots(1, 2, figsize=(13, 5.2), sharey=True, constrained_layout=True)
    for ax, (title, true_col, bar_col, fixed_col) in zip(axes, [("<C_ext>", 2, 3, 1),
                                                                ("<C_abs> (error relative to <C_ext>)", 4, 5, 2)]):
        solves = engine[:, 1]
        ax.loglog(fixed[:, 0], np.maximum(fixed[:, fixed_col], FLOOR), "s-", color="tab:grey",
                  label="fixed composite Gauss-Legendre (15 nodes a panel, equal panels in ln r)")
        ax.loglog(solves, np.maximum(engine[:, true_col], FLOOR), "o-", color="tab:blue",
                  label="ensemble_compute: true error")
        ax.loglog(solves * 1.08, engine[:, bar_col], "v", color="tab:orange", markerfacecolor="none",
                  label="ensemble_compute: reported error bar")
        for rtol, n, y in zip(engine[:, 0], solves, np.maximum(engine[:, true_col], FLOOR)):
            ax.annotate(f"rtol {rtol:.0e}", (n, y), textcoords="offset points", xytext=(-6, -12), fontsize=7,
                        ha="right", color="tab:blue")
        ax.set_title(title)
        ax.set_xlabel("Mie solves (engine: pass 1 + pass 2; fixed rule: nodes)")
        ax.grid(True, which="major", alpha=0.3)
    axes[0].set_ylabel("relative error against the reference (converged to 1e-13)")
    axes[0].legend(fontsize=8, loc="lower left")
    fig.suptitle("One wavelength of a lognormal (median 0.5 um, width e^0.5) at 0.55 um, m = 1.45+0.001i")
    fig.savefig(PLOT, dpi=110)
    print(f"wrote {PLOT}")


if __name__ == "__main__":
    main()
