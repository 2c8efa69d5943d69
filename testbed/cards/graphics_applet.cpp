// The virtual graphics applet: a moving picture, half-frame by half-frame.

#include "testbed/graphics_applet.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vemra::cards {
namespace {

// A sine table in whole numbers, so that the picture does not depend on
// floating-point evaluation order in the caller's build.
struct SineTable {
    std::array<std::int8_t, 256> values{};
    SineTable() {
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<std::int8_t>(std::lround(127.0 * std::sin(2.0 * std::numbers::pi * double(i) / 256.0)));
    }
};

int sine(unsigned angle) noexcept {
    static const SineTable table;
    return table.values[angle & 0xFF];
}

std::uint8_t rgb332(unsigned red, unsigned green, unsigned blue) noexcept {
    return static_cast<std::uint8_t>((std::min(red, 7u) << 5) | (std::min(green, 7u) << 2) | std::min(blue, 3u));
}

// 5 x 7 glyphs, top row first, bit 4 the leftmost column.
using Glyph = std::array<std::uint8_t, 7>;
constexpr Glyph glyphV{0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04};
constexpr Glyph glyphE{0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F};
constexpr Glyph glyphM{0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11};
constexpr Glyph glyphR{0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11};
constexpr Glyph glyphA{0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11};
constexpr Glyph glyphSpace{};
constexpr std::array<const Glyph*, 8> scrollText{&glyphV, &glyphE, &glyphM, &glyphR, &glyphA,
                                                 &glyphSpace, &glyphSpace, &glyphSpace};
constexpr unsigned glyphPitch = 6;  // five columns and one blank
constexpr unsigned scrollColumns = glyphPitch * scrollText.size();
constexpr unsigned framesPerScrollStep = 3;
constexpr unsigned glyphRows = 7;

// Where the sine scroller has its top row in cell column x; 1 to 5, so the
// seven glyph rows cross the seam between the two halves.
int scrollerTop(unsigned x, unsigned frame) noexcept {
    return 3 + (sine(x * 9 + frame * 4) * 2 + 63) / 127;
}

// Whether the scroller lights cell (x, y) in this frame; the colour index of
// the lit text column comes back through `textColumn`.
bool scrollerLit(int x, int y, unsigned frame, unsigned& textColumn) noexcept {
    if (x < 0 || x >= int(cellsPerRow)) return false;
    int row = y - scrollerTop(unsigned(x), frame);
    if (row < 0 || row >= int(glyphRows)) return false;
    textColumn = (unsigned(x) + frame / framesPerScrollStep) % scrollColumns;
    unsigned column = textColumn % glyphPitch;
    if (column >= 5) return false;
    const Glyph& glyph = *scrollText[textColumn / glyphPitch];
    return (glyph[unsigned(row)] >> (4 - column)) & 1;
}

std::uint8_t plasma(unsigned x, unsigned y, unsigned frame) noexcept {
    int value = sine(x * 8 + frame * 3) + sine(y * 14 + frame * 2) + sine((x + y) * 5 + frame * 5) +
                sine((x * x + y * y * 4) / 4 + frame * 7);
    unsigned hue = unsigned(value / 4 + 128 + int(frame)) & 0xFF;
    // Kept dark, so the text stands out.
    unsigned red = unsigned(sine(hue) + 128) >> 6;
    unsigned green = unsigned(sine(hue + 85) + 128) >> 6;
    unsigned blue = unsigned(sine(hue + 170) + 128) >> 7;
    return rgb332(red, green, blue);
}

std::uint8_t textColour(unsigned textColumn, unsigned frame) noexcept {
    unsigned hue = textColumn * 8 + frame * 4;
    unsigned red = 4 + (unsigned(sine(hue) + 128) * 4 >> 8);
    unsigned green = 4 + (unsigned(sine(hue + 85) + 128) * 4 >> 8);
    unsigned blue = 1 + (unsigned(sine(hue + 170) + 128) * 3 >> 8);
    return rgb332(red, green, blue);
}

}  // namespace

HalfFrameCells halfFrame(std::uint16_t frame, std::uint8_t half) noexcept {
    HalfFrameCells cells{};
    const unsigned t = frame;
    for (unsigned row = 0; row < rowsPerHalf; ++row) {
        const unsigned y = unsigned(half & 1) * rowsPerHalf + row;
        for (unsigned x = 0; x < cellsPerRow; ++x) {
            unsigned textColumn = 0;
            std::uint8_t colour = plasma(x, y, t);
            if (scrollerLit(int(x), int(y), t, textColumn))
                colour = textColour(textColumn, t);
            else if (scrollerLit(int(x) - 1, int(y) - 1, t, textColumn))
                colour = 0x00;  // drop shadow
            cells[row * cellsPerRow + x] = colour;
        }
    }
    return cells;
}

CommandKind GraphicsApplet::kind(ByteView command) noexcept {
    if (command.size() >= 2 && command[0] == 0x00 && command[1] == 0xA4) return CommandKind::select;
    if (command.size() >= 2 && command[0] == 0xA0 && (command[1] == 0xB0 || command[1] == 0xB1))
        return CommandKind::block;
    return CommandKind::other;
}

Answer GraphicsApplet::respond(ByteView command) noexcept {
    if (std::optional<Answer> common = answerCommon(command, graphicsAid, m_selected)) return *common;
    if (command[1] != 0xB0 && command[1] != 0xB1) return statusOnly(swUnknownInstruction);
    if (command.size() != 5 || command[4] != halfFrameBytes) return statusOnly(swWrongLength);
    if (!m_selected) return statusOnly(swNotSelected);

    const auto frame = static_cast<std::uint16_t>(command[2] << 8 | command[3]);
    const auto cells = halfFrame(frame, static_cast<std::uint8_t>(command[1] - 0xB0));
    Answer answer;
    std::copy(cells.begin(), cells.end(), answer.bytes.begin());
    finishAnswer(answer, cells.size(), swOk);
    return answer;
}

}  // namespace vemra::cards
