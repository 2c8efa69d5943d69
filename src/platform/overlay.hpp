#pragma once
// The rehearsal overlay for window.cpp: a few lines of text the crew may show
// (F3) over the picture's unpainted strip or in the border below it. Never
// part of the picture itself: it is drawn on the output after the picture.

#include <string>
#include <string_view>

#include "base/owned.hpp"
#include "platform/window.hpp"

struct SDL_Renderer;
struct SDL_Texture;
typedef struct _TTF_Font TTF_Font;

namespace vemra {

// Debian's fonts-dejavu-core: a monospaced face, so that figures keep their
// columns as they change.
inline constexpr const char* overlayFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

class Overlay {
public:
    Overlay() noexcept = default;
    ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    bool shown() const noexcept { return m_shown; }
    // Shows or hides it. The font is loaded the first time it is shown; when
    // that fails, the overlay stays hidden and failure() says why.
    void toggle() noexcept;
    std::string_view failure() const noexcept { return m_failure; }

    // Lines separated by "\n"; drawn from the next draw on. True when the
    // text shown changes.
    bool setText(std::string_view text) noexcept;

    // Draws the text into `band` of the output, its lines filling the band's
    // height, narrowed when they would be wider than the band.
    void draw(SDL_Renderer* renderer, ScreenBounds band) noexcept;

private:
    static void closeFont(TTF_Font* font) noexcept;
    static void destroyTexture(SDL_Texture* texture) noexcept;
    bool render(SDL_Renderer* renderer, int lineHeight) noexcept;
    void fail(const char* reason) noexcept;

    bool m_shown = false;
    bool m_ttfStarted = false;
    std::string m_failure;
    std::string m_text;
    bool m_textChanged = false;
    int m_fontSize = 0;
    Owned<TTF_Font*, closeFont> m_font;
    Owned<SDL_Texture*, destroyTexture> m_texture;
    SDL_Renderer* m_textureRenderer = nullptr;
    int m_textureWidth = 0;
    int m_textureHeight = 0;
};

}  // namespace vemra
