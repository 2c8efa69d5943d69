#pragma once
// A run's figures as vemra-stats prints them: text for people, JSON for
// scripts.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logtools/runs.hpp"
#include "stats/figures.hpp"

namespace vemra::stats {

// The figures as text, for people.
std::string summary(const RunStats& stats, std::size_t runCount);

// The figures for scripts, one JSON object indented by two and ended by a
// line feed; the runs of the log listed beside them. Written piece by piece
// through `write`, or returned whole.
void writeJsonReport(const RunStats& stats, const std::vector<logtools::RunInfo>& runs,
                     const std::function<void(std::string_view)>& write);
std::string jsonReport(const RunStats& stats, const std::vector<logtools::RunInfo>& runs);

}  // namespace vemra::stats
