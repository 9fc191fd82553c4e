#!/usr/bin/env python3
"""Writes the tool-written fixtures of the reflection-file readers: two mmCIF reflection files
and the MTZ files converted from them, all by gemmi (Debian's python3-gemmi). Run it from any
folder with the python3 that has gemmi; the outputs are committed, so the tests need no Python.

  refln.cif       merged mmCIF, _refln.intensity_meas / _refln.intensity_sigma and more
  merged.mtz      refln.cif converted: IMEAN/SIGIMEAN, I(+)/SIGI(+), I(-)/SIGI(-), FP/SIGFP
  diffrn.cif      unmerged mmCIF, _diffrn_refln.intensity_net / _diffrn_refln.intensity_sigma
  unmerged.mtz    diffrn.cif converted: the indices moved to the asymmetric unit, M/ISYM,
                  BATCH (one batch per image), I/SIGI

The values are chosen exact in single precision (MTZ keeps floats) and with at most one
decimal, so that a tenth of each still prints exactly with two decimals.
"""
import os

import gemmi

here = os.path.dirname(os.path.abspath(__file__))

# h k l, I, sigma(I), I(+), sigma, I(-), sigma, F, sigma(F); None is a missing value.
merged = [
    (1, 0, 0, 120.5, 2.5, 121.5, 3.5, 119.5, 3.5, 10.9, 0.1),
    (0, 2, 0, -3.5, 1.5, -3.0, 2.0, -4.0, 2.0, 0.0, 1.0),
    (0, 0, 3, 250000.5, 400.5, 250010.5, 500.5, 249990.5, 500.5, 500.0, 0.5),
    (1, 1, 1, None, None, None, None, None, None, None, None),
    (2, 1, 0, 45.0, 0.5, 44.5, 0.5, 45.5, 0.5, 6.7, 0.1),
    (-1, 2, 3, 9999.5, 10.0, 9990.0, 12.0, 10009.0, 12.0, 99.9, 0.2),
]

# Observations as measured: h k l, I, sigma(I), image; equivalents and a Friedel mate in
# P 1 21 1 so that the conversion moves most of them.
unmerged = [
    (1, 2, 3, 100.5, 1.5, 1),
    (-1, 2, -3, 110.5, 1.5, 2),
    (-1, -2, -3, 95.5, 2.5, 3),
    (2, 0, 1, -4.5, 3.0, 4),
    (0, 5, 0, None, None, 5),
    (-2, -1, 4, 5000.5, 50.5, 5),
    (3, -1, -2, 12.0, 0.5, 6),
]


def value(v):
    return "?" if v is None else repr(v)


def mmcif(name, cell, hm):
    doc = gemmi.cif.Document()
    block = doc.add_new_block(name)
    block.set_pair("_entry.id", name)
    for tag, v in zip(["length_a", "length_b", "length_c", "angle_alpha", "angle_beta",
                       "angle_gamma"], cell):
        block.set_pair("_cell." + tag, repr(v))
    block.set_pair("_symmetry.space_group_name_H-M", gemmi.cif.quote(hm))
    return doc, block


doc, block = mmcif("r1tstsf", (10.125, 11.25, 12.375, 90.0, 90.0, 90.0), "P 21 21 21")
loop = block.init_loop("_refln.", [
    "index_h", "index_k", "index_l", "intensity_meas", "intensity_sigma", "pdbx_I_plus",
    "pdbx_I_plus_sigma", "pdbx_I_minus", "pdbx_I_minus_sigma", "F_meas_au",
    "F_meas_sigma_au"])
for r in merged:
    loop.add_row([str(x) for x in r[:3]] + [value(x) for x in r[3:]])
doc.write_file(os.path.join(here, "refln.cif"))
mtz = gemmi.CifToMtz().convert_block_to_mtz(gemmi.as_refln_blocks(doc)[0])
mtz.write_to_file(os.path.join(here, "merged.mtz"))

doc, block = mmcif("r2tstsf", (8.5, 9.5, 10.5, 90.0, 101.5, 90.0), "P 1 21 1")
loop = block.init_loop("_diffrn_refln.", [
    "diffrn_id", "pdbx_image_id", "index_h", "index_k", "index_l", "intensity_net",
    "intensity_sigma"])
for h, k, l, i, s, image in unmerged:
    loop.add_row(["1", str(image), str(h), str(k), str(l), value(i), value(s)])
doc.write_file(os.path.join(here, "diffrn.cif"))
mtz = gemmi.CifToMtz().convert_block_to_mtz(gemmi.as_refln_blocks(doc)[0])
mtz.write_to_file(os.path.join(here, "unmerged.mtz"))
