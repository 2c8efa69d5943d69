// The built player against what goes wrong around it: closed standard
// streams, a file-size limit, no display or a lost one, an audio device that
// will not open, a shutdown stuck on a card or on pcscd, a torn log, a block
// device as the log, a FIFO as a sample, pcscd killed, cards pulled, stalled
// and answering wrongly (a log that does not take lines: log_faults_itest.cpp).
// Each test checks the end state, the exit status, and that the log holds
// only whole records with nothing written twice.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/music_applet.hpp"
#include "testbed/card_service.hpp"
#include "testbed/graphics_applet.hpp"
#include "testbed/music_applet.hpp"
#include "testbed/samples.hpp"
#include "testsupport/error_catalogue.hpp"
#include "testsupport/files.hpp"
#include "testsupport/player_fixture.hpp"
#include "testsupport/run_process.hpp"

namespace vemra {
namespace {

using namespace test;

class FaultMatrix : public PlayerTest {};

// Sends `signal` every quarter of a second until the player has ended;
// its exit status, or -1 when it was still running at `limit`.
// At least `count` records from `witness` since the last one from any of `quiet`.
Enough quietWhile(std::vector<std::string_view> quiet, std::string_view witness, std::size_t count) {
    return [=](const LogEntries& records) {
        std::size_t seen = 0;
        for (std::size_t i = records.size(); i-- > 0;) {
            for (const std::string_view source : quiet)
                if (records[i].from(source)) return false;
            if (records[i].from(witness) && ++seen >= count) return true;
        }
        return false;
    };
}

int signalUntilEnd(PlayerProcess& process, int signal, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process.running() && std::chrono::steady_clock::now() < deadline) {
        process.signal(signal);
        process.waitUntil([] { return false; }, 250ms);
    }
    return process.waitForExit(0ms);
}

// ---------------------------------------------------------------------------

// Started with standard error (and more) closed, the log file would take
// descriptor 2 and the standard-error lines would land among the records.
TEST_F(FaultMatrix, ClosedStandardStreamsLeaveTheLogToRecords) {
    for (const std::vector<int>& closed : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
        SCOPED_TRACE(closed.size());
        PlayerLaunch launch{{}, {{"SDL_VIDEODRIVER", "nonexistent"}}};
        launch.closedStandard = closed;
        const Outcome run = this->run(launch, nullptr);
        EXPECT_EQ(run.exitStatus, 1);
        expectSoundLog(run, noTornLines);
        ASSERT_EQ(run.records.size(), 2u);
        EXPECT_TRUE(run.records[0].from(playerStarted));
        EXPECT_TRUE(run.records[1].from(windowFailed));
        EXPECT_EQ(run.records[1]["reason"], "nonexistent not available");
    }
}

// A write past the file-size limit fails like any other write, and the
// player runs on instead of being killed by SIGXFSZ.
TEST_F(FaultMatrix, FileSizeLimitFailsWritesAndThePlayerRunsOn) {
    CardService service{cardsWith(1, false)};
    ASSERT_TRUE(service.started()) << service.failure();
    constexpr rlim_t limit = 64 * 1024;
    PlayerLaunch launch{service.readerOptions(), headless()};
    launch.fileSizeLimit = limit;
    std::unique_ptr<PlayerProcess> started = start(launch);
    PlayerProcess& process = *started;
    const std::string failure = "error: vlog: Failed to write log. Log will be dropped. Error was: error.FileTooBig";
    EXPECT_TRUE(process.waitForStandardError(failure, 20s));
    process.signal(SIGTERM);
    const Outcome run = outcomeOf(process, true, 15s);
    EXPECT_EQ(run.exitStatus, 0);
    // Said once; the lines that waited for room are counted at the end.
    const std::vector<std::string> said = errorLines(run.standardError);
    ASSERT_EQ(said.size(), 3u) << run.standardError;
    EXPECT_EQ(said[0], failure);
    const std::string notWritten = "error: vlog: The log file did not take the last ";
    ASSERT_TRUE(said[1].starts_with(notWritten)) << said[1];
    const std::string count = said[1].substr(notWritten.size(), said[1].find(' ', notWritten.size()) - notWritten.size());
    EXPECT_EQ(said[1], notWritten + count + " lines before exit: they are lost.");
    EXPECT_EQ(said[2], "error: vlog: Log lines lost in all: " + count + ".");
    EXPECT_EQ(fs::file_size(logFile()), limit);
    expectSoundLog(run, TornLines{.lineFeedsAt = {}, .atTheEnd = true});
    EXPECT_GT(countFrom(run.records, halfFrameTaken), 0u);
}

// Without a display SDL would fall back on an offscreen driver and the player
// would run unseen; a video driver that does not exist is no better. The
// start-up ends, and the platform's reason is in the log and on standard error.
TEST_F(FaultMatrix, WithoutAUsableDisplayTheStartUpEndsWithTheReason) {
    CardService service{cardsWith(1, false)};
    ASSERT_TRUE(service.started()) << service.failure();
    struct Case {
        std::string name;
        Environment environment;
        std::string reason;
        std::string error;
        std::string_view documented;  // the failure in the error catalogue's words
    };
    const std::string headlessHint = "; set SDL_VIDEODRIVER=dummy or offscreen to run without one";
    // Wayland is looked for too: a runtime directory without its socket keeps it quiet.
    const Environment noDisplay{{"SDL_VIDEODRIVER", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                {"XDG_RUNTIME_DIR", directory.string()}};
    Environment deadDisplay = noDisplay;
    deadDisplay.emplace_back("DISPLAY", ":7391");
    Environment unsetDisplay = noDisplay;
    unsetDisplay.emplace_back("DISPLAY", std::nullopt);
    const Case cases[] = {
        {"DISPLAY unset", unsetDisplay, "No display could be opened (DISPLAY is not set)" + headlessHint, "NoDevice",
         "no display"},
        {"no X server there", deadDisplay, "No display could be opened (DISPLAY=:7391)" + headlessHint, "NoDevice",
         "no display"},
        {"unknown video driver", {{"SDL_VIDEODRIVER", "nonexistent"}}, "nonexistent not available", "Unexpected",
         "no name of its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = this->run(PlayerLaunch{service.readerOptions(), c.environment}, nullptr);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.standardError,
                  "error: window: Could not open the window: " + c.reason + "\nerror: " + c.error + "\n");
        EXPECT_TRUE(printsTheDocumentedError(run.standardError, c.documented));
        expectSoundLog(run, noTornLines);
        const LogEntries failed = recordsFrom(run.records, windowFailed);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0]["@l"], "ERROR");
        EXPECT_EQ(failed[0]["message"], "Window could not be opened.");
        EXPECT_EQ(failed[0]["reason"], c.reason);
        EXPECT_EQ(countFrom(run.records, displayPosition), 0u);
    }
}

// An audio device that does not come up, or does not open, leaves the player
// running without sound, with one WARN record saying why, and the crew is
// told on standard error, before the window opens.
TEST_F(FaultMatrix, AudioDeviceThatCannotOpenLeavesThePlayerSilent) {
    CardService service{cardsWith(1, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    struct Case {
        std::string name;
        Environment environment;
        std::string reasonPart;
    };
    const std::string unwritable = (directory / "missing" / "sound.u8").string();
    const Case cases[] = {
        {"no such driver", {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "nonexistent"}}, "nonexistent"},
        {"device does not open",
         {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", unwritable}},
         unwritable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = this->run(PlayerLaunch{service.readerOptions(), c.environment},
                                      [](const LogEntries& records) {
                                          return countFrom(records, halfFrameTaken) >= 40 &&
                                                 countFrom(records, msxWriter) >= 40;
                                      });
        EXPECT_TRUE(run.reached);
        EXPECT_EQ(run.exitStatus, 0);
        expectSoundLog(run, noTornLines);
        const LogEntries warnings = recordsFrom(run.records, audioUnavailable);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(withoutDiskAudioNotice(run.standardError),
                  "warning: no sound device (" + warnings[0]["reason"] + "): playing without sound\n");
        const auto warned = std::find_if(run.records.begin(), run.records.end(),
                                         [](const LogEntry& r) { return r.from(audioUnavailable); });
        const auto firstFrame = std::find_if(run.records.begin(), run.records.end(),
                                             [](const LogEntry& r) { return r.from(displayPosition); });
        EXPECT_LT(warned, firstFrame) << "warned once the window was open";
        EXPECT_EQ(warnings[0]["@l"], "WARN");
        EXPECT_EQ(warnings[0]["message"], "Audio device could not be opened. Playing without sound.");
        EXPECT_NE(warnings[0]["reason"].find(c.reasonPart), std::string::npos) << warnings[0]["reason"];
        EXPECT_EQ(countFrom(run.records, audioReader), 0u);
    }
}

// A card that stalls, or a pcscd that stops, holds the shutdown in the join
// of a worker. Once the window has closed, the next close signal ends the
// process at once, naming what the shutdown waits for, with the log whole.
TEST_F(FaultMatrix, SecondCloseSignalEndsAShutdownThatCannotFinish) {
    struct Case {
        std::string name;
        std::vector<std::string> faults;
        bool stopPcscd;
        Enough stalled;  // the log shows that the stall has begun
        Enough inside;   // the log shows the stalled worker inside its exchange
        std::string busy;
    };
    // A card that answers in a millisecond and has not answered while the
    // other card answered many times over is inside its exchange.
    const Case cases[] = {
        {"stalled graphics card", {"gfx0:stall@30=60s"}, false, atLeast(halfFrameTaken, 30),
         quietWhile({gfxServed}, msxWriter, 200), "graphics worker 0"},
        {"stalled music card", {"msx:stall@200=60s"}, false, atLeast(msxWriter, 200),
         quietWhile({msxWriter}, gfxServed, 20), "music worker"},
        // Once pcscd is stopped, only the audio device's reads go on.
        {"stopped pcscd", {}, true, atLeast(halfFrameTaken, 30), quietWhile({gfxServed, msxWriter}, audioReader, 10),
         "graphics worker 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardService service{cardsWith(1, true, c.faults)};
        ASSERT_TRUE(service.started()) << service.failure();
        const pid_t pcscd = service.pcscdProcess();
        ASSERT_GT(pcscd, 0);
        std::unique_ptr<PlayerProcess> started = start(PlayerLaunch{service.readerOptions(), headless()});
        PlayerProcess& process = *started;
        ASSERT_TRUE(process.waitForLog(c.stalled, 20s));
        if (c.stopPcscd) {
            ASSERT_EQ(::kill(pcscd, SIGSTOP), 0);
        }
        // The stalled worker must be inside its exchange before the signals.
        if (c.stopPcscd) {
            ASSERT_TRUE(process.waitUntil([&] { return processState(pcscd) == 'T'; }, 20s));
        }
        ASSERT_TRUE(process.waitForLog(c.inside, 20s));


        // Well within the 60 s stall: the first signal closes the window,
        // a later one ends the shutdown.
        const int status = signalUntilEnd(process, SIGTERM, 20s);
        if (c.stopPcscd) ::kill(pcscd, SIGCONT);
        const Outcome run = outcomeOf(process, true, 0ms);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(errorLines(run.standardError),
                  std::vector<std::string>{"error: shutdown cut short: " + c.busy + " is still busy"});
        expectSoundLog(run, noTornLines);
        EXPECT_GT(countFrom(run.records, halfFrameTaken), 0u);
    }
}

// A burst of close signals (a launcher that signals the whole process group,
// a terminal that hangs up) is one close request, even where it goes on
// while the shutdown runs: nothing is stuck, and the shutdown ends normally
// instead of being cut short in the name of a step that was merely under way.
TEST_F(FaultMatrix, BurstOfCloseSignalsIsOneRequest) {
    CardService service{cardsWith(1, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    std::unique_ptr<PlayerProcess> started = start(PlayerLaunch{service.readerOptions(), headless()});
    PlayerProcess& process = *started;
    const bool playing = process.waitForLog(
        [](const LogEntries& records) {
            return countFrom(records, halfFrameTaken) >= 30 && countFrom(records, audioReader) >= 10;
        },
        20s);
    // 50 ms of signals, one a millisecond: on past the window's close, into
    // the shutdown (the audio device alone takes a device period to close).
    const auto end = std::chrono::steady_clock::now() + 50ms;
    for (unsigned n = 0; std::chrono::steady_clock::now() < end && process.running(); ++n) {
        process.signal(std::array{SIGTERM, SIGHUP, SIGINT}[n % 3]);
        std::this_thread::sleep_for(1ms);
    }
    const Outcome run = outcomeOf(process, playing, 15s);
    EXPECT_TRUE(run.reached);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(withoutDiskAudioNotice(run.standardError), "");
    expectSoundLog(run, noTornLines);
}

// An earlier writer left the log's last line unfinished: the player's first
// record starts on a line of its own.
TEST_F(FaultMatrix, FirstRecordAfterATornLogStandsOnItsOwnLine) {
    const std::string fragment = R"(@ts=1718000000123 @l=INFO @src="src/main:299:51 (main.ma)";
    PlayerLaunch launch{{}, headless()};
    launch.logPath = (directory / "torn.log").string();
    std::ofstream{*launch.logPath, std::ios::binary} << fragment;
    const Outcome run = this->run(launch, atLeast(displayPosition, 10));
    EXPECT_TRUE(run.reached);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardError, "");
    ASSERT_GE(run.lines.size(), 11u);
    EXPECT_EQ(run.lines[0].text, fragment);
    EXPECT_TRUE(run.records.at(0).from(playerStarted));
    expectSoundLog(run, TornLines{.lineFeedsAt = {fragment.size()}});
    EXPECT_EQ(run.malformedLines(), std::vector<std::string>{fragment});
}

// A block device as the log would be overwritten from its first byte.
TEST_F(FaultMatrix, BlockDeviceAsTheLogIsRefusedUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
    const fs::path backing = directory / "disk.img";
    const std::string content(64 * 1024, 'Z');
    std::ofstream{backing, std::ios::binary} << content;
    std::string device = commandOutput("losetup -f --show " + backing.string() + " 2>/dev/null");
    if (device.empty()) GTEST_SKIP() << "no loop device can be set up here (losetup -f failed)";
    device.erase(device.find('\n'));

    PlayerLaunch launch{{}, headless()};
    launch.logPath = device;
    const Outcome run = this->run(launch, nullptr);
    EXPECT_EQ(std::system(("losetup -d " + device).c_str()), 0) << "the loop device stays attached";
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, "error: NotRegularFile\n");
    EXPECT_TRUE(printsTheDocumentedError(run.standardError, "the log path a block device"));
    EXPECT_EQ(readFile(backing), content);
}

// A FIFO as a sample file would hold the start-up in open() for ever: it is
// refused unread, and the record names the sample.
TEST_F(FaultMatrix, FifoAsASampleIsRefusedAndNamed) {
    const fs::path samples = directory / "samples";
    fs::create_directories(samples);
    ASSERT_EQ(std::system((sampleGenerator + " " + samples.string() + " >/dev/null").c_str()), 0);
    const fs::path fifo = samples / "fifo.pcm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CardService service{cardsWith(1, true)};
    ASSERT_TRUE(service.started()) << service.failure();
    std::vector<std::string> options = service.readerOptions();
    options.push_back("--card-msx-init");
    for (unsigned n = 1; n <= cards::sampleCount; ++n) {
        const fs::path file = n == 2 ? fifo : samples / cards::sampleFileName(cards::Instrument(n));
        options.insert(options.end(), {"--sample-" + std::to_string(n), file.string()});
    }
    const Outcome run = this->run(options, nullptr);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, "error: NotRegularFile\n");
    EXPECT_TRUE(printsTheDocumentedError(run.standardError, "a sample path names no regular file"));
    expectSoundLog(run, noTornLines);
    const LogEntries refused = recordsFrom(run.records, sampleNotRegularFile);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["message"], "Sample 2 is not a regular file.");
    EXPECT_EQ(refused[0]["path"], fifo.string());
    EXPECT_EQ(countFrom(run.records, displayPosition), 0u);
}

// The X server goes away under the window: Xlib would end the process by
// itself, with no shutdown. The player ends through its shutdown, and says why.
TEST_F(FaultMatrix, LostXServerEndsThePlayerWithAReason) {
    constexpr const char* xvfb = "/usr/bin/Xvfb";
    if (::access(xvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    int displayFds[2];
    ASSERT_EQ(::pipe(displayFds), 0);
    ::fcntl(displayFds[0], F_SETFD, FD_CLOEXEC);
    const Fd devNull{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    ChildSetup setup;
    setup.arguments = {"Xvfb", "-displayfd", std::to_string(displayFds[1]), "-screen", "0", "640x480x24",
                       "-nolisten", "tcp"};
    setup.standard = {devNull.get(), devNull.get(), devNull.get()};
    ChildProcess server{xvfb, setup};
    ::close(displayFds[1]);
    std::string number;
    pollfd readable{displayFds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&readable, 1, 20'000) == 1 && ::read(displayFds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(displayFds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";

    CardService service{cardsWith(1, false)};
    ASSERT_TRUE(service.started()) << service.failure();
    std::unique_ptr<PlayerProcess> started = start(PlayerLaunch{service.readerOptions(), underX(":" + number)});
    PlayerProcess& process = *started;
    ASSERT_TRUE(process.waitForLog(atLeast(halfFrameTaken, 20), 20s));
    server.signal(SIGKILL);
    const Outcome run = outcomeOf(process, true, 15s);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, "error: window: Lost the connection to the display\nerror: NoDevice\n");
    EXPECT_TRUE(printsTheDocumentedError(run.standardError, "the display was lost"));
    expectSoundLog(run, noTornLines);
}

// pcscd killed under the player: every worker fails and says so, the window
// stays, and closing it ends the player normally. The card links cannot give
// their contexts back to a pcscd that is gone: one line says so for all three,
// whether the workers stopped or were still trying to reach their cards.
TEST_F(FaultMatrix, KilledPcscdStopsTheWorkersButNotThePlayer) {
    for (const bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "VEMRA_RECONNECT=1" : "without the setting");
        CardService service{cardsWith(2, true)};
        ASSERT_TRUE(service.started()) << service.failure();
        const pid_t pcscd = service.pcscdProcess();
        ASSERT_GT(pcscd, 0);
        Environment environment = headless();
        if (reconnect) environment.emplace_back("VEMRA_RECONNECT", "1");
        std::unique_ptr<PlayerProcess> started = start(PlayerLaunch{service.readerOptions(), environment});
        PlayerProcess& process = *started;
        ASSERT_TRUE(process.waitForLog(atLeast(halfFrameTaken, 30), 20s));
        ASSERT_EQ(::kill(pcscd, SIGKILL), 0);
        // Both graphics workers skipped and the music worker stopped, and the
        // window frames go on after that.
        const bool stopped = process.waitForLog(
            [](const LogEntries& records) {
                std::size_t stops = 0, last = 0;
                for (std::size_t i = 0; i < records.size(); ++i) {
                    if (!records[i].from(workerSkipped) && !records[i].from(msxTransmitFailed) &&
                        !records[i].from(msxInvalid))
                        continue;
                    ++stops;
                    last = i;
                }
                return stops == 3 &&
                       countFrom(LogEntries(records.begin() + static_cast<std::ptrdiff_t>(last), records.end()),
                                 displayPosition) >= 20;
            },
            20s);
        process.signal(SIGTERM);
        const Outcome run = outcomeOf(process, stopped, 15s);
        EXPECT_TRUE(run.reached);
        EXPECT_EQ(run.exitStatus, 0);
        std::vector<std::string> releases;
        for (const std::string& line : errorLines(run.standardError)) {
            EXPECT_TRUE(line.starts_with("error(tolix): ")) << line;
            if (line.find("SCardReleaseContext") != std::string::npos) releases.push_back(line);
        }
        EXPECT_EQ(releases, std::vector<std::string>{"error(tolix): SCardReleaseContext failed: reason=8010001D. "
                                                     "The same for 2 more card links: pcscd is gone."});
        expectSoundLog(run, noTornLines);
        EXPECT_EQ(countFrom(run.records, msxTransmitFailed) + countFrom(run.records, msxInvalid), 1u);
        EXPECT_EQ(countFrom(run.records, gfxTransmitFailed) + countFrom(run.records, gfxInvalid), 2u);
    }
}

// A card that stalls for a while holds the picture or the song back, and
// then everything goes on: nothing is skipped, repeated or stopped.
TEST_F(FaultMatrix, StalledCardsDelayButLoseNothing) {
    struct Case {
        std::string fault;
        Enough past;  // well past the stalled block
    };
    const Case cases[] = {
        {"gfx1:stall@20=1500ms", atLeast(halfFrameTaken, 100)},  // card 1's block 20 is half-frame 41
        {"msx:stall@40=1500ms", atLeast(msxWriter, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        CardService service{cardsWith(2, true, {c.fault})};
        ASSERT_TRUE(service.started()) << service.failure();
        const Outcome run = this->run(service.readerOptions(), c.past);
        EXPECT_TRUE(run.reached);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(withoutDiskAudioNotice(run.standardError), "");
        expectSoundLog(run, noTornLines);
        for (const std::string_view stop :
             {workerSkipped, gfxTransmitFailed, gfxInvalid, msxTransmitFailed, msxInvalid})
            EXPECT_EQ(countFrom(run.records, stop), 0u) << stop;
        const LogEntries taken = recordsFrom(run.records, halfFrameTaken);
        for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(parseTaken(taken[i]).halfFrame, i);
        const LogEntries writes = recordsFrom(run.records, msxWriter);
        for (std::size_t k = 0; k < writes.size(); ++k)
            ASSERT_EQ(writes[k]["writer__index"], std::to_string(musicBlockSize * k));
    }
}

}  // namespace
}  // namespace vemra
