#pragma once
// vemra-replay's outputs: PNG frames, a WAV file of what the audio device was
// given and a video of the two, made by ffmpeg from one run of a log.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "logtools/log_reader.hpp"
#include "logtools/runs.hpp"

namespace vemra::replay {

struct Request {
    std::string log;
    std::optional<std::string> frames;
    std::optional<std::string> sound;
    std::optional<std::string> video;
    unsigned scale = 4;
};

// Makes what `request` asks for from `run` of `log`, then says on standard
// output what was made. A failure has been reported on standard error.
Status makeOutputs(const Request& request, logtools::LogFile& log, const logtools::RunInfo& run);

}  // namespace vemra::replay
