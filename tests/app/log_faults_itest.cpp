// The built player against a log that does not take its lines: a frozen file
// system (a hung network share), a close request while it is frozen, a full
// disk with standard error on a pipe nobody reads, and the log deleted or
// replaced mid-run. Each checks that the picture and the sound went on, and
// what the log and standard error say.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "records/records.hpp"
#include "testsupport/freezable_file_system.hpp"
#include "testsupport/player_fixture.hpp"
#include "testsupport/small_file_system.hpp"

namespace vemra {
namespace {

using namespace test;

const std::string_view logLinesLost = goldenSrc(records::logLinesLost);
const std::string_view logReplaced = goldenSrc(records::logReplaced);

std::uint64_t wallMilliseconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::uintmax_t sizeOf(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// The records from `source` whose time stamp lies in [from, to].
std::size_t countBetween(const LogEntries& records, std::string_view source, std::uint64_t from, std::uint64_t to) {
    std::size_t count = 0;
    for (const LogEntry& record : records) {
        const std::int64_t at = record.number("@ts");
        count += record.from(source) && at >= static_cast<std::int64_t>(from) && at <= static_cast<std::int64_t>(to);
    }
    return count;
}

// The half-frames were taken one after the other: none is missing from the
// log, so none of their lines was lost.
void expectEveryHalfFrameTaken(const LogEntries& records) {
    const LogEntries taken = recordsFrom(records, halfFrameTaken);
    ASSERT_FALSE(taken.empty());
    const unsigned first = parseTaken(taken.front()).halfFrame;
    for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(parseTaken(taken[i]).halfFrame, first + i) << i;
}

class LogFaults : public PlayerTest {
protected:
    // The player on `service`'s cards, its log at `logPath` and, when given,
    // its standard error on `standardError`; null unless its picture got
    // under way.
    std::unique_ptr<PlayerProcess> startShow(const CardService& service, const fs::path& logPath,
                                             int standardError = -1) {
        PlayerLaunch launch{service.readerOptions(), headless()};
        launch.logPath = logPath.string();
        launch.standardError = standardError;
        std::unique_ptr<PlayerProcess> process = start(launch);
        const bool underWay = process->waitForLog(atLeast(halfFrameTaken, 20), 20s);
        EXPECT_TRUE(underWay);
        return underWay ? std::move(process) : nullptr;
    }
};

// The show on one graphics card and the music card, under way, its log on
// a disk that can be frozen.
class FrozenLogDisk : public LogFaults {
protected:
    void SetUp() override {
        LogFaults::SetUp();
        if (!disk.mounted()) GTEST_SKIP() << disk.failure();
        ASSERT_TRUE(service.started()) << service.failure();
        show = startShow(service, disk.path() / "vemra.log");
        ASSERT_TRUE(show);
    }

    FreezableFileSystem disk{directory / "disk"};
    CardService service{cardsWith(1, true)};
    std::unique_ptr<PlayerProcess> show;  // goes first, before the cards and the disk
};

// With the log's file system frozen, every write to it waits. The frame
// loop, the workers and the audio callback go on all the same: the sound
// file grows meanwhile, and once the disk answers again the log holds the
// half-frames and music blocks of the frozen time, none lost.
TEST_F(FrozenLogDisk, StopsNeitherPictureNorSound) {
    PlayerProcess& process = *show;
    ASSERT_TRUE(disk.freeze());
    const std::uint64_t frozenAt = wallMilliseconds();
    // A second of sound (11025 bytes) played while nothing could be logged.
    const std::uintmax_t soundBefore = sizeOf(soundFile());
    const bool soundWentOn = process.waitUntil([&] { return sizeOf(soundFile()) >= soundBefore + 11025; }, 20s);
    const std::uint64_t thawedAt = wallMilliseconds();
    disk.thaw();
    EXPECT_TRUE(soundWentOn);

    const bool caughtUp = process.waitForLog(
        [&](const LogEntries& records) {
            return !records.empty() && records.back().number("@ts") > static_cast<std::int64_t>(thawedAt);
        },
        20s);
    process.signal(SIGTERM);
    const Outcome run = outcomeOf(process, caughtUp, 15s);
    EXPECT_TRUE(run.reached);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(withoutDiskAudioNotice(run.standardError), "");
    expectSoundLog(run, noTornLines);
    expectEveryHalfFrameTaken(run.records);
    EXPECT_GT(countBetween(run.records, halfFrameTaken, frozenAt, thawedAt), 10u);
    EXPECT_GT(countBetween(run.records, msxWriter, frozenAt, thawedAt), 10u);
    EXPECT_EQ(countFrom(run.records, logLinesLost), 0u);
}

// A close request while the log's disk is frozen still closes the window
// and stops the cards at once: the shutdown reaches the logger, which waits
// a short while for its stuck writer, says what it could not write, and the
// process ends as soon as the disk lets the write go.
TEST_F(FrozenLogDisk, ACloseRequestStillEndsTheShowAtOnce) {
    PlayerProcess& process = *show;
    ASSERT_TRUE(disk.freeze());
    const std::uintmax_t soundBefore = sizeOf(soundFile());
    ASSERT_TRUE(process.waitUntil([&] { return sizeOf(soundFile()) > soundBefore; }, 20s));
    process.signal(SIGTERM);
    const std::string notWritten = "error: vlog: The log file did not take the last ";
    const bool toldWhileFrozen = process.waitForStandardError(notWritten, 20s);
    disk.thaw();
    const Outcome run = outcomeOf(process, toldWhileFrozen, 15s);
    EXPECT_TRUE(run.reached);
    EXPECT_EQ(run.exitStatus, 0);
    const std::vector<std::string> said = errorLines(run.standardError);
    ASSERT_EQ(said.size(), 2u) << run.standardError;
    EXPECT_TRUE(said[0].starts_with(notWritten)) << said[0];
    EXPECT_TRUE(said[0].ends_with(" lines before exit: they are lost.")) << said[0];
    EXPECT_TRUE(said[1].starts_with("error: vlog: Log lines lost in all: ")) << said[1];
    // The write left behind may be cut by the end of the process.
    expectSoundLog(run, TornLines{.lineFeedsAt = {}, .atTheEnd = true});
}

// A log disk that fills up, and later has room again: the lines wait for
// room and are then all written, whole (the one the full disk cut short
// included), and nothing is lost. Standard error hears of it once, and of
// the count at exit; or, when it is a pipe that is full and that nobody
// reads (a launcher that does not drain it), not at all, and no thread
// waits on it: the player ends at once when asked.
TEST_F(LogFaults, AFullLogDiskLosesNothingAndHoldsUpNothing) {
    enum class StandardError : std::uint8_t { file, pipeNobodyReads };
    for (const StandardError standardError : {StandardError::file, StandardError::pipeNobodyReads}) {
        SCOPED_TRACE(standardError == StandardError::file ? "standard error a file" : "a pipe nobody reads");
        const fs::path mountPoint = directory / "small";
        const SmallFileSystem mounted{mountPoint, "32m"};
        if (!mounted.mounted()) GTEST_SKIP() << mounted.failure();
        // All but 4 MiB of it taken (the first seconds of the run), to be
        // given back once the log has filled the rest: room enough then.
        const fs::path filler = mountPoint / "filler";
        std::ofstream{filler, std::ios::binary} << std::string((32 << 20) - (4 << 20), 'f');

        int pipeFds[2] = {-1, -1};
        std::string received;
        const auto readPipe = [&] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
                received.append(buffer, static_cast<std::size_t>(n));
        };
        if (standardError == StandardError::pipeNobodyReads) {
            ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
            ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
        }
        CardService service{cardsWith(1, true)};
        ASSERT_TRUE(service.started()) << service.failure();
        const std::unique_ptr<PlayerProcess> started = startShow(service, mountPoint / "vemra.log", pipeFds[1]);
        ASSERT_TRUE(started);
        PlayerProcess& process = *started;
        std::size_t filledFrom = 0;
        if (standardError == StandardError::pipeNobodyReads) {
            // Full once SDL has said twice that it plays into a file (the
            // sound checked at start-up, then played): its own notice would
            // wait there.
            const std::string notice = "CRITICAL:  Writing to file [";
            ASSERT_TRUE(process.waitUntil(
                [&] {
                    readPipe();
                    const std::size_t first = received.find(notice);
                    return first != std::string::npos && received.find(notice, first + 1) != std::string::npos;
                },
                20s));
            filledFrom = received.size();
            ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
            const std::string filling(65536, 'f');
            while (::write(pipeFds[1], filling.data(), filling.size()) > 0) {
            }
            while (::write(pipeFds[1], "f", 1) == 1) {  // the last page's last bytes
            }
            ::fcntl(pipeFds[1], F_SETFL, 0);  // blocking again, as a launcher's pipe is
            ::close(pipeFds[1]);
        }

        const auto full = [&] {
            struct statvfs room{};
            return ::statvfs(mountPoint.c_str(), &room) == 0 && room.f_bavail == 0;
        };
        ASSERT_TRUE(process.waitUntil(full, 60s));
        // A second of sound played on a full disk: its writes failed all
        // along, and the show went on.
        const std::uintmax_t soundWhenFull = sizeOf(soundFile());
        ASSERT_TRUE(process.waitUntil([&] { return sizeOf(soundFile()) >= soundWhenFull + 11025; }, 20s));
        const std::string failure = "error: vlog: Failed to write log. Log will be dropped. Error was: error.NoSpaceLeft";
        if (standardError == StandardError::file) {
            ASSERT_TRUE(process.waitForStandardError(failure, 20s));
        }
        const std::size_t recordsWhenFull = process.records().size();
        fs::remove(filler);
        const bool resumed = process.waitForLog(
            [&](const LogEntries& records) { return records.size() >= recordsWhenFull + 500; }, 20s);
        process.signal(SIGTERM);
        const Outcome run = outcomeOf(process, resumed, 15s);
        EXPECT_TRUE(run.reached);
        EXPECT_EQ(run.exitStatus, 0);
        expectSoundLog(run, noTornLines);
        expectEveryHalfFrameTaken(run.records);
        EXPECT_EQ(countFrom(run.records, logLinesLost), 0u);

        if (standardError == StandardError::file) {
            EXPECT_EQ(errorLines(run.standardError),
                      (std::vector<std::string>{failure, "error: vlog: Log lines lost in all: 0."}));
        } else {
            readPipe();
            ::close(pipeFds[0]);
            // Nothing got in once it was full: not a line of ours, however
            // many the failure and the end of the run would have said.
            EXPECT_EQ(received.find("error: vlog"), std::string::npos) << received.substr(0, 400);
            EXPECT_EQ(received.find_first_not_of('f', filledFrom), std::string::npos);
        }
    }
}

// The log deleted, or replaced by another file, while the player writes
// it: within seconds the player says so, once, and writes on at the path,
// the record of the replacement first; the picture goes on in the new file.
TEST_F(LogFaults, ALogDeletedOrReplacedMidRunGoesOnAtItsPath) {
    struct Case {
        std::string name;
        bool deleted;
    };
    for (const Case& c : {Case{"deleted", true}, Case{"replaced", false}}) {
        SCOPED_TRACE(c.name);
        CardService service{cardsWith(1, true)};
        ASSERT_TRUE(service.started()) << service.failure();
        const std::unique_ptr<PlayerProcess> started = startShow(service, logFile());
        ASSERT_TRUE(started);
        PlayerProcess& process = *started;
        if (c.deleted) {
            fs::remove(logFile());
        } else {
            const fs::path other = directory / "other.log";
            std::ofstream{other} << "rotated away\n";
            fs::rename(other, logFile());
        }
        LogReader renewed{logFile()};
        const bool goesOn = process.waitUntil(
            [&] {
                renewed.readNew();
                return countFrom(renewed.records(), halfFrameTaken) >= 60;
            },
            20s);
        process.signal(SIGTERM);
        const Outcome run = outcomeOf(process, goesOn, 15s);
        renewed.readNew();
        EXPECT_TRUE(run.reached);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(withoutDiskAudioNotice(run.standardError),
                  "error: vlog: Log file was deleted or replaced. Writing on at its path.\n");

        const std::vector<LogLine>& lines = renewed.lines();
        const std::size_t first = c.deleted ? 0 : 1;
        ASSERT_GT(lines.size(), first);
        if (!c.deleted) {
            EXPECT_EQ(lines[0].text, "rotated away");
        }
        for (std::size_t i = first; i < lines.size(); ++i) EXPECT_TRUE(lines[i].wellFormed) << lines[i].text;
        EXPECT_EQ(renewed.unfinished(), "");
        ASSERT_FALSE(renewed.records().empty());
        const LogEntry& said = renewed.records().front();
        EXPECT_TRUE(said.from(logReplaced)) << said["@src"];
        EXPECT_EQ(said["path"], logFile().string());
        expectEveryHalfFrameTaken(renewed.records());
    }
}

}  // namespace
}  // namespace vemra
