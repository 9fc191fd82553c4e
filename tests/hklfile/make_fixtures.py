#!/usr/bin/env python3
"""Writes the tool-written fixtures of the reflection-file readers: two mmCIF reflection files,
the MTZ files converted from them, and MTZ files built from lists here, all by gemmi (Debian's
python3-gemmi, with numpy). Run it from any folder with the python3 that has gemmi; the outputs
are committed, so the tests need no Python.

  refln.cif       merged mmCIF, _refln.intensity_meas / _refln.intensity_sigma and more
  merged.mtz      refln.cif converted: IMEAN/SIGIMEAN, I(+)/SIGI(+), I(-)/SIGI(-), FP/SIGFP
  diffrn.cif      unmerged mmCIF, _diffrn_refln.intensity_net / _diffrn_refln.intensity_sigma
  unmerged.mtz    diffrn.cif converted: the indices moved to the asymmetric unit, M/ISYM,
                  BATCH (one batch per image), I/SIGI
  nobatch.mtz     the observations of diffrn.cif as an MTZ with M/ISYM and BATCH columns but
                  no batch headers, as some writers of unmerged data give them
  partials.mtz    unmerged, with parts of partially recorded reflections (M/ISYM 256 and
                  above, MPART 100 * parts + part) beside full ones, 6 batch headers
  anomalous.mtz   merged, I(+)/SIGI(+) and I(-)/SIGI(-) only, with centric reflections and
                  missing mates (NaN, and 0 with sigma 0)

The values are chosen exact in single precision (MTZ keeps floats) and with at most one
decimal, so that a tenth of each still prints exactly with two decimals.
"""
import os

import gemmi
import numpy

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
image_batches = mtz.batches  # the headers of its six images, for partials.mtz


nan = float("nan")


def mtz_of(hm, cell, columns, rows):
    """An MTZ of one dataset: H, K, L and `columns` (label, type), the rows as given."""
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = gemmi.find_spacegroup_by_name(hm)
    mtz.set_cell_for_all(gemmi.UnitCell(*cell))
    mtz.add_dataset("tst")
    for label, kind in columns:
        mtz.add_column(label, kind)
    mtz.set_data(numpy.array(rows, dtype=numpy.float32))
    return mtz


def write_in_asu(mtz, name):
    """The file with its measured indices (M/ISYM holding 1, and 256 for a part) moved to the
    asymmetric unit, the operation recorded in the low byte of M/ISYM, as unmerged files keep
    them. gemmi takes the operations from a file that it reads, hence the file written twice."""
    path = os.path.join(here, name)
    mtz.write_to_file(path)
    mtz = gemmi.read_mtz_file(path)
    mtz.switch_to_original_hkl()  # operation 1, the identity: only marks them as measured
    mtz.switch_to_asu_hkl()
    mtz.write_to_file(path)


monoclinic = (8.5, 9.5, 10.5, 90.0, 101.5, 90.0)
unmerged_columns = [("M/ISYM", "Y"), ("BATCH", "B"), ("I", "J"), ("SIGI", "Q")]

mtz = mtz_of("P 1 21 1", monoclinic, unmerged_columns,
             [(h, k, l, 1, image, nan if i is None else i, nan if s is None else s)
              for h, k, l, i, s, image in unmerged])
write_in_asu(mtz, "nobatch.mtz")

# h k l as measured, part (0: a full reflection), batch, I, sigma, MPART. The parts of one
# reflection are apart in the file, as an integration program writes them image by image; the
# sums are exact: -1 -2 -3 is 45.75 (3), 2 1 -1 80.75 (5), 1 1 1 15.0 (10).
partials = [
    (1, 2, 3, 0, 2, 100.5, 1.5, 0),
    (2, 1, -1, 1, 3, 20.25, 4.0, 202),
    (-1, -2, -3, 1, 1, 10.5, 1.0, 301),
    (2, 1, -1, 1, 2, 60.5, 3.0, 201),
    (0, 3, 1, 1, 1, 7.5, 1.0, 202),  # its first part on an image before the first
    (-1, -2, -3, 1, 3, 5.0, 2.0, 303),
    (3, 0, -2, 1, 2, 40.0, 2.0, 201),  # its two parts not on consecutive batches
    (-1, -2, -3, 1, 2, 30.25, 2.0, 302),
    (3, 0, -2, 1, 4, 41.0, 2.0, 202),
    (1, 1, 1, 1, 4, 0.5, 1.0, 301),  # a first part alone, then a whole reflection of two
    (1, 1, 1, 1, 5, 12.5, 6.0, 201),
    (1, 1, 1, 1, 6, 2.5, 8.0, 202),
    (0, 1, 2, 1, 5, 9.0, 1.0, 201),  # whole, but a part without intensity
    (0, 1, 2, 1, 6, nan, nan, 202),
    (-2, -1, 4, 0, 6, 5000.5, 50.5, 0),
]
mtz = mtz_of("P 1 21 1", monoclinic, unmerged_columns + [("MPART", "I")],
             [(h, k, l, 1 + 256 * part, b, i, s, mp) for h, k, l, part, b, i, s, mp in partials])
for batch in image_batches:
    mtz.batches.append(batch)
write_in_asu(mtz, "partials.mtz")

# Merged Friedel mates in P 1 21 1, where h 0 l is centric: h k l, I(+), sigma, I(-), sigma.
anomalous = [
    (1, 2, 3, 50.5, 2.5, 40.5, 2.0),
    (1, 0, 1, 30.0, 1.5, 30.0, 1.5),  # centric, I(-) a copy of I(+)
    (-2, 0, 1, 12.25, 0.5, nan, nan),  # centric, I(-) left empty
    (0, 1, 2, 8.5, 1.0, nan, nan),
    (1, 1, 0, 0.0, 0.0, 6.5, 1.5),  # I(+) unmeasured, marked 0 with sigma 0
    (2, 3, 1, nan, nan, nan, nan),
    (1, 0, 2, 20.0, 1.0, 22.0, 1.0),  # centric, two measurements
]
mtz = mtz_of("P 1 21 1", monoclinic,
             [("I(+)", "K"), ("SIGI(+)", "M"), ("I(-)", "K"), ("SIGI(-)", "M")], anomalous)
mtz.write_to_file(os.path.join(here, "anomalous.mtz"))
