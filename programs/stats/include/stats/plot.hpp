#pragma once
// A run's figures as plots, drawn by gnuplot.

#include <string>

#include "stats/figures.hpp"

namespace vemra::stats {

// gnuplot's script for the three plots into `directory`: frame-rate.png,
// round-trips.png and song-lead.png.
std::string plotScript(const RunStats& stats, const std::string& directory);

}  // namespace vemra::stats
