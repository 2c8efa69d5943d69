// The log programs' shared command line, progress bar and helper programs.

#include "logtools/tool.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>

#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "base/stderr.hpp"
#include "program/printable.hpp"

// Carries a log program from its arguments to its last exit check. readCommandLine fills the
// shared request and passes a program's own options to their callbacks; openLog and
// chooseRunOrReport then report their own failures, so callers need only stop. Helper feeds a
// child program through a pipe, in the order start, write, finish. Output sent through writeOut is
// buffered, so checkStandardOutput has to come after it to learn whether it arrived.
extern char** environ;

namespace vemra::logtools {

// Nothing returned means the program goes on with `request` filled in; a value is the exit status
// to end with at once, after a mistake as well as after --help or --version.
std::optional<int> readCommandLine(int argc, char** argv, std::string_view helpText,
                                   const std::vector<OwnOption>& own, CommonRequest& request,
                                   const CommandLineShape& shape) {
    // Above every byte: getopt reports an unknown short option by its byte.
    enum Common { run = 256, runs, help, version, ownFrom };
    constexpr unsigned maxRun = 1'000'000;
    std::vector<option> options;
    // An own option's value is its index plus ownFrom (260), so own[2] comes back from getopt as
    // 262 and the subtraction below finds it again. New common options belong before ownFrom.
    for (std::size_t i = 0; i < own.size(); ++i)
        options.push_back({own[i].name, own[i].takesValue ? required_argument : no_argument, nullptr,
                           ownFrom + int(i)});
    // Without these entries, --run and --runs are refused as unknown options.
    if (shape.runOptions == RunOptions::taken) {
        options.push_back({"run", required_argument, nullptr, run});
        options.push_back({"runs", no_argument, nullptr, runs});
    }
    options.push_back({"help", no_argument, nullptr, help});
    options.push_back({"version", no_argument, nullptr, version});
    // getopt_long finds the end of the table by this entry of zeros.
    options.push_back({nullptr, 0, nullptr, 0});

    // Silences getopt's own messages; the default case below words them instead.
    opterr = 0;
    for (int option; (option = ::getopt_long(argc, argv, "", options.data(), nullptr)) != -1;) {
        if (option >= ownFrom) {
            // No message is added here, so a callback that returns false must already have told
            // the user why. For an option without a value it is given a null pointer.
            if (!own[std::size_t(option - ownFrom)].take(optarg)) return exitUsage;
            continue;
        }
        switch (option) {
            case run: {
                const auto number = positiveOption("--run", optarg, maxRun);
                if (!number) return exitUsage;
                request.run = *number;
                break;
            }
            case runs: request.listOnly = true; break;
            case help: std::fwrite(helpText.data(), 1, helpText.size(), stdout); return exitOk;
            case version:
                program::printVersion();
                return exitOk;
            default: {
                // An unknown short option, named by its byte: getopt may
                // still be inside a group of them ("-xy").
                if (optopt > 0 && optopt < run) {
                    const char letter = char(optopt);
                    return usageError("unknown option '-" + program::printable({&letter, 1}) + "'");
                }
                // A known option without its value; otherwise an unknown
                // long one, or one given a value it does not take
                // ("--json=1"), named as it was typed: a typo may hold any byte.
                for (const struct option& known : options)
                    if (known.name != nullptr && known.val == optopt && known.has_arg == required_argument)
                        return usageError(std::string{"option '--"} + known.name + "' needs a value");
                return usageError("unknown option '" + program::printable(argv[optind - 1]) + "'");
            }
        }
    }
    // optind now stands at the first argument that is no option; equal to argc, it means no LOG
    // was typed.
    if (optind == argc && !shape.defaultLog.empty()) {
        request.log = shape.defaultLog;
        return std::nullopt;
    }
    if (optind + 1 != argc) return usageError(optind == argc ? "no LOG given" : "more than one LOG given");
    request.log = argv[optind];
    return std::nullopt;
}

// Null comes back only after a message: asking for run 5 of a log with three gives "no run 5 in
// '...': it holds 3".
const RunInfo* chooseRunOrReport(const std::vector<RunInfo>& runs, std::size_t number, const std::string& log) {
    const RunInfo* chosen = chooseRun(runs, number);
    if (chosen == nullptr)
        report(runs.empty() ? "no run of the player in '" + log + "'"
                            : "no run " + std::to_string(number) + " in '" + log + "': it holds " +
                                  std::to_string(runs.size()));
    return chosen;
}

Result<LogFile> openLog(std::string_view path, Walks walks) {
    Result<LogFile> log = LogFile::open(path, walks);
    if (!log) report("cannot read '" + std::string{path} + "': " + std::string{name(log.error())});
    return log;
}

// The bar is drawn only on a terminal, so a redirected stderr gets no carriage returns or escape
// codes.
Progress::Progress(std::string label, std::uint64_t total)
    : m_label{std::move(label)}, m_total{total}, m_shown{::isatty(STDERR_FILENO) == 1} {}

void Progress::update(std::uint64_t reached) {
    if (!m_shown || m_total == 0) return;
    // Capping at the total keeps the percentage at 100 or below, and with it `width - filled` from
    // going negative. 50 of 200 gives 25 %, which is 25 * 30 / 100 = 7 marks and 23 spaces.
    const int percent = static_cast<int>(std::min<std::uint64_t>(reached, m_total) * 100 / m_total);
    // Callers may report every offset; the terminal is written to only when the whole percentage
    // changes.
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    constexpr int width = 30;
    const int filled = percent * width / 100;
    const std::string bar = "\r" + m_label + " [" + std::string(std::size_t(filled), '#') +
                            std::string(std::size_t(width - filled), ' ') + "] " + std::to_string(percent) + " %";
    writeAll(STDERR_FILENO, bar);
}

void Progress::done() {
    // Returns to the line's start and erases it, but only if a bar was drawn. The reset below
    // makes a second call do nothing.
    if (m_shown && m_lastPercent >= 0) writeAll(STDERR_FILENO, "\r\033[K");
    m_lastPercent = -1;
}

Helper::Helper(std::string name, pid_t pid, Fd input) noexcept
    : m_name{std::move(name)}, m_pid{pid}, m_input{std::move(input)} {}

// The source's pid becomes -1, so that its destructor does not wait for a child that now belongs
// to this object.
Helper::Helper(Helper&& other) noexcept
    : m_name{std::move(other.m_name)}, m_pid{std::exchange(other.m_pid, -1)}, m_input{std::move(other.m_input)} {}

Helper::~Helper() {
    // Covers callers that return early: the child still gets its end of input and is waited for.
    // The result is lost here, so call finish() where it matters.
    if (m_pid > 0) (void)finish();
}

Result<Helper> Helper::start(const std::vector<std::string>& argv, const std::string& workingDirectory) {
    // A helper that dies must show as a failed write here, not end us.
    std::signal(SIGPIPE, SIG_IGN);

    int ends[2];
    // Close-on-exec keeps the write end out of this child and of helpers started later. A child
    // holding a copy would keep the pipe open, and its reader would never see the end of input.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        report("cannot make a pipe for " + argv[0] + ": " + std::strerror(errno));
        return Error::SystemResources;
    }
    Fd readEnd{ends[0]};
    Fd writeEnd{ends[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard input does not inherit close-on-exec, so it alone survives into the
    // helper.
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
    if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence strerror(failed)
    // below.
    const int failed = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        report("cannot start " + argv[0] + ": " + std::strerror(failed));
        return fileErrorName(FileCall::open, failed);
    }
    return Helper{argv[0], pid, std::move(writeEnd)};
}

Status Helper::write(ByteView bytes) noexcept {
    if (!writeAll(m_input.get(), asText(bytes))) return errno == EPIPE ? Error::BrokenPipe : Error::Unexpected;
    return {};
}

Status Helper::finish() {
    // Closing the pipe must come before waiting: a helper that reads to the end of its input would
    // otherwise never exit, and waitpid never return.
    m_input.reset();
    // Already waited for, or moved from: nothing is left to report, so a failure is told only by
    // the first call.
    if (m_pid <= 0) return {};
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    m_pid = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    report(m_name + (WIFEXITED(status) ? " failed with exit status " + std::to_string(WEXITSTATUS(status))
                                        : " was ended by signal " + std::to_string(WTERMSIG(status))));
    return Error::Unexpected;
}

// The prefix makes ffmpeg take the rest as a file name, even one such as "a:b.mp4" that looks like
// a protocol.
std::string ffmpegFile(const std::string& path) { return "file:" + path; }

std::string ffmpegFileSequence(const std::string& path, std::string_view pattern) {
    std::string name = "file:";
    // ffmpeg expands % in the whole sequence name, so the folder's own are doubled: "50%" becomes
    // "file:50%%/frame-%08d.png". The pattern's % stays single to be expanded.
    for (const char c : path) name += c == '%' ? std::string{"%%"} : std::string{c};
    return name + "/" + std::string{pattern};
}

Status checkWritten(const std::string& path, std::uint64_t atLeast) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // A missing file fails as a short one does. A WAV file of 1000 sound bytes, for instance, is
    // asked for with 1044.
    if (!error && size >= atLeast) return {};
    report("'" + path + "' was not written whole" +
           (error ? ": " + error.message() : " (" + std::to_string(size) + " bytes)") + "; is the disk full?");
    return Error::InputOutput;
}

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

Status checkStandardOutput() {
    // The flush brings out failures of text still buffered; ferror remembers those of earlier
    // writes.
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return {};
    report("cannot write to standard output: " + std::string{errno != 0 ? std::strerror(errno) : "write failed"});
    return Error::InputOutput;
}

}  // namespace vemra::logtools
