// vemra-replay's command line: which run of which log, and what to make of it.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "logtools/runs.hpp"
#include "logtools/tool.hpp"
#include "outputs.hpp"

namespace vemra::replay {
namespace {

using logtools::exitFailure;
using logtools::exitOk;
using logtools::Progress;
using logtools::report;

constexpr std::string_view helpText =
    "Usage: vemra-replay [OPTION]... LOG\n"
    "Replay one run of a Vemra player's LOG as pictures, sound and video.\n"
    "\n"
    "  --frames DIR     one PNG per window frame: DIR/frame-00000000.png, ...\n"
    "  --sound FILE     what the audio device was given, as a WAV file\n"
    "                   (11,025 Hz, mono, 8-bit unsigned)\n"
    "  --video FILE     the pictures and the sound as a video, timed from the\n"
    "                   records; the container follows FILE's extension\n"
    "  --scale N        scale the video's pictures by N, nearest neighbour\n"
    "                   (default 4)\n"
    "  --run K          replay run K of the log (default: the last)\n"
    "  --runs           only list the runs\n"
    "  --help           display this help and exit\n"
    "  --version        output version information and exit\n"
    "\n"
    "Without --frames, --sound or --video, the runs are listed. Lines that are\n"
    "not whole records of the player are skipped and counted. Exit status: 0 if\n"
    "OK, 1 on a failure (unreadable log, no such run, ffmpeg failed), 2 on a\n"
    "command-line mistake. See vemra-replay(1).\n";

constexpr unsigned maxScale = 16;


int run(int argc, char** argv) {
    Request request;
    logtools::CommonRequest common;
    const auto text = [](std::optional<std::string>& into) {
        return [&into](const char* value) {
            into = value;
            return true;
        };
    };
    const std::vector<logtools::OwnOption> own{
        {"frames", true, text(request.frames)},
        {"sound", true, text(request.sound)},
        {"video", true, text(request.video)},
        {"scale", true, [&](const char* value) {
             const auto factor = logtools::positiveOption("--scale", value, maxScale);
             if (factor) request.scale = *factor;
             return factor.has_value();
         }}};
    if (const auto status = logtools::readCommandLine(argc, argv, helpText, own, common)) return *status;

    Result<logtools::LogFile> log = logtools::openLog(common.log);
    if (!log) return exitFailure;
    Result<std::vector<logtools::RunInfo>> listed = [&] {
        Progress progress{"runs", log.value().size()};
        return logtools::listRuns(log.value(), [&](std::uint64_t offset) { progress.update(offset); });
    }();
    if (!listed) {
        report("cannot read '" + common.log + "': " + std::string{name(listed.error())});
        return exitFailure;
    }
    const std::vector<logtools::RunInfo>& runList = listed.value();
    const logtools::RunInfo* chosen = logtools::chooseRunOrReport(runList, common.run, common.log);
    const auto list = common.listOnly ? logtools::RunList::all : logtools::RunList::screenful;
    logtools::writeOut(logtools::describeRuns(runList, chosen, list));
    if (chosen == nullptr) return exitFailure;
    request.log = common.log;
    if (common.listOnly || (!request.frames && !request.sound && !request.video))
        return logtools::checkStandardOutput() ? exitOk : exitFailure;

    return makeOutputs(request, log.value(), *chosen) ? exitOk : exitFailure;
}

}  // namespace
}  // namespace vemra::replay

int main(int argc, char** argv) { return vemra::replay::run(argc, argv); }
