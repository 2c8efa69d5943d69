#pragma once
// The built player as a child process for integration tests: started with
// its options and an environment of the test's choosing, its log read back
// record by record while it runs, stopped by a signal or left to end, its
// exit status and standard error collected. Also the card service's options
// and the player's card options for a test, and a private directory per test.
//
//   CardService service{virtualCards(1, false)};
//   PlayerProcess process{directory, graphicsOptions(service, 1), environment};
//   process.waitForLog(atLeast(halfFrameTaken, 10), 20s);
//   process.signal(SIGTERM);
//   EXPECT_EQ(process.waitForExit(15s), 0);

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cards/card_service.hpp"
#include "spawn.hpp"

namespace vemra::testing {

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

inline const std::string playerPath = VEMRA_BINARY_DIR "/vemra";

// The "@src" of the records these tests look for.
inline constexpr std::string_view displayPosition = "src/main:299:51 (main.main)";
inline constexpr std::string_view halfFrameTaken = "src/main:347:63 (main.main)";
inline constexpr std::string_view workerSkipped = "src/main:336:59 (main.main)";
inline constexpr std::string_view gfxServed = "src/main:490:51 (main.jobGfx)";
inline constexpr std::string_view gfxExchange = "src/main:491:51 (main.jobGfx)";
inline constexpr std::string_view gfxTransmitFailed = "src/main:486:55 (main.jobGfx)";
inline constexpr std::string_view gfxInvalid = "src/main:493:55 (main.jobGfx)";
inline constexpr std::string_view msxExchange = "src/main:563:51 (main.jobMsx)";
inline constexpr std::string_view msxWriter = "src/main:574:55 (main.jobMsx)";
inline constexpr std::string_view msxTransmitFailed = "src/main:555:55 (main.jobMsx)";
inline constexpr std::string_view msxInvalid = "src/main:565:55 (main.jobMsx)";
inline constexpr std::string_view audioReader = "src/main:32:51 (main.audioCallback)";
inline constexpr std::string_view readerNotFound = "src/main:434:50 (main.cardSelect)";

// ---------------------------------------------------------------------------
// The log, read back.

// The log, read back.

struct Record {
    std::vector<std::pair<std::string, std::string>> fields;

    const std::string* find(std::string_view key) const {
        for (const auto& [k, v] : fields)
            if (k == key) return &v;
        return nullptr;
    }
    std::string operator[](std::string_view key) const {
        const std::string* value = find(key);
        return value != nullptr ? *value : std::string{};
    }
    bool from(std::string_view source) const { return (*this)["@src"] == source; }
};

using Records = std::vector<Record>;

// One logfmt line; nothing when it is not a whole, well-formed record.
inline std::optional<Record> parseRecord(std::string_view line) {
    Record record;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t equals = line.find('=', at);
        if (equals == std::string_view::npos || equals == at) return std::nullopt;
        std::string key{line.substr(at, equals - at)};
        if (key.find(' ') != std::string::npos) return std::nullopt;
        at = equals + 1;
        std::string value;
        if (at < line.size() && line[at] == '"') {
            bool closed = false;
            for (++at; at < line.size(); ++at) {
                const char c = line[at];
                if (c == '"') {
                    closed = true;
                    ++at;
                    break;
                }
                if (c == '\\' && at + 1 < line.size() && (line[at + 1] == '"' || line[at + 1] == 'n')) {
                    value += line[++at] == 'n' ? '\n' : '"';
                    continue;
                }
                value += c;
            }
            if (!closed) return std::nullopt;
        } else {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            value = line.substr(at, end - at);
            at = end;
        }
        record.fields.emplace_back(std::move(key), std::move(value));
        if (at < line.size()) {
            if (line[at] != ' ') return std::nullopt;
            ++at;
        }
    }
    if (record.fields.size() < 3 || record.fields[0].first != "@ts" || record.fields[1].first != "@l" ||
        record.fields[2].first != "@src")
        return std::nullopt;
    return record;
}

inline Records recordsFrom(const Records& records, std::string_view source) {
    Records out;
    std::copy_if(records.begin(), records.end(), std::back_inserter(out),
                 [&](const Record& r) { return r.from(source); });
    return out;
}

inline std::size_t countFrom(const Records& records, std::string_view source) {
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [&](const Record& r) { return r.from(source); }));
}

inline std::size_t indexOfFirst(const Records& records, std::string_view source) {
    const auto found = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.from(source); });
    return static_cast<std::size_t>(found - records.begin());
}

// ---------------------------------------------------------------------------
// The player as a child process.

using Enough = std::function<bool(const Records&)>;

class PlayerProcess {
public:
    PlayerProcess(const fs::path& directory, const std::vector<std::string>& options, const Environment& changes)
        : m_log{directory / "vemra.log"}, m_error{directory / "stderr.txt"} {
        std::vector<std::string> arguments{playerPath, "--log-path", m_log.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());

        m_pid = spawnProgram(std::move(arguments), changes, (directory / "stdout.txt").string(), m_error.string());
    }

    // A player the test left running is not left behind.
    ~PlayerProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {}
        }
    }

    PlayerProcess(const PlayerProcess&) = delete;
    PlayerProcess& operator=(const PlayerProcess&) = delete;

    bool started() const { return m_pid > 0 || m_exitStatus >= 0; }
    pid_t pid() const { return m_pid; }

    // Until the records so far are enough, the player has ended, or `limit`.
    bool waitForLog(const Enough& enough, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            readNewRecords();
            if (enough(m_records)) return true;
            if (!running() || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    void signal(int number) {
        if (m_pid > 0) ::kill(m_pid, number);
    }

    // The exit status; 128 + n after signal n; -1 when it had to be killed
    // because it did not end within `limit`.
    int waitForExit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {}
                m_pid = -1;
                m_exitStatus = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        readNewRecords();
        return m_exitStatus;
    }

    const Records& records() const { return m_records; }
    // Whole lines that are not well-formed records.
    const std::vector<std::string>& malformedLines() const { return m_malformed; }
    std::string standardError() const { return readFile(m_error); }

private:
    bool running() {
        if (m_pid <= 0) return false;
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == 0) return true;
        if (done == m_pid)
            m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_pid = -1;
        return false;
    }

    // Only whole lines: the player may be in the middle of one.
    void readNewRecords() {
        std::ifstream in{m_log, std::ios::binary};
        in.seekg(static_cast<std::streamoff>(m_consumed));
        std::string chunk{std::istreambuf_iterator<char>{in}, {}};
        const std::size_t end = chunk.rfind('\n');
        if (end == std::string::npos) return;
        std::istringstream lines{chunk.substr(0, end + 1)};
        for (std::string line; std::getline(lines, line);) {
            std::optional<Record> record = parseRecord(line);
            if (record) m_records.push_back(std::move(*record));
            else m_malformed.push_back(line);
        }
        m_consumed += end + 1;
    }

    fs::path m_log;
    fs::path m_error;
    pid_t m_pid = -1;
    int m_exitStatus = -1;
    std::size_t m_consumed = 0;
    Records m_records;
    std::vector<std::string> m_malformed;
};

inline Enough atLeast(std::string_view source, std::size_t count) {
    return [=](const Records& records) { return countFrom(records, source) >= count; };
}


// ---------------------------------------------------------------------------
// Cards.

inline CardServiceOptions virtualCards(unsigned graphics, bool music, std::vector<std::string> faults = {}) {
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

// ---------------------------------------------------------------------------
// A private directory for each test: the log, the sound, screenshots.

class PlayerDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/vemra-player-itest.XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        directory = path;
    }
    void TearDown() override { fs::remove_all(directory); }

    fs::path directory;
};

}  // namespace vemra::testing
