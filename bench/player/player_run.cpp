// One run of the real player for the end-to-end benchmarks: started against
// the card service, its log read as it grows, its CPU time and memory sampled.

#include "player_run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "testsupport/child_process.hpp"
#include "testsupport/files.hpp"
#include "testsupport/process_figures.hpp"

namespace vemra::bench {
namespace {

using namespace std::chrono_literals;
using test::cpuNanoseconds;
using test::residentKiB;

// The log's "@ts" comes from the real-time clock, so every moment the
// benchmark picks is taken on the same clock.
double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleepUntilMs(double wallMs) {
    const double left = wallMs - nowMs();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(left));
}

std::string tail(const std::string& text, std::size_t size) {
    return text.size() <= size ? text : text.substr(text.size() - size);
}

// The lines of a file that another process is still appending to.
class LogTail {
public:
    explicit LogTail(std::string path) : m_path{std::move(path)} {}
    ~LogTail() {
        if (m_fd >= 0) ::close(m_fd);
    }
    LogTail(const LogTail&) = delete;
    LogTail& operator=(const LogTail&) = delete;

    // Reads what has been appended; complete lines go to `records`.
    void poll(std::vector<RunRecord>& records) {
        if (m_fd < 0) m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) return;
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
            if (got <= 0) break;
            m_partial.append(chunk, static_cast<std::size_t>(got));
        }
        std::size_t start = 0;
        for (std::size_t end; (end = m_partial.find('\n', start)) != std::string::npos; start = end + 1)
            records.push_back(parse(m_partial.substr(start, end - start)));
        m_partial.erase(0, start);
    }

private:
    static RunRecord parse(std::string line) {
        RunRecord record;
        record.ts = 0;
        if (line.rfind("@ts=", 0) == 0) {
            const char* begin = line.data() + 4;
            std::from_chars(begin, line.data() + line.size(), record.ts);
        }
        constexpr std::string_view srcKey = "@src=\"";
        if (const auto at = line.find(srcKey); at != std::string::npos) {
            const auto from = at + srcKey.size();
            const auto to = line.find('"', from);
            if (to != std::string::npos) record.src = line.substr(from, to - from);
        }
        record.line = std::move(line);
        return record;
    }

    std::string m_path;
    int m_fd = -1;
    std::string m_partial;
};

}  // namespace

std::int64_t RunRecord::field(std::string_view key) const {
    const std::string needle = " " + std::string{key} + "=";
    const auto at = line.find(needle);
    if (at == std::string::npos) return -1;
    const char* begin = line.data() + at + needle.size();
    std::int64_t value = -1;
    if (std::from_chars(begin, line.data() + line.size(), value).ec != std::errc{}) return -1;
    return value;
}

PlayerRun runPlayer(const vemra::test::CardService& service, const PlayerRunOptions& options) {
    PlayerRun run;
    const vemra::test::TempDir scratch{"vemra-bench"};
    if (scratch.path().empty()) {
        run.failure = "cannot make a scratch directory";
        return run;
    }
    const std::string logPath = scratch.file("vemra.log");
    const std::string outPath = scratch.file("player.out");

    std::vector<std::string> arguments{options.player, "--log-path", logPath};
    const std::vector<std::string> readers = service.readerOptions();
    arguments.insert(arguments.end(), readers.begin(), readers.end());
    // No sound card: the sound goes to a file at the pace of a real device.
    // Without a display, no window system either.
    const vemra::test::Environment environment{
        {"SDL_AUDIODRIVER", "disk"},
        {"SDL_DISKAUDIOFILE", scratch.file("audio.u8")},
        {"SDL_VIDEODRIVER", options.display.empty() ? std::optional<std::string>{"dummy"} : std::nullopt},
        {"DISPLAY", options.display.empty() ? std::nullopt : std::optional{options.display}},
        {"VEMRA_FULLSCREEN", options.fullscreen ? std::optional<std::string>{"1"} : std::nullopt},
        {"VEMRA_RECONNECT", options.reconnect ? std::optional<std::string>{"1"} : std::nullopt},
    };
    // Standard input from /dev/null, standard output and error to one file.
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    vemra::test::ChildSetup setup;
    setup.arguments = arguments;
    setup.environment = environment;
    setup.standard = {input, output, output};
    vemra::test::ChildProcess player{options.player, setup};
    ::close(input);
    ::close(output);
    const pid_t pid = player.pid();
    if (input < 0 || output < 0 || !player.started()) {
        run.failure = "cannot start " + options.player + ": " + std::strerror(errno);
        return run;
    }

    // The first frame record starts the clock; the warm-up keeps the start-up
    // (connections, the first exchanges, the first callback) out of the figures.
    LogTail log{logPath};
    const double startedMs = nowMs();
    for (;;) {
        log.poll(run.records);
        bool found = false;
        for (const RunRecord& record : run.records) {
            if (record.src == frameRecord) {
                run.firstFrameMs = static_cast<double>(record.ts);
                found = true;
                break;
            }
        }
        if (found) break;
        if (!player.running() || nowMs() - startedMs > 30'000) {
            run.failure = "no frame record; player output: " + tail(vemra::test::readFile(outPath), 400);
            return run;  // the player, when still running, is killed on the way out
        }
        std::this_thread::sleep_for(10ms);
    }

    if (options.onFirstFrame) options.onFirstFrame(pid);
    run.measureBegin = run.firstFrameMs + options.warmUpMs;
    sleepUntilMs(run.measureBegin);
    const double cpuBegin = cpuNanoseconds(pid);
    const double serverBegin = options.displayServer > 0 ? cpuNanoseconds(options.displayServer) : 0;
    const double wallBegin = nowMs();
    run.measureEnd = run.measureBegin + options.measureMs;
    if (options.sampleEveryMs > 0) {
        for (double at = run.measureBegin; at <= run.measureEnd; at += options.sampleEveryMs) {
            sleepUntilMs(at);
            run.samples.push_back({nowMs(), residentKiB(pid), cpuNanoseconds(pid) / 1e6});
            log.poll(run.records);  // a long run's log is read as it grows, not all at the end
        }
    }
    sleepUntilMs(run.measureEnd);
    const double cpuEnd = cpuNanoseconds(pid);
    const double serverEnd = options.displayServer > 0 ? cpuNanoseconds(options.displayServer) : 0;
    const double wallEnd = nowMs();
    run.cpuPercent = (cpuEnd - cpuBegin) / 1e6 / (wallEnd - wallBegin) * 100.0;
    run.displayServerCpuPercent = (serverEnd - serverBegin) / 1e6 / (wallEnd - wallBegin) * 100.0;

    player.signal(SIGTERM);
    run.exitStatus = player.waitForExit(15'000ms);  // killed when it did not end
    if (run.exitStatus < 0) {
        run.failure = "the player did not end within 15 s of SIGTERM";
    } else if (run.exitStatus != 0) {
        run.failure = "the player ended with " + std::to_string(run.exitStatus) + ": " + tail(vemra::test::readFile(outPath), 400);
    }
    log.poll(run.records);
    run.audio = vemra::test::readFile(scratch.file("audio.u8"));
    return run;
}

const vemra::test::CardService& cardService(const vemra::test::CardServiceOptions& options) {
    static std::unique_ptr<vemra::test::CardService> current;
    static vemra::test::CardServiceOptions currentOptions;
    const bool same = current && currentOptions.graphicsCards == options.graphicsCards &&
                      currentOptions.musicCard == options.musicCard && currentOptions.latency == options.latency &&
                      currentOptions.cardOptions == options.cardOptions;
    if (!same) {
        current.reset();  // one service per process at a time
        current = std::make_unique<vemra::test::CardService>(options);
        currentOptions = options;
    }
    return *current;
}

}  // namespace vemra::bench
