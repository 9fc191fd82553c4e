// The CIF reader on small hand-written files: the block it reads where a file has several, and
// --block; the refusals that name what each block holds; anomalous pairs; merged or unmerged
// by the loop's content; the file's line of an embedded HKLF 4 text.
#include <gtest/gtest.h>

#include "formats/hklfile.hpp"
#include "hklfile_support.hpp"
#include "scratch.hpp"

namespace {

hkl_data read_text(const std::string& text, const std::string& block = {}) {
  scratch s;
  return read_hkl(s.put("x.cif", text), hkl_format::cif, hkl_options{{}, block});
}

// The refusal of a text: its message and line; "" where it is read.
std::pair<std::string, long long> refusal(const std::string& text, const std::string& block = {}) {
  try {
    read_text(text, block);
  } catch (const hkl_error& e) {
    return {e.what, e.line};
  }
  return {"", 0};
}

const std::string loop_head =
    "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"
    "_refln.intensity_meas\n_refln.intensity_sigma\n";

// A structure-factor file as the PDB keeps them: amplitudes first, then two blocks of
// intensities, then phases.
const std::string four_blocks =
    "data_rxsf\n_symmetry.space_group_name_H-M 'P 1'\n"          // 1-2
    "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"    // 3-6
    "_refln.F_meas_au\n_refln.F_meas_sigma_au\n1 0 0 3.5 0.5\n"  // 7-9
    "data_rxAsf\n" +                                             // 10
    loop_head +                                                  // 11-16
    "1 2 3 10.5 1.5\n-1 -2 -3 20.5 2.5\n"                        // 17-18
    "data_rxBsf\n" +                                             // 19
    loop_head +                                                  // 20-25
    "4 5 6 30 3\n"                                               // 26
    "data_rxCsf\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"
    "_refln.phase_meas\n_refln.fom\n1 0 0 90 0.5\n";

TEST(hklfile_cif, the_first_block_with_intensities_or_the_one_named) {
  hkl_data d = read_text(four_blocks);
  expect_rows(d, {{1, 2, 3, 10.5, 1.5}, {-1, -2, -3, 20.5, 2.5}});
  EXPECT_EQ(d.notes, std::vector<std::string>{
                         "block rxAsf read, the first of 2 with intensities (--block chooses "
                         "another: rxBsf)"});
  // Its own symmetry only: the first block's is not taken for the data.
  EXPECT_EQ(d.space_group, "");

  for (const char* name : {"rxBsf", "DATA_RXBSF"}) {
    SCOPED_TRACE(name);
    d = read_text(four_blocks, name);
    expect_rows(d, {{4, 5, 6, 30, 3}});
    EXPECT_EQ(d.notes, std::vector<std::string>{"block rxBsf read"});
  }

  // A file of one block says nothing of blocks.
  d = read_text("data_one\n" + loop_head + "1 2 3 10.5 1.5\n");
  EXPECT_TRUE(d.notes.empty());
  EXPECT_EQ(read_text("data_one\n" + loop_head + "1 2 3 10.5 1.5\n", "one").notes,
            std::vector<std::string>{});
}

TEST(hklfile_cif, a_file_without_intensities_is_refused_naming_each_block) {
  const std::string phases =
      "data_rxCsf\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"
      "_refln.phase_meas\n_refln.fom\n1 0 0 90 0.5\n";
  const std::string amplitudes =
      "data_rxsf\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"
      "_refln.F_meas_au\n_refln.F_meas_sigma_au\n_refln.F_calc\n1 0 0 3.5 0.5 3.0\n";
  const std::string wanted =
      "(_refln.intensity_meas and _refln.intensity_sigma, or _refln.F_squared_meas and "
      "_refln.F_squared_sigma, or _refln.pdbx_I_plus and _refln.pdbx_I_minus with their sigmas)";
  struct {
    std::string text, block, what;
    long long line;
  } cases[] = {
      {four_blocks, "nosuch",
       "the CIF has no data block 'nosuch'; its blocks: rxsf, rxAsf, rxBsf, rxCsf", 0},
      {four_blocks, "rxsf",
       "the reflection loop of data_rxsf holds no intensities with sigmas " + wanted +
           "; it has amplitudes (_refln.F_meas_au); the blocks with intensities: rxAsf, rxBsf",
       3},
      {amplitudes + "data_empty\n_entry.id x\n" + phases, "",
       "none of the 2 data blocks with reflections holds intensities with sigmas (data_rxsf: "
       "amplitudes (_refln.F_meas_au) and calculated values (_refln.F_calc); data_rxCsf: phases "
       "(_refln.phase_meas)); give a file of measured intensities (_refln.intensity_meas, "
       "_refln.F_squared_meas, _refln.pdbx_I_plus, _diffrn_refln.intensity_net, each with its "
       "sigma, or a _shelx_hkl_file)",
       0},
      {phases, "rxCsf",
       "the reflection loop of data_rxCsf holds no intensities with sigmas " + wanted +
           "; it has phases (_refln.phase_meas); no block of the file holds intensities",
       2},
      // The loop of a twinned refinement's data, each reflection with its domain.
      {"data_tw\n_cell_length_a 4.0\n\nloop_\n_twin_refln_datum_id\n_twin_refln_individual_id\n"
       "_twin_refln_index_h\n_twin_refln_index_k\n_twin_refln_index_l\n"
       "_twin_refln_F_squared_meas\n_twin_refln_F_squared_sigma\n1 1 1 0 0 5.0 1.0\n"
       "1 2 -1 0 0 5.0 1.0\n",
       "",
       "data_tw has only a _twin_refln loop: the reflections of a twinned data set, each with its "
       "domain, not those of one domain; give the measured intensities (a _refln loop, or the "
       "HKLF 4 file)",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(c.text, c.block), std::make_pair(c.what, c.line));
  }
}

// I(+) on the index as written, I(-) on its Friedel mate; a mate that is missing is left out.
TEST(hklfile_cif, anomalous_pairs_give_both_friedel_mates) {
  const hkl_data d = read_text(
      "data_rxAsf\n_symmetry.space_group_name_H-M 'C 1 2 1'\nloop_\n_refln.crystal_id\n"
      "_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.pdbx_I_plus\n"
      "_refln.pdbx_I_plus_sigma\n_refln.pdbx_I_minus\n_refln.pdbx_I_minus_sigma\n"
      "1 87 5 -46 40.2 40.4 6.7 63.9\n"
      "1 87 7 -37 6.3 43.4 ? ?\n"
      "1 88 2 -44 . . 35.0 38.5\n"
      "1 88 4 -45 -1.0 46.1 -9.1 ?\n");
  expect_rows(d, {{87, 5, -46, 40.2, 40.4},
                  {-87, -5, 46, 6.7, 63.9},
                  {87, 7, -37, 6.3, 43.4},
                  {-88, -2, 44, 35.0, 38.5},
                  {88, 4, -45, -1.0, 46.1}});
  EXPECT_EQ(d.rejected, 3);
  EXPECT_TRUE(d.merged);
  EXPECT_EQ(d.kind,
            "mmCIF reflection loop (merged, _refln.pdbx_I_plus and _refln.pdbx_I_plus_sigma, "
            "_refln.pdbx_I_minus and _refln.pdbx_I_minus_sigma)");
  EXPECT_EQ(d.notes, std::vector<std::string>{"I(+) read as h k l, I(-) as -h -k -l"});

  // An index beyond any real one, whose Friedel mate int could not hold, is refused.
  EXPECT_EQ(refusal("data_x\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"
                    "_refln.pdbx_I_plus\n_refln.pdbx_I_plus_sigma\n_refln.pdbx_I_minus\n"
                    "_refln.pdbx_I_minus_sigma\n1 2 3 4 5 6 7\n-2147483648 0 1 4 5 6 7\n"),
            std::make_pair(std::string("reflection 2: _refln.index_h is '-2147483648', beyond "
                                       "any Miller index"),
                           11LL));

  // I(+) alone is no pair: refused, as a loop without intensities.
  EXPECT_NE(refusal("data_x\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"
                    "_refln.pdbx_I_plus\n_refln.pdbx_I_plus_sigma\n1 2 3 4 5\n")
                .first.find("holds no intensities with sigmas"),
            std::string::npos);
}

// A _refln loop is merged unless a reflection is in it twice: the same index, or one that a
// rotation of the space group relates to another.
TEST(hklfile_cif, merged_or_unmerged_by_the_indices) {
  auto block = [](const std::string& name, const std::string& group, const std::string& lines) {
    return "data_" + name + "\n" +
           (group.empty() ? "" : "_symmetry.space_group_name_H-M '" + group + "'\n") + loop_head +
           lines;
  };
  const std::string sixfold = "-1 0 -12 22476.8 2327.6\n0 -1 -12 22730.3 1962.0\n";
  struct {
    const char* what;
    std::string text;
    bool merged;
  } cases[] = {
      {"distinct indices", block("a", "P 1", "1 2 3 1 1\n1 2 4 1 1\n-1 -2 -3 1 1\n"), true},
      {"an index twice", block("a", "", "1 2 3 1 1\n2 0 0 1 1\n1 2 3 2 1\n"), false},
      {"related by the sixfold axis", block("a", "P 61", sixfold), false},
      {"no space group to tell", block("a", "", sixfold), true},
      // PDB files state the symmetry in their first block only.
      {"the space group of the first block",
       "data_f\n_symmetry.space_group_name_H-M 'P 61'\nloop_\n_refln.index_h\n_refln.index_k\n"
       "_refln.index_l\n_refln.F_meas_au\n_refln.F_meas_sigma_au\n1 0 0 3 1\n" +
           block("i", "", sixfold),
       false},
      // Friedel mates, also where the twofold axis relates them (h 0 l of P 1 2 1).
      {"Friedel mates", block("a", "P 1 2 1", "1 0 2 1 1\n-1 0 -2 2 1\n1 2 3 1 1\n-1 -2 -3 1 1\n"),
       true},
      {"Friedel mates of a centrosymmetric group", block("a", "P -1", "1 2 3 1 1\n-1 -2 -3 1 1\n"),
       true},
      {"Friedel mates and the index again",
       block("a", "P 1 2 1", "1 0 2 1 1\n-1 0 -2 2 1\n1 0 2 3 1\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const hkl_data d = read_text(c.text);
    EXPECT_EQ(d.merged, c.merged);
    EXPECT_EQ(d.kind, std::string("mmCIF reflection loop (") + (c.merged ? "merged" : "unmerged") +
                          ", _refln.intensity_meas and _refln.intensity_sigma)");
  }
}

// The line of the file on which the embedded text's first line stands.
TEST(hklfile_cif, the_embedded_text_knows_its_first_line) {
  const std::string refl = "   1   2   3  100.00    1.00";
  struct {
    const char* what;
    std::string text;
    long long line;
  } cases[] = {
      {"after the opening ;", "data_x\n_cell_length_a 5\n_shelx_hkl_file\n;\n" + refl + "\n;\n", 5},
      {"on the line of ;", "data_x\n_shelx_hkl_file\n;" + refl + "\n;\n", 3},
      {"DOS line ends, a comment first",
       "data_x\r\n_shelx_hkl_file   # the data\r\n\r\n;\r\n" + refl + "\r\n;\r\n", 5},
      {"the value on the tag's line", "data_x\n_shelx_hkl_file '" + refl + "'\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const hkl_data d = read_text(c.text);
    EXPECT_EQ(d.hklf4_text, refl + "\n");
    EXPECT_EQ(d.text_line, c.line);
  }
  // A loop's reflections have no such text.
  EXPECT_EQ(read_text("data_one\n" + loop_head + "1 2 3 10.5 1.5\n").text_line, 0);
}

// Every cut of a file that takes each way through the reader (blocks, pairs, an embedded text)
// is read or refused in the reader's words, never with another exception: for the sanitizers.
TEST(hklfile_cif, every_cut_is_read_or_refused) {
  const std::string text =
      four_blocks +
      "data_p\nloop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.pdbx_I_plus\n"
      "_refln.pdbx_I_plus_sigma\n_refln.pdbx_I_minus\n_refln.pdbx_I_minus_sigma\n"
      "1 2 3 4 5 ? ?\n-2 1 0 7 8 9 1\n"
      "data_s\n_shelx_hkl_file  # text\n;\n   1   2   3  100.00    1.00\n;\n";
  for (const char* block : {"", "p", "s", "rxCsf"})
    for (std::size_t n = 0; n <= text.size(); n += 3) {
      try {
        read_text(text.substr(0, n), block);
      } catch (const hkl_error& e) {
        EXPECT_FALSE(e.what.empty());
      } catch (const std::exception& e) {
        ADD_FAILURE() << n << ": " << e.what();
      }
    }
}

}  // namespace

// The space group as the file states it: by a name, else by the operations (as SHELXL's
// structure-factor lists give it), else by the Hall symbol; the setting kept in the name.
TEST(hklfile_cif, the_space_group_by_its_name_operations_or_hall_symbol) {
  const std::string loop =
      "loop_\n_refln_index_h\n_refln_index_k\n_refln_index_l\n_refln_F_squared_meas\n"
      "_refln_F_squared_sigma\n1 0 0 10.0 1.0\n";
  const std::string cell =
      "_cell_length_a 7\n_cell_length_b 8\n_cell_length_c 9\n_cell_angle_alpha 90\n"
      "_cell_angle_beta 100\n_cell_angle_gamma 90\n";
  const std::string hexagonal =
      "_cell_length_a 7\n_cell_length_b 7\n_cell_length_c 9\n_cell_angle_alpha 90\n"
      "_cell_angle_beta 90\n_cell_angle_gamma 120\n";
  struct {
    std::string symmetry, cell, group;
  } cases[] = {
      {"_symmetry_space_group_name_H-M 'P 21/n'\n", cell, "P 1 21/n 1"},
      {"loop_\n_space_group_symop_operation_xyz\n'x, y, z'\n'-x+1/2, y+1/2, -z+1/2'\n'-x, -y, -z'\n"
       "'x-1/2, -y-1/2, z-1/2'\n",
       cell, "P 1 21/n 1"},
      {"loop_\n_symmetry_equiv_pos_as_xyz\nx,y,z\n-x,-y,-z\nx+1/2,y+1/2,z\n-x+1/2,-y+1/2,-z\n"
       "-x,y,-z\nx,-y,z\n-x+1/2,y+1/2,-z\nx+1/2,-y+1/2,z\n",
       cell, "C 1 2/m 1"},
      {"_space_group_name_Hall '-R 3'\n", hexagonal, "R -3:H"},
      {"_space_group_IT_number 14\n", cell, ""},  // a number does not tell the setting
      {"loop_\n_space_group_symop_operation_xyz\n'x, y, z'\n'x+1/3, y, z'\n", cell, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symmetry);
    EXPECT_EQ(read_text("data_x\n" + c.cell + c.symmetry + loop).space_group, c.group);
  }
}
