#pragma once
// The built player as a child process, for the integration tests: started
// with the options, environment, descriptors and limits a test asks for, its
// log read back as it grows, its standard error, and its exit. The fixture
// gives each test a private directory and the headless set-up CI has.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "records/records.hpp"
#include "testbed/card_service.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/files.hpp"
#include "testsupport/golden_records.hpp"
#include "testsupport/logfmt_reader.hpp"
#include "testsupport/run_process.hpp"

namespace vemra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMRA_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(VEMRA_THREAD_SANITIZER)
inline constexpr bool underThreadSanitizer = true;  // and so is the player, built alongside
#else
inline constexpr bool underThreadSanitizer = false;
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMRA_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VEMRA_ADDRESS_SANITIZER)
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif

inline const std::string player = VEMRA_BINARY_DIR "/vemra";
inline const std::string sampleGenerator = VEMRA_BINARY_DIR "/vemra-samples";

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
inline const std::string_view audioReader = goldenSrc(records::audioReader);
inline const std::string_view audioUnavailable = goldenSrc(records::audioUnavailable);
inline const std::string_view readerNotFound = goldenSrc(records::readerNotFound);
inline const std::string_view sampleNotRegularFile = goldenSrc(records::sampleNotRegularFile);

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
inline Taken parseTaken(const Record& record) {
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

// ---------------------------------------------------------------------------
// The player as a child process.

struct PlayerLaunch {
    PlayerLaunch(std::vector<std::string> options = {}, Environment environment = {})
        : options{std::move(options)}, environment{std::move(environment)} {}

    std::vector<std::string> options;   // after --log-path
    Environment environment;
    std::optional<std::string> logPath;  // default: vemra.log in the directory
    std::vector<int> closedStandard;     // of 0, 1 and 2: left closed in the player
    std::optional<rlim_t> fileSizeLimit;
};

using Enough = std::function<bool(const Records&)>;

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
        setup.standard = {input.get(), output.get(), error.get()};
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
    const Records& records() const { return m_reader.records(); }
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
    Records records;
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
    return [=](const Records& records) { return countFrom(records, source) >= count; };
}

// After the first record from one of `events`, at least `count` painted
// half-frames.
inline Enough paintingGoesOnAfter(std::vector<std::string_view> events, std::size_t count) {
    return [=](const Records& records) {
        std::size_t first = records.size();
        for (const std::string_view event : events) first = std::min(first, indexOfFirst(records, event));
        return first < records.size() &&
               countFrom(Records(records.begin() + static_cast<std::ptrdiff_t>(first), records.end()),
                         halfFrameTaken) >= count;
    };
}

// ---------------------------------------------------------------------------
// What every log must be, whatever went wrong around the player.

// A write that fails part-way (a full disk, a file-size limit) leaves the
// start of a record behind, and the player ends it with a line feed before
// its next record. A test knows where: the size the file had when it could
// grow no further. A fragment can look like a whole record (cut just after a
// key's "=" or inside a number), so only the lines a test names may be one.
struct TornLines {
    std::vector<std::uintmax_t> lineFeedsAt;  // lines that may be fragments
    bool atTheEnd = false;                    // the file may end in one
    bool at(const LogLine& line) const {
        return std::find(lineFeedsAt.begin(), lineFeedsAt.end(), line.lineFeedAt) != lineFeedsAt.end();
    }
};
inline const TornLines noTornLines{};

// Every line is a well-formed record, and nothing was written twice: no line
// repeats, and every counter the records carry moves strictly forward (the
// half-frames taken and each card's half-frames served, the music blocks
// asked for and stored, the audio reads). Only where `torn` allows may a line
// be the start of a record cut short, standing on a line of its own (the
// next record is whole), or be the unfinished end of the file.
inline void expectSoundLog(const Outcome& run, const TornLines& torn) {
    std::set<std::string> seen;
    Records records;
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
        const LogLine& line = run.lines[i];
        // The reader search writes the same lines for every card it looks
        // for, and a fast start-up searches several within one millisecond.
        const bool searchRecord = line.text.find("(main.cardSelect)\"") != std::string::npos;
        if (!searchRecord) {
            EXPECT_TRUE(seen.insert(line.text).second) << "written twice: " << line.text;
        }
        if (!torn.at(line)) {
            EXPECT_TRUE(line.wellFormed) << "malformed line " << i << ": " << line.text;
            if (line.wellFormed) records.push_back(*parseRecord(line.text));
            continue;
        }
        EXPECT_TRUE(line.text.starts_with("@ts=")) << "not the start of a record: " << line.text;
        if (i + 1 < run.lines.size()) {
            EXPECT_TRUE(run.lines[i + 1].wellFormed) << "no whole record after the torn line " << line.text;
        }
    }
    if (!run.unfinished.empty()) {
        EXPECT_TRUE(torn.atTheEnd) << "unfinished last line: " << run.unfinished;
        EXPECT_TRUE(run.unfinished.starts_with("@ts=")) << run.unfinished;
    }

    // Each counter's last value, by the stream it counts.
    std::map<std::string, long long> last;
    const auto forward = [&](const std::string& stream, long long value, const Record& record) {
        const auto [at, inserted] = last.try_emplace(stream, value);
        if (!inserted) {
            EXPECT_GT(value, at->second) << stream << " went back or repeated at " << record["@ts"];
            at->second = value;
        }
    };
    for (const Record& record : records) {
        if (record.from(halfFrameTaken)) {
            forward("taken", parseTaken(record).halfFrame, record);
        } else if (record.from(gfxServed)) {
            unsigned frame = 0, half = 0;
            EXPECT_EQ(std::sscanf(record["frame"].c_str(), "%u:%u", &frame, &half), 2);
            forward("served by card " + record["id"], 2 * frame + half, record);
        } else if (record.from(msxBlockRequest)) {
            forward("music block", std::stoll(record["message"]), record);
        } else if (record.from(msxWriter)) {
            forward("song writer", std::stoll(record["writer__index"]), record);
        } else if (record.from(audioReader)) {
            forward("song reader", std::stoll(record["reader__index"]), record);
        }
    }
}

// For a player under a real X server, where the renderer is Mesa's llvmpipe;
// `directory` takes the suppression file. Under ThreadSanitizer: llvmpipe is
// not instrumented and synchronises its own threads with bare futexes, so
// ThreadSanitizer sees its mutexes destroyed "racing" with its workers (ours
// it still sees); and once the X server is gone, Xlib unlocks its display
// lock a second time on the way back from its IO-error exit handler. Under
// AddressSanitizer: Mesa's driver is unloaded with the window and leaves
// allocations whose stacks point into the unloaded library, which no
// suppression can name; the headless runs check our own leaks.
inline Environment underX(const fs::path& directory, const std::string& display) {
    Environment environment{{"SDL_VIDEODRIVER", std::nullopt}, {"SDL_AUDIODRIVER", "dummy"}, {"DISPLAY", display}};
    if (underAddressSanitizer) {
        const char* options = std::getenv("ASAN_OPTIONS");
        environment.emplace_back("ASAN_OPTIONS", std::string{options != nullptr ? options : ""} + ":detect_leaks=0");
    }
    if (underThreadSanitizer) {
        const fs::path suppressions = directory / "tsan.supp";
        std::ofstream{suppressions} << "race:swrast_dri.so\nmutex:libX11.so\n";
        const char* options = std::getenv("TSAN_OPTIONS");
        environment.emplace_back("TSAN_OPTIONS", std::string{options != nullptr ? options : ""} +
                                                     " suppressions=" + suppressions.string());
    }
    return environment;
}

// ---------------------------------------------------------------------------
// The fixture: a private directory for the log, the sound and the samples.

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(directory.empty()); }

    fs::path logFile() const { return directory / "vemra.log"; }
    fs::path soundFile() const { return directory / "sound.u8"; }

    // No window system, no sound card: what CI has.
    Environment headless() const {
        return {{"SDL_VIDEODRIVER", "dummy"},
                {"SDL_AUDIODRIVER", "disk"},
                {"SDL_DISKAUDIOFILE", soundFile().string()}};
    }

    Environment underX(const std::string& display) const { return test::underX(directory, display); }

    // Starts the player on a new log and sound file.
    std::unique_ptr<PlayerProcess> start(const PlayerLaunch& launch) {
        fs::remove(logFile());
        fs::remove(soundFile());
        auto process = std::make_unique<PlayerProcess>(directory, launch);
        EXPECT_TRUE(process->started());
        return process;
    }

    // Starts the player, waits until its log is `enough`, sends `closeSignal`
    // and waits for its end. Without `enough` it waits for an end of its own.
    Outcome run(const std::vector<std::string>& options, const Enough& enough, int closeSignal = SIGTERM,
                std::optional<Environment> environment = std::nullopt) {
        PlayerLaunch launch{options, environment ? *environment : headless()};
        return run(launch, enough, closeSignal);
    }
    Outcome run(const PlayerLaunch& launch, const Enough& enough, int closeSignal = SIGTERM) {
        std::unique_ptr<PlayerProcess> started = start(launch);
        PlayerProcess& process = *started;
        bool reached = false;
        if (enough) {
            reached = process.waitForLog(enough, 20s);
            process.signal(closeSignal);
        } else {
            process.waitUntil([] { return false; }, 20s);
        }
        return outcomeOf(process, reached, 15s);
    }

    const TempDir scratch{"vemra-player-itest"};
    const fs::path directory = scratch.path();
};

inline CardServiceOptions cardsWith(unsigned graphics, bool music, std::vector<std::string> faults = {}) {
    CardServiceOptions options;
    options.graphicsCards = graphics;
    options.musicCard = music;
    options.cardOptions = std::move(faults);
    return options;
}

inline std::vector<std::string> graphicsOptions(const CardService& service, unsigned count) {
    std::vector<std::string> options;
    for (unsigned i = 0; i < count; ++i)
        options.insert(options.end(), {"--card-gfx-" + std::to_string(i), service.graphicsReader(i)});
    return options;
}

}  // namespace vemra::test
