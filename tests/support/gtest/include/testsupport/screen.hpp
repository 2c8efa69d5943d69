#pragma once
// What the player shows on an X screen, for integration tests: the player's
// environment under X, its window, screenshots taken with ImageMagick's
// `import`, and the comparison of a screenshot with the picture the virtual
// graphics cards compute. `display` is an X display name (":3"); empty means
// the one in DISPLAY.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testbed/graphics_applet.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/files.hpp"
#include "testsupport/player_fixture.hpp"
#include "testsupport/run_process.hpp"

namespace vemra::test {

// The id of the player's window named "Vemra"; empty when it has none.
inline std::string playerWindow(const std::string& display, pid_t player) {
    const std::string found =
        commandOutput(onDisplay(display, "xdotool search --pid " + std::to_string(player) + " --name '^Vemra$'"));
    return found.substr(0, found.find('\n'));
}

struct Screenshot {
    int width = 0;
    int height = 0;
    std::string rgb;       // 3 bytes a pixel, row by row
    std::string messages;  // what `import` said
};

// `window` is a window id, or "root" for the whole screen.
inline Screenshot screenshot(const std::string& display, const std::string& window, const fs::path& file) {
    Screenshot shot;
    fs::remove(file);
    shot.messages =
        commandOutput(onDisplay(display, "import -window " + window + " -depth 8 ppm:" + file.string() + " 2>&1"));
    // A binary PPM: "P6", the width, the height and the largest value, then the pixels.
    const std::string ppm = readFile(file);
    std::istringstream header{ppm};
    std::string magic;
    int largest = 0;
    if (header >> magic >> shot.width >> shot.height >> largest && magic == "P6" && largest == 255 &&
        header.get() != EOF)
        shot.rgb = ppm.substr(static_cast<std::size_t>(header.tellg()));
    return shot;
}

// The colour the window shows for a cell byte: 3-3-2 bits at the top of
// each channel.
inline std::array<std::uint8_t, 3> cellColour(std::uint8_t cell) {
    return {static_cast<std::uint8_t>(cell & 0xE0), static_cast<std::uint8_t>((cell & 0x1C) << 3),
            static_cast<std::uint8_t>((cell & 0x03) << 6)};
}

// Where a screenshot should hold the 360 x 170 picture: its top left corner
// and the whole factor it is enlarged by.
struct Placement {
    int x = 0;
    int y = 0;
    int factor = 1;
};

// Empty when `shot` shows exactly the picture of graphics-card frame `frame`
// (cells on top, the black strip below them) at `at`, and black everywhere
// else; otherwise how many pixels differ and the first of them.
inline std::string pictureMismatch(const Screenshot& shot, Placement at, std::uint16_t frame) {
    if (shot.width <= 0 || shot.height <= 0 || shot.rgb.size() != std::size_t(shot.width) * shot.height * 3)
        return "no screenshot of " + std::to_string(shot.width) + "x" + std::to_string(shot.height) + " (" +
               std::to_string(shot.rgb.size()) + " bytes): " + shot.messages;
    const std::array<cards::HalfFrameCells, 2> halves{cards::halfFrame(frame, 0), cards::halfFrame(frame, 1)};
    std::size_t wrong = 0;
    std::string first;
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            std::array<std::uint8_t, 3> expected{0, 0, 0};
            const int px = (x - at.x) / at.factor, py = (y - at.y) / at.factor;
            if (x >= at.x && y >= at.y && px < 360 && py < 140) {
                const int half = py / 70, row = (py % 70) / 10, column = px / 10;
                expected = cellColour(halves[std::size_t(half)][std::size_t(row * 36 + column)]);
            }
            const auto* shown = reinterpret_cast<const std::uint8_t*>(shot.rgb.data()) + 3 * (std::size_t(y) * shot.width + x);
            if (std::equal(expected.begin(), expected.end(), shown)) continue;
            if (wrong++ == 0)
                first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): shown " + std::to_string(shown[0]) +
                        "," + std::to_string(shown[1]) + "," + std::to_string(shown[2]) + ", expected " +
                        std::to_string(expected[0]) + "," + std::to_string(expected[1]) + "," +
                        std::to_string(expected[2]);
        }
    }
    return wrong == 0 ? std::string{} : std::to_string(wrong) + " pixels differ, the first at " + first;
}

}  // namespace vemra::test
