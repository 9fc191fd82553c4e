// The figure of twinpair stats: the fraction overlapped against resolution, one line per
// criterion, beside a histogram of the distances to the twin on a logarithmic axis.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace tp {

struct figure_input {
  std::string title;
  // Per shell, from low to high resolution: its 1/d² range (Å⁻²) and, per criterion, the
  // fraction of its reflections that overlap.
  std::vector<double> s2_from, s2_to;
  std::vector<std::string> labels;             // the criteria: perfect first, then distances
  std::vector<std::vector<double>> fractions;  // [criterion][shell]
  std::vector<double> distances;               // the distance criteria (Å⁻¹), labels 1...
  // The histogram: counts[i] distances in [edges[i], edges[i + 1]) Å⁻¹, and those outside:
  // `below` under edges.front() (0 included), `beyond` at or above edges.back() or none.
  std::vector<double> edges;
  std::vector<long long> counts;
  long long below = 0, beyond = 0;
};

constexpr int figure_width = 800, figure_height = 600;

struct rgb {
  double r, g, b;
};
// The criteria's colours, in order (a palette told apart also by colour-blind readers), and
// the histogram's bars.
constexpr std::array<rgb, 7> criterion_colours = {{{0, 0, 0},
                                                   {0.0, 0.447, 0.698},
                                                   {0.835, 0.369, 0.0},
                                                   {0.0, 0.620, 0.451},
                                                   {0.800, 0.475, 0.655},
                                                   {0.902, 0.624, 0.0},
                                                   {0.337, 0.706, 0.914}}};
constexpr rgb bar_colour = {0.62, 0.62, 0.62};

enum class figure_format { svg, png };

// The figure as the bytes of an SVG or PNG file of figure_width × figure_height pixels.
std::string draw_figure(const figure_input& in, figure_format format);

// Frees the font caches of the drawings, which would otherwise live to the end of the run,
// where a leak checker counts them.
void release_fonts();

}  // namespace tp
