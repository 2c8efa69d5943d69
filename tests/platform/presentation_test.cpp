// The picture's area in any window, and its enlargement pixel for pixel.

#include "platform/presentation.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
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

constexpr std::uint32_t opaqueBlack = 0xFF000000u;

TEST(DrawScaledPicture, EnlargesPixelForPixelOnBlack) {
    for (auto [width, height] : {std::pair{360, 170}, {1920, 1080}, {1079, 510}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)> output{
            SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_RGBA32), SDL_FreeSurface};
        ASSERT_TRUE(output) << SDL_GetError();
        // What the last frame left: the border must be painted over.
        SDL_FillRect(output.get(), nullptr, 0xFF808080u);
        std::unique_ptr<SDL_Renderer, decltype(&SDL_DestroyRenderer)> renderer{
            SDL_CreateSoftwareRenderer(output.get()), SDL_DestroyRenderer};
        ASSERT_TRUE(renderer) << SDL_GetError();
        std::unique_ptr<SDL_Texture, decltype(&SDL_DestroyTexture)> picture{
            SDL_CreateTexture(renderer.get(), SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, windowWidth,
                              windowHeight),
            SDL_DestroyTexture};
        ASSERT_TRUE(picture) << SDL_GetError();
        SDL_SetTextureScaleMode(picture.get(), SDL_ScaleModeNearest);
        std::vector<std::uint32_t> source(static_cast<std::size_t>(windowWidth * windowHeight));
        for (int y = 0; y < windowHeight; ++y)
            for (int x = 0; x < windowWidth; ++x) source[static_cast<std::size_t>(y * windowWidth + x)] = patternPixel(x, y);
        ASSERT_EQ(SDL_UpdateTexture(picture.get(), nullptr, source.data(), windowWidth * 4), 0) << SDL_GetError();

        drawScaledPicture(renderer.get(), picture.get());

        std::vector<std::uint32_t> shown(static_cast<std::size_t>(width * height));
        ASSERT_EQ(SDL_RenderReadPixels(renderer.get(), nullptr, SDL_PIXELFORMAT_RGBA32, shown.data(), width * 4), 0)
            << SDL_GetError();
        const PictureArea area = pictureArea(width, height);
        const int factor = area.width / windowWidth;
        std::size_t wrong = 0;
        std::string first;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool inside = x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
                const std::uint32_t expected =
                    inside ? patternPixel((x - area.x) / factor, (y - area.y) / factor) : opaqueBlack;
                if (shown[static_cast<std::size_t>(y * width + x)] == expected) continue;
                if (wrong++ == 0) first = std::to_string(x) + "," + std::to_string(y);
            }
        }
        EXPECT_EQ(wrong, 0u) << "first at " << first;
    }
}

}  // namespace
}  // namespace vemra
