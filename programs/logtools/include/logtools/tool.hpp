#pragma once
// What the log's companion programs share besides reading the log: their
// command line, a progress bar on standard error, and the helper programs
// they feed (ffmpeg, gnuplot) through a pipe. Messages and exit statuses come
// from program/program.hpp, shared with every companion program.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/result.hpp"
#include "logtools/log_reader.hpp"
#include "logtools/runs.hpp"
#include "program/program.hpp"

namespace vemra::logtools {

using program::exitFailure;
using program::exitOk;
using program::exitUsage;
using program::positiveOption;
using program::report;
using program::usageError;

// One of a program's own long options.
struct OwnOption {
    const char* name;
    bool takesValue;
    std::function<bool(const char* value)> take;  // false after reporting a mistake
};

// What the log programs' command lines have besides their own options.
struct CommonRequest {
    std::string log;      // the one LOG
    std::size_t run = 0;  // --run K; 0: the last
    bool listOnly = false;  // --runs
};

// Whether a program takes --run K and --runs: those that look back on a
// whole log do; vemra-watch, which follows the latest run, does not.
enum class RunOptions : std::uint8_t { taken, none };

// What else a program's command line takes.
struct CommandLineShape {
    RunOptions runOptions = RunOptions::taken;
    std::string_view defaultLog;  // the LOG when none is given; empty: LOG must be given
};

// Reads the command line: the program's own options, --run K and --runs (as
// `shape` says), --help, --version and one LOG. An exit status when the
// program is to end at once (after its help, its version or a mistake).
std::optional<int> readCommandLine(int argc, char** argv, std::string_view helpText,
                                   const std::vector<OwnOption>& own, CommonRequest& request,
                                   const CommandLineShape& shape = {});

// Run `number` of the log (the last for 0), or nullptr after saying why
// there is none.
const RunInfo* chooseRunOrReport(const std::vector<RunInfo>& runs, std::size_t number, const std::string& log);

// Opens the log file `path` for reading in pieces, walked as often as
// `walks` says, or reports why not.
Result<LogFile> openLog(std::string_view path, Walks walks);

// A progress bar on standard error, drawn only when standard error is a
// terminal: a pipe or a file gets nothing, so scripts see no noise.
class Progress {
public:
    Progress(std::string label, std::uint64_t total);
    ~Progress() { done(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(std::uint64_t reached);
    // Clears the bar.
    void done();

private:
    std::string m_label;
    std::uint64_t m_total;
    bool m_shown;
    int m_lastPercent = -1;
};

// A helper program fed through its standard input; its output and messages
// go where ours go.
class Helper {
public:
    // Starts argv[0], looked up in PATH, in `workingDirectory` (empty: ours).
    // Reports on standard error and fails when it cannot be started
    // (FileNotFound when it is not installed).
    static Result<Helper> start(const std::vector<std::string>& argv, const std::string& workingDirectory = {});

    Helper(Helper&& other) noexcept;
    Helper& operator=(Helper&&) = delete;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper();

    // All of `bytes` to its input. BrokenPipe when it has gone (its own
    // message says why).
    Status write(ByteView bytes) noexcept;
    Status write(std::string_view text) noexcept { return write(asBytes(text)); }

    // Closes its input and waits for it. Reports and fails (Unexpected)
    // unless it exits with status 0.
    Status finish();

private:
    Helper(std::string name, pid_t pid, Fd input) noexcept;

    std::string m_name;
    pid_t m_pid = -1;
    Fd m_input;
};

// `path` as ffmpeg must be given it: through its file protocol, so that a
// name beginning with "-" is no option and one with a colon no protocol.
std::string ffmpegFile(const std::string& path);
// The same for a name that ffmpeg's image sequence muxer expands: a "%" in
// `path` stands for itself; `pattern` (such as "frame-%08d.png") is appended
// as it is.
std::string ffmpegFileSequence(const std::string& path, std::string_view pattern);

// A file a helper program wrote is there and holds at least `atLeast`
// bytes; otherwise it says so and fails: a helper may report success on a
// full disk.
Status checkWritten(const std::string& path, std::uint64_t atLeast = 1);

// `text` to standard output, whole: a NUL in it is a byte like any other.
void writeOut(std::string_view text);

// Everything written to standard output reached it; otherwise says so and
// fails (a full disk, a closed pipe).
Status checkStandardOutput();

}  // namespace vemra::logtools
