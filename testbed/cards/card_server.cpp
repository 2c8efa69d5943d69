// The virtual cards' server: each card on its own vpcd connection and thread.

#include "testbed/card_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "base/stderr.hpp"
#include "testbed/vpcd_link.hpp"

namespace vemra::cards {
namespace {

using namespace std::chrono_literals;

std::string_view appletName(AppletKind applet) noexcept {
    return applet == AppletKind::music ? "music" : "graphics";
}

void say(const CardBehaviour& card, std::string_view what) noexcept {
    StandardErrorLine{"vemra-cards: "}
        .add(appletName(card.config().applet))
        .add(" card on port ")
        .addDecimal(card.config().port)
        .add(": ")
        .add(what)
        .write();
}

// Upper-case hexadecimal, at most `capacity` - 1 characters.
template <std::size_t capacity>
std::string_view hex(ByteView bytes, std::array<char, capacity>& text) noexcept {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::size_t size = 0;
    for (std::uint8_t byte : bytes) {
        if (size + 2 >= capacity) break;
        text[size++] = digits[byte >> 4];
        text[size++] = digits[byte & 15];
    }
    return {text.data(), size};
}

// Sleeps in short slices so that a stop request is not held up by a stall.
void pause(std::chrono::microseconds duration, const CardControl& control) noexcept {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!control.stopping.load(std::memory_order_relaxed)) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= 0s) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 20ms));
    }
}

// Between connection attempts: while the reader is not there, and after the
// driver closed a connection, so that the next attempt does not land on the
// listener of a pcscd that is still going away.
constexpr auto reconnectPause = 100ms;

enum class SessionEnd : std::uint8_t { driverGone, driverSilent, cardPulled, stopped };

struct Session {
    SessionEnd end;
    std::optional<std::chrono::microseconds> backAfter;  // a pulled card: when it is put back
};

Session serveSession(CardBehaviour& card, VpcdLink& link, CardControl& control, const ServeOptions& options) {
    // Commands are at most 5 + 255 + 1 bytes; the rest is slack for clients
    // that send something odd, which must not desynchronise the stream.
    std::array<std::uint8_t, 1024> buffer{};
    if (auto heard = link.awaitMessage(options.firstMessageLimit); !heard) {
        if (control.stopping.load()) return {SessionEnd::stopped, std::nullopt};
        return {heard.error() == Error::WouldBlock ? SessionEnd::driverSilent : SessionEnd::driverGone, std::nullopt};
    }
    // The driver has spoken: pcscd sees the card from now on.
    say(card, "inserted");
    while (!control.stopping.load(std::memory_order_relaxed)) {
        auto received = link.receive(buffer);
        if (!received) {
            if (received.error() == Error::InvalidArgument) {
                if (!link.send(statusOnly(swWrongLength).view())) return {SessionEnd::driverGone, std::nullopt};
                continue;
            }
            return {control.stopping.load() ? SessionEnd::stopped : SessionEnd::driverGone, std::nullopt};
        }
        const ByteView message{buffer.data(), received.value()};
        if (message.size() == 1) {
            switch (message[0]) {
            case vpcdPowerOff:
            case vpcdReset: card.reset(); break;
            case vpcdGetAtr:
                if (!link.send(cardAtr)) return {SessionEnd::driverGone, std::nullopt};
                break;
            default: break;  // power on and unknown controls need no answer
            }
            continue;
        }
        Reply reply = card.handle(message);
        if (reply.delay > 0us) pause(reply.delay, control);
        if (reply.drop) {
            say(card, "pulled out at block " + std::to_string(card.blocksServed() - 1));
            return {SessionEnd::cardPulled, reply.backAfter};
        }
        if (options.trace) {
            std::array<char, 600> command{}, answer{};
            say(card, std::string(hex(message, command)) + " -> " + std::string(hex(reply.answer.view(), answer)));
        }
        if (!link.send(reply.answer.view())) return {SessionEnd::driverGone, std::nullopt};
    }
    return {SessionEnd::stopped, std::nullopt};
}

}  // namespace

void requestStop(CardControl& control) noexcept {
    control.stopping.store(true);
    const int fd = control.fd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void serveCard(CardBehaviour& card, CardControl& control, const ServeOptions& options) noexcept {
    bool waitingSaid = false;
    while (!control.stopping.load()) {
        auto link = VpcdLink::connect(options.host, card.config().port);
        if (!link) {
            if (!waitingSaid) say(card, "waiting for the reader");
            waitingSaid = true;
            pause(reconnectPause, control);
            continue;
        }
        control.fd.store(link.value().fd());
        // A stop that came between connect and publishing the socket.
        if (control.stopping.load()) break;
        waitingSaid = false;
        const Session session = serveSession(card, link.value(), control, options);
        control.fd.store(-1);
        link.value().close();
        card.reset();
        if (session.end == SessionEnd::cardPulled) {
            if (session.backAfter) {
                // Pushed back in after a while: the next connection is the card inserted again.
                pause(*session.backAfter, control);
                continue;
            }
            // Out for good, as a pulled card is, until the process is stopped.
            while (!control.stopping.load()) pause(1s, control);
            return;
        }
        if (session.end == SessionEnd::driverGone) say(card, "reader closed the connection; reconnecting");
        if (session.end == SessionEnd::driverSilent)
            say(card, "reader said nothing for " + std::to_string(options.firstMessageLimit.count()) +
                          " ms; reconnecting");
        pause(reconnectPause, control);
    }
}

}  // namespace vemra::cards
