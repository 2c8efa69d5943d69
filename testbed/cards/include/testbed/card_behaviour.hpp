#pragma once
// One virtual card as the reader sees it: an applet, the latency of a real
// card, and the faults a test asks for. Decides every answer without
// sleeping or touching a socket, so it can be tested on its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "testbed/apdu.hpp"
#include "testbed/graphics_applet.hpp"
#include "testbed/music_applet.hpp"

namespace vemra::cards {

enum class AppletKind : std::uint8_t { graphics, music };

enum class FaultKind : std::uint8_t {
    statusWord,   // block N: the full answer, but with another status word
    shortAnswer,  // block N: one data byte missing
    stall,        // block N: answered only after a long pause
    drop,         // block N: the connection is closed and the card stays out, for
                  // good, or for `duration` when that is not zero ("out@N=D")
};

// Block numbers count the block requests one card has received, from 0,
// across reconnections; SELECT and load commands are not counted.
struct Fault {
    FaultKind kind;
    std::uint32_t block = 0;
    std::uint16_t statusWord = 0;
    std::chrono::microseconds duration{0};
};

struct CardConfig {
    AppletKind applet = AppletKind::graphics;
    std::uint16_t port = 0;
    std::chrono::microseconds latency{0};  // before every block answer
    std::vector<Fault> faults;
    std::optional<std::uint16_t> selectStatus;  // every SELECT answered with this
};

// "PORT[:OPTION[,OPTION...]]", options: latency=D, sw@N=XXXX, short@N,
// stall@N=D, drop@N, out@N=D, select=XXXX; D is a number with ms (default),
// us or s.
// On failure `problem` says what is wrong with the text.
Result<CardConfig> parseCardConfig(AppletKind applet, std::string_view text, std::string& problem);

struct Reply {
    Answer answer;
    std::chrono::microseconds delay{0};
    bool drop = false;  // close the connection instead of answering
    // With drop: how long the card stays out before it is put back; none:
    // for good.
    std::optional<std::chrono::microseconds> backAfter;
};

class CardBehaviour {
public:
    explicit CardBehaviour(CardConfig config);
    Reply handle(ByteView command) noexcept;
    // Power off and reset from the reader.
    void reset() noexcept;
    const CardConfig& config() const noexcept { return m_config; }
    std::uint32_t blocksServed() const noexcept { return m_blocks; }

private:
    CardConfig m_config;
    std::variant<GraphicsApplet, MusicApplet> m_applet;
    std::uint32_t m_blocks = 0;
};

// The ATR of every virtual card: offers only T=0 (the player connects with
// T=0) and spells VEMRA in its historical bytes.
inline constexpr std::array<std::uint8_t, 7> cardAtr{0x3B, 0x05, 'V', 'E', 'M', 'R', 'A'};

}  // namespace vemra::cards
