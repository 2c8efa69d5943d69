#pragma once
// vemra-replay's outputs: PNG frames, a WAV file of what the audio device was
// given and a video of the two, made by ffmpeg from one run of a log.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "logtools/log_reader.hpp"
#include "logtools/runs.hpp"
#include "replay/replay.hpp"

namespace vemra::replay {

struct Request {
    std::string log;
    std::optional<std::string> frames;
    std::optional<std::string> sound;
    std::optional<std::string> video;
    VideoFrame picture = scaledPicture(4);  // the video's frame and where the picture goes in it
    unsigned rate = showFramesPerSecond;  // the video's frames a second
    std::uint64_t fromMs = 0;  // the stretch to replay, from the run's first record
    std::optional<std::uint64_t> toMs;
    bool force = false;  // overwrite existing outputs
};

// An output of `request` that exists already, said on standard error; no
// failure with --force. Nothing is written either way.
Status refuseExistingOutputs(const Request& request);

// Makes what `request` asks for from `run` of `log`, then says on standard
// output what was made. A failure has been reported on standard error.
Status makeOutputs(const Request& request, logtools::LogFile& log, const logtools::RunInfo& run);

}  // namespace vemra::replay
