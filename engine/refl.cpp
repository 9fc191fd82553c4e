// Reflection lines.
#include "engine/refl.hpp"

#include "common/read.hpp"

linekind decode(std::string_view line, reflection& r) {
  std::size_t p = line.find('.');
  if (p == std::size_t(first_point(layout::f82))) {
    r.lay = layout::f82;
  } else if (p == std::size_t(first_point(layout::f80))) {
    r.lay = layout::f80;
  } else {
    return linekind::wrong;
  }
  io::rdfmt(line, read_layout(r.lay), {&r.h, &r.k, &r.l, &r.i, &r.s});
  // The layout is told first: zero indices end the data only on a line of either layout.
  if (r.h == 0 && r.k == 0 && r.l == 0) return linekind::end;
  return linekind::reflection;
}
