#!/usr/bin/env python3
"""Writes the twin-law fixtures into a folder: orientation matrices of crystals whose domains
are related by three-fold, four-fold and two-fold rotations, and one reflection file for all.

usage: fixtures.py FOLDER

Each domain's orientation matrix is O_k = R_k·O1, R_k the Cartesian rotation about a lattice
direction of the first domain, O1 = U·B of the cell (B: the reciprocal axes as columns, a along
x and b in the xy plane; U: an arbitrary rotation, so that no matrix is aligned with the frame).

  drill_o1/o2/o3.dat  a = 7, b = 9, c = 7 Å, β = 120°: +120° and +240° about b, a drilling
  four_o1/o2.dat      a = b = 5, c = 7 Å: +90° about c, every twin on a lattice point
  near_o1/o2.dat      a = 5, b = 5.012, c = 7 Å: +90° about c, a pseudo-tetragonal cell, so
                      that only the reflections near the axis overlap their twins
  mixed_o1/o2/o3.dat  a = 7, b = 9, c = 7.02 Å, β = 120°: +120° about b and 180° about a, both
                      laws near a lattice symmetry, so that a reflection may overlap with
                      either twin, with both or with neither
  refl.hkl            300 reflections, indices within ±8, h = (1, 2, 3) first; most in the
                      3I4,2F8.2 layout, every twentieth in 3I4,F8.0,F8.2; no terminating record
"""
import math
import os
import random
import sys


def cross(u, v):
    return [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]


def dot(u, v):
    return sum(a * b for a, b in zip(u, v))


def matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]



def rotation(axis, degrees):
    """The right-handed rotation by `degrees` about `axis` (Rodrigues)."""
    n = math.sqrt(dot(axis, axis))
    x, y, z = (a / n for a in axis)
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    t = 1 - c
    return [[t * x * x + c, t * x * y - s * z, t * x * z + s * y],
            [t * x * y + s * z, t * y * y + c, t * y * z - s * x],
            [t * x * z - s * y, t * y * z + s * x, t * z * z + c]]


def direct_axes(a, b, c, alpha, beta, gamma):
    """The direct axes as Cartesian vectors: a along x, b in the xy plane."""
    ca, cb, cg = (math.cos(math.radians(v)) for v in (alpha, beta, gamma))
    sg = math.sin(math.radians(gamma))
    av = [a, 0.0, 0.0]
    bv = [b * cg, b * sg, 0.0]
    cx = c * cb
    cy = c * (ca - cb * cg) / sg
    cv = [cx, cy, math.sqrt(c * c - cx * cx - cy * cy)]
    return av, bv, cv


# The frame of every crystal: turned by 37° about (1, 2, 3).
U = rotation([1, 2, 3], 37)


def crystal(cell):
    """O1 of the cell and its direct axes in the frame of O1."""
    av, bv, cv = direct_axes(*cell)
    v = dot(av, cross(bv, cv))
    recip = [[x / v for x in cross(bv, cv)], [x / v for x in cross(cv, av)],
             [x / v for x in cross(av, bv)]]
    b = [[recip[j][i] for j in range(3)] for i in range(3)]  # a*, b*, c* as columns
    o1 = matmul(U, b)
    axes = [[dot(row, w) for row in U] for w in (av, bv, cv)]
    return o1, axes


def write_matrix(path, m):
    with open(path, "w") as f:
        for row in m:
            f.write("".join("%14.8f" % x for x in row) + "\n")


def write_reflections(path):
    rnd = random.Random(19)
    lines = ["   1   2   3  123.45    6.78"]  # the worked group
    for n in range(299):
        h = [rnd.randint(-8, 8) for _ in range(3)]
        if h == [0, 0, 0]:
            h = [0, 0, 1]
        idx = "".join("%4d" % x for x in h)
        sigma = "%8.2f" % (rnd.randint(10, 9999) / 100)
        if n % 20 == 7:
            lines.append(idx + "%7d." % rnd.randint(-50, 99999) + sigma)
        else:
            lines.append(idx + "%8.2f" % (rnd.randint(-5000, 999999) / 100) + sigma)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # name: cell, and each further domain's rotation (direct axis 0, 1, 2 = a, b, c; degrees)
    laws = {
        "drill": ((7, 9, 7, 90, 120, 90), [(1, 120), (1, 240)]),
        "four": ((5, 5, 7, 90, 90, 90), [(2, 90)]),
        "near": ((5, 5.012, 7, 90, 90, 90), [(2, 90)]),
        "mixed": ((7, 9, 7.02, 90, 120, 90), [(1, 120), (0, 180)]),
    }
    for name, (cell, rotations) in laws.items():
        o1, axes = crystal(cell)
        write_matrix(os.path.join(out, name + "_o1.dat"), o1)
        for k, (axis, angle) in enumerate(rotations, start=2):
            ok = matmul(rotation(axes[axis], angle), o1)
            write_matrix(os.path.join(out, "%s_o%d.dat" % (name, k)), ok)
    write_reflections(os.path.join(out, "refl.hkl"))


if __name__ == "__main__":
    main()
