#pragma once
// The built player as a child process, for the integration tests: started
// with the options, environment, descriptors and limits a test asks for, its
// log read back as it grows, its standard error, and its exit; and the
// records the tests look for.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "records/records.hpp"
#include "testsupport/build_tree.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/files.hpp"
#include "testsupport/golden_records.hpp"
#include "testsupport/log_reader.hpp"

namespace vemra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string player = binaryDir() + "/vemra";
inline const std::string sampleGenerator = binaryDir() + "/vemra-samples";

// The "@src" of the records the tests look for: the log format's golden
// values, not the catalogue's under test.
inline const std::string_view displayPosition = goldenSrc(records::displayPosition);
inline const std::string_view halfFrameTaken = goldenSrc(records::halfFrameTaken);
inline const std::string_view workerSkipped = goldenSrc(records::workerSkipped);
inline const std::string_view windowFailed = goldenSrc(records::windowFailed);
inline const std::string_view gfxServed = goldenSrc(records::gfxBlockRequest);
inline const std::string_view gfxExchange = goldenSrc(records::gfxExchange);
inline const std::string_view gfxTransmitFailed = goldenSrc(records::gfxTransmitFailed);
inline const std::string_view gfxInvalid = goldenSrc(records::gfxResponseInvalid);
inline const std::string_view msxBlockRequest = goldenSrc(records::msxBlockRequest);
inline const std::string_view msxExchange = goldenSrc(records::msxExchange);
inline const std::string_view msxWriter = goldenSrc(records::msxWriter);
inline const std::string_view msxTransmitFailed = goldenSrc(records::msxTransmitFailed);
inline const std::string_view msxInvalid = goldenSrc(records::msxResponseInvalid);
inline const std::string_view cardReconnecting = goldenSrc(records::cardReconnecting);
inline const std::string_view cardBack = goldenSrc(records::cardBack);
inline const std::string_view audioReader = goldenSrc(records::audioReader);
inline const std::string_view audioUnavailable = goldenSrc(records::audioUnavailable);
inline const std::string_view readerNotFound = goldenSrc(records::readerNotFound);
inline const std::string_view sampleNotRegularFile = goldenSrc(records::sampleNotRegularFile);
inline const std::string_view sampleLoading = goldenSrc(records::sampleLoading);
inline const std::string_view sampleChunkA = goldenSrc(records::sampleChunkA);
inline const std::string_view playerStarted = goldenSrc(records::playerStarted);

inline std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

inline std::vector<std::uint8_t> unhex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string{text.substr(i, 2)}, nullptr, 16)));
    return out;
}

// A half-frame, counted from 0 in picture order: half h % 2 of frame h / 2.
struct Taken {
    unsigned id;
    unsigned halfFrame;
    unsigned next;
};

// A hand-over record: "F:H -> F':H'".
inline Taken parseTaken(const LogEntry& record) {
    unsigned f = 0, h = 0, nf = 0, nh = 0;
    const std::string frame = record["frame"];
    EXPECT_EQ(std::sscanf(frame.c_str(), "%u:%u -> %u:%u", &f, &h, &nf, &nh), 4) << frame;
    return {static_cast<unsigned>(std::stoul(record["id"])), 2 * f + h, 2 * nf + nh};
}

// SDL's disk audio driver announces itself on standard error; that is the
// library's line, not the player's.
inline std::string withoutDiskAudioNotice(const std::string& text) {
    std::istringstream lines{text};
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("CRITICAL: You are using the SDL disk i/o audio driver!") ||
            line.starts_with("CRITICAL:  Writing to file ["))
            continue;
        kept += line + "\n";
    }
    return kept;
}

// The state letter of process `pid` in /proc ('T': stopped); 0 when unknown.
inline char processState(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Standard error with SDL's disk-audio notices left out, line by line.
inline std::vector<std::string> errorLines(const std::string& standardError) {
    std::vector<std::string> lines;
    const std::string kept = withoutDiskAudioNotice(standardError);
    for (std::size_t start = 0; start < kept.size();) {
        const std::size_t end = kept.find('\n', start);
        lines.push_back(kept.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The player as a child process.

struct PlayerLaunch {
    PlayerLaunch(std::vector<std::string> options = {}, Environment environment = {})
        : options{std::move(options)}, environment{std::move(environment)} {}

    std::vector<std::string> options;   // after --log-path
    Environment environment;
    std::optional<std::string> logPath;  // default: vemra.log in the directory
    std::vector<int> closedStandard;     // of 0, 1 and 2: left closed in the player
    int standardError = -1;              // not -1: the player's standard error (a pipe, say) in place of a file
    std::optional<rlim_t> fileSizeLimit;
};

using Enough = std::function<bool(const LogEntries&)>;

class PlayerProcess {
public:
    PlayerProcess(const fs::path& directory, const PlayerLaunch& launch)
        : m_log{launch.logPath ? fs::path{*launch.logPath} : directory / "vemra.log"},
          m_output{directory / "stdout.txt"},
          m_error{directory / "stderr.txt"},
          m_reader{m_log} {
        ChildSetup setup;
        setup.arguments = {player, "--log-path", m_log.string()};
        setup.arguments.insert(setup.arguments.end(), launch.options.begin(), launch.options.end());
        setup.environment = launch.environment;
        setup.fileSizeLimit = launch.fileSizeLimit;
        const Fd input{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
        const Fd output{::open(m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        const Fd error{::open(m_error.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        setup.standard = {input.get(), output.get(), launch.standardError >= 0 ? launch.standardError : error.get()};
        for (const int fd : launch.closedStandard) setup.standard[static_cast<std::size_t>(fd)] = -1;
        m_child.emplace(player, setup);
    }

    bool started() const { return m_child->started(); }
    pid_t pid() const { return m_child->pid(); }
    bool running() { return m_child->running(); }

    // Until `done`, the player has ended, or `limit`; the log is read all along.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            m_reader.readNew();
            if (done()) return true;
            if (!m_child->running() || std::chrono::steady_clock::now() >= deadline) {
                m_reader.readNew();
                return done();
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    bool waitForLog(const Enough& enough, std::chrono::milliseconds limit) {
        return waitUntil([&] { return enough(m_reader.records()); }, limit);
    }
    bool waitForStandardError(std::string_view text, std::chrono::milliseconds limit) {
        return waitUntil([&] { return standardError().find(text) != std::string::npos; }, limit);
    }

    void signal(int number) { m_child->signal(number); }

    // The exit status; 128 + n after signal n; -1 when it had to be killed
    // because it did not end within `limit`.
    int waitForExit(std::chrono::milliseconds limit) {
        const int status = m_child->waitForExit(limit);
        m_reader.readNew();
        return status;
    }

    const LogReader& log() const { return m_reader; }
    const LogEntries& records() const { return m_reader.records(); }
    std::vector<std::string> malformedLines() const { return m_reader.malformedLines(); }
    std::string standardError() const { return readFile(m_error); }
    std::string standardOutput() const { return readFile(m_output); }

private:
    fs::path m_log;
    fs::path m_output;
    fs::path m_error;
    LogReader m_reader;
    std::optional<ChildProcess> m_child;
};

// How a run went, with everything it left.
struct Outcome {
    bool reached = false;  // the log showed enough before the close request
    int exitStatus = -1;
    std::string standardError;
    LogEntries records;
    std::vector<LogLine> lines;
    std::string unfinished;  // after the last line feed

    std::vector<std::string> malformedLines() const {
        std::vector<std::string> out;
        for (const LogLine& line : lines)
            if (!line.wellFormed) out.push_back(line.text);
        return out;
    }
};

inline Outcome outcomeOf(PlayerProcess& process, bool reached, std::chrono::milliseconds exitLimit) {
    Outcome outcome;
    outcome.reached = reached;
    outcome.exitStatus = process.waitForExit(exitLimit);
    outcome.standardError = process.standardError();
    outcome.records = process.log().records();
    outcome.lines = process.log().lines();
    outcome.unfinished = process.log().unfinished();
    return outcome;
}

inline Enough atLeast(std::string_view source, std::size_t count) {
    return [=](const LogEntries& records) { return countFrom(records, source) >= count; };
}

// After the first record from one of `events`, at least `count` painted
// half-frames.
inline Enough paintingGoesOnAfter(std::vector<std::string_view> events, std::size_t count) {
    return [=](const LogEntries& records) {
        std::size_t first = records.size();
        for (const std::string_view event : events) first = std::min(first, indexOfFirst(records, event));
        return first < records.size() &&
               countFrom(LogEntries(records.begin() + static_cast<std::ptrdiff_t>(first), records.end()),
                         halfFrameTaken) >= count;
    };
}

}  // namespace vemra::test
