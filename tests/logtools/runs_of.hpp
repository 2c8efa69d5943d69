#pragma once
// The runs of a log held in memory, as the log programs list them.

#include <string>
#include <vector>

#include "logtools/runs.hpp"

namespace vemra::test {

// The runs of a log held in memory.
inline std::vector<logtools::RunInfo> runsOf(const std::string& text) {
    logtools::LogFile log = logtools::LogFile::ofText(text);
    Result<std::vector<logtools::RunInfo>> runs = logtools::listRuns(log, [](std::uint64_t) {});
    return runs ? runs.value() : std::vector<logtools::RunInfo>{};
}

}  // namespace vemra::test
