// The built player, end to end, on virtual cards behind a private pcscd:
// each test runs it as a child process, headless (or under the X server of
// DISPLAY for the screenshot), lets it play until its log shows enough, sends
// the close request and checks the exit status, standard error, the log and
// the sound the audio device received against what the cards compute.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cards/card_service.hpp"
#include "cards/graphics_applet.hpp"
#include "cards/music_applet.hpp"
#include "cards/samples.hpp"
#include "spawn.hpp"

extern char** environ;

namespace vemra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CardService;
using testing::CardServiceOptions;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMRA_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(VEMRA_THREAD_SANITIZER)
constexpr bool underThreadSanitizer = true;  // and so is the player, built alongside
#else
constexpr bool underThreadSanitizer = false;
#endif

const std::string player = VEMRA_BINARY_DIR "/vemra";
const std::string sampleGenerator = VEMRA_BINARY_DIR "/tools/vemra-samples";

// The "@src" of the records these tests look for.
constexpr std::string_view displayPosition = "src/main:299:51 (main.main)";
constexpr std::string_view halfFrameTaken = "src/main:347:63 (main.main)";
constexpr std::string_view workerSkipped = "src/main:336:59 (main.main)";
constexpr std::string_view gfxServed = "src/main:490:51 (main.jobGfx)";
constexpr std::string_view gfxExchange = "src/main:491:51 (main.jobGfx)";
constexpr std::string_view gfxTransmitFailed = "src/main:486:55 (main.jobGfx)";
constexpr std::string_view gfxInvalid = "src/main:493:55 (main.jobGfx)";
constexpr std::string_view msxExchange = "src/main:563:51 (main.jobMsx)";
constexpr std::string_view msxWriter = "src/main:574:55 (main.jobMsx)";
constexpr std::string_view msxTransmitFailed = "src/main:555:55 (main.jobMsx)";
constexpr std::string_view msxInvalid = "src/main:565:55 (main.jobMsx)";
constexpr std::string_view audioReader = "src/main:32:51 (main.audioCallback)";
constexpr std::string_view readerNotFound = "src/main:434:50 (main.cardSelect)";

// ---------------------------------------------------------------------------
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
std::optional<Record> parseRecord(std::string_view line) {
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

Records recordsFrom(const Records& records, std::string_view source) {
    Records out;
    std::copy_if(records.begin(), records.end(), std::back_inserter(out),
                 [&](const Record& r) { return r.from(source); });
    return out;
}

std::size_t countFrom(const Records& records, std::string_view source) {
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [&](const Record& r) { return r.from(source); }));
}

std::size_t indexOfFirst(const Records& records, std::string_view source) {
    const auto found = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.from(source); });
    return static_cast<std::size_t>(found - records.begin());
}

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::vector<std::uint8_t> unhex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string{text.substr(i, 2)}, nullptr, 16)));
    return out;
}

std::string readFile(const fs::path& path) { return testing::readFile(path.string()); }

// A half-frame, counted from 0 in picture order: half h % 2 of frame h / 2.
struct Taken {
    unsigned id;
    unsigned halfFrame;
    unsigned next;
};

// A hand-over record: "F:H -> F':H'".
Taken parseTaken(const Record& record) {
    unsigned f = 0, h = 0, nf = 0, nh = 0;
    const std::string frame = record["frame"];
    EXPECT_EQ(std::sscanf(frame.c_str(), "%u:%u -> %u:%u", &f, &h, &nf, &nh), 4) << frame;
    return {static_cast<unsigned>(std::stoul(record["id"])), 2 * f + h, 2 * nf + nh};
}

// SDL's disk audio driver announces itself on standard error; that is the
// library's line, not the player's.
std::string withoutDiskAudioNotice(const std::string& text) {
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

using testing::Environment;

using Enough = std::function<bool(const Records&)>;

class PlayerProcess {
public:
    PlayerProcess(const fs::path& directory, const std::vector<std::string>& options, const Environment& changes)
        : m_log{directory / "vemra.log"}, m_error{directory / "stderr.txt"} {
        std::vector<std::string> arguments{player, "--log-path", m_log.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());

        m_pid = testing::spawnWith(arguments, changes, (directory / "stdout.txt").string(), m_error.string());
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

struct Outcome {
    bool reached = false;  // the log showed enough before the close request
    int exitStatus = -1;
    std::string standardError;
    Records records;
    std::vector<std::string> malformedLines;
};

Enough atLeast(std::string_view source, std::size_t count) {
    return [=](const Records& records) { return countFrom(records, source) >= count; };
}

// After the first record from one of `events`, at least `count` painted
// half-frames.
Enough paintingGoesOnAfter(std::vector<std::string_view> events, std::size_t count) {
    return [=](const Records& records) {
        std::size_t first = records.size();
        for (const std::string_view event : events) first = std::min(first, indexOfFirst(records, event));
        return first < records.size() &&
               countFrom(Records(records.begin() + static_cast<std::ptrdiff_t>(first), records.end()),
                         halfFrameTaken) >= count;
    };
}

// ---------------------------------------------------------------------------
// Fixture: a private directory for the log, the sound and the samples.

class Player : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/vemra-player-itest.XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        directory = path;
    }
    void TearDown() override { fs::remove_all(directory); }

    fs::path soundFile() const { return directory / "sound.u8"; }

    // No window system, no sound card: what CI has.
    Environment headless() const {
        return {{"SDL_VIDEODRIVER", "dummy"},
                {"SDL_AUDIODRIVER", "disk"},
                {"SDL_DISKAUDIOFILE", soundFile().string()}};
    }

    // Starts the player, waits until its log is `enough`, sends `closeSignal`
    // and waits for its end. Without `enough` it waits for an end of its own.
    Outcome run(const std::vector<std::string>& options, const Enough& enough, int closeSignal = SIGTERM,
                std::optional<Environment> environment = std::nullopt) {
        fs::remove(directory / "vemra.log");
        fs::remove(soundFile());
        PlayerProcess process{directory, options, environment ? *environment : headless()};
        Outcome outcome;
        EXPECT_TRUE(process.started());
        if (enough) {
            outcome.reached = process.waitForLog(enough, 20s);
            process.signal(closeSignal);
        } else {
            process.waitForLog([](const Records&) { return false; }, 20s);
        }
        outcome.exitStatus = process.waitForExit(15s);
        outcome.standardError = process.standardError();
        outcome.records = process.records();
        outcome.malformedLines = process.malformedLines();
        return outcome;
    }

    fs::path directory;
};

CardServiceOptions cards(unsigned graphics, bool music, std::vector<std::string> faults = {}) {
    CardServiceOptions options;
    options.graphicsCards = graphics;
    options.musicCard = music;
    options.cardOptions = std::move(faults);
    return options;
}

std::vector<std::string> graphicsOptions(const CardService& service, unsigned count) {
    std::vector<std::string> options;
    for (unsigned i = 0; i < count; ++i)
        options.insert(options.end(), {"--card-gfx-" + std::to_string(i), service.graphicsReader(i)});
    return options;
}

// Every block request record is followed by its exchange record, whose
// command asks for the request record's half-frame from the card that serves
// it, and whose answer is exactly that half-frame of the card's picture (but
// for the exchange of `failedCommand`, which the caller judges).
void expectBlocksMatchTheCards(const Records& records, unsigned cardCount, const std::string& failedCommand = {}) {
    std::size_t served = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i].from(gfxServed)) continue;
        ++served;
        const unsigned id = static_cast<unsigned>(std::stoul(records[i]["id"]));
        unsigned frame = 0, half = 0;
        ASSERT_EQ(std::sscanf(records[i]["frame"].c_str(), "%u:%u", &frame, &half), 2);
        EXPECT_EQ((2 * frame + half) % cardCount, id) << "card " << id << " served " << frame << ":" << half;

        const std::array<std::uint8_t, 5> command{0xA0, static_cast<std::uint8_t>(0xB0 + half),
                                                  static_cast<std::uint8_t>(frame >> 8),
                                                  static_cast<std::uint8_t>(frame), 0xFC};
        const auto exchange = std::find_if(records.begin() + static_cast<std::ptrdiff_t>(i), records.end(),
                                           [&](const Record& r) {
                                               return r.from(gfxExchange) && r["capdu__scanline"] == hex(command);
                                           });
        ASSERT_NE(exchange, records.end()) << "no exchange record for " << frame << ":" << half;
        if (hex(command) == failedCommand) continue;
        const cards::HalfFrame cells = cards::halfFrame(static_cast<std::uint16_t>(frame),
                                                        static_cast<std::uint8_t>(half));
        EXPECT_EQ((*exchange)["rapdu__scanline"], hex(cells) + "9000") << frame << ":" << half;
    }
    EXPECT_GT(served, 0u);
    EXPECT_EQ(served, countFrom(records, gfxExchange));
}

// ---------------------------------------------------------------------------

TEST_F(Player, GraphicsCardsPaintInRotationWhatTheyCompute) {
    CardService service{cards(4, false)};
    ASSERT_TRUE(service.started()) << service.failure();

    struct Case {
        unsigned cards;
        std::vector<std::pair<unsigned, std::string>> firstTaken;  // id, "frame" of the first hand-over records
    };
    const Case cases[] = {
        {1, {{0, "0:0 -> 0:1"}, {0, "0:1 -> 1:0"}, {0, "1:0 -> 1:1"}}},
        {2, {{0, "0:0 -> 1:0"}, {1, "0:1 -> 1:1"}, {0, "1:0 -> 2:0"}}},
        {3, {{0, "0:0 -> 1:1"}, {1, "0:1 -> 2:0"}, {2, "1:0 -> 2:1"}, {0, "1:1 -> 3:0"}}},
        {4, {{0, "0:0 -> 2:0"}, {1, "0:1 -> 2:1"}, {2, "1:0 -> 3:0"}, {3, "1:1 -> 3:1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cards) + " graphics cards");
        const Outcome played = run(graphicsOptions(service, c.cards), atLeast(halfFrameTaken, 40));
        EXPECT_TRUE(played.reached);
        EXPECT_EQ(played.exitStatus, 0);
        EXPECT_EQ(played.standardError, "");

        const Records taken = recordsFrom(played.records, halfFrameTaken);
        ASSERT_GE(taken.size(), c.firstTaken.size());
        for (std::size_t i = 0; i < c.firstTaken.size(); ++i) {
            EXPECT_EQ(taken[i]["id"], std::to_string(c.firstTaken[i].first)) << i;
            EXPECT_EQ(taken[i]["frame"], c.firstTaken[i].second) << i;
        }
        // Half-frame i comes from card i mod N, which is given half-frame i + N next.
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const Taken t = parseTaken(taken[i]);
            ASSERT_EQ(t.halfFrame, i);
            ASSERT_EQ(t.id, i % c.cards);
            ASSERT_EQ(t.next, i + c.cards);
        }
        expectBlocksMatchTheCards(played.records, c.cards);
    }
}

TEST_F(Player, OptionAfterAGapUsesNoCardAndStillOpensTheWindow) {
    CardService service{cards(2, false)};
    ASSERT_TRUE(service.started()) << service.failure();
    const Outcome played = run({"--card-gfx-1", service.graphicsReader(1)}, atLeast(displayPosition, 20));
    EXPECT_TRUE(played.reached);
    EXPECT_EQ(played.exitStatus, 0);
    EXPECT_EQ(played.standardError, "");
    for (const Record& record : played.records) {
        EXPECT_EQ(record.find("reader__name__search"), nullptr) << record["reader__name__search"];
        EXPECT_FALSE(record.from(gfxServed) || record.from(halfFrameTaken)) << record["@src"];
    }
    // With nothing to wait for, the cursor never moves.
    for (const Record& record : recordsFrom(played.records, displayPosition)) EXPECT_EQ(record["global"], "0:0");
}

// The one record with which a worker stopped by itself: the transmit failure
// (the exchange failed) or the invalid response.
const Record* workerStop(const Records& records, std::string_view transmitFailed, std::string_view invalid) {
    const Record* stop = nullptr;
    for (const Record& record : records) {
        if (!record.from(transmitFailed) && !record.from(invalid)) continue;
        EXPECT_EQ(stop, nullptr) << "a second stop record";
        stop = &record;
    }
    if (stop != nullptr) {
        EXPECT_EQ((*stop)["message"], stop->from(invalid) ? "Response is invalid. Stopping..."
                                                           : "Failed to transceive. Stopping...");
    }
    return stop;
}

// A card pulled out in the middle of an exchange: through vpcd, pcscd reports
// the exchange as done with an empty answer (or, should it notice the removal
// first, as failed), so either stop record is right for it.
enum class Pulled : bool { no, yes };

TEST_F(Player, GraphicsCardFailingAfterStartUpLeavesTheOthersPainting) {
    constexpr unsigned cardCount = 3;
    constexpr unsigned failedHalfFrame = 1 + cardCount * 20;  // card 1's block 20: frame 30, bottom half
    const cards::HalfFrame failedCells = cards::halfFrame(failedHalfFrame / 2, failedHalfFrame % 2);
    struct Case {
        std::string fault;
        Pulled pulled;
        std::string failedAnswer;  // "rapdu__scanline" of the exchange of block 20, when it was answered
    };
    const Case cases[] = {
        {"gfx1:drop@20", Pulled::yes, ""},
        {"gfx1:sw@20=6F00", Pulled::no, hex(failedCells) + "6F00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        CardService service{cards(cardCount, false, {c.fault})};
        ASSERT_TRUE(service.started()) << service.failure();
        const Outcome played = run(graphicsOptions(service, cardCount), paintingGoesOnAfter({workerSkipped}, 40));
        EXPECT_TRUE(played.reached);
        EXPECT_EQ(played.exitStatus, 0);
        EXPECT_EQ(played.standardError.find("error: "), std::string::npos) << played.standardError;

        const Record* stop = workerStop(played.records, gfxTransmitFailed, gfxInvalid);
        ASSERT_NE(stop, nullptr);
        EXPECT_EQ((*stop)["id"], "1");
        const bool answered = stop->from(gfxInvalid);
        EXPECT_TRUE(answered || c.pulled == Pulled::yes) << "an answered block ended in a transmit failure";
        // A block request record for its blocks 0 to 19, and for block 20 when it was answered.
        const Records served = recordsFrom(played.records, gfxServed);
        EXPECT_EQ(std::count_if(served.begin(), served.end(), [](const Record& r) { return r["id"] == "1"; }),
                  answered ? 21 : 20);
        const std::array<std::uint8_t, 5> failedCommand{0xA0, 0xB1, 0x00, failedHalfFrame / 2, 0xFC};
        const Records exchanges = recordsFrom(played.records, gfxExchange);
        const auto failedExchange = std::find_if(exchanges.begin(), exchanges.end(), [&](const Record& r) {
            return r["capdu__scanline"] == hex(failedCommand);
        });
        ASSERT_EQ(failedExchange != exchanges.end(), answered);
        if (answered) {
            EXPECT_EQ((*failedExchange)["rapdu__scanline"], c.failedAnswer);
        }

        const Records skipped = recordsFrom(played.records, workerSkipped);
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0]["id"], "1");
        EXPECT_EQ(skipped[0]["message"], "Worker stopped. Skipping its half-frames.");

        // Before the skip every half-frame is painted in order; from card 1's
        // failed one on, exactly the other cards' ones are.
        const std::size_t skipAt = indexOfFirst(played.records, workerSkipped);
        unsigned expected = 0;
        for (std::size_t i = 0; i < played.records.size(); ++i) {
            if (!played.records[i].from(halfFrameTaken)) continue;
            while (expected >= failedHalfFrame && expected % cardCount == 1) ++expected;
            const Taken t = parseTaken(played.records[i]);
            ASSERT_EQ(t.halfFrame, expected) << (i > skipAt ? "after" : "before") << " the skip";
            EXPECT_EQ(t.id, expected % cardCount);
            ++expected;
        }
        EXPECT_GE(expected, failedHalfFrame + 40);
        expectBlocksMatchTheCards(played.records, cardCount, hex(failedCommand));
    }
}

TEST_F(Player, MissingReaderForCardTwoEndsBeforeAnyWindow) {
    CardService service{cards(2, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    std::vector<std::string> options = graphicsOptions(service, 2);
    options.insert(options.end(), {"--card-gfx-2", "No Such Reader", "--card-msx", service.musicReader()});
    const Outcome played = run(options, nullptr);
    EXPECT_EQ(played.exitStatus, 1);
    EXPECT_TRUE(played.standardError.ends_with("error: CardSelectFailed\n")) << played.standardError;
    EXPECT_EQ(countFrom(played.records, displayPosition), 0u);
    const Records notFound = recordsFrom(played.records, readerNotFound);
    ASSERT_EQ(notFound.size(), 1u);
    EXPECT_EQ(notFound[0]["@l"], "ERROR");
    EXPECT_EQ(notFound[0]["Message"], "Could not find the desired reader.");
    // The search that failed is the one for card 2, after cards 0, 1 and the music card.
    Records searches;
    for (const Record& record : played.records)
        if (record.find("reader__name__search") != nullptr) searches.push_back(record);
    ASSERT_EQ(searches.size(), 4u);
    EXPECT_EQ(searches[3]["reader__name__search"], "No Such Reader");
}

// The song the music card sent, in the order the worker stored it.
std::vector<std::uint8_t> songFromLog(const Records& records) {
    std::vector<std::uint8_t> song;
    for (const Record& record : recordsFrom(records, msxExchange)) {
        const std::vector<std::uint8_t> answer = unhex(record["rapdu__msx"]);
        EXPECT_EQ(answer.size(), 258u);
        song.insert(song.end(), answer.begin(), answer.begin() + std::min<std::ptrdiff_t>(256, std::ssize(answer)));
    }
    // Every block was stored, at the place its order says.
    const Records writes = recordsFrom(records, msxWriter);
    EXPECT_EQ(writes.size() * 256, song.size());
    for (std::size_t k = 0; k < writes.size(); ++k) EXPECT_EQ(writes[k]["writer__index"], std::to_string(256 * k));
    return song;
}

std::size_t firstDifferentBlock(const std::vector<std::uint8_t>& song, const cards::SampleSet& samples) {
    for (std::size_t k = 0; k * 256 < song.size(); ++k) {
        const cards::MusicBlock block = cards::musicBlock(samples, static_cast<std::uint16_t>(k));
        if (!std::equal(block.begin(), block.end(), song.begin() + static_cast<std::ptrdiff_t>(256 * k))) return k;
    }
    return song.size() / 256;
}

// Each read of the audio device against the song as the card had delivered it
// by then, told from the order of the lines in the log. The worker writes a
// block's writer record before it stores the block, and the callback writes
// its read record after it copied, so for a read R and block k:
// - the writer record of k after R's record: k was not stored yet, its bytes read 0;
// - the writer record of k + 1 before the previous read's record: k was stored
//   before R copied, its bytes read exactly the song;
// - anything in between may be mid-store: each byte is the song's or 0.
void expectReadsHoldWhatWasDelivered(const Records& records, const std::vector<std::uint8_t>& song,
                                     const std::string& sound) {
    std::size_t writers = 0;          // blocks whose writer record came so far
    std::size_t stored = 0;           // blocks surely stored by the last read's record
    std::size_t storedBefore = 0;     // the same, as of the read before it
    std::size_t read = 0;
    for (const Record& record : records) {
        if (record.from(msxWriter)) {
            ++writers;
            continue;
        }
        if (!record.from(audioReader)) continue;
        for (std::size_t p = 512 * read; p < 512 * (read + 1) && p < sound.size(); ++p) {
            const std::size_t block = p / 256;
            const auto got = static_cast<std::uint8_t>(sound[p]);
            if (block < storedBefore) {
                ASSERT_EQ(got, song[p]) << "byte " << p << " of read " << read << ", stored before it";
            } else if (block >= writers) {
                ASSERT_EQ(got, 0) << "byte " << p << " of read " << read << ", not yet stored";
            } else {
                ASSERT_TRUE(got == song[p] || got == 0) << "byte " << p << " of read " << read << ", mid-store";
            }
        }
        storedBefore = stored;
        stored = writers > 0 ? writers - 1 : 0;
        ++read;
    }
}

TEST_F(Player, AudioDeviceReceivesTheSongFromItsFirstByte) {
    CardService service{cards(2, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    std::vector<std::string> options = graphicsOptions(service, 2);
    options.insert(options.end(), {"--card-msx", service.musicReader()});
    // Two seconds of sound.
    const Outcome played = run(options, atLeast(audioReader, 2 * 11025 / 512));
    EXPECT_TRUE(played.reached);
    EXPECT_EQ(played.exitStatus, 0);
    EXPECT_EQ(withoutDiskAudioNotice(played.standardError), "");

    const std::vector<std::uint8_t> song = songFromLog(played.records);
    EXPECT_EQ(firstDifferentBlock(song, cards::builtInSamples()), song.size() / 256);

    // The callback reads 512 frames at a time from the start, and the device
    // got exactly what it handed over.
    const Records reads = recordsFrom(played.records, audioReader);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i]["audio"], "reader");
        EXPECT_EQ(reads[i]["frames"], "512") << i;
        EXPECT_EQ(reads[i]["reader__index"], std::to_string(512 * i)) << i;
    }
    std::string sound = readFile(soundFile());
    // SDL opens a device paused, and its audio thread may play one period of
    // silence before the unpause that follows the open lands (SDL2 cannot open
    // a device unpaused). That one period, and nothing else, may come first.
    if (sound.size() == 512 * (reads.size() + 1) &&
        std::all_of(sound.begin(), sound.begin() + 512, [](char b) { return b == '\x80'; }))
        sound.erase(0, 512);
    EXPECT_EQ(sound.size(), 512 * reads.size());
    ASSERT_GE(sound.size(), 11025u);

    EXPECT_GE(song.size(), 11025u) << "the card delivered " << song.size() << " bytes";
    expectReadsHoldWhatWasDelivered(played.records, song, sound);
}

TEST_F(Player, UploadedSamplesMakeTheSong) {
    // The generated samples are the card's built-in ones; the upload would not
    // show in the song. Inverted, they make a song of their own.
    const fs::path samples = directory / "samples";
    fs::create_directories(samples);
    ASSERT_EQ(std::system((sampleGenerator + " " + samples.string() + " >/dev/null").c_str()), 0);
    auto uploaded = std::make_unique<cards::SampleSet>();
    std::vector<std::string> options;
    for (unsigned n = 1; n <= cards::sampleCount; ++n) {
        const fs::path file = samples / cards::sampleFileName(cards::Instrument(n));
        std::string bytes = readFile(file);
        ASSERT_EQ(bytes.size(), cards::sampleBytes) << file;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(255 - static_cast<std::uint8_t>(bytes[i]));
            (*uploaded)[n - 1][i] = static_cast<std::uint8_t>(bytes[i]);
        }
        std::ofstream{file, std::ios::binary | std::ios::trunc} << bytes;
        options.insert(options.end(), {"--sample-" + std::to_string(n), file.string()});
    }

    CardService service{cards(1, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    options.insert(options.end(),
                   {"--card-gfx-0", service.graphicsReader(0), "--card-msx", service.musicReader(), "--card-msx-init"});
    const Outcome played = run(options, atLeast(msxWriter, 100));
    EXPECT_TRUE(played.reached);
    EXPECT_EQ(played.exitStatus, 0);
    EXPECT_EQ(withoutDiskAudioNotice(played.standardError), "");

    std::size_t loads = 0;
    std::size_t lastLoad = 0;
    for (std::size_t i = 0; i < played.records.size(); ++i) {
        const std::string message = played.records[i]["message"];
        if (message == "Sample Loading A" || message == "Sample Loading B") {
            ++loads;
            lastLoad = i;
        }
    }
    EXPECT_EQ(loads, 775u);
    EXPECT_LT(lastLoad, indexOfFirst(played.records, msxExchange)) << "a block was requested during the upload";

    const std::vector<std::uint8_t> song = songFromLog(played.records);
    ASSERT_GE(song.size(), 100u * 256);
    EXPECT_EQ(firstDifferentBlock(song, *uploaded), song.size() / 256);
    EXPECT_LT(firstDifferentBlock(song, cards::builtInSamples()), song.size() / 256)
        << "the inverted samples make the same song: this test could not see a lost upload";
}

TEST_F(Player, MusicCardFailingAfterStartUpLeavesThePictureRunning) {
    const cards::MusicBlock failedBlock = cards::musicBlock(cards::builtInSamples(), 30);
    struct Case {
        std::string fault;
        Pulled pulled;
        std::string failedAnswer;  // "rapdu__msx" of block 30, when it was answered
    };
    const Case cases[] = {
        {"msx:drop@30", Pulled::yes, ""},
        {"msx:sw@30=6F00", Pulled::no, hex(failedBlock) + "6F00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        CardService service{cards(2, true, {c.fault})};
        ASSERT_TRUE(service.started()) << service.failure();
        std::vector<std::string> options = graphicsOptions(service, 2);
        options.insert(options.end(), {"--card-msx", service.musicReader()});
        const Outcome played = run(options, paintingGoesOnAfter({msxTransmitFailed, msxInvalid}, 40));
        EXPECT_TRUE(played.reached);
        EXPECT_EQ(played.exitStatus, 0);
        EXPECT_EQ(played.standardError.find("error: "), std::string::npos) << played.standardError;

        const Record* stop = workerStop(played.records, msxTransmitFailed, msxInvalid);
        ASSERT_NE(stop, nullptr);
        EXPECT_EQ((*stop)["id"], "msx");
        const bool answered = stop->from(msxInvalid);
        EXPECT_TRUE(answered || c.pulled == Pulled::yes) << "an answered block ended in a transmit failure";
        const Records exchanges = recordsFrom(played.records, msxExchange);
        ASSERT_EQ(exchanges.size(), answered ? 31u : 30u);
        if (answered) {
            EXPECT_EQ(exchanges.back()["capdu__msx"], "A0CF001E00");
            EXPECT_EQ(exchanges.back()["rapdu__msx"], c.failedAnswer);
            EXPECT_EQ(exchanges.back()["sw"], c.failedAnswer.empty() ? "" : "6F00");
        }
        // Blocks 0 to 29 were stored, block 30 was not.
        EXPECT_EQ(countFrom(played.records, msxWriter), 30u);
        EXPECT_EQ(countFrom(played.records, workerSkipped), 0u);
        const Records taken = recordsFrom(played.records, halfFrameTaken);
        for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(parseTaken(taken[i]).halfFrame, i);
    }
}

// The colour the window shows for a cell byte: 3-3-2 bits at the top of
// each channel.
std::array<std::uint8_t, 3> cellColour(std::uint8_t cell) {
    return {static_cast<std::uint8_t>(cell & 0xE0), static_cast<std::uint8_t>((cell & 0x1C) << 3),
            static_cast<std::uint8_t>((cell & 0x03) << 6)};
}

using testing::commandOutput;

TEST_F(Player, ScreenshotShowsExactlyThePaintedColours) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server (DISPLAY is unset)";
    // One card: block n is half-frame n. Block 30 comes 4 s late, so the
    // window holds frame 14 (half-frames 28 and 29) while we look.
    constexpr unsigned frozenFrame = 14;
    CardService service{cards(1, false, {"gfx0:stall@30=4s"})};
    ASSERT_TRUE(service.started()) << service.failure();

    Environment environment{{"SDL_VIDEODRIVER", std::nullopt}, {"SDL_AUDIODRIVER", "dummy"}};
    if (underThreadSanitizer) {
        // Under X the renderer is Mesa's llvmpipe, which is not instrumented
        // and synchronises its own threads with bare futexes: ThreadSanitizer
        // sees its mutexes destroyed "racing" with its workers. Ours it still sees.
        const fs::path suppressions = directory / "tsan.supp";
        std::ofstream{suppressions} << "race:swrast_dri.so\n";
        const char* options = std::getenv("TSAN_OPTIONS");
        environment.emplace_back("TSAN_OPTIONS", std::string{options != nullptr ? options : ""} +
                                                     " suppressions=" + suppressions.string());
    }
    PlayerProcess process{directory, graphicsOptions(service, 1), environment};
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.waitForLog(atLeast(halfFrameTaken, 2 * frozenFrame + 2), 20s));
    // The frame that painted half-frame 29 has been shown once the next one began.
    ASSERT_TRUE(process.waitForLog(atLeast(displayPosition, frozenFrame + 2), 5s));

    const std::string window =
        commandOutput("xdotool search --pid " + std::to_string(process.pid()) + " --name '^Vemra$' | head -n 1");
    ASSERT_FALSE(window.empty()) << "no window named Vemra of the player";
    const fs::path shot = directory / "window.rgb";
    const std::string grab = "import -window " + window.substr(0, window.find('\n')) + " -depth 8 rgb:" +
                             shot.string() + " 2>&1";
    const std::string grabMessages = commandOutput(grab);
    process.signal(SIGTERM);

    const std::string pixels = readFile(shot);
    ASSERT_EQ(pixels.size(), 360u * 170 * 3) << grabMessages;

    EXPECT_EQ(process.waitForExit(15s), 0);
    EXPECT_EQ(process.standardError(), "");
    // What the log says was painted last: both halves of the frozen frame.
    const Records taken = recordsFrom(process.records(), halfFrameTaken);
    ASSERT_EQ(taken.size(), 2 * frozenFrame + 2);
    EXPECT_EQ(taken.back()["frame"], "14:1 -> 15:0");

    std::size_t wrong = 0;
    std::string firstWrong;
    for (unsigned y = 0; y < 140; ++y) {
        for (unsigned x = 0; x < 360; ++x) {
            const unsigned half = y / 70, row = (y % 70) / 10, column = x / 10;
            const std::uint8_t cell = cards::halfFrame(frozenFrame, static_cast<std::uint8_t>(half))[row * 36 + column];
            const std::array<std::uint8_t, 3> expected = cellColour(cell);
            const auto* shown = reinterpret_cast<const std::uint8_t*>(pixels.data()) + 3 * (y * 360 + x);
            if (std::equal(expected.begin(), expected.end(), shown)) continue;
            if (wrong++ == 0)
                firstWrong = "(" + std::to_string(x) + ", " + std::to_string(y) + "): shown " +
                             std::to_string(shown[0]) + "," + std::to_string(shown[1]) + "," +
                             std::to_string(shown[2]) + ", expected " + std::to_string(expected[0]) + "," +
                             std::to_string(expected[1]) + "," + std::to_string(expected[2]);
        }
    }
    EXPECT_EQ(wrong, 0u) << "first at " << firstWrong;
}

TEST_F(Player, InterruptEndsCleanlyWithEveryRecordWritten) {
    CardService service{cards(2, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    std::vector<std::string> options = graphicsOptions(service, 2);
    options.insert(options.end(), {"--card-msx", service.musicReader()});
    const Outcome played = run(options, atLeast(halfFrameTaken, 60), SIGINT);
    EXPECT_TRUE(played.reached);
    EXPECT_EQ(played.exitStatus, 0);
    EXPECT_EQ(withoutDiskAudioNotice(played.standardError), "");

    const std::string text = readFile(directory / "vemra.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last record was cut short";
    EXPECT_TRUE(played.malformedLines.empty()) << played.malformedLines.front();
    // Each worker wrote both records of every exchange it made.
    EXPECT_EQ(countFrom(played.records, gfxServed), countFrom(played.records, gfxExchange));
    EXPECT_EQ(countFrom(played.records, msxExchange), countFrom(played.records, msxWriter));
}

}  // namespace
}  // namespace vemra
