// The overlap test and the twinned records.
#pragma once

#include <cstdint>
#include <string>

#include "brelk_r/refl.hpp"
#include "common/matfile.hpp"

struct settings {
  bool distance_mode = false;
  double distance = 0;  // distance mode only
  io::mat3d t{}, o1{}, o2{};
};

// The twin indices of r in n; true when r and its twin overlap.
bool overlapped(const settings& s, const reflection& r, std::int32_t n[3]);

// Appends the record of indices `hkl` with r's intensity and sigma and component `comp`,
// in r's layout, to `out`.
void record(std::string& out, const reflection& r, const std::int32_t hkl[3], int comp);

constexpr std::size_t record_size = 33;  // 32 columns and the line end
// The records of one reflection at `out` (room for two): the twin record with indices `twin`
// and then the base record, or the single record when `twin` is null. Returns the length.
std::size_t group(char* out, const reflection& r, const std::int32_t* twin);

constexpr std::string_view write_layout(layout l) { return read_layout(l); }
