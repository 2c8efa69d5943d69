// vemra-watch as a program, following the log the real player writes through
// the card service: each fault of the virtual cards reaches its alarm, in
// the plain and the JSON output, and --once says whether all is well.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/build_tree.hpp"
#include "testsupport/player_fixture.hpp"
#include "testsupport/run_process.hpp"

namespace vemra::test {
namespace {

// Runs vemra-watch as a child process on the log of a real player that draws its data from virtual
// cards, and checks the alarms it prints and its exit status. A test starts the card service, then
// the player, then the watch, whose output goes to a file. waitForLine() reads that file again and
// again until the wanted text appears. At the end the processes are stopped with SIGTERM and
// awaited before the service goes away.
const std::string watchProgram = binaryDir() + "/vemra-watch";

class Watch : public PlayerTest {
protected:
    // vemra-watch following the log, its output in a file read as it grows.
    std::unique_ptr<ChildProcess> startWatch(const std::vector<std::string>& options) {
        // The log path must come after the options. The first argument is the program's own name,
        // as usual for argv.
        ChildSetup setup;
        setup.arguments = {watchProgram};
        setup.arguments.insert(setup.arguments.end(), options.begin(), options.end());
        setup.arguments.push_back(logFile().string());
        const Fd input{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
        // O_TRUNC empties the file at each start, so a line from an earlier case in the same test
        // cannot satisfy the next wait.
        const Fd output{::open(watchOutput().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        // Error output shares the file with normal output and so appears in the failure messages
        // that print it. The descriptors close when this method returns, after the child has been
        // created.
        setup.standard = {input.get(), output.get(), output.get()};
        return std::make_unique<ChildProcess>(watchProgram, setup);
    }
    fs::path watchOutput() const { return directory / "watch.txt"; }

    // Waits until a line of the watch's output holds `text`; that line.
    std::string waitForLine(PlayerProcess& player, const std::string& text) {
        // Stays empty if the text does not appear within 20 s; callers test for that instead of a
        // separate result.
        std::string found;
        player.waitUntil(
            [&] {
                // The whole file is read anew on each check, so no read position has to be kept.
                std::istringstream lines{readFile(watchOutput())};
                for (std::string line; std::getline(lines, line);)
                    if (line.find(text) != std::string::npos) {
                        found = line;
                        return true;
                    }
                return false;
            },
            20s);
        return found;
    }
};

TEST_F(Watch, EachFaultOfTheCardsRaisesItsAlarm) {
    struct Case {
        std::string fault;
        bool music;
        std::string alarm;
    };
    // The graphics faults begin after 60 answered requests, so the card has been running before it
    // fails. In the last case 256 bytes every 30 ms come to about 8,500 a second.
    const Case cases[] = {
        {"gfx0:drop@60", false, "graphics card 0 stopped"},
        {"gfx0:sw@60=6F00", false, "graphics card 0 stopped: Response is invalid"},
        {"gfx0:stall@60=3s", false, "graphics card 0 has not answered for"},
        {"msx:sw@200=6F00", true, "the music card stopped"},
        // 256 bytes every 30 ms is less than the 11,025 a second playback takes.
        {"msx:latency=30ms", true, "a read overtook the music card"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        CardService service{cardsWith(1, c.music, {c.fault})};
        ASSERT_TRUE(service.started()) << service.failure();
        std::unique_ptr<PlayerProcess> player = start(PlayerLaunch{service.readerOptions(), headless()});
        std::unique_ptr<ChildProcess> watch = startWatch({"--json"});
        const std::string line = waitForLine(*player, c.alarm);
        // Must come before the parsing, since parsing an empty string throws.
        ASSERT_FALSE(line.empty()) << readFile(watchOutput());
        const nlohmann::json status = nlohmann::json::parse(line);
        EXPECT_FALSE(status["all_well"].get<bool>());
        // The log is seen as holding one run, although this loop starts a player for each case.
        EXPECT_EQ(status["run"], 1);
        player->signal(SIGTERM);
        // A faulty card must not change how the player ends: it still exits with 0 on SIGTERM.
        EXPECT_EQ(player->waitForExit(15s), 0);
        watch->signal(SIGTERM);
        watch->waitForExit(5s);
    }
}

TEST_F(Watch, AStoppedPcscdSilencesTheCards) {
    CardService service{cardsWith(1, false)};
    ASSERT_TRUE(service.started()) << service.failure();
    const pid_t pcscd = service.pcscdProcess();
    // kill() with 0 or a negative number would signal a whole process group, possibly the test's
    // own.
    ASSERT_GT(pcscd, 0);
    std::unique_ptr<PlayerProcess> player = start(PlayerLaunch{service.readerOptions(), headless()});
    ASSERT_TRUE(player->waitForLog(atLeast(halfFrameTaken, 60), 20s));
    std::unique_ptr<ChildProcess> watch = startWatch({"--json"});
    // A stopped process keeps its sockets open, so requests hang instead of failing. That is why
    // the alarm speaks of a missing answer and not of a stopped card.
    ASSERT_EQ(::kill(pcscd, SIGSTOP), 0);
    // The result is only judged after SIGCONT, so pcscd runs again for the shutdown even if the
    // alarm never came.
    const std::string line = waitForLine(*player, "graphics card 0 has not answered for");
    ::kill(pcscd, SIGCONT);
    EXPECT_FALSE(line.empty()) << readFile(watchOutput());
    player->signal(SIGTERM);
    player->waitForExit(15s);
    watch->signal(SIGTERM);
    watch->waitForExit(5s);
}

TEST_F(Watch, PlainLinesWhileAllIsWellAndOnceAfterTheEnd) {
    CardService service{cardsWith(1, false)};
    ASSERT_TRUE(service.started()) << service.failure();
    std::unique_ptr<PlayerProcess> player = start(PlayerLaunch{service.readerOptions(), headless()});
    ASSERT_TRUE(player->waitForLog(atLeast(halfFrameTaken, 100), 20s));
    std::unique_ptr<ChildProcess> watch = startWatch({});
    const std::string line = waitForLine(*player, "gfx0 running");
    ASSERT_FALSE(line.empty()) << readFile(watchOutput());
    EXPECT_EQ(line.find("ALARM"), std::string::npos) << line;
    watch->signal(SIGTERM);
    watch->waitForExit(5s);

    // Reads the log while the player is still writing it; exit status 0 means all is well.
    const ProcessResult whileRunning = runProcess(watchProgram, {watchProgram, "--once", logFile().string()});
    EXPECT_EQ(whileRunning.exitStatus, 0) << whileRunning.standardOutput;
    player->signal(SIGTERM);
    EXPECT_EQ(player->waitForExit(15s), 0);
    // Once the log has been silent for a second, the run is over: not well.
    ProcessResult after;
    // The first rounds may still find the last records fresh and return 0, so the call is repeated
    // for up to 10 s until the status changes.
    for (const auto giveUp = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < giveUp;) {
        after = runProcess(watchProgram, {watchProgram, "--once", logFile().string()});
        if (after.exitStatus != 0) break;
        std::this_thread::sleep_for(100ms);
    }
    // Exactly 1, so that a watch failing with some other status is not taken for the verdict.
    EXPECT_EQ(after.exitStatus, 1);
    EXPECT_NE(after.standardOutput.find("no record for"), std::string::npos) << after.standardOutput;
}

}  // namespace
}  // namespace vemra::test
