// The cell of a crystallographer's file: the kind told by its content, then read by the
// format's own reader (formats/shelx_ins.hpp, hklfile.hpp, import.hpp).
#include "twinpair/cellfile.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "engine/mat3.hpp"
#include "engine/metric.hpp"
#include "formats/shelx_ins.hpp"
#include "twinpair/face.hpp"
#include "twinpair/inputs.hpp"

namespace tp {

namespace {

// The first `most` bytes of the file; a large reflection file is read whole only by its reader.
std::string contents(const std::string& sub, const std::string& path, std::size_t most) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error{sub + ": " + path + ": " + std::strerror(errno)};
  std::string text;
  char buf[1 << 16];
  while (text.size() < most && in.read(buf, sizeof buf).gcount() > 0)
    text.append(buf, std::size_t(in.gcount()));
  if (text.size() > most) text.resize(most);
  return text;
}

// The orientation-matrix format that the content shows; none for a text of two formats too,
// which the orientation-matrix reader then tells.
std::optional<source_format> matrix_kind(std::string_view text) {
  try {
    return detect_format(text);
  } catch (const import_error&) {
    return source_format::xds;
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A fault of the file, on its line where it is on one: "find: model.res:3: ...".
error fault(const std::string& sub, const std::string& path, long long line,
            const std::string& what) {
  return error{sub + ": " + path + (line > 0 ? ":" + std::to_string(line) : "") + ": " + what};
}

// A cell that the file states must close, as --cell's numbers must.
void check_closes(const std::string& sub, const file_crystal& f) {
  if (!(m3::determinant(engine::cell_metric(f.cell)) > 0))
    throw error{sub + ": " + f.file + ": the angles of its cell make no cell"};
}

}  // namespace

file_crystal read_file_crystal(const std::string& sub, const std::string& path,
                               const hkl_options& how, bool matrices) {
  file_crystal f;
  f.file = path;
  const std::string head = contents(sub, path, std::size_t(1) << 16);
  if (plain_matrix(head)) return f;
  const std::optional<hkl_format> h = detect_hkl_format(head);
  if (h == hkl_format::mtz || h == hkl_format::xds_ascii) {
    f.kind = cell_file_kind::reflections;
    return f;
  }
  // A CIF of reflections may be large; the other kinds are kilobytes.
  const bool cif = h == hkl_format::cif;
  const std::string text = contents(sub, path, cif ? std::string::npos : import_size_limit);
  if (cif) {
    if (matrices && lower(text).find("_diffrn_orient_matrix") != std::string::npos) return f;
    cif_crystal c;
    try {
      c = read_cif_crystal(text, how);
    } catch (const hkl_error& e) {
      throw fault(sub, path, e.line, e.what);
    }
    if (!c.cell)
      throw error{sub + ": " + path + ": no data block states the cell (_cell_length_a ...)"};
    f.kind = cell_file_kind::cif;
    f.words = "CIF _cell of data_" + c.block;
    f.cell = *c.cell;
    f.space_group = c.space_group;
    f.intensities = c.intensities;
  } else if (std::optional<source_format> m = matrix_kind(text); m == source_format::p4p) {
    // A .p4p with its matrix is O1, as before, unless only its cell is wanted.
    if (matrices && (text.find("\nORT1") != std::string::npos || text.rfind("ORT1", 0) == 0))
      return f;
    try {
      f.cell = p4p_cell(text);
    } catch (const import_error& e) {
      throw fault(sub, path, e.line, e.what);
    }
    f.kind = cell_file_kind::p4p;
    f.words = ".p4p CELL";
  } else if (!m && shelx_begins(text)) {
    try {
      const shelx_crystal s = read_shelx_ins(text);
      f.cell = s.cell;
      f.space_group = s.space_group;
      f.kind = cell_file_kind::shelx;
      f.words = "SHELX CELL";
      if (s.space_group.empty())
        warn(path + ": LATT " + std::to_string(s.latt) + " and its " + std::to_string(s.symm) +
             " SYMM lines make no space group known here; none is taken from it");
    } catch (const shelx_error& e) {
      throw fault(sub, path, e.line, e.what);
    }
  } else {
    return f;
  }
  check_closes(sub, f);
  return f;
}

cell6 cell_numbers(const std::string& sub, const std::vector<std::string>& given) {
  cell6 c{};
  for (std::size_t k = 0; k < 6; ++k)
    c[k] = positive_number(sub, "--cell", given[k], k < 3 ? "length" : "angle");
  for (std::size_t k = 3; k < 6; ++k)
    if (!(c[k] < 180))
      throw error{sub + ": --cell: the angle " + given[k] + " is not below 180°", 2};
  if (!(m3::determinant(engine::cell_metric(c)) > 0))
    throw error{sub + ": --cell: the angles " + given[3] + " " + given[4] + " " + given[5] +
                    " make no cell (the three axes would lie in one plane or worse)",
                2};
  return c;
}

file_crystal cell_of_file(const std::string& sub, const std::string& path) {
  file_crystal f = read_file_crystal(sub, path, {}, false);
  if (f.kind == cell_file_kind::matrix || f.kind == cell_file_kind::reflections)
    throw error{sub + ": --cell " + path +
                ": not a file that states a cell here (a SHELX .ins or .res, a CIF or .fcf, a "
                ".p4p); give an orientation matrix as --o1"};
  return f;
}

}  // namespace tp
