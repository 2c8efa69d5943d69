// vemra-stats: one run of a player's log at a glance: frame rate, card round
// trips, the music card against playback, warnings, errors and stops.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "logtools/runs.hpp"
#include "logtools/tool.hpp"
#include "stats/figures.hpp"
#include "stats/plot.hpp"
#include "stats/report.hpp"

namespace vemra::stats {
namespace {

using logtools::exitFailure;
using logtools::exitOk;
using logtools::report;

constexpr std::string_view helpText =
    "Usage: vemra-stats [OPTION]... LOG\n"
    "Sum up one run of a Vemra player's LOG: its duration, the frame rate, each\n"
    "card's exchanges, round trips and stop, the music card's delivery against\n"
    "playback and the song lead, every warning, error and stop.\n"
    "\n"
    "  --json           the figures as one JSON object, for scripts\n"
    "  --plots DIR      the frame rate, the round trips and the song lead as PNG\n"
    "                   plots in DIR (through gnuplot)\n"
    "  --run K          sum up run K of the log (default: the last)\n"
    "  --runs           only list the runs\n"
    "  --help           display this help and exit\n"
    "  --version        output version information and exit\n"
    "\n"
    "Lines that are not whole records of the player are skipped and counted;\n"
    "nothing is measured across a gap in the log (lines the log file lost).\n"
    "LOG may be a pipe (/dev/stdin), read as it comes.\n"
    "Exit status: 0 if OK, 1 on a failure (unreadable log, no such run, gnuplot\n"
    "failed), 2 on a command-line mistake. See vemra-stats(1).\n";

// gnuplot, started in `directory` before the log is read: its start-up (a
// second on a busy machine) overlaps the reading. Its script comes at the end.
Result<logtools::Helper> startPlotter(const std::string& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        report("cannot make the directory '" + directory + "': " + error.message());
        return Error::Unexpected;
    }
    // Named as a file, gnuplot reads its script through a buffer; from a plain
    // standard input it reads a byte a call (half a million calls for a
    // long run's points).
    return logtools::Helper::start({"gnuplot", "/dev/stdin"}, directory);
}

Status writePlots(const RunStats& stats, logtools::Helper& gnuplot, const std::string& directory) {
    const Status written = gnuplot.write(plotScript(stats));
    const Status done = gnuplot.finish();
    if (!written) return written;
    if (!done) return done;
    for (const std::string_view file : plotFiles) {
        if (Status whole = logtools::checkWritten((std::filesystem::path{directory} / file).string()); !whole)
            return whole;
    }
    return {};
}

int run(int argc, char** argv) {
    bool asJson = false;
    std::optional<std::string> plotDirectory;
    logtools::CommonRequest common;
    const std::vector<logtools::OwnOption> own{
        {"json", false, [&](const char*) { return asJson = true; }},
        {"plots", true, [&](const char* value) {
             plotDirectory = value;
             return true;
         }}};
    if (const auto status = logtools::readCommandLine(argc, argv, helpText, own, common)) return *status;
    const std::string& path = common.log;
    const std::size_t wanted = common.run;

    Result<logtools::LogFile> log = logtools::openLog(path, logtools::Walks::one);
    if (!log) return exitFailure;
    std::optional<logtools::Helper> plotter;
    if (plotDirectory && !common.listOnly) {
        Result<logtools::Helper> started = startPlotter(*plotDirectory);
        if (!started) return exitFailure;
        plotter.emplace(std::move(started).value());
    }

    // One walk: the runs are told apart as they come, and only the wanted
    // one (the latest so far, without --run) is summed up.
    logtools::RunTracker tracker;
    std::optional<StatsBuilder> builder;
    bool building = false;
    logtools::LineCounts counts;
    const Status walked = [&] {
        logtools::Progress progress{"reading", log.value().size()};
        return log.value().walk(
            counts,
            [&](const logtools::Record& record, std::uint64_t offset) {
                if (tracker.add(record, offset, counts)) {
                    building = wanted == 0 || tracker.runs().back().number == wanted;
                    if (building) builder.emplace(record.ts, plotDirectory ? Series::kept : Series::dropped);
                }
                if (building) builder->add(record);
            },
            [&](std::uint64_t offset) { progress.update(offset); });
    }();
    if (!walked) {
        report("cannot read '" + path + "': " + std::string{name(walked.error())});
        return exitFailure;
    }
    tracker.finish(counts, log.value().size());
    const auto& runList = tracker.runs();
    if (common.listOnly) {
        logtools::writeOut(logtools::describeRuns(runList, logtools::chooseRun(runList, wanted), logtools::RunList::all));
        return logtools::checkStandardOutput() ? exitOk : exitFailure;
    }
    const logtools::RunInfo* chosen = logtools::chooseRunOrReport(runList, wanted, path);
    if (chosen == nullptr) return exitFailure;

    const RunStats stats = builder->finish(*chosen);
    if (asJson) {
        writeJsonReport(stats, runList, logtools::writeOut);
    } else {
        logtools::writeOut(logtools::describeRuns(runList, chosen));
        logtools::writeOut(summary(stats, runList.size()));
    }
    if (!logtools::checkStandardOutput()) return exitFailure;
    if (plotter && !writePlots(stats, *plotter, *plotDirectory)) return exitFailure;
    return exitOk;
}

}  // namespace
}  // namespace vemra::stats

int main(int argc, char** argv) { return vemra::stats::run(argc, argv); }
