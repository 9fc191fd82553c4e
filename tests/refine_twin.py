#!/usr/bin/env python3
"""The route twinpair find prints, refined by a least-squares engine of its own (smtbx, from
Debian's python3-cctbx): a twin of known law and fraction must refine better with the printed
TWIN matrix and BASF than untwinned, and to its own fraction, on the HKLF 4 data and on the
HKLF 5 file of the printed twin command.

usage: refine_twin.py BIN_DIR

The crystal is a few atoms in P 1 21/c 1 with c·cos β 0.4 % off −a/2, so that the two-fold
about [1 0 0] is nearly a symmetry of the lattice (pseudo-merohedral, the printed route being
TWIN with the integer law or an HKLF 5 file by distance); its intensities, computed by cctbx,
are twinned with α = 0.3 by the integer law and written as HKLF 4 with a little noise. A
control refines the same matrix in the other sense (h' = hR instead of Rh): it must not fit,
or the checks could pass whatever the law is.
"""
import os
import sys

PY = "/usr/bin/python3"  # Debian's cctbx is a module of Debian's own Python
try:
    from cctbx import crystal, sgtbx, xray
    from cctbx.array_family import flex
    from iotbx.shelx import hklf
    from scitbx.lstbx import normal_eqns_solving
    import smtbx.utils
    from smtbx.refinement import constraints, least_squares
except ImportError:
    if os.path.realpath(sys.executable) != os.path.realpath(PY) and os.access(PY, os.X_OK):
        os.execv(PY, [PY] + sys.argv)
    print("skipped: smtbx of python3-cctbx is not installed (apt-get install python3-cctbx)")
    sys.exit(0)

import math
import random
import re
import shlex
import subprocess
import tempfile

ALPHA = 0.3
BETA = math.degrees(math.acos(-1.004 * 6.0 / (2 * 9.0)))  # c·cos β ≈ −a/2 (a = 6, c = 9)
CELL = (6.0, 7.0, 9.0, 90.0, BETA, 90.0)
ATOMS = (("Cl1", (0.12, 0.21, 0.33), 0.020), ("S1", (0.41, 0.07, 0.18), 0.025),
         ("O1", (0.27, 0.39, 0.06), 0.030), ("N1", (0.63, 0.28, 0.41), 0.030),
         ("C1", (0.84, 0.12, 0.29), 0.035), ("C2", (0.05, 0.46, 0.72), 0.035))

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)


def true_structure():
    return xray.structure(
        crystal_symmetry=crystal.symmetry(unit_cell=CELL, space_group_symbol="P 1 21/c 1"),
        scatterers=flex.xray_scatterer(
            [xray.scatterer(label=n, site=x, u=u) for n, x, u in ATOMS]))


def write_data(xs, path):
    """J(h) = (1 − α)I(h) + αI(h, −k, −h − l), rounded and with noise, as HKLF 4."""
    ms = xs.build_miller_set(anomalous_flag=False, d_min=0.8)
    ms = ms.select(~ms.sys_absent_flags().data())
    mates = flex.miller_index([(h, -k, -h - l) for h, k, l in ms.indices()])
    f_sq = lambda s: s.structure_factors_from_scatterers(xs, algorithm="direct").f_calc().norm()
    i1 = f_sq(ms).data()
    i2 = f_sq(ms.customized_copy(indices=mates)).data()
    j = (1 - ALPHA) * i1 + ALPHA * i2
    j *= 5000.0 / flex.max(j)
    rng = random.Random(7)
    with open(path, "w") as out:
        for h, v in zip(ms.indices(), j):
            sig = 0.5 + 0.02 * v
            out.write("%4d%4d%4d%8.2f%8.2f\n" % (h + (v + rng.gauss(0, sig), sig)))
        out.write("   0   0   0    0.00    0.00\n")
    return ms.size()


def write_ins(path):
    with open(path, "w") as out:
        out.write("TITL twin\nCELL 0.71073 %.4f %.4f %.4f %.4f %.4f %.4f\n" % CELL)
        out.write("ZERR 4 0.001 0.001 0.001 0 0.01 0\nLATT 1\nSYMM -X,Y+1/2,-Z+1/2\n"
                  "SFAC C N O S CL\nUNIT 8 4 4 4 4\nHKLF 4\nEND\n")


def read(path, symmetry):
    r = hklf.reader(file_name=path)
    fo = r.as_miller_arrays(crystal_symmetry=symmetry, merge_equivalents=False)[0]
    return fo.set_observation_type_xray_intensity(), r.batch_numbers()


def refine(fo, start, fraction=None, law=None, batches=None):
    """R1 (Fo > 4σ) and the twin fraction after a few cycles of sites and Uiso from the
    shaken start; untwinned without fraction, TWIN on HKLF 4 with law, else HKLF 5."""
    xs = start.deep_copy_scatterers()
    for sc in xs.scatterers():
        sc.flags.set_grad_site(True).set_grad_u_iso(True)
    if fraction is None:
        twins = None
    elif law is not None:
        twins = (xray.twin_component(twin_law=law, value=fraction, grad=True),)
    else:
        twins = (xray.twin_fraction(fraction, True),)
    rep = constraints.reparametrisation(
        structure=xs, constraints=[], connectivity_table=smtbx.utils.connectivity_table(xs),
        twin_fractions=twins)
    if batches is None:
        obs = fo.as_xray_observations(twin_components=twins)
    else:
        obs = fo.as_xray_observations(scale_indices=batches, twin_fractions=twins)
    ls = least_squares.crystallographic_ls(obs, rep,
                                           weighting_scheme=least_squares.sigma_weighting())
    normal_eqns_solving.levenberg_marquardt_iterations(
        ls, n_max_iterations=8, gradient_threshold=1e-10, step_threshold=1e-7)
    ls.build_up(objective_only=True)
    r1 = ls.r1_factor(cutoff_factor=4)[0]
    return r1, (twins[0].value if twins else None)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="refine_twin.") as work:
        os.chdir(work)
        return steps(bin_dir)


def steps(bin_dir):
    xs = true_structure()
    n = write_data(xs, "twin.hkl")
    write_ins("cell.ins")
    run = subprocess.run([os.path.join(bin_dir, "twinpair"), "find", "cell.ins", "twin.hkl",
                          "-o", "law.dat"], capture_output=True, text=True)
    check(run.returncode == 0, "twinpair find ran (%s)" % run.stderr.strip())
    out = run.stdout
    twin = re.search(r"^\s*TWIN((?:\s+-?\d+){9})\s+2\s*$", out, re.M)
    basf = re.search(r"^\s*BASF\s+(\S+)\s*$", out, re.M)
    command = re.search(r"^\s*(twinpair twin .*)$", out, re.M)
    check(bool(twin and basf and command), "find printed TWIN, BASF and a twin command")
    if failures:
        print(out)
        return 1
    rows = [int(v) for v in twin.group(1).split()]
    basf = float(basf.group(1))
    print("route: TWIN %s, BASF %g" % (" ".join(map(str, rows)), basf))

    # The shaken model every refinement starts from.
    start = xs.deep_copy_scatterers()
    flex.set_random_seed(3)
    start.shake_sites_in_place(rms_difference=0.1)
    for sc in start.scatterers():
        sc.u_iso = 0.03

    fo, _ = read("twin.hkl", xs.crystal_symmetry())
    check(fo.size() == n, "%d reflections read back" % fo.size())
    # TWIN acts on index columns (h' = Rh), a cctbx twin law on index rows (h' = hR).
    law = sgtbx.rot_mx(rows)
    r1_plain, _ = refine(fo, start)
    r1_twin, a_twin = refine(fo, start, basf, law.transpose())
    r1_wrong, a_wrong = refine(fo, start, basf, law)
    print("R1 untwinned %.4f; TWIN %.4f, fraction %.4f; other sense %.4f, fraction %.4f"
          % (r1_plain, r1_twin, a_twin, r1_wrong, a_wrong))
    check(r1_twin < 0.5 * r1_plain, "TWIN: R1 %.4f well below untwinned %.4f" % (r1_twin, r1_plain))
    check(abs(a_twin - ALPHA) < 0.05, "TWIN: fraction %.4f within 0.05 of %g" % (a_twin, ALPHA))
    check(r1_wrong > 0.8 * r1_plain and a_wrong < 0.1,
          "the other sense does not fit: R1 %.4f, fraction %.4f" % (r1_wrong, a_wrong))

    args = shlex.split(command.group(1))
    run = subprocess.run([os.path.join(bin_dir, "twinpair")] + args[1:],
                         capture_output=True, text=True)
    check(run.returncode == 0, "the printed twin command ran (%s)" % run.stderr.strip())
    if run.returncode != 0:
        return 1
    fo5, batches = read(args[args.index("-o") + 1], xs.crystal_symmetry())
    check(batches is not None and batches.count(1) == n, "HKLF 5: one group per reflection")
    r1_5, a_5 = refine(fo5, start, basf, batches=batches)
    print("R1 HKLF 5 %.4f, fraction %.4f" % (r1_5, a_5))
    check(r1_5 < 0.5 * r1_plain, "HKLF 5: R1 %.4f well below untwinned %.4f" % (r1_5, r1_plain))
    check(abs(a_5 - ALPHA) < 0.05, "HKLF 5: fraction %.4f within 0.05 of %g" % (a_5, ALPHA))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
