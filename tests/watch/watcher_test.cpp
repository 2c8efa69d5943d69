// Following a log file like tail -F: only new bytes, a torn last line that
// waits for its rest, a truncated or replaced log, a new run appended.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/stderr.hpp"
#include "testsupport/files.hpp"
#include "testsupport/small_file_system.hpp"
#include "testsupport/log_lines.hpp"
#include "watch/watch.hpp"

namespace vemra::watch {
namespace {

using namespace vemra::test;

class Following : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(directory.path().empty()); }
    void append(const std::string& text) { std::ofstream{path, std::ios::binary | std::ios::app} << text; }
    WatchStatus poll(std::uint64_t now) {
        watcher.poll();
        return watcher.status(now);
    }
    // Frames "F:0" from `first` on, 16 ms apart from `ts`, with no card.
    static std::string frames(std::uint64_t ts, unsigned count, unsigned first = 0) {
        std::string log;
        for (unsigned i = 0; i < count; ++i) log += display(ts + 16 * i, std::to_string(first + i) + ":0");
        return log;
    }

    const TempDir directory{"vemra-watch"};
    const std::string path = directory.file("vemra.log");
    Watcher watcher{path};
};

TEST_F(Following, WaitsForTheLogThenReadsOnlyWhatIsNew) {
    EXPECT_FALSE(poll(1'000).runSeen);
    append(frames(10'000, 30));
    WatchStatus status = poll(10'000 + 16 * 29);
    EXPECT_TRUE(status.runSeen);
    EXPECT_EQ(status.runNumber, 1u);
    EXPECT_NEAR(status.framesPerSecond, 30, 1);

    // A torn line waits for its rest.
    const std::string next = display(10'480, "30:0");
    append(next.substr(0, 20));
    status = poll(10'481);
    append(next.substr(20));
    status = poll(10'481);
    EXPECT_NEAR(status.framesPerSecond, 31, 1);
    EXPECT_EQ(status.note, "");
}

TEST_F(Following, ATruncatedOrReplacedLogIsReadFromItsStart) {
    append(connected(9'990, "G0") + frames(10'000, 30));
    poll(10'500);
    std::filesystem::resize_file(path, 0);
    append(frames(20'000, 5));
    WatchStatus status = poll(20'100);
    EXPECT_NE(status.note.find("truncated"), std::string::npos) << status.note;
    EXPECT_NEAR(status.framesPerSecond, 5, 1);

    const std::string other = directory.file("new.log");
    std::ofstream{other, std::ios::binary} << frames(30'000, 10);
    std::filesystem::rename(other, path);
    status = poll(30'200);
    EXPECT_NE(status.note.find("replaced"), std::string::npos) << status.note;
    EXPECT_NEAR(status.framesPerSecond, 10, 1);
}

TEST_F(Following, ANewRunAppendedIsWatchedWithANote) {
    append(frames(10'000, 30));
    EXPECT_EQ(poll(10'500).runNumber, 1u);
    append(frames(60'000, 3));  // "0:0" again, long after: a new start of the player
    const WatchStatus status = poll(60'040);
    EXPECT_EQ(status.runNumber, 2u);
    EXPECT_NE(status.note.find("a new run began"), std::string::npos) << status.note;
    EXPECT_NEAR(status.framesPerSecond, 3, 1);
    EXPECT_LT(status.runSeconds, 1.0);
}

TEST_F(Following, ASecondPlayerInTheRunIsAnAlarm) {
    append(playerStarted(10'000, 11) + frames(10'001, 30));
    EXPECT_TRUE(poll(10'480).alarms.empty());
    // The second player starts while the first goes on with its frames.
    append(playerStarted(10'490, 12) + frames(10'491, 5, 30));
    const WatchStatus status = poll(10'560);
    EXPECT_EQ(status.runNumber, 2u);
    ASSERT_FALSE(status.alarms.empty());
    EXPECT_EQ(status.alarms.back().text, "two players write this log: the run's figures are mixed");
}

// A log that falls silent on a full disk: the player goes on without it,
// and the note says so beside the silence's alarm.
TEST(FollowingOnAFullDisk, TheNoteSaysTheDiskIsFull) {
    const TempDir directory{"vemra-watch"};
    ASSERT_FALSE(directory.path().empty());
    const SmallFileSystem small{directory.file("small"), "64k"};
    if (!small.mounted()) GTEST_SKIP() << small.failure();
    const std::string path = directory.file("small/vemra.log");
    std::ofstream{path, std::ios::binary} << playerStarted(10'000, 11) << display(10'001, "0:0");
    Watcher watcher{path};
    watcher.poll();
    EXPECT_EQ(watcher.status(10'010).note, "");
    EXPECT_EQ(watcher.status(12'000).note, "") << "a silent log on a disk with room";

    std::ofstream{directory.file("small/filler"), std::ios::binary} << std::string(std::size_t{1} << 20, 'x');
    const WatchStatus status = watcher.status(12'000);
    EXPECT_EQ(status.note, "the log's disk is full: the player goes on, but its lines are lost until there is room");
    ASSERT_FALSE(status.alarms.empty());
    EXPECT_NE(status.alarms.back().text.find("no record for"), std::string::npos);
}

// A pipe (vemra-watch <(ssh show tail -f vemra.log)) or a FIFO is read as it
// comes; without a writer the watch waits for the player, and a FIFO's next
// writer is followed.
TEST(FollowingAPipe, WaitsForThePlayerAndFollowsItsWriters) {
    const TempDir directory{"vemra-watch"};
    ASSERT_FALSE(directory.path().empty());
    const std::string fifo = directory.file("vemra.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const Fd pipeRead{pipeEnds[0]};
    Fd pipeWrite{pipeEnds[1]};

    struct Case {
        const char* what;
        std::string path;
        std::function<Fd()> openWriter;
    };
    const Case cases[] = {
        {"a FIFO", fifo, [&] { return Fd{::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)}; }},
        {"a pipe", "/dev/fd/" + std::to_string(pipeRead.get()), [&] { return std::move(pipeWrite); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Watcher watcher{c.path};
        const auto poll = [&](std::uint64_t now) {
            watcher.poll();  // never waits for a writer
            return watcher.status(now);
        };
        if (c.path == fifo) {
            const WatchStatus waiting = poll(1'000);
            EXPECT_FALSE(waiting.runSeen);
            EXPECT_TRUE(waiting.note.starts_with("waiting for the player")) << waiting.note;
        }

        Fd writer = c.openWriter();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writeAll(writer.get(), playerStarted(10'000, 11) + display(10'001, "0:0")));
        WatchStatus status = poll(10'010);
        EXPECT_TRUE(status.runSeen);
        EXPECT_EQ(status.note, "");
        ASSERT_TRUE(writeAll(writer.get(), display(10'017, "1:0")));
        EXPECT_NEAR(poll(10'020).framesPerSecond, 2, 0.5);

        writer = Fd{};
        status = poll(10'030);
        EXPECT_TRUE(status.runSeen);
        EXPECT_TRUE(status.note.starts_with("waiting for the player")) << status.note;
        if (c.path != fifo) continue;

        // The player started again on the same FIFO.
        writer = c.openWriter();
        ASSERT_TRUE(writeAll(writer.get(), playerStarted(20'000, 12) + display(20'001, "0:0")));
        status = poll(20'010);
        EXPECT_EQ(status.runNumber, 2u);
        EXPECT_NE(status.note.find("a new run began"), std::string::npos) << status.note;
    }
}

}  // namespace
}  // namespace vemra::watch
