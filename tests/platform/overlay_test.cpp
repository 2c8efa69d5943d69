// The rehearsal overlay's wording of its figures: what the crew reads for each
// state of a card, with and without the music card.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/overlay_figures.hpp"

namespace vemra {
namespace {

using std::chrono::nanoseconds;

// Passes hand-built figures to overlayText and compares the whole returned string, so rounding,
// units, double spaces and the line break are all pinned exactly.
TEST(OverlayText, WordsEveryFigure) {
    // A card's position gives its number, gfx0 to gfx3. The running card shows its round trip in
    // milliseconds, 12'130'000 ns as 12.1 ms; the waiting one shows its wait in seconds,
    // 1'420'000'000 ns as 1.4 s.
    const CardFigures fourCards[] = {
        {.state = CardState::running, .lastRoundTrip = nanoseconds{12'130'000}, .waited = {}},
        {.state = CardState::waiting, .lastRoundTrip = std::nullopt, .waited = nanoseconds{1'420'000'000}},
        {.state = CardState::away, .lastRoundTrip = std::nullopt, .waited = {}},
        {.state = CardState::stopped, .lastRoundTrip = std::nullopt, .waited = {}},
    };
    // Default figures stand for a card with no answer yet, worded as a bare dash.
    const CardFigures unanswered[] = {CardFigures{}};
    // 21.27 ms must read 21.3, which cutting off the digits would miss.
    const MusicFigures aheadAndAnswering{
        .songLeadSeconds = 2.44,
        .card = {.state = CardState::running, .lastRoundTrip = nanoseconds{21'270'000}, .waited = {}}};
    // A negative lead keeps its sign and rounds to the nearest tenth, -0.26 to -0.3.
    const MusicFigures overtakenAndAway{
        .songLeadSeconds = -0.26, .card = {.state = CardState::away, .lastRoundTrip = std::nullopt, .waited = {}}};
    struct Case {
        const char* name;
        OverlayFigures figures;
        std::string_view text;
    };
    // The line break stays even without graphics cards, leaving the second line empty.
    const Case cases[] = {
        {"no cards", {}, "0.0 new pictures/s\n"},
        {"graphics cards in every state",
         {.newPicturesPerSecond = 61.94, .music = std::nullopt, .graphics = fourCards},
         "61.9 new pictures/s\ngfx0 12.1 ms  gfx1 waiting 1.4 s  gfx2 away  gfx3 stopped"},
        {"the music card on the first line, a graphics card not answered yet",
         {.newPicturesPerSecond = 62, .music = aheadAndAnswering, .graphics = unanswered},
         "62.0 new pictures/s  song lead 2.4 s  msx 21.3 ms\ngfx0 -"},
        {"playback ahead of a music card that is away",
         {.newPicturesPerSecond = 0, .music = overtakenAndAway, .graphics = {}},
         "0.0 new pictures/s  song lead -0.3 s  msx away\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(overlayText(c.figures), c.text) << c.name;
}

}  // namespace
}  // namespace vemra
