// The picture's area in any window, its enlargement pixel for pixel, and the
// screen it opens on.

#include "platform/presentation.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemra {

void PrintTo(const PictureArea& area, std::ostream* out) {
    *out << area.width << "x" << area.height << " at " << area.x << "," << area.y;
}

namespace {

TEST(PictureArea, LargestWholeFactorCentred) {
    struct Case {
        int width, height;
        PictureArea area;
    };
    const Case cases[] = {
        {360, 170, {0, 0, 360, 170}},
        {1920, 1080, {60, 115, 1800, 850}},
        {1080, 510, {0, 0, 1080, 510}},        // exactly 3x
        {1079, 510, {179, 85, 720, 340}},      // one pixel short of 3x: 2x
        {1080, 509, {180, 84, 720, 340}},
        {3840, 1080, {840, 30, 2160, 1020}},   // the height decides: 6x
        {361, 171, {0, 0, 360, 170}},          // an odd pixel left over goes right and below
        {300, 100, {-30, -35, 360, 170}},      // too small: cropped evenly, never shrunk
    };
    for (const Case& c : cases) EXPECT_EQ(pictureArea(c.width, c.height), c.area) << c.width << "x" << c.height;
}

// A picture whose every pixel differs from its neighbours, so that a pixel
// copied from the wrong place, or blended with another, shows.
std::uint32_t patternPixel(int x, int y) {
    return static_cast<std::uint32_t>(x & 0xFF) | static_cast<std::uint32_t>(y & 0xFF) << 8 |
           static_cast<std::uint32_t>((x * 7 + y * 13) & 0xFF) << 16 | 0xFF000000u;
}

// Every output pixel inside the area is the source pixel it covers; the
// border (here a marker value, standing for what was there) is not touched.
// The small and odd outputs crop the picture: the cut must fall in the
// middle of an enlarged pixel, at every edge, without writing outside.
TEST(ScalePicture, EnlargesPixelForPixelAndLeavesTheBorder) {
    std::vector<std::uint32_t> picture(static_cast<std::size_t>(windowWidth * windowHeight));
    for (int y = 0; y < windowHeight; ++y)
        for (int x = 0; x < windowWidth; ++x) picture[static_cast<std::size_t>(y * windowWidth + x)] = patternPixel(x, y);
    constexpr std::uint32_t border = 0x12345678u;
    for (auto [width, height] : {std::pair{360, 170}, {1920, 1080}, {1079, 510}, {300, 100}, {1797, 849}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        // One spare row below and one column right catch a write past the output.
        const int pitchPixels = width + 1;
        std::vector<std::uint32_t> output(static_cast<std::size_t>(pitchPixels * (height + 1)), border);
        const PictureArea area = pictureArea(width, height);
        const ScreenBounds visible = visiblePart(area, width, height);
        auto* const origin = reinterpret_cast<std::uint8_t*>(output.data() + visible.y * pitchPixels + visible.x);
        scalePicture(picture, area, visible, origin, pitchPixels * 4);

        const int factor = area.width / windowWidth;
        std::size_t wrong = 0;
        std::string first;
        for (int y = 0; y <= height; ++y) {
            for (int x = 0; x <= width; ++x) {
                const bool inside = x >= area.x && x < area.x + area.width && y >= area.y &&
                                    y < area.y + area.height && x < width && y < height;
                const std::uint32_t expected =
                    inside ? patternPixel((x - area.x) / factor, (y - area.y) / factor) : border;
                if (output[static_cast<std::size_t>(y * pitchPixels + x)] == expected) continue;
                if (wrong++ == 0) first = std::to_string(x) + "," + std::to_string(y);
            }
        }
        EXPECT_EQ(wrong, 0u) << "first at " << first;
    }
}

// VEMRA_SCREEN among the screens the video library lists: a laptop (0) and
// a projector to its right (1).
TEST(ChooseScreen, TheScreenAskedForOrTheFirst) {
    const std::vector<ScreenBounds> screens{{0, 0, 1366, 768}, {1366, 0, 1920, 1080}};
    struct Case {
        const char* what;
        std::optional<std::uint32_t> wanted;
        std::size_t index;
        bool found;
        ScreenBounds window;
    };
    const Case cases[] = {
        {"none asked", std::nullopt, 0, true, {503, 299, 360, 170}},
        {"the laptop", 0, 0, true, {503, 299, 360, 170}},
        {"the projector", 1, 1, true, {1366 + 780, 455, 360, 170}},
        {"past the last", 2, 0, false, {503, 299, 360, 170}},
        {"far past", 4294967295u, 0, false, {503, 299, 360, 170}},
    };
    for (const Case& c : cases) {
        const ScreenChoice choice = chooseScreen(screens, c.wanted);
        EXPECT_EQ(choice.index, c.index) << c.what;
        EXPECT_EQ(choice.found, c.found) << c.what;
        EXPECT_EQ(choice.window, c.window) << c.what;
    }
    // No screen listed at all: nothing to open on, and nothing found.
    EXPECT_FALSE(chooseScreen({}, 0).found);
    EXPECT_TRUE(chooseScreen({}, std::nullopt).found);
}

}  // namespace
}  // namespace vemra
