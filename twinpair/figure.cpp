// Drawing the figure of twinpair stats with cairo, which writes both SVG and PNG from one
// drawing.
#include "twinpair/figure.hpp"

#include <cairo-svg.h>
#include <cairo.h>
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "twinpair/face.hpp"

namespace tp {

namespace {

// cairo and fontconfig are opened when the first figure is drawn rather than linked: with the
// dozen libraries under them (pixman, freetype, png, X11, xcb...) they would add 2 MiB to the
// resident memory and a millisecond to the start of every command, the figureless ones too.
// Their sonames are their ABI; the package names them among its dependencies.
constexpr const char* cairo_soname = "libcairo.so.2";
// The figure calls one function of this library itself, FcFini in release_fonts().
constexpr const char* fontconfig_soname = "libfontconfig.so.1";

// clang-format off
#define TP_CAIRO_CALLS(X)                                                                        \
  X(cairo_arc) X(cairo_clip) X(cairo_create) X(cairo_debug_reset_static_data) X(cairo_destroy)  \
  X(cairo_fill) X(cairo_image_surface_create) X(cairo_line_to) X(cairo_move_to) X(cairo_paint) \
  X(cairo_rectangle) X(cairo_restore) X(cairo_rotate) X(cairo_save) X(cairo_select_font_face)  \
  X(cairo_set_dash) X(cairo_set_font_size) X(cairo_set_line_width) X(cairo_set_source_rgb)     \
  X(cairo_show_text) X(cairo_status) X(cairo_status_to_string) X(cairo_stroke)                 \
  X(cairo_surface_destroy) X(cairo_surface_finish) X(cairo_surface_status)                     \
  X(cairo_surface_write_to_png_stream) X(cairo_svg_surface_create_for_stream)                  \
  X(cairo_svg_surface_set_document_unit) X(cairo_text_extents) X(cairo_translate)
// clang-format on
#define TP_FONTCONFIG_CALLS(X) X(FcFini)

// The functions the figure calls, under their own names, typed from the headers.
struct library {
// The :: takes the type from the header's function and not from the member of the same name;
// decltype doesn't evaluate it, so no link to the library arises.
#define TP_MEMBER(f) decltype(&::f) f = nullptr;  // NOLINT(bugprone-macro-parentheses): a name
  TP_CAIRO_CALLS(TP_MEMBER)
  TP_FONTCONFIG_CALLS(TP_MEMBER)
#undef TP_MEMBER
};

// Every helper below calls cairo through this pointer without a test, so nothing may draw before
// open_library() has returned.
const library* lib = nullptr;  // once a figure is drawn

void* open_shared(const char* soname) {
  // RTLD_NOW resolves the library's undefined symbols here, so that one that cannot be bound fails
  // before any drawing; RTLD_LOCAL keeps its names out of the lookups of libraries loaded later.
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) throw error{std::string("the figure cannot be drawn: ") + dlerror()};
  return h;
}

// F is deduced from the member of the table, so the address gets the type of that function's
// declaration. A null address counts as a missing function.
template <class F>
void find(F& f, void* h, const char* name) {
  f = reinterpret_cast<F>(dlsym(h, name));
  if (!f) throw error{std::string("the figure cannot be drawn: ") + name + " missing"};
}

// Opens the libraries once; kept open to the end of the run, as a link would.
void open_library() {
  if (lib) return;
  // The table is static because lib points to it after the return. lib is set only once every
  // function is found: if one is missing, the exception leaves it null and the next call starts
  // again.
  static library l;
  void* cairo = open_shared(cairo_soname);
  void* fontconfig = open_shared(fontconfig_soname);
#define TP_FIND_CAIRO(f) find(l.f, cairo, #f);
#define TP_FIND_FONTCONFIG(f) find(l.f, fontconfig, #f);
  TP_CAIRO_CALLS(TP_FIND_CAIRO)
  TP_FONTCONFIG_CALLS(TP_FIND_FONTCONFIG)
#undef TP_FIND_CAIRO
#undef TP_FIND_FONTCONFIG
  lib = &l;
}

// A rectangle in canvas coordinates, where y grows downwards: h() is positive because y1 is the
// bottom edge, and the panels plot larger values at smaller y.
struct box {
  double x0, y0, x1, y1;  // y0 at the top
  double w() const { return x1 - x0; }
  double h() const { return y1 - y0; }
};

// Where everything goes on the 800 × 600 canvas.
constexpr double title_y = 28, legend_y = 56, panel_title_y = 86;
// Both boxes are 300 wide and 380 high. The 98 units between them hold the tick labels and the
// upright axis title of the right panel.
constexpr box left_box = {72, 98, 372, 478}, right_box = {470, 98, 770, 478};
constexpr double tick_label_y = 496, axis_label_y = 522, note_y = 548;
constexpr double text_size = 13, small_size = 11.5, title_size = 17;
constexpr rgb ink = {0, 0, 0}, grid = {0.86, 0.86, 0.86}, muted = {0.35, 0.35, 0.35};

// The write callback of both formats: the closure is the std::string of draw_figure(), which has
// to outlive the surface. The length is passed on because PNG data contains zero bytes.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void colour(cairo_t* cr, rgb c) { lib->cairo_set_source_rgb(cr, c.r, c.g, c.b); }

enum class align { left, centre, right };

// Measuring also leaves the font and the size set in the context, and text() relies on that. The
// result is the advance, which counts spaces at the ends too, not the width of the ink.
double text_width(cairo_t* cr, const std::string& s, double size, bool bold = false) {
  lib->cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                              bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  lib->cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  lib->cairo_text_extents(cr, s.c_str(), &e);
  return e.x_advance;
}

void text(cairo_t* cr, const std::string& s, double x, double y, align a, double size,
          bool bold = false) {
  // Needed for left-aligned text as well, since this call selects the font. Centred text 40 wide
  // at x = 100 starts at 80, right-aligned text at 60.
  double w = text_width(cr, s, size, bold);
  lib->cairo_move_to(cr, a == align::left ? x : a == align::centre ? x - w / 2 : x - w, y);
  lib->cairo_show_text(cr, s.c_str());
}

// Text reading upwards, centred on x = `x`, its baseline at y = `y`.
void text_up(cairo_t* cr, const std::string& s, double x, double y, double size) {
  lib->cairo_save(cr);
  lib->cairo_translate(cr, x, y);
  // With y downwards a positive angle turns clockwise on the canvas, so the quarter turn is
  // negative. Origin and rotation both end with the restore.
  lib->cairo_rotate(cr, -std::numbers::pi / 2);
  text(cr, s, 0, 0, align::centre, size);
  lib->cairo_restore(cr);
}

void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  lib->cairo_move_to(cr, x0, y0);
  lib->cairo_line_to(cr, x1, y1);
  lib->cairo_stroke(cr);
}

void frame(cairo_t* cr, const box& b) {
  colour(cr, ink);
  lib->cairo_set_line_width(cr, 1);
  lib->cairo_rectangle(cr, b.x0, b.y0, b.w(), b.h());
  lib->cairo_stroke(cr);
}

// A tick step of 1, 2 or 5 times a power of ten that gives about `want` steps up to `top`.
double nice_step(double top, int want) {
  // `top` must be above zero for the logarithm. For top = 230 and want = 5, raw is 46 and p is 10;
  // 10 and 20 are too small, so the step is 50.
  double raw = top / want;
  double p = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * p >= raw) return m * p;
  // Reached when raw lies above 5p: top = 400 in 5 steps gives raw = 80, and the step is 100.
  return 10 * p;
}

std::string short_text(double v) {
  char buf[32];
  // %g drops trailing zeros and keeps six significant digits: 0.2 stays "0.2", while a million
  // becomes "1e+06".
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// 10 to the power k, with the exponent in superscript digits.
std::string decade(int k) {
  static const char* const sup[] = {"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹"};
  std::string e;
  // The superscripts take several bytes each in UTF-8, hence a table of strings and not of
  // characters. k = -3 gives "10⁻³".
  for (char c : std::to_string(k)) e += c == '-' ? "⁻" : sup[c - '0'];
  return "10" + e;
}

void legend(cairo_t* cr, const figure_input& in) {
  constexpr double sample = 26, gap = 8, space = 22;
  // The entries are measured first and drawn second, because the start of a centred row depends on
  // its whole width.
  std::vector<double> widths;
  double total = 0;
  for (const std::string& l : in.labels) {
    widths.push_back(text_width(cr, l, text_size));
    total += sample + gap + widths.back() + space;
  }
  // No space follows the last entry. Labels 50 and 90 wide give 106 + 146 - 22 = 230, so the row
  // starts at 400 - 115 = 285.
  total -= space;
  double x = figure_width / 2.0 - total / 2;
  for (std::size_t i = 0; i < in.labels.size(); ++i) {
    // The palette has seven colours, so there may be at most seven labels. The panels index the
    // same palette, which is what ties a curve or a dashed line to its entry here.
    colour(cr, criterion_colours[i]);
    lib->cairo_set_line_width(cr, 2.5);
    line(cr, x, legend_y - 4.5, x + sample, legend_y - 4.5);
    lib->cairo_arc(cr, x + sample / 2, legend_y - 4.5, 3.5, 0, 2 * std::numbers::pi);
    lib->cairo_fill(cr);
    colour(cr, ink);
    text(cr, in.labels[i], x + sample + gap, legend_y, align::left, text_size);
    x += sample + gap + widths[i] + space;
  }
}

// The fraction overlapped against resolution, on a scale of 1/d² labelled in d.
void resolution_panel(cairo_t* cr, const figure_input& in) {
  const box& b = left_box;
  double top = 0;
  for (double s2 : in.s2_to)
    if (std::isfinite(s2)) top = std::max(top, s2);
  // The margin of 4% keeps the last shell off the frame. Without a finite positive limit the scale
  // becomes 1, so that px never divides by zero.
  top = top > 0 ? top * 1.04 : 1;
  auto px = [&](double s2) { return b.x0 + s2 / top * b.w(); };
  // A little more than 0 to 1, so that curves at either extreme stay clear of the frame: f = 0
  // lies about 11 units above the bottom edge, f = 1 as far below the top.
  constexpr double f_low = -0.03, f_high = 1.03;
  auto py = [&](double f) { return b.y1 - (f - f_low) / (f_high - f_low) * b.h(); };

  lib->cairo_set_line_width(cr, 1);
  for (int k = 0; k <= 5; ++k) {
    double f = k / 5.0;
    colour(cr, grid);
    line(cr, b.x0, py(f), b.x1, py(f));
    colour(cr, ink);
    line(cr, b.x0 - 5, py(f), b.x0, py(f));
    text(cr, short_text(f), b.x0 - 8, py(f) + 4.5, align::right, text_size);
  }
  // Tick marks at round values of d, from the highest resolution down, 42 pixels apart at
  // least: 1/d² crowds the low-resolution ones together.
  static constexpr double round_d[] = {0.3,  0.35, 0.4,  0.45, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8,
                                       0.85, 0.9,  0.95, 1,    1.1, 1.2,  1.3, 1.4,  1.5, 1.6,  1.8,
                                       2,    2.5,  3,    4,    5,   6,    8,   10,   15,  20,   50};
  // Far to the right of the box, so the first tick that fits is never rejected for its spacing.
  double last = 1e9;
  for (double d : round_d) {
    double x = px(1 / (d * d));
    // x falls as d grows, so the ticks are placed from right to left. With top = 1.625, d = 0.8
    // lands at 360.5; 0.85 at 327.5 is only 33 away and is skipped; 0.9 at 299.9 is taken.
    if (x > b.x1 || last - x < 42) continue;
    last = x;
    colour(cr, grid);
    line(cr, x, b.y0, x, b.y1);
    colour(cr, ink);
    line(cr, x, b.y1, x, b.y1 + 5);
    text(cr, short_text(d), x, tick_label_y, align::centre, text_size);
  }
  // Drawn after the grid, so that the black edge covers the ends of the grey lines.
  frame(cr, b);
  colour(cr, ink);
  text(cr, "fraction overlapped by resolution", (b.x0 + b.x1) / 2, panel_title_y, align::centre,
       text_size, true);
  text(cr, "resolution d (Å), on a scale of 1/d²", (b.x0 + b.x1) / 2, axis_label_y, align::centre,
       text_size);
  text_up(cr, "fraction of the shell overlapped", b.x0 - 44, (b.y0 + b.y1) / 2, text_size);
  colour(cr, muted);
  text(cr, "one point per shell of equal reflection count", (b.x0 + b.x1) / 2, note_y,
       align::centre, small_size);

  // A clip can only be narrowed, never widened, within one graphics state; the restore after the
  // curves is what lets later text appear outside the box.
  lib->cairo_save(cr);
  lib->cairo_rectangle(cr, b.x0, b.y0, b.w(), b.h());
  lib->cairo_clip(cr);
  for (std::size_t c = 0; c < in.fractions.size(); ++c) {
    colour(cr, criterion_colours[c]);
    lib->cairo_set_line_width(cr, 2.5);
    bool open = false;
    for (std::size_t j = 0; j < in.fractions[c].size(); ++j) {
      double f = in.fractions[c][j];
      // A shell without a finite fraction gets no point, and the curve runs straight from the
      // shell before it to the one after.
      if (!std::isfinite(f)) continue;
      // The point sits at the middle of the shell on the 1/d² scale, not at its mean d. s2_from
      // and s2_to need an entry for every fraction.
      double x = px((in.s2_from[j] + in.s2_to[j]) / 2), y = py(f);
      if (open) {
        lib->cairo_line_to(cr, x, y);
      } else {
        lib->cairo_move_to(cr, x, y);
        open = true;
      }
    }
    lib->cairo_stroke(cr);
    // The dots take a second pass because an arc added to an open path would be joined to it; here
    // each one starts on an empty path.
    for (std::size_t j = 0; j < in.fractions[c].size(); ++j) {
      double f = in.fractions[c][j];
      if (!std::isfinite(f)) continue;
      lib->cairo_arc(cr, px((in.s2_from[j] + in.s2_to[j]) / 2), py(f), 3.5, 0,
                     2 * std::numbers::pi);
      lib->cairo_fill(cr);
    }
  }
  lib->cairo_restore(cr);
}

// The histogram of the distances on a logarithmic axis, with the criteria marked.
void distance_panel(cairo_t* cr, const figure_input& in) {
  const box& b = right_box;
  // The starting values double as marks for "nothing found" and are tested below. Only filled bins
  // widen the range, and edges must hold one entry more than counts.
  double least = HUGE_VAL, most = 0;
  for (std::size_t i = 0; i < in.counts.size(); ++i)
    if (in.counts[i] > 0) {
      least = std::min(least, in.edges[i]);
      most = std::max(most, in.edges[i + 1]);
    }
  for (double d : in.distances) {
    least = std::min(least, d);
    most = std::max(most, d);
  }
  // The range is rounded outwards to whole decades: 0.004 to 0.3 gives lo = -3 and hi = 0. With
  // neither counts nor criteria the axis runs from 10⁻³ to 10⁻¹.
  int lo = least < HUGE_VAL ? int(std::floor(std::log10(least))) : -3;
  int hi = most > 0 ? int(std::ceil(std::log10(most))) : -1;
  // A single value that is a power of ten rounds to the same decade both ways; px divides by hi -
  // lo, so the axis needs at least one.
  if (hi <= lo) hi = lo + 1;
  lo = std::max(lo, hi - 8);  // eight decades at most; what lies below is told in a note
  const double from = std::pow(10, lo), to = std::pow(10, hi);
  // Equal ratios take equal widths: with lo = -3 and hi = -1, d = 0.01 falls in the middle of the
  // box, at 620.
  auto px = [&](double d) { return b.x0 + (std::log10(d) - lo) / (hi - lo) * b.w(); };

  long long tallest = 0, hidden = in.below;
  for (std::size_t i = 0; i < in.counts.size(); ++i) {
    // Only a bin that lies wholly below the axis counts as hidden. One that straddles its start is
    // drawn, cut at the edge, and takes part in the height.
    if (in.edges[i + 1] <= from)
      hidden += in.counts[i];
    else
      tallest = std::max(tallest, in.counts[i]);
  }
  // Taking at least 1 keeps the logarithm in nice_step defined when no bin is filled.
  double step = nice_step(std::max<double>(tallest, 1), 5);
  // Room of 5% above the tallest bar, rounded up to a whole step so that the top edge carries a
  // tick: 230 with step 50 gives 241.5 / 50, rounded up to 5, and top = 250.
  double top = std::ceil(std::max<double>(tallest, 1) * 1.05 / step) * step;
  auto py = [&](double n) { return b.y1 - n / top * b.h(); };

  lib->cairo_set_line_width(cr, 1);
  // n gathers rounding errors as it is summed; the small allowance keeps the last line at `top`
  // from being lost.
  for (double n = 0; n <= top * (1 + 1e-9); n += step) {
    colour(cr, grid);
    line(cr, b.x0, py(n), b.x1, py(n));
    colour(cr, ink);
    line(cr, b.x0 - 5, py(n), b.x0, py(n));
    text(cr, short_text(n), b.x0 - 8, py(n) + 4.5, align::right, text_size);
  }
  for (int k = lo; k <= hi; ++k) {
    double x = px(std::pow(10, k));
    colour(cr, ink);
    line(cr, x, b.y1, x, b.y1 + 6);
    text(cr, decade(k), x, tick_label_y, align::centre, text_size);
    // The last power of ten is the right edge, and its minor ticks would fall outside the box.
    if (k == hi) break;
    for (int m = 2; m <= 9; ++m) {
      double xm = px(m * std::pow(10, k));
      line(cr, xm, b.y1, xm, b.y1 + 3);
    }
  }

  lib->cairo_save(cr);
  lib->cairo_rectangle(cr, b.x0, b.y0, b.w(), b.h());
  lib->cairo_clip(cr);
  for (std::size_t i = 0; i < in.counts.size(); ++i) {
    if (in.counts[i] == 0 || in.edges[i + 1] <= from) continue;
    // Limited to the axis before the logarithm is taken, so an edge at 0 gives the left side of
    // the box and not minus infinity.
    double x0 = px(std::max(in.edges[i], from)), x1 = px(std::min(in.edges[i + 1], to));
    colour(cr, bar_colour);
    lib->cairo_rectangle(cr, x0, py(double(in.counts[i])), x1 - x0,
                         py(0) - py(double(in.counts[i])));
    lib->cairo_fill(cr);
  }
  static const double dashes[] = {7, 4};
  for (std::size_t c = 0; c < in.distances.size(); ++c) {
    // Colour 0 belongs to the perfect-overlap criterion, which has no distance to mark;
    // distances[0] is the second label.
    colour(cr, criterion_colours[c + 1]);
    lib->cairo_set_line_width(cr, 2.5);
    lib->cairo_set_dash(cr, dashes, 2, 0);
    line(cr, px(in.distances[c]), b.y0, px(in.distances[c]), b.y1);
  }
  lib->cairo_set_dash(cr, nullptr, 0, 0);
  lib->cairo_restore(cr);

  frame(cr, b);
  colour(cr, ink);
  text(cr, "distance to the twin, all shells", (b.x0 + b.x1) / 2, panel_title_y, align::centre,
       text_size, true);
  text(cr, "distance between the reflection and its twin (Å⁻¹)", (b.x0 + b.x1) / 2, axis_label_y,
       align::centre, text_size);
  text_up(cr, "reflections per bin (¼ octave)", b.x0 - 52, (b.y0 + b.y1) / 2, text_size);
  colour(cr, muted);
  double y = note_y;
  if (hidden > 0) {
    text(cr, std::to_string(hidden) + " closer than " + decade(lo) + " Å⁻¹ (0 included), not shown",
         (b.x0 + b.x1) / 2, y, align::centre, small_size);
    // The second note moves down a line only when the first was written; alone it takes the first
    // one's place.
    y += 17;
  }
  if (in.beyond > 0)
    text(cr, std::to_string(in.beyond) + " without twin indices or beyond the axis, not shown",
         (b.x0 + b.x1) / 2, y, align::centre, small_size);
}

void draw(cairo_t* cr, const figure_input& in) {
  // The background comes first since it covers the whole canvas: a new image surface is black and
  // an SVG surface is transparent.
  lib->cairo_set_source_rgb(cr, 1, 1, 1);
  lib->cairo_paint(cr);
  colour(cr, ink);
  text(cr, in.title, figure_width / 2.0, title_y, align::centre, title_size, true);
  legend(cr, in);
  resolution_panel(cr, in);
  distance_panel(cr, in);
}

void check(cairo_status_t st) {
  if (st != CAIRO_STATUS_SUCCESS)
    throw error{std::string("the figure cannot be drawn: ") + lib->cairo_status_to_string(st)};
}

}  // namespace

// Draws into a surface of the wanted format and collects its bytes through append(). A failure of
// a library or of cairo is thrown as an error, so a returned string is the whole file.
std::string draw_figure(const figure_input& in, figure_format format) {
  open_library();
  std::string bytes;
  cairo_surface_t* s = nullptr;
  if (format == figure_format::svg) {
    s = lib->cairo_svg_surface_create_for_stream(append, &bytes, figure_width, figure_height);
    // Makes the 800 × 600 of the drawing count as pixels in the SVG too, as in the PNG.
    lib->cairo_svg_surface_set_document_unit(s, CAIRO_SVG_UNIT_PX);
  } else {
    s = lib->cairo_image_surface_create(CAIRO_FORMAT_RGB24, figure_width, figure_height);
  }
  cairo_t* cr = lib->cairo_create(s);
  draw(cr, in);
  // A cairo context keeps its first error and ignores the drawing calls after it, so this one
  // query covers all of draw() and a failed creation of the surface.
  cairo_status_t st = lib->cairo_status(cr);
  lib->cairo_destroy(cr);
  if (st == CAIRO_STATUS_SUCCESS && format == figure_format::png)
    st = lib->cairo_surface_write_to_png_stream(s, append, &bytes);
  // The SVG is written out in full only when its surface is finished, so `bytes` may not be used
  // before this.
  lib->cairo_surface_finish(s);
  if (st == CAIRO_STATUS_SUCCESS) st = lib->cairo_surface_status(s);
  lib->cairo_surface_destroy(s);
  // Checked last, when context and surface are already freed, so that the exception leaves neither
  // behind.
  check(st);
  return bytes;
}

// To be called after the last figure, with no cairo object left alive. cairo goes first because
// its font caches hold fontconfig objects, which FcFini then frees.
void release_fonts() {
  if (!lib) return;  // no figure, nothing opened
  lib->cairo_debug_reset_static_data();
  lib->FcFini();
}

}  // namespace tp
