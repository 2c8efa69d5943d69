// Any bytes as a player's log, through what vemra-stats and vemra-replay make
// of it: the runs, the figures as text and JSON, the picture and the sound.
// Checks that the cost follows the log's bytes, never what its records claim:
// - the JSON report always parses, whatever bytes the log's texts hold;
// - the text report grows with the log, not with the span of its time stamps;
// - the frame-rate series, the replayed sound and the video's frames stay
//   within what the log's records can account for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "logtools/limits.hpp"
#include "logtools/log_reader.hpp"
#include "logtools/runs.hpp"
#include "replay/replay.hpp"
#include "stats/figures.hpp"
#include "stats/report.hpp"

namespace vemra::fuzz {
namespace {

struct Counted {
    std::uint64_t records = 0;
    std::uint64_t frames = 0;
    std::uint64_t audioReads = 0;
};

void checkLog(std::string_view bytes) {
    logtools::LogFile log = logtools::LogFile::ofText(std::string{bytes});
    Result<std::vector<logtools::RunInfo>> runs = logtools::listRuns(log, [](std::uint64_t) {});
    check(runs.ok(), "a log in memory always reads");
    if (runs.value().empty()) return;
    const logtools::RunInfo& run = runs.value().back();

    std::optional<stats::StatsBuilder> builder;
    replay::PictureReplay pictures{[](const replay::Picture&, const replay::FrameSpan&) -> Status { return {}; }};
    replay::SoundReplay sound;
    Counted counted;
    logtools::LineCounts counts;
    const Status walked = log.walk(run.begin, run.end, counts, [&](const logtools::Record& record, std::uint64_t) {
        if (!builder) builder.emplace(record.ts, stats::Series::kept);
        builder->add(record);
        check(pictures.add(record).ok(), "a sink that takes every picture never fails the replay");
        sound.add(record);
        ++counted.records;
        if (record.is(records::displayPosition)) ++counted.frames;
        if (record.is(records::audioReader)) ++counted.audioReads;
    }, [](std::uint64_t) {});
    check(walked.ok(), "a log in memory always walks");
    check(pictures.finish().ok(), "the last picture is handed over");
    if (!builder) return;
    const stats::RunStats figures = builder->finish(run);

    const std::string json = stats::jsonReport(figures, runs.value());
    check(nlohmann::ordered_json::accept(json), "the JSON report parses", [&] { return printable(json); });
    const std::string text = stats::summary(figures, runs.value().size());
    check(text.size() <= 64 * bytes.size() + 4096, "the text report grows with the log",
          [&] { return std::to_string(text.size()) + " bytes from " + std::to_string(bytes.size()); });
    check(figures.frameRate.size() <= (logtools::longestFilledSilenceMs / 1000 + 1) * counted.frames + 1,
          "the frame rate has a point for each second a frame accounts for");
    check(sound.sound().size() <= counted.audioReads * logtools::longestAudioRead,
          "the sound is no longer than the reads can hand over");

    replay::VideoClock clock;
    std::optional<std::uint64_t> openTs;
    std::uint64_t index = 0;
    const Status timed = log.walk(run.begin, run.end, counts, [&](const logtools::Record& record, std::uint64_t) {
        if (!record.is(records::displayPosition)) return;
        if (openTs) clock.ticksOf({index++, *openTs, record.ts});
        openTs = record.ts;
    }, [](std::uint64_t) {});
    check(timed.ok(), "a log in memory always walks");
    if (openTs) clock.ticksOf({index, *openTs, std::nullopt});
    const std::uint64_t ticksPerFrame = logtools::longestFilledSilenceMs * showFramesPerSecond / 1000 + 2;
    check(clock.ticks() <= ticksPerFrame * counted.frames, "the video has frames a window frame accounts for",
          [&] { return std::to_string(clock.ticks()) + " ticks for " + std::to_string(counted.frames) + " frames"; });
}

}  // namespace
}  // namespace vemra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    vemra::fuzz::checkLog({reinterpret_cast<const char*>(bytes), size});
    return 0;
}
