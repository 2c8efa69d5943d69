// vemra-stats: one run of a player's log at a glance: frame rate, card round
// trips, the music card against playback, warnings, errors and stops.

#include <getopt.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "logtools/runs.hpp"
#include "logtools/tool.hpp"
#include "stats/stats.hpp"

namespace vemra::stats {
namespace {

using logtools::exitFailure;
using logtools::exitOk;
using logtools::exitUsage;
using logtools::report;

// Printed through data() as a C string, so it has to stay a terminated literal.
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
    "Lines that are not whole records of the player are skipped and counted.\n"
    "Exit status: 0 if OK, 1 on a failure (unreadable log, no such run, gnuplot\n"
    "failed), 2 on a command-line mistake. See vemra-stats(1).\n";

constexpr unsigned maxRun = 1'000'000;

// An existing directory is no error. Only the failure to make one is reported here; gnuplot's
// failures are just returned.
Status writePlots(const RunStats& stats, const std::string& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        report("cannot make the directory '" + directory + "': " + error.message());
        return Error::Unexpected;
    }
    Result<logtools::Helper> gnuplot = logtools::Helper::start({"gnuplot"});
    if (!gnuplot) return gnuplot.error();
    const Status written = gnuplot.value().write(plotScript(stats, directory));
    // finish() is called even after a failed write, so the helper is not left unfinished. The
    // write error, being the earlier one, is returned in preference.
    const Status done = gnuplot.value().finish();
    return written ? done : written;
}

int run(int argc, char** argv) {
    // Values from 256 up cannot collide with the characters getopt_long itself returns, such as
    // '?' for an unknown option.
    enum Option { json = 256, plots, runNumber, runs, help, version };
    static const option options[] = {
        {"json", no_argument, nullptr, json},           {"plots", required_argument, nullptr, plots},
        {"run", required_argument, nullptr, runNumber}, {"runs", no_argument, nullptr, runs},
        {"help", no_argument, nullptr, help},           {"version", no_argument, nullptr, version},
        {nullptr, 0, nullptr, 0}};
    bool asJson = false;
    bool listOnly = false;
    std::optional<std::string> plotDirectory;
    std::size_t wanted = 0;  // 0: the last run
    // Silences getopt's own messages; optionError answers for a bad option instead.
    opterr = 0;
    for (int option; (option = ::getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (option) {
            case json: asJson = true; break;
            case plots: plotDirectory = optarg; break;
            case runNumber: {
                const auto value = logtools::positiveOption("--run", optarg, maxRun);
                if (!value) return exitUsage;
                wanted = *value;
                break;
            }
            case runs: listOnly = true; break;
            // Takes effect as soon as it is met: later arguments are not looked at and no LOG is
            // needed.
            case help: std::fputs(helpText.data(), stdout); return exitOk;
            case version: std::fputs(logtools::versionText().c_str(), stdout); return exitOk;
            default: return logtools::optionError(options, argv);
        }
    }
    // After the options, optind is the index of the first operand, and exactly one must remain.
    // For "vemra-stats --json a.log" argc is 3 and optind 2, so the path is argv[2].
    if (optind + 1 != argc) return logtools::usageError(optind == argc ? "no LOG given" : "more than one LOG given");
    const std::string path = argv[optind];

    Result<logtools::LogFile> log = logtools::openLog(path);
    if (!log) return exitFailure;

    // One walk: the runs are told apart as they come, and only the wanted
    // one (the latest so far, without --run) is summed up.
    logtools::RunTracker tracker;
    // Without --run each new run replaces the builder, which drops the figures of the run before.
    // Memory therefore holds one run's figures at a time.
    std::optional<StatsBuilder> builder;
    // False until a wanted run begins, so records ahead of the first run are not summed up.
    bool building = false;
    logtools::LineCounts counts;
    // Called on the spot, so that `progress` is destroyed before any message or result below is
    // printed.
    const Status walked = [&] {
        logtools::Progress progress{"reading", log.value().size()};
        return log.value().walk(
            0, log.value().size(), counts,
            [&](const logtools::Record& record, std::uint64_t offset) {
                if (tracker.add(record, offset, counts)) {
                    // With --run 2 on a log of three runs this is false, true, false: the third
                    // run stops the adding, and the builder keeps run 2. The record that opens a
                    // run is itself added below, after the builder is made.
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
    // No later record closes the last run, so the final counts and the log's end are handed over
    // here, before the list is used.
    tracker.finish(counts, log.value().size());
    const auto& runList = tracker.runs();
    const logtools::RunInfo* chosen = logtools::chooseRun(runList, wanted);
    // Comes before the check for a missing run, so --runs exits with 0 even when the log holds
    // none, and --json and --plots have no effect beside it.
    if (listOnly) {
        std::fputs(logtools::describeRuns(runList, chosen).c_str(), stdout);
        return exitOk;
    }
    if (chosen == nullptr) {
        report(runList.empty() ? "no run of the player in '" + path + "'"
                               : "no run " + std::to_string(wanted) + " in '" + path + "': it holds " +
                                     std::to_string(runList.size()));
        return exitFailure;
    }

    // The builder has a value here only because chooseRun and the walk pick the same run: the last
    // one for 0, otherwise the one numbered `wanted`. Change both together.
    const RunStats stats = builder->finish(*chosen);
    // The JSON goes out without the run list in front, so a script can parse the whole output.
    if (asJson) {
        std::fputs((toJson(stats, runList).dump(2) + "\n").c_str(), stdout);
    } else {
        std::fputs(logtools::describeRuns(runList, chosen).c_str(), stdout);
        std::fputs(summary(stats, runList.size()).c_str(), stdout);
    }
    // Puts the figures out before gnuplot starts. They stay valid when plotting fails, and only
    // the exit status tells of it.
    std::fflush(stdout);
    if (plotDirectory && !writePlots(stats, *plotDirectory)) return exitFailure;
    return exitOk;
}

}  // namespace
}  // namespace vemra::stats

int main(int argc, char** argv) { return vemra::stats::run(argc, argv); }
