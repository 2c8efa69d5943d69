// The rehearsal overlay: its text worded from the figures, and rendered
// through SDL2_ttf into a texture, again only when the text or the size
// changes.

#include "overlay.hpp"

#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string_view>

namespace vemra {
namespace {

// Turns playback figures into two lines of text and paints them, centred, into a band of the
// output. overlayText builds the string, setText stores it while the overlay is shown, and draw
// calls render when the text, font size or renderer differs from what the texture was made with.
// Failures to start SDL_ttf or open the font are kept as text by fail, and the overlay stays
// hidden.
constexpr SDL_Color textColour{224, 224, 224, 255};

// One more than the newlines, so empty text still counts as one line and draw can divide by the
// result.
int lineCount(std::string_view text) noexcept {
    return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// "gfx0 12.1 ms", "gfx0 waiting 1.4 s", "gfx0 away", "gfx0 stopped", or
// "gfx0 -" before the card's first answer.
void appendCard(std::string& text, std::string_view name, const CardFigures& card) {
    text.append(name);
    char figure[32];
    switch (card.state) {
        case CardState::running:
            // Leaves the switch, not the function, so a running card without a round trip gets the
            // " -" at the end.
            if (!card.lastRoundTrip) break;
            // The count is in nanoseconds: 12,100,000 gives " 12.1 ms".
            std::snprintf(figure, sizeof figure, " %.1f ms", double(card.lastRoundTrip->count()) / 1e6);
            text += figure;
            return;
        case CardState::waiting:
            std::snprintf(figure, sizeof figure, " waiting %.1f s", double(card.waited.count()) / 1e9);
            text += figure;
            return;
        case CardState::away: text += " away"; return;
        case CardState::stopped: text += " stopped"; return;
    }
    text += " -";
}

}  // namespace

std::string overlayText(const OverlayFigures& figures) {
    char figure[48];
    std::snprintf(figure, sizeof figure, "%.1f new pictures/s", figures.newPicturesPerSecond);
    std::string text = figure;
    if (figures.music) {
        std::snprintf(figure, sizeof figure, "  song lead %.1f s  ", figures.music->songLeadSeconds);
        text += figure;
        appendCard(text, "msx", figures.music->card);
    }
    // Added even when there are no graphics cards, so the line count, and with it the font size,
    // stays the same.
    text += '\n';
    for (std::size_t card = 0; card < figures.graphics.size(); ++card) {
        if (card > 0) text += "  ";
        appendCard(text, "gfx" + std::to_string(card), figures.graphics[card]);
    }
    return text;
}

void Overlay::closeFont(TTF_Font* font) noexcept { TTF_CloseFont(font); }
void Overlay::destroyTexture(SDL_Texture* texture) noexcept { SDL_DestroyTexture(texture); }

Overlay::~Overlay() {
    // The font has to be closed before TTF_Quit shuts the library down.
    m_texture.reset();
    m_font.reset();
    if (m_ttfStarted) TTF_Quit();
}

void Overlay::fail(const char* reason) noexcept {
    try {
        m_failure = reason;
    } catch (const std::bad_alloc&) {
        m_failure.clear();
    }
}

void Overlay::toggle() noexcept {
    if (m_shown) {
        m_shown = false;
        return;
    }
    // After a failed open the next toggle tries again, without repeating a TTF_Init that
    // succeeded.
    if (!m_font) {
        if (!m_ttfStarted) {
            if (TTF_Init() != 0) {
                fail(TTF_GetError());
                return;
            }
            m_ttfStarted = true;
        }
        m_font.reset(TTF_OpenFont(overlayFontPath, 12));
        if (!m_font) {
            fail(TTF_GetError());
            return;
        }
        m_fontSize = 12;
        m_failure.clear();
    }
    m_shown = true;
    m_textChanged = true;
}

bool Overlay::setText(std::string_view text) noexcept {
    // Text offered while hidden is dropped, so the previous text stays until the next call after
    // showing.
    if (!m_shown || text == m_text) return false;
    try {
        m_text.assign(text);
    } catch (const std::bad_alloc&) {
        m_text.clear();
    }
    m_textChanged = true;
    return true;
}

bool Overlay::render(SDL_Renderer* renderer, int lineHeight) noexcept {
    // A point size a little under the line height: the face's ascent and
    // descent take about 1.17 times its size.
    const int size = std::max(6, lineHeight * 6 / 7);
    if (size != m_fontSize) {
        // m_fontSize changes only on success, so after a refusal draw still sees a different size
        // and tries again.
        if (TTF_SetFontSize(m_font.get(), size) != 0) return false;
        m_fontSize = size;
    }
    m_texture.reset();
    if (m_text.empty()) return true;
    // A wrap width of 0 breaks lines only at newlines.
    SDL_Surface* const surface = TTF_RenderUTF8_Blended_Wrapped(m_font.get(), m_text.c_str(), textColour, 0);
    if (surface == nullptr) return false;
    m_texture.reset(SDL_CreateTextureFromSurface(renderer, surface));
    m_textureWidth = surface->w;
    m_textureHeight = surface->h;
    SDL_FreeSurface(surface);
    if (!m_texture) return false;
    SDL_SetTextureBlendMode(m_texture.get(), SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(m_texture.get(), SDL_ScaleModeLinear);
    m_textureRenderer = renderer;
    return true;
}

void Overlay::draw(SDL_Renderer* renderer, ScreenBounds band) noexcept {
    if (!m_shown || band.width <= 0 || band.height <= 0) return;
    const int lineHeight = band.height / lineCount(m_text);
    // Must match the formula in render, or every draw would render anew. A band 60 high with two
    // lines gives line height 30 and size 25.
    const int wantedSize = std::max(6, lineHeight * 6 / 7);
    if (m_textChanged || wantedSize != m_fontSize || renderer != m_textureRenderer) {
        m_textChanged = false;
        if (!render(renderer, lineHeight)) return;
    }
    if (!m_texture) return;
    // Too wide for the band: narrowed as a whole, never cut off.
    int width = m_textureWidth;
    int height = m_textureHeight;
    if (width > band.width) {
        // Height is scaled first because it needs the old width: 900 x 50 in a band 720 wide
        // becomes 720 x 40.
        height = height * band.width / width;
        width = band.width;
    }
    const SDL_Rect destination{band.x + (band.width - width) / 2, band.y + (band.height - height) / 2, width,
                               height};
    SDL_RenderCopy(renderer, m_texture.get(), nullptr, &destination);
}

}  // namespace vemra
