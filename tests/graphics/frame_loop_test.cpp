// The frame loop over scripted graphics cards: the picture painted in order,
// stopped cards skipped, every hand-over logged.

#include "graphics/graphics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "protocol/show.hpp"
#include "records/records.hpp"
#include "testsupport/golden_records.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scripted_pcsc.hpp"

namespace vemra {
namespace {

using test::goldenSrc;

using namespace std::chrono_literals;
using test::Bytes;
using test::CardAnswer;
using test::LogCapture;
using test::ScriptedCard;
using test::ScriptedPcsc;

TEST(Rotation, NextAssignmentIsNHalfFramesFurther) {
    struct Case { HalfFrame current; std::uint16_t cards; HalfFrame next; };
    const Case cases[] = {
        {{0, 0}, 1, {0, 1}}, {{0, 1}, 1, {1, 0}}, {{1, 0}, 1, {1, 1}},
        {{0, 0}, 2, {1, 0}}, {{0, 1}, 2, {1, 1}},
        {{0, 0}, 3, {1, 1}}, {{0, 1}, 3, {2, 0}}, {{1, 0}, 3, {2, 1}},
        {{0, 0}, 4, {2, 0}}, {{0, 1}, 4, {2, 1}}, {{1, 1}, 4, {3, 1}},
        {{65535, 1}, 1, {0, 0}}, {{65535, 0}, 2, {0, 0}}, {{65534, 1}, 4, {0, 1}}, {{65535, 1}, 3, {1, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nextAssignment(c.current, c.cards), c.next)
            << c.current.frame << ":" << c.current.half << " with " << c.cards;
    }
    for (std::uint8_t card = 0; card < 4; ++card)
        EXPECT_EQ(firstAssignment(card), (HalfFrame{static_cast<std::uint16_t>(card / 2),
                                                    static_cast<std::uint16_t>(card % 2)}));
}

TEST(CellColour, KeepsEachChannelsBitsAtTheTop) {
    struct Case { std::uint8_t cell; Colour colour; };
    for (auto [cell, colour] : {Case{0x00, {0, 0, 0, 255}}, {0xE0, {224, 0, 0, 255}}, {0x1C, {0, 224, 0, 255}},
                                {0x03, {0, 0, 192, 255}}, {0xFF, {224, 224, 192, 255}},
                                {0x25, {32, 32, 64, 255}}})
        EXPECT_EQ(cellColour(cell), colour) << int(cell);
}

// The cells a scripted card paints for (frame, half).
std::uint8_t cellOf(std::uint16_t frame, std::uint16_t half, std::size_t cell) {
    return static_cast<std::uint8_t>(frame * 7 + half * 101 + cell * 3);
}

struct Request { std::uint16_t frame, half; };

Request requestOf(ByteView command) {
    return {static_cast<std::uint16_t>(command[2] << 8 | command[3]), static_cast<std::uint16_t>(command[1] - 0xB0)};
}

// One run of the frame loop on graphics cards whose blocks follow cellOf; the
// card `failing` answers its block `failAt` with a wrong status word, and
// after `closeAfter` blocks in all the program asks the window to close, from
// the card's thread as a signal would.
std::atomic<bool> closeRequest{false};
bool closeRequested() noexcept { return closeRequest.load(); }

class FrameLoopRun {
public:
    void run(std::size_t cardCount, int closeAfter, int failing = -1, int failAt = -1,
             std::chrono::milliseconds stallAfterClose = 0ms) {
        ASSERT_TRUE(log.ready());
        auto served = std::make_shared<std::atomic<int>>(0);
        for (std::size_t i = 0; i < cardCount; ++i) {
            auto own = std::make_shared<int>(0);
            const int index = static_cast<int>(i);
            cardsUsed.push_back(&cards.add("Gfx" + std::to_string(i), [=](ByteView command) {
                if (command[1] == 0xA4) return CardAnswer{0, {0x90, 0x00}};
                const Request r = requestOf(command);
                Bytes answer(graphicsAnswerSize);
                for (std::size_t c = 0; c < graphicsCellCount; ++c) answer[c] = cellOf(r.frame, r.half, c);
                answer[graphicsCellCount] = 0x90;
                answer[graphicsCellCount + 1] = (index == failing && (*own)++ == failAt) ? 0x01 : 0x00;
                if (++*served == closeAfter) {
                    closeRequest = true;
                    std::this_thread::sleep_for(stallAfterClose);
                }
                return CardAnswer{0, answer};
            }));
        }
        Options options;
        for (std::size_t i = 0; i < cardCount; ++i) options.cardGfx[i] = cardsUsed[i]->reader();
        GraphicsWorkers workers{heapAllocator()};
        ASSERT_TRUE(workers.start(options, cards).ok());
        closeRequest = false;
        Result<Window> window = Window::open({.mode = WindowMode::windowed, .screen = {}, .closeRequested = closeRequested});
        ASSERT_TRUE(window.ok()) << lastPlatformError();
        window.value().setTargetFps(showFramesPerSecond);
        runFrameLoop(window.value(), workers.jobs(), {.startPlayback = [&] { ++playbackStarts; }, .musicFigures = {}});
        Result<std::vector<Colour>> read = window.value().readPixels();
        ASSERT_TRUE(read.ok());
        pixels = std::move(read).value();
        window.value().close();
        workers.stop();
    }

    // "F:H -> F:H" of every hand-over record, with its id.
    std::vector<std::pair<int, std::string>> handOvers() const {
        std::vector<std::pair<int, std::string>> out;
        const std::string handOver = std::string{goldenSrc(records::halfFrameTaken)} + "\" id=";
        static const std::regex fields{R"re(" id=(\d+) frame="([^"]+)")re"};
        for (const std::string& line : log.lines()) {
            std::smatch m;
            if (line.find(handOver) != std::string::npos && std::regex_search(line, m, fields))
                out.emplace_back(std::stoi(m[1]), m[2]);
        }
        return out;
    }

    // The picture shows the last half-frame painted of each half.
    void expectPicture() const {
        std::map<int, Request> lastPainted;
        for (const auto& [id, text] : handOvers()) {
            unsigned frame = 0, half = 0;
            ASSERT_EQ(std::sscanf(text.c_str(), "%u:%u", &frame, &half), 2);
            lastPainted[static_cast<int>(half)] = {static_cast<std::uint16_t>(frame), static_cast<std::uint16_t>(half)};
        }
        for (const auto& [half, painted] : lastPainted) {
            for (int row = 0; row < 7; ++row) {
                for (int column = 0; column < 36; ++column) {
                    const int x = column * 10 + 5, y = (half * 7 + row) * 10 + 5;
                    const Colour expected = cellColour(cellOf(painted.frame, painted.half, static_cast<std::size_t>(row * 36 + column)));
                    ASSERT_EQ(pixels[static_cast<std::size_t>(y * windowWidth + x)], expected)
                        << "cell " << column << "," << row << " of half " << half;
                }
            }
        }
    }

    LogCapture log;
    ScriptedPcsc cards;
    std::vector<ScriptedCard*> cardsUsed;
    std::vector<Colour> pixels;
    int playbackStarts = 0;
};

class FrameLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("SDL_VIDEODRIVER", "dummy", 1); }
};

// Card i serves half-frames i, i + N, i + 2N, ...: the hand-overs come in
// picture order, each card asks for the half its turn falls on, every window
// frame shows the top and bottom of one frame, and playback starts once.
TEST_F(FrameLoop, RotationGivesEachCardItsHalfFrames) {
    struct Case {
        std::size_t cards;
        int closeAfter;
        std::vector<std::pair<int, std::string>> firstHandOvers;
    };
    const Case cases[] = {
        {1, 9, {{0, "0:0 -> 0:1"}, {0, "0:1 -> 1:0"}, {0, "1:0 -> 1:1"}, {0, "1:1 -> 2:0"}}},
        {3, 18, {{0, "0:0 -> 1:1"}, {1, "0:1 -> 2:0"}, {2, "1:0 -> 2:1"}, {0, "1:1 -> 3:0"}}},
        {4, 24, {{0, "0:0 -> 2:0"}, {1, "0:1 -> 2:1"}, {2, "1:0 -> 3:0"}, {3, "1:1 -> 3:1"}, {0, "2:0 -> 4:0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cards) + " cards");
        FrameLoopRun loop;
        loop.run(c.cards, c.closeAfter);
        const auto d2 = loop.handOvers();
        ASSERT_GE(d2.size(), c.firstHandOvers.size());
        for (std::size_t i = 0; i < c.firstHandOvers.size(); ++i) EXPECT_EQ(d2[i], c.firstHandOvers[i]);
        for (std::size_t card = 0; card < c.cards; ++card) {
            const auto sent = loop.cardsUsed[card]->commands();
            for (std::size_t i = 1; i < sent.size(); ++i) {
                const std::size_t halfFrame = card + (i - 1) * c.cards;
                EXPECT_EQ(sent[i][1], 0xB0 + halfFrame % 2) << "card " << card << ", request " << i;
            }
        }
        const auto d1 = loop.log.linesWith(std::string{goldenSrc(records::displayPosition)} + "\" global=");
        ASSERT_GE(d1.size(), 2u);
        EXPECT_EQ(d1[0], "@l=INFO @src=\"" + std::string{goldenSrc(records::displayPosition)} + "\" global=\"0:0\"");
        EXPECT_EQ(d1[1], "@l=INFO @src=\"" + std::string{goldenSrc(records::displayPosition)} + "\" global=\"1:0\"");
        EXPECT_EQ(loop.playbackStarts, 1);
        loop.expectPicture();
    }
}

// A stopped worker never makes the display wait: its half-frames are
// skipped, reported once, and the other card goes on.
TEST_F(FrameLoop, SkipsAStoppedWorkersHalfFrames) {
    FrameLoopRun loop;
    loop.run(2, 30, /*failing=*/1, /*failAt=*/2);
    const auto skipped = loop.log.linesWith("Worker stopped. Skipping its half-frames.");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0], "@l=INFO @src=\"" + std::string{goldenSrc(records::workerSkipped)} + "\" id=1 "
                          "message=\"Worker stopped. Skipping its half-frames.\"");
    const auto d2 = loop.handOvers();
    std::size_t fromCard1 = 0;
    for (const auto& [id, text] : d2) fromCard1 += id == 1;
    EXPECT_EQ(fromCard1, 2u);
    EXPECT_GE(d2.size() - fromCard1, 10u);  // card 0 kept painting until the close request
}

// A close request while the display waits for a card ends the loop without
// waiting for that card.
TEST_F(FrameLoop, ACloseRequestEndsTheWait) {
    // The third block is answered only after a long stall; had the display
    // waited for it, it would have painted it.
    FrameLoopRun loop;
    loop.run(1, 3, -1, -1, /*stallAfterClose=*/2000ms);
    EXPECT_EQ(loop.handOvers().size(), 2u);
}

}  // namespace
}  // namespace vemra
