#pragma once
// A run's figures as plots, drawn by gnuplot.

#include <string>
#include <string_view>

#include "stats/figures.hpp"

namespace vemra::stats {

// The plots' files, in the folder gnuplot is started in: their names are
// ours, so no name a user gives ever becomes part of gnuplot's script.
inline constexpr std::string_view plotFiles[] = {"frame-rate.png", "round-trips.png", "song-lead.png"};

// gnuplot's script for the three plots, into the folder it runs in.
std::string plotScript(const RunStats& stats);

}  // namespace vemra::stats
