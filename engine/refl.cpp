// Reflection lines.
#include "engine/refl.hpp"

#include "common/frame.hpp"
#include "common/read.hpp"

namespace engine {

linekind decode(std::string_view line, reflection& r) {
  // Constants: a call in an expression would walk the layout's text on every line.
  constexpr std::size_t f82_point = first_point(layout::f82), f80_point = first_point(layout::f80);
  std::size_t p = line.find('.');
  if (p == f82_point) {
    r.lay = layout::f82;
  } else if (p == f80_point) {
    r.lay = layout::f80;
  } else {
    return linekind::wrong;
  }
  io::rdfmt(line, read_layout(r.lay), {&r.h, &r.k, &r.l, &r.i, &r.s});
  // The layout is told first: zero indices end the data only on a line of either layout.
  if (r.h == 0 && r.k == 0 && r.l == 0) return linekind::end;
  return linekind::reflection;
}

linekind decode_hklf4(std::string_view line, reflection& r) {
  auto field = [&](std::size_t from, std::size_t width) {
    return from < line.size() ? line.substr(from, width) : std::string_view();
  };
  // A field of blanks reads as zero; an HKLF 4 line gives every number.
  auto given = [](std::string_view f) {
    return f.find_first_not_of(' ') != std::string_view::npos;
  };
  std::int32_t hkl[3];
  for (std::size_t q = 0; q < 3; ++q) {
    std::string_view f = field(4 * q, 4);
    if (!given(f) || !io::rdint(f, hkl[q])) return linekind::wrong;
  }
  double i = 0, s = 0;
  std::string_view fi = field(12, 8), fs = field(20, 8);
  if (!given(fi) || !given(fs) || !io::rdreal(fi, 2, i) || !io::rdreal(fs, 2, s))
    return linekind::wrong;
  r.h = hkl[0];
  r.k = hkl[1];
  r.l = hkl[2];
  r.i = float(i);
  r.s = float(s);
  r.lay = layout::f82;
  if (r.h == 0 && r.k == 0 && r.l == 0) return linekind::end;
  return linekind::reflection;
}

linekind read_line(std::string_view line, bool hklf4, long long number, reflection& r,
                   bool& own_columns) {
  own_columns = false;
  try {
    const std::string_view text = hklf4 ? without_return(line) : line;
    linekind kind = decode(text, r);
    // The classic layouts are told by the intensity's point alone; a sigma whose point stands
    // elsewhere in its field (more decimals than two, as absorption-correction programs write
    // them) would lose digits to the F8.2 of the records. An HKLF 4 line keeps its own.
    constexpr std::size_t sigma_point =
        std::size_t(io::point_column(io::field_at(read_layout(layout::f82), 4)));
    static_assert(sigma_point ==
                  std::size_t(io::point_column(io::field_at(read_layout(layout::f80), 4))));
    if (kind == linekind::reflection && hklf4) {
      const std::size_t p = text.find('.', 20);
      if (p < 28 && p != sigma_point) kind = linekind::wrong;
    }
    if (kind == linekind::wrong && hklf4) {
      kind = decode_hklf4(text, r);
      own_columns = kind == linekind::reflection;
    }
    return kind;
  } catch (io::failure& f) {
    f.line = number;
    throw;
  }
}

}  // namespace engine
