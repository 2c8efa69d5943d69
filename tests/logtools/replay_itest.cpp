// The log tools on logs of real runs: the built player plays on virtual cards
// behind a private pcscd, then vemra-replay must give back exactly what the
// window showed and the audio device received, a video as long as the window
// was shown, and vemra-stats the figures the log holds.

#include <gtest/gtest.h>

#include <signal.h>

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

#include <nlohmann/json.hpp>

#include "logtools/log_reader.hpp"
#include "protocol/music_applet.hpp"
#include "protocol/picture.hpp"
#include "protocol/show.hpp"
#include "testbed/card_service.hpp"
#include "testbed/graphics_applet.hpp"
#include "testsupport/build_tree.hpp"
#include "testsupport/files.hpp"
#include "testsupport/player_fixture.hpp"
#include "testsupport/private_display.hpp"
#include "testsupport/run_process.hpp"

namespace vemra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logtools::Record;
using test::CardService;
using test::CardServiceOptions;

const std::string player = test::binaryDir() + "/vemra";
const std::string replayProgram = test::binaryDir() + "/vemra-replay";
const std::string statsProgram = test::binaryDir() + "/vemra-stats";

using test::commandOutput;

using test::readFile;

// The player, run with its log in `directory`; asked to close as a user
// would (SIGTERM). Its exit status, -1 when it did not end in time.
int closePlayer(test::PlayerProcess& player) {
    player.signal(SIGTERM);
    return player.waitForExit(20s);
}

// At least `count` records of `record` so far.
test::Enough atLeast(const RecordId& record, std::size_t count) { return test::atLeast(record.src, count); }


// The whole log, read back: views into `text`.
std::vector<Record> recordsOf(const std::string& text) {
    std::vector<Record> all;
    logtools::LineCounts counts;
    logtools::walkText(text, counts, [&](const Record& record, std::size_t) { all.push_back(record); });
    EXPECT_EQ(counts.skipped(), 0u);
    return all;
}

// What the window showed at the end of each window frame, from the hand-over
// records and the cards' own pictures: RGB24, one 360 x 170 picture after
// the other.
std::string expectedPictures(const std::vector<Record>& records) {
    std::string picture(std::size_t(pictureWidth) * pictureHeight * 3, '\0');
    std::string pictures;
    bool open = false;
    for (const Record& record : records) {
        if (record.is(records::displayPosition)) {
            if (open) pictures += picture;
            open = true;
        } else if (record.is(records::halfFrameTaken)) {
            const auto handOver = logtools::parseHandOver(record.value("frame"));
            EXPECT_TRUE(handOver);
            if (!handOver) continue;
            const cards::HalfFrameCells cells =
                cards::halfFrame(handOver->taken.frame, static_cast<std::uint8_t>(handOver->taken.half));
            for (int y = 70 * handOver->taken.half; y < 70 * (handOver->taken.half + 1); ++y) {
                for (int x = 0; x < pictureWidth; ++x) {
                    const CellRgb colour = cellRgb(cells[std::size_t((y % 70) / 10 * 36 + x / 10)]);
                    char* pixel = &picture[std::size_t(y * pictureWidth + x) * 3];
                    pixel[0] = char(colour.r);
                    pixel[1] = char(colour.g);
                    pixel[2] = char(colour.b);
                }
            }
        }
    }
    if (open) pictures += picture;
    return pictures;
}

constexpr std::size_t pictureBytes = std::size_t(pictureWidth) * pictureHeight * 3;

// The first window frame (from 0) whose picture differs, or the count.
std::size_t firstDifferentPicture(const std::string& got, const std::string& expected) {
    for (std::size_t i = 0; i * pictureBytes < std::min(got.size(), expected.size()); ++i)
        if (got.compare(i * pictureBytes, pictureBytes, expected, i * pictureBytes, pictureBytes) != 0) return i;
    return std::min(got.size(), expected.size()) / pictureBytes;
}

std::string decodedPictures(const fs::path& frames) {
    return commandOutput("ffmpeg -v error -i '" + (frames / "frame-%08d.png").string() +
                         "' -f rawvideo -pix_fmt rgb24 -");
}

class RealRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(directory.empty()); }

    test::ProcessResult tool(const std::string& program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program);
        return test::runProcess(program, arguments);
    }

    const test::TempDir scratch{"vemra-replay-itest"};
    const fs::path directory = scratch.path();
};

TEST_F(RealRun, ReplayGivesBackWhatThePlayerShowedAndPlayed) {
    CardServiceOptions cards;
    cards.graphicsCards = 2;
    cards.latency = "2ms";  // a log of a few MB
    CardService service{cards};
    ASSERT_TRUE(service.started()) << service.failure();
    const fs::path sound = directory / "heard.u8";
    test::PlayerProcess run{
        directory,
        {service.readerOptions(),
         {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", sound.string()}}}};
    ASSERT_TRUE(run.started());
    // Two seconds of sound and about as many of pictures.
    EXPECT_TRUE(run.waitForLog(
        [](const test::LogEntries& r) {
            return atLeast(records::audioReader, 2 * songSampleRate / 512)(r) &&
                   atLeast(records::displayPosition, 60)(r);
        },
        30s));
    ASSERT_EQ(closePlayer(run), 0);
    const fs::path logPath = directory / "vemra.log";
    const std::string log = readFile(logPath);
    const std::vector<Record> records = recordsOf(log);

    const fs::path frames = directory / "frames";
    const fs::path wav = directory / "sound.wav";
    const fs::path video = directory / "video.mkv";
    const test::ProcessResult replayed = tool(replayProgram, {"--frames", frames.string(), "--sound", wav.string(),
                                                                 "--video", video.string(), "--scale", "2",
                                                                 logPath.string()});
    ASSERT_EQ(replayed.exitStatus, 0) << replayed.standardError;
    EXPECT_EQ(replayed.standardError, "");

    // Every window frame, pixel for pixel.
    const std::size_t windowFrames = std::size_t(std::count_if(
        records.begin(), records.end(), [](const Record& r) { return r.is(records::displayPosition); }));
    const std::string pictures = decodedPictures(frames);
    const std::string expected = expectedPictures(records);
    EXPECT_EQ(pictures.size(), windowFrames * pictureBytes);
    EXPECT_EQ(expected.size(), windowFrames * pictureBytes);
    EXPECT_EQ(firstDifferentPicture(pictures, expected), windowFrames);

    // Every byte the audio device received. SDL may play one period of
    // silence before the unpause that follows opening the device; the log
    // has no read for it.
    std::string received = readFile(sound);
    const std::string replayedSound = commandOutput("ffmpeg -v error -i '" + wav.string() + "' -f u8 -");
    if (received.size() == replayedSound.size() + 512 &&
        std::all_of(received.begin(), received.begin() + 512, [](char b) { return b == '\x80'; }))
        received.erase(0, 512);
    EXPECT_GE(received.size(), 2u * songSampleRate / 512 * 512);
    EXPECT_TRUE(replayedSound == received) << replayedSound.size() << " bytes replayed, " << received.size()
                                           << " received";

    // The video lasts as long as the window was shown: from the first
    // window frame to one frame period after the last began.
    std::uint64_t firstFrameTs = 0, lastFrameTs = 0;
    for (const Record& record : records) {
        if (!record.is(records::displayPosition)) continue;
        if (firstFrameTs == 0) firstFrameTs = record.ts;
        lastFrameTs = record.ts;
    }
    const double shown = double(lastFrameTs - firstFrameTs) / 1000.0 + 1.0 / showFramesPerSecond;
    const std::string probed =
        commandOutput("ffprobe -v error -show_entries format=duration:stream=codec_type,width,height "
                      "-of default=noprint_wrappers=1 '" + video.string() + "'");
    EXPECT_NE(probed.find("codec_type=video\nwidth=720\nheight=340\n"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_type=audio"), std::string::npos) << probed;
    const auto durationAt = probed.find("duration=");
    ASSERT_NE(durationAt, std::string::npos) << probed;
    EXPECT_NEAR(std::stod(probed.substr(durationAt + 9)), shown, 2.0 / showFramesPerSecond) << probed;

    // The figures are the log's.
    const test::ProcessResult summed = tool(statsProgram, {"--json", logPath.string()});
    ASSERT_EQ(summed.exitStatus, 0) << summed.standardError;
    const auto figures = nlohmann::json::parse(summed.standardOutput);
    const auto count = [&](const RecordId& id, std::string_view key = {}, std::string_view value = {}) {
        return std::size_t(std::count_if(records.begin(), records.end(), [&](const Record& r) {
            return r.is(id) && (key.empty() || r.value(key) == value);
        }));
    };
    EXPECT_EQ(figures["frames"]["count"], windowFrames);
    EXPECT_NEAR(figures["frames"]["fps_mean"].get<double>(),
                double(windowFrames - 1) * 1000.0 / double(lastFrameTs - firstFrameTs), 1e-9);
    ASSERT_EQ(figures["graphics_cards"].size(), 2u);
    for (unsigned id = 0; id < 2; ++id) {
        EXPECT_EQ(figures["graphics_cards"][id]["exchanges"],
                  count(records::gfxBlockRequest, "id", std::to_string(id)));
        EXPECT_TRUE(figures["graphics_cards"][id]["stop"].is_null());
    }
    EXPECT_EQ(figures["music_card"]["exchanges"], count(records::msxExchange));
    EXPECT_EQ(figures["music_card"]["blocks_stored"], count(records::msxWriter));
    EXPECT_EQ(figures["music_card"]["reads"], count(records::audioReader));
    EXPECT_EQ(figures["lines"]["records"], records.size());
    EXPECT_TRUE(figures["warnings_and_errors"].empty());
}

// A graphics card pulled and pushed back (VEMRA_RECONNECT=1): the replayed
// pictures are the cards' own before, during and after the outage, and the
// figures show the outage, not a stop.
TEST_F(RealRun, ReplayAndFiguresAfterACardCameBack) {
    CardServiceOptions cards;
    cards.graphicsCards = 2;
    cards.musicCard = false;
    cards.latency = "2ms";
    cards.cardOptions = {"gfx1:out@20=1s"};
    CardService service{cards};
    ASSERT_TRUE(service.started()) << service.failure();
    test::PlayerProcess run{directory,
                            {service.readerOptions(),
                             {{"SDL_VIDEODRIVER", "dummy"}, {"VEMRA_RECONNECT", "1"}}}};
    ASSERT_TRUE(run.started());
    // Back, and 30 more half-frames of card 1 painted.
    EXPECT_TRUE(run.waitForLog(
        [](const test::LogEntries& r) {
            const std::size_t back = test::indexOfFirst(r, records::cardBack.src);
            std::size_t painted = 0;
            for (std::size_t i = back; i < r.size(); ++i)
                painted += r[i].from(records::halfFrameTaken.src) && r[i]["id"] == "1";
            return painted >= 30;
        },
        30s));
    ASSERT_EQ(closePlayer(run), 0);
    const fs::path logPath = directory / "vemra.log";
    const std::string log = readFile(logPath);
    const std::vector<Record> records = recordsOf(log);

    const fs::path frames = directory / "frames";
    const test::ProcessResult replayed = tool(replayProgram, {"--frames", frames.string(), logPath.string()});
    ASSERT_EQ(replayed.exitStatus, 0) << replayed.standardError;
    const std::size_t windowFrames = std::size_t(std::count_if(
        records.begin(), records.end(), [](const Record& r) { return r.is(records::displayPosition); }));
    const std::string pictures = decodedPictures(frames);
    EXPECT_EQ(pictures.size(), windowFrames * pictureBytes);
    EXPECT_EQ(firstDifferentPicture(pictures, expectedPictures(records)), windowFrames);

    const test::ProcessResult summed = tool(statsProgram, {"--json", logPath.string()});
    ASSERT_EQ(summed.exitStatus, 0) << summed.standardError;
    const auto figures = nlohmann::json::parse(summed.standardOutput);
    ASSERT_EQ(figures["graphics_cards"].size(), 2u);
    const auto& card = figures["graphics_cards"][1];
    EXPECT_TRUE(card["stop"].is_null()) << card;
    ASSERT_EQ(card["outages"].size(), 1u) << card;
    EXPECT_GE(card["outages"][0]["away_s"].get<double>(), 0.9) << card;
    EXPECT_TRUE(std::any_of(figures["problems"].begin(), figures["problems"].end(), [](const auto& problem) {
        return problem.template get<std::string>().find("graphics card 1 was away until") != std::string::npos;
    })) << figures["problems"];
}

TEST_F(RealRun, ReplayedFrameIsTheScreenshot) {
    // An X server of its own: on a shared one, another test's window may lie
    // over this one and be in the screenshot.
    const test::PrivateDisplay display{640, 480, test::WindowManager::none};
    ASSERT_TRUE(display.started()) << display.failure();
    // One card: block n is half-frame n. Block 30 comes 4 s late, so the
    // window holds window frame 14 (half-frames 28 and 29) while we look.
    constexpr unsigned frozenFrame = 14;
    CardServiceOptions cards;
    cards.graphicsCards = 1;
    cards.musicCard = false;
    cards.cardOptions = {"gfx0:stall@30=4s"};
    CardService service{cards};
    ASSERT_TRUE(service.started()) << service.failure();
    const test::Environment environment = test::underX(directory, display.name());
    test::PlayerProcess run{directory, {service.readerOptions(), environment}};
    ASSERT_TRUE(run.started());
    // The frame that painted half-frame 29 has been shown once the next one began.
    ASSERT_TRUE(run.waitForLog(
        [](const test::LogEntries& r) {
            return atLeast(records::halfFrameTaken, 2 * frozenFrame + 2)(r) &&
                   atLeast(records::displayPosition, frozenFrame + 2)(r);
        },
        20s));

    const std::string window =
        display.run("xdotool search --pid " + std::to_string(run.pid()) + " --name '^Vemra$' | head -n 1");
    ASSERT_FALSE(window.empty()) << "no window named Vemra of the player";
    const fs::path shot = directory / "window.rgb";
    const std::string messages =
        display.run("import -window " + window.substr(0, window.find('\n')) + " -depth 8 rgb:" + shot.string() + " 2>&1");
    ASSERT_EQ(closePlayer(run), 0);
    const std::string screenshot = readFile(shot);
    ASSERT_EQ(screenshot.size(), pictureBytes) << messages;

    const fs::path frames = directory / "frames";
    const test::ProcessResult replayed =
        tool(replayProgram, {"--frames", frames.string(), (directory / "vemra.log").string()});
    ASSERT_EQ(replayed.exitStatus, 0) << replayed.standardError;
    const std::string pictures = decodedPictures(frames);
    ASSERT_GE(pictures.size(), (frozenFrame + 1) * pictureBytes);
    EXPECT_EQ(firstDifferentPicture(pictures.substr(frozenFrame * pictureBytes, pictureBytes), screenshot), 1u)
        << "the replayed window frame " << frozenFrame << " is not what the window showed";
}

// The video as parties take entries: 1920 x 1080 at 50 frames a second, of
// a stretch of the run. Its frames are the window's pictures, enlarged 5
// times with sharp cells and centred on black, at their times.
TEST_F(RealRun, VideoAtThePartiesStandardShowsTheWindowAtItsTimes) {
    CardServiceOptions cards;
    cards.graphicsCards = 2;
    cards.latency = "2ms";
    CardService service{cards};
    ASSERT_TRUE(service.started()) << service.failure();
    test::PlayerProcess run{
        directory,
        {service.readerOptions(),
         {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "disk"},
          {"SDL_DISKAUDIOFILE", (directory / "heard.u8").string()}}}};
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(run.waitForLog(atLeast(records::displayPosition, 3 * showFramesPerSecond), 30s));
    ASSERT_EQ(closePlayer(run), 0);
    const fs::path logPath = directory / "vemra.log";
    const std::string log = readFile(logPath);
    const std::vector<Record> records = recordsOf(log);
    ASSERT_FALSE(records.empty());
    std::vector<std::uint64_t> frameTs;
    for (const Record& record : records)
        if (record.is(records::displayPosition)) frameTs.push_back(record.ts);
    ASSERT_GE(frameTs.size(), 3u * showFramesPerSecond);

    // From half a second after the window opened, for a second and a half.
    const std::uint64_t runStart = records.front().ts;
    const std::uint64_t fromMs = frameTs.front() - runStart + 500, toMs = fromMs + 1500;
    const auto seconds = [](std::uint64_t ms) {
        return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 + 1000).substr(1);
    };
    const fs::path video = directory / "entry.mp4";
    const test::ProcessResult replayed =
        tool(replayProgram, {"--video", video.string(), "--size", "1920x1080", "--rate", "50", "--from",
                             seconds(fromMs), "--to", seconds(toMs), logPath.string()});
    ASSERT_EQ(replayed.exitStatus, 0) << replayed.standardError;
    EXPECT_NE(replayed.standardOutput.find("1.50 s of video in " + video.string() +
                                           " (1920 x 1080, 50 frames a second, "),
              std::string::npos)
        << replayed.standardOutput;
    EXPECT_NE(replayed.standardOutput.find(" MB a minute)"), std::string::npos) << replayed.standardOutput;

    const std::string probed = commandOutput(
        "ffprobe -v error -show_entries stream=codec_type,width,height,r_frame_rate,nb_frames,duration "
        "-of default=noprint_wrappers=1 '" + video.string() + "'");
    EXPECT_NE(probed.find("codec_type=video\nwidth=1920\nheight=1080\nr_frame_rate=50/1\nduration=1.500000\n"
                          "nb_frames=75\n"),
              std::string::npos)
        << probed;
    const auto audio = probed.find("codec_type=audio");
    ASSERT_NE(audio, std::string::npos) << probed;
    const auto audioDuration = probed.find("duration=", audio);
    ASSERT_NE(audioDuration, std::string::npos) << probed;
    EXPECT_NEAR(std::stod(probed.substr(audioDuration + 9)), 1.5, 0.05) << probed;

    // Video frame 40 is at 0.8 s; the window frame then began last before it
    // (or, for the time stamps' rounding, one either side).
    constexpr unsigned grabbed = 40;
    const std::string grab = commandOutput("ffmpeg -v error -i '" + video.string() + "' -vf 'select=eq(n\\," +
                                           std::to_string(grabbed) + ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    constexpr int width = 1920, height = 1080, factor = 5, left = 60, top = 114;
    ASSERT_EQ(grab.size(), std::size_t(width) * height * 3);
    const std::uint64_t grabTs = runStart + fromMs + grabbed * 1000 / 50;
    const auto shownThen = std::upper_bound(frameTs.begin(), frameTs.end(), grabTs) - frameTs.begin() - 1;
    ASSERT_GE(shownThen, 1);
    const std::string pictures = expectedPictures(records);
    // The largest difference of a channel anywhere in the frame.
    const auto worstAgainst = [&](std::size_t frame) {
        int worst = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int px = (x - left) / factor, py = (y - top) / factor;
                const bool inside = x >= left && y >= top && px < pictureWidth && py < pictureHeight;
                for (int c = 0; c < 3; ++c) {
                    const std::size_t at = frame * pictureBytes + std::size_t(py * pictureWidth + px) * 3 + c;
                    const int expected = inside ? std::uint8_t(pictures[at]) : 0;
                    const int got = std::uint8_t(grab[std::size_t(y * width + x) * 3 + c]);
                    worst = std::max(worst, std::abs(got - expected));
                }
            }
        }
        return worst;
    };
    int best = 255;
    for (std::size_t frame = std::size_t(shownThen) - 1; frame <= std::size_t(shownThen) + 1; ++frame)
        best = std::min(best, worstAgainst(frame));
    // Every pixel, cell edges and the black frame included, within what the
    // encoder's rounding leaves: a blurred edge would be halfway between.
    EXPECT_LE(best, 24) << "window frame " << shownThen << " at " << grabTs;
}

}  // namespace
}  // namespace vemra
