#pragma once
// What the rehearsal overlay shows, as numbers: the frame loop and the music
// worker fill them in, and the window words them (overlayText), so that the
// overlay's text is written in one place and its figures can be checked
// without a window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vemra {

// Where a card stands, as the crew reads it on the overlay.
enum class CardState : std::uint8_t {
    running,  // in the show, answering
    waiting,  // its request has gone unanswered long enough for the picture to freeze
    away,     // it failed, and its worker tries to reach it again
    stopped,  // its worker has ended
};

struct CardFigures {
    CardState state = CardState::running;
    // running: the round trip of its last exchange; empty before its first answer.
    std::optional<std::chrono::nanoseconds> lastRoundTrip;
    // waiting: how long its request has gone unanswered so far.
    std::chrono::nanoseconds waited{};
};

struct MusicFigures {
    double songLeadSeconds = 0;  // written ahead of what is played; negative: playback has overtaken the card
    CardFigures card;
};

struct OverlayFigures {
    double newPicturesPerSecond = 0;        // window frames that painted a new half-frame, over the last second
    std::optional<MusicFigures> music;      // empty without a music card
    std::span<const CardFigures> graphics;  // graphics cards 0, 1, ... in order
};

// Two lines: the pictures and the music card, then the graphics cards:
//   "61.9 new pictures/s  song lead 2.4 s  msx 21.3 ms"
//   "gfx0 12.1 ms  gfx1 waiting 1.4 s  gfx2 away  gfx3 stopped"
// A card that has not answered yet shows "-". May throw std::bad_alloc.
std::string overlayText(const OverlayFigures& figures);

}  // namespace vemra
