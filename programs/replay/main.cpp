// vemra-replay's command line: which run of which log, and what to make of it.

#include <charconv>
#include <cmath>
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
using logtools::usageError;

// Turns vemra-replay's command line into a Request and an exit status. Callbacks given to
// readCommandLine fill the request option by option, and what depends on two options is checked
// once all are read. Existing outputs are refused before the log is opened; then the runs are
// listed, one is chosen, and makeOutputs replays it if an output was asked for. Command-line
// mistakes end with the usage status, later failures with exitFailure.
constexpr std::string_view helpText =
    "Usage: vemra-replay [OPTION]... LOG\n"
    "Replay one run of a Vemra player's LOG as pictures, sound and video.\n"
    "\n"
    "  --frames DIR     one PNG per window frame: DIR/frame-00000000.png, ...\n"
    "  --sound FILE     what the audio device was given, as a WAV file\n"
    "                   (11,025 Hz, mono, 8-bit unsigned)\n"
    "  --video FILE     the pictures and the sound as a video, timed from the\n"
    "                   records; the container follows FILE's extension\n"
    "                   (H.264 in .mp4, .mkv, .mov and .m4v)\n"
    "  --scale N        scale the video's pictures by N, nearest neighbour\n"
    "                   (default 4: 1440 x 680)\n"
    "  --size WxH       a video of W x H pixels (such as 1920x1080), the picture\n"
    "                   enlarged by the largest whole factor that fits and\n"
    "                   centred on black\n"
    "  --rate N         N video frames a second (default 62, the window's)\n"
    "  --from T         replay from T seconds after the run's start\n"
    "  --to T           replay until T seconds after the run's start\n"
    "  --force          overwrite outputs that exist already\n"
    "  --run K          replay run K of the log (default: the last)\n"
    "  --runs           only list the runs\n"
    "  --help           display this help and exit\n"
    "  --version        output version information and exit\n"
    "\n"
    "Without --frames, --sound or --video, the runs are listed. Lines that are\n"
    "not whole records of the player are skipped and counted. Exit status: 0 if\n"
    "OK, 1 on a failure (unreadable log, no such run, ffmpeg failed), 2 on a\n"
    "command-line mistake. See vemra-replay(1).\n";

// At 16 the 360 x 170 picture becomes 5760 x 2720, still within maxSide.
constexpr unsigned maxScale = 16;
constexpr unsigned maxRate = 240;
// The --size message in sizeOption spells this limit out, so the two change together.
constexpr unsigned maxSide = 8192;

// Seconds, such as "90" or "12.5", as milliseconds; nothing (after a usage
// message) otherwise.
std::optional<std::uint64_t> secondsOption(std::string_view option, const char* value) {
    const std::string_view text{value};
    double seconds = -1;
    // The fixed format takes no exponent: "1e3" stops at the "e", and the check that the whole
    // text was used refuses it.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds,
                                              std::chars_format::fixed);
    // Written as !(seconds >= 0) so that "nan", which from_chars accepts, is refused with the
    // negative numbers; the upper limit catches "inf" and keeps the milliseconds far inside 64
    // bits.
    if (error != std::errc{} || end != text.data() + text.size() || !(seconds >= 0) || seconds > 1e9) {
        usageError(std::string{option} + " takes seconds from the run's start, such as 90 or 12.5, not '" +
                   std::string{text} + "'");
        return std::nullopt;
    }
    // Rounded, since a product just below a whole number would lose a millisecond if cut off:
    // "12.5" gives 12500.
    return static_cast<std::uint64_t>(std::llround(seconds * 1000));
}

// "WIDTHxHEIGHT" as the video's frame; nothing (after a usage message)
// when it does not read or the picture does not fit in it.
std::optional<VideoFrame> sizeOption(const char* value) {
    const std::string_view text{value};
    unsigned width = 0, height = 0;
    const char* end = text.data() + text.size();
    const auto [afterWidth, widthError] = std::from_chars(text.data(), end, width);
    std::optional<VideoFrame> frame;
    // The test against `end` comes first, because a text of digits alone leaves nothing to read at
    // afterWidth.
    if (widthError == std::errc{} && afterWidth != end && *afterWidth == 'x') {
        const auto [afterHeight, heightError] = std::from_chars(afterWidth + 1, end, height);
        // The height must use up the text, so "1920x1080p" is refused. Sides that fitPicture turns
        // down leave `frame` empty too and get the same message.
        if (heightError == std::errc{} && afterHeight == end && width <= maxSide && height <= maxSide)
            frame = fitPicture(width, height);
    }
    if (!frame)
        usageError("--size takes WIDTHxHEIGHT, even numbers from 360x170 to 8192x8192, such as 1920x1080, "
                   "not '" + std::string{text} + "'");
    return frame;
}


int run(int argc, char** argv) {
    Request request;
    // Both options set request.picture, so the later one would silently win; these flags let the
    // clash be refused.
    bool scaled = false, sized = false;
    logtools::CommonRequest common;
    // Makes the callback for an option whose text is taken as it stands. It keeps a reference to
    // the request's own field, so `request` must outlive the option list.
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
             // The request changes only when the value reads; the false returned otherwise makes
             // readCommandLine end with the usage status.
             const auto factor = logtools::positiveOption("--scale", value, maxScale);
             if (factor) request.picture = scaledPicture(*factor);
             scaled = true;
             return factor.has_value();
         }},
        {"size", true, [&](const char* value) {
             const auto frame = sizeOption(value);
             if (frame) request.picture = *frame;
             sized = true;
             return frame.has_value();
         }},
        {"rate", true, [&](const char* value) {
             const auto rate = logtools::positiveOption("--rate", value, maxRate);
             if (rate) request.rate = *rate;
             return rate.has_value();
         }},
        {"from", true, [&](const char* value) {
             const auto ms = secondsOption("--from", value);
             if (ms) request.fromMs = *ms;
             return ms.has_value();
         }},
        {"to", true, [&](const char* value) {
             // Stays empty without --to, which Replay takes as a range with no upper end.
             request.toMs = secondsOption("--to", value);
             return request.toMs.has_value();
         }},
        {"force", false, [&](const char*) {
             request.force = true;
             return true;
         }}};
    // A status here is not always a mistake: --help and --version end the program this way with
    // exitOk.
    if (const auto status = logtools::readCommandLine(argc, argv, helpText, own, common)) return *status;
    if (scaled && sized) return usageError("--scale and --size do not go together");
    // Checked after parsing, as the two may come in either order. Equal times are refused as well,
    // since the range leaves out its end: from 12500 to 12500 ms holds nothing.
    if (request.toMs && *request.toMs <= request.fromMs) return usageError("--to must come after --from");
    request.log = common.log;
    // Done before the log is read, so that a refusal does not come after a long wait.
    if (!refuseExistingOutputs(request)) return exitFailure;

    // The log is gone through more than once: here for its runs, then by makeOutputs for the sound
    // and again for the pictures.
    Result<logtools::LogFile> log = logtools::openLog(common.log, logtools::Walks::many);
    if (!log) return exitFailure;
    // The lambda ends the progress bar's life before anything below is reported or printed.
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
    // Printed even when no run was chosen, so that the user sees which numbers exist before the
    // failure status.
    logtools::writeOut(logtools::describeRuns(runList, chosen, list));
    if (chosen == nullptr) return exitFailure;
    // The list is the whole result here, so its arrival decides the exit status. On the other path
    // makeOutputs checks standard output itself.
    if (common.listOnly || (!request.frames && !request.sound && !request.video))
        return logtools::checkStandardOutput() ? exitOk : exitFailure;

    return makeOutputs(request, log.value(), *chosen) ? exitOk : exitFailure;
}

}  // namespace
}  // namespace vemra::replay

int main(int argc, char** argv) { return vemra::replay::run(argc, argv); }
