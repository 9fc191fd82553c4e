#!/usr/bin/env python3
"""twinpair find on refinements' structure-factor lists of synthetic twins: a few atoms whose
structure factors cctbx computes, twinned by a known rotation and written as SHELXL writes an
.fcf (LIST 4; LIST 6 and a CIF holding the list as _shelx_fcf_file once each), Fc² of the
untwinned model beside the twinned Fo². The law that made the twin must come first, with α
within 0.02 of its own (the data are free of noise); the same lists untwinned must give no
law (their Fo² noisy as measured). A three-fold, which is not its own inverse, must be told from its inverse: the mate of h
is T⁻¹h.

usage: find_fcf.py BIN_DIR
"""
import os
import sys

PY = "/usr/bin/python3"  # Debian's cctbx is a module of Debian's own Python
try:
    from cctbx import crystal, miller, xray
    from cctbx.array_family import flex
    from scitbx import matrix
except ImportError:
    if os.path.realpath(sys.executable) != os.path.realpath(PY) and os.access(PY, os.X_OK):
        os.execv(PY, [PY] + sys.argv)
    print("skipped: python3-cctbx is not installed (apt-get install python3-cctbx)")
    sys.exit(0)

import json
import math
import random
import shlex
import subprocess
import tempfile

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)


ATOMS = (("Cl1", (0.12, 0.21, 0.33)), ("S1", (0.41, 0.07, 0.18)), ("O1", (0.27, 0.39, 0.06)),
         ("N1", (0.63, 0.28, 0.41)), ("C1", (0.84, 0.12, 0.29)), ("C2", (0.05, 0.46, 0.72)),
         ("C3", (0.33, 0.71, 0.52)))


def rotation(axis, degrees):
    a = matrix.col(axis).normalize()
    return a.axis_and_angle_as_r3_rotation_matrix(degrees, deg=True)


def structure(cell, sg):
    return xray.structure(
        crystal_symmetry=crystal.symmetry(unit_cell=cell, space_group_symbol=sg),
        scatterers=flex.xray_scatterer(
            [xray.scatterer(label=n, site=x, u=0.02) for n, x in ATOMS]))


def fc2(xs, indices):
    ms = miller.set(xs.crystal_symmetry(), flex.miller_index(indices), anomalous_flag=False)
    return list(ms.structure_factors_from_scatterers(xs, algorithm="direct").f_calc()
                .norm().data())


def twin_list(xs, r_cart, alpha, d_twin=0.01, d_min=0.9):
    """The unique reflections with Fc² of the model and Fo² of the twin whose domain 2 is
    turned by r_cart: O2 = R·O1, T = O1⁻¹·O2, h's mate the node n nearest T⁻¹h where its
    spot lies within d_twin of h's."""
    uc = xs.unit_cell()
    b = matrix.sqr(uc.fractionalization_matrix()).transpose()  # reciprocal axes as columns
    t = b.inverse() * r_cart * b
    ti = t.inverse()
    ms = xs.build_miller_set(anomalous_flag=False, d_min=d_min)
    ms = ms.select(~ms.sys_absent_flags().data())
    hs = list(ms.indices())
    mates = []
    for h in hs:
        x = ti * matrix.col(h)
        n = tuple(int(round(v)) for v in x)
        gap = b * (matrix.col(h) - t * matrix.col(n))
        mates.append(n if gap.length() <= d_twin and n != (0, 0, 0) else None)
    a = fc2(xs, hs)
    known = [n for n in mates if n]
    m = dict(zip(known, fc2(xs, known))) if known else {}
    absent = xs.space_group()
    rows = []
    for h, i1, n in zip(hs, a, mates):
        i2 = m[n] if n is not None and not absent.is_sys_absent(n) else 0.0
        j = (1 - alpha) * i1 + alpha * i2 if n is not None else (1 - alpha) * i1
        rows.append((h, i1, j))
    return rows, t


def fcf_text(xs, rows, untwinned=False, list_code=4):
    """The list as SHELXL's LIST 4 (or 6: Fo², σ, Fc, φ) writes it."""
    uc = xs.unit_cell().parameters()
    out = ["data_synthetic", "_shelx_refln_list_code %d" % list_code, "", "loop_",
           " _space_group_symop_operation_xyz"]
    out += [" '%s'" % op.as_xyz() for op in xs.space_group().all_ops()]
    for name, v in zip(("length_a", "length_b", "length_c", "angle_alpha", "angle_beta",
                        "angle_gamma"), uc):
        out.append("_cell_%s %.5f" % (name, v))
    out += ["", "loop_", " _refln_index_h", " _refln_index_k", " _refln_index_l"]
    if list_code == 4:
        out += [" _refln_F_squared_calc", " _refln_F_squared_meas", " _refln_F_squared_sigma",
                " _refln_observed_status"]
    else:
        out += [" _refln_F_squared_meas", " _refln_F_squared_sigma", " _refln_F_calc",
                " _refln_phase_calc"]
    rng = random.Random(5)
    for h, i1, j in rows:
        # The untwinned list as measured: Fc² with noise of its σ.
        sig = 0.05 + 0.02 * abs(i1 if untwinned else j)
        fo2 = i1 + rng.gauss(0, sig) if untwinned else j
        if list_code == 4:
            out.append("%4d%4d%4d %14.5f %14.5f %10.5f o" % (h + (i1, fo2, sig)))
        else:
            out.append("%4d%4d%4d %14.5f %10.5f %14.6f %6.1f" % (h + (fo2, sig, math.sqrt(i1), 0)))
    return "\n".join(out) + "\n"


def find(bin_dir, path, *more):
    run = subprocess.run([os.path.join(bin_dir, "twinpair"), "find", path, "--json"] + list(more),
                         capture_output=True, text=True)
    check(run.returncode == 0, "find %s ran (%s)" % (path, run.stderr.strip()))
    return json.loads(run.stdout) if run.returncode == 0 else None


def same_law(a, t, xs):
    """a is t up to an operation g of the Laue group on indices (a = t·g)."""
    for op in xs.space_group().build_derived_laue_group().all_ops():
        g = matrix.sqr(op.r().as_double()).transpose()  # on index columns
        tg = t * g
        if all(abs(x - y) < 2e-3 for x, y in zip(tg, [v for r in a for v in r])):
            return True
    return False


def case(bin_dir, name, xs, r_cart, alpha, list_code=4, embed=False):
    rows, t = twin_list(xs, r_cart, alpha)
    text = fcf_text(xs, rows, list_code=list_code)
    path = name + ".fcf"
    if embed:  # a final CIF that holds the list as a text field
        path = name + ".cif"
        text = "data_final\n_shelx_fcf_file\n;\n" + text + ";\n"
    open(path, "w").write(text)
    j = find(bin_dir, path)
    if j is None:
        return None
    top = j["laws"][0]
    check(j["twinned"] and same_law(top["matrix"], t, xs),
          "%s: the law first (%s, twinned %s)" % (name, top["name"], j["twinned"]))
    check(abs(top["fit"]["alpha"] - alpha) <= 0.02,
          "%s: α %.4f within 0.02 of %g" % (name, top["fit"]["alpha"], alpha))
    check(top["fit"]["wr2_twinned"] < 0.5 * top["fit"]["wr2_untwinned"],
          "%s: wR2 %.4f → %.4f" % (name, top["fit"]["wr2_untwinned"], top["fit"]["wr2_twinned"]))
    plain = name + "_untwinned.fcf"
    open(plain, "w").write(fcf_text(xs, rows, untwinned=True))
    u = find(bin_dir, plain)
    if u is not None:
        check(not u["twinned"] and u["verdict"].startswith("no law explains the misfit"),
              "%s untwinned: %s" % (name, u["verdict"]))
    return j, t, rows


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="find_fcf.") as work:
        os.chdir(work)
        return steps(bin_dir)


def steps(bin_dir):
    # Non-merohedral: a triclinic cell turned about the normal of (0 1 0), the reciprocal axis
    # b*, which is no lattice row.
    xs = structure((6.1, 7.3, 8.9, 82.0, 77.0, 71.0), "P -1")
    b = matrix.sqr(xs.unit_cell().fractionalization_matrix()).transpose()
    got = case(bin_dir, "triclinic", xs, rotation(b * matrix.col((0, 1, 0)), 180), 0.25)
    if got:
        j, _, rows = got
        top = j["laws"][0]
        check(top["kind"] == "non-merohedral" and top["geometry"]["decides"] and
              top["geometry"]["probability"] < 1e-3,
              "triclinic: the worst reflections lie on its nodes beyond chance (P %.2g)"
              % top["geometry"]["probability"])
        # The printed command makes the HKLF 5 file from the HKLF 4 data refined.
        with open("triclinic.hkl", "w") as out:
            for h, _, v in rows:
                out.write("%4d%4d%4d%8.2f%8.2f\n" % (h + (v, 0.05 + 0.02 * v)))
            out.write("   0   0   0    0.00    0.00\n")
        run = subprocess.run([os.path.join(bin_dir, "twinpair"), "find", "triclinic.fcf", "-o",
                              "law.dat"], capture_output=True, text=True)
        line = [s.strip() for s in run.stdout.splitlines()
                if s.strip().startswith("twinpair twin ")]
        check(run.returncode == 0 and len(line) == 1 and os.path.exists("law.dat"),
              "triclinic: -o wrote the law and the twin command was printed")
        if line:
            twin = subprocess.run([os.path.join(bin_dir, "twinpair")] + shlex.split(line[0])[1:],
                                  capture_output=True, text=True)
            check(twin.returncode == 0 and os.path.getsize("triclinic_tw.hkl") > 0,
                  "triclinic: the printed twin command ran (%s)" % twin.stderr.strip())

    # Pseudo-merohedral: P 1 21/c 1 with c·cos β 0.4 % off −a/2, turned about [1 0 0]; the
    # list as LIST 6 (Fc, not Fc²).
    beta = math.degrees(math.acos(-1.004 * 6.0 / (2 * 9.0)))
    xs = structure((6.0, 7.0, 9.0, 90.0, beta, 90.0), "P 1 21/c 1")
    a_axis = matrix.sqr(xs.unit_cell().orthogonalization_matrix()) * matrix.col((1, 0, 0))
    got = case(bin_dir, "monoclinic", xs, rotation(a_axis, 180), 0.35, list_code=6)
    if got:
        j = got[0]
        check(j["structure_factors"]["list"] == 6, "monoclinic: read as LIST 6")
        check(j["next"] is not None and j["next"]["route"] == "TWIN" and
              j["next"]["twin"] == "TWIN 1 0 0 0 -1 0 -1 0 -1 2",
              "monoclinic: the TWIN route with the integer law (%s)" % (j["next"],))

    # A three-fold in a hexagonal metric (P -1: every rotation of 6/mmm is a law of its own),
    # the list held in a final CIF.
    xs = structure((7.0, 7.0, 9.5, 90.0, 90.0, 120.0), "P -1")
    c_axis = matrix.sqr(xs.unit_cell().orthogonalization_matrix()) * matrix.col((0, 0, 1))
    got = case(bin_dir, "threefold", xs, rotation(c_axis, 120), 0.2, embed=True)
    if got:
        j, t, _ = got
        top = j["laws"][0]
        check(top["name"].startswith("3-fold"), "threefold: a three-fold first (%s)" % top["name"])
        inverse = [l for l in j["laws"] if same_law(l["matrix"], t.inverse(), xs)]
        check(len(inverse) == 1 and inverse[0]["rank"] > 1 and not inverse[0]["explains"],
              "threefold: its inverse does not explain the misfit (%s)" %
              [(l["rank"], l["explains"], l["fit"]["alpha"]) for l in inverse])

    # A list of a kind without Fc² is refused, and nothing written.
    open("list3.fcf", "w").write(fcf_text(xs, [((1, 0, 0), 1.0, 1.0)]).replace(
        "_shelx_refln_list_code 4", "_shelx_refln_list_code 3"))
    run = subprocess.run([os.path.join(bin_dir, "twinpair"), "find", "list3.fcf", "-o", "x.dat"],
                         capture_output=True, text=True)
    check(run.returncode == 1 and "LIST 3" in run.stderr and not os.path.exists("x.dat"),
          "LIST 3 refused: %s" % run.stderr.strip())
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
