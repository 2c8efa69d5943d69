// One virtual card's answers: its applet, its latency and its faults.

#include "testbed/card_behaviour.hpp"

#include <charconv>

namespace vemra::cards {
namespace {

// Succeeds only if the whole text is digits of `base` and fits 32 bits. On failure `out` may
// already be changed: "12x" stores 12 and returns false.
bool parseNumber(std::string_view text, std::uint32_t& out, int base = 10) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc{} && end == text.data() + text.size();
}

bool parseStatusWord(std::string_view text, std::uint16_t& out) {
    std::uint32_t value = 0;
    // Four hexadecimal digits give at most 0xFFFF, so the cast below loses nothing. A "0x" prefix
    // is refused, because parsing stops at the x.
    if (text.size() != 4 || !parseNumber(text, value, 16)) return false;
    out = static_cast<std::uint16_t>(value);
    return true;
}

bool parseDuration(std::string_view text, std::chrono::microseconds& out) {
    std::uint32_t scale = 1000;
    // "ms" and "us" are tested before "s", since both also end in s: "5ms" would otherwise be cut
    // to "5m" and refused.
    if (text.ends_with("ms")) text.remove_suffix(2);
    else if (text.ends_with("us")) { text.remove_suffix(2); scale = 1; }
    else if (text.ends_with("s")) { text.remove_suffix(1); scale = 1000000; }
    std::uint32_t value = 0;
    if (!parseNumber(text, value)) return false;
    // Multiplied in 64 bits: 5000 s is 5,000,000,000 us, which 32 bits cannot hold.
    out = std::chrono::microseconds{std::uint64_t(value) * scale};
    return true;
}

// "name@N" or "name@N=value"; false when the text is not of that shape.
bool splitFault(std::string_view option, std::string_view& name, std::uint32_t& block, std::string_view& value) {
    auto at = option.find('@');
    if (at == std::string_view::npos) return false;
    name = option.substr(0, at);
    std::string_view rest = option.substr(at + 1);
    auto equals = rest.find('=');
    value = equals == std::string_view::npos ? std::string_view{} : rest.substr(equals + 1);
    // Without an equals sign the substr takes all of `rest`. "sw@3=6F00" gives name "sw", block 3
    // and value "6F00".
    return parseNumber(rest.substr(0, equals), block);
}

// Changes `config` only when the option is valid. A repeated latency or select replaces the
// earlier one, while faults add up.
bool parseOption(std::string_view option, CardConfig& config) {
    if (option.starts_with("latency=")) return parseDuration(option.substr(8), config.latency);
    if (option.starts_with("select=")) {
        std::uint16_t sw = 0;
        if (!parseStatusWord(option.substr(7), sw)) return false;
        config.selectStatus = sw;
        return true;
    }
    std::string_view name, value;
    Fault fault{FaultKind::drop};
    if (!splitFault(option, name, fault.block, value)) return false;
    if (name == "sw") {
        fault.kind = FaultKind::statusWord;
        if (!parseStatusWord(value, fault.statusWord)) return false;
    } else if (name == "short" && value.empty()) {
        fault.kind = FaultKind::shortAnswer;
    } else if (name == "stall") {
        fault.kind = FaultKind::stall;
        if (!parseDuration(value, fault.duration)) return false;
    } else if (name == "drop" && value.empty()) {
        fault.kind = FaultKind::drop;
    } else if (name == "out") {
        // A drop with the card pushed back in; one put back at once was never out.
        fault.kind = FaultKind::drop;
        // Zero is refused because handle() takes a drop with zero duration as out for good.
        if (!parseDuration(value, fault.duration) || fault.duration.count() == 0) return false;
    } else {
        return false;
    }
    config.faults.push_back(fault);
    return true;
}

}  // namespace

Result<CardConfig> parseCardConfig(AppletKind applet, std::string_view text, std::string& problem) {
    CardConfig config;
    config.applet = applet;
    auto colon = text.find(':');
    std::uint32_t port = 0;
    // The port is parsed into 32 bits so that 70000 reaches the range check instead of wrapping to
    // a valid port.
    if (!parseNumber(text.substr(0, colon), port) || port == 0 || port > 65535) {
        problem = "not a TCP port: \"" + std::string(text.substr(0, colon)) + "\"";
        return Error::InvalidArgument;
    }
    config.port = static_cast<std::uint16_t>(port);
    if (colon == std::string_view::npos) return config;
    // Every comma-separated part must be an option: "PORT:" and a trailing
    // comma are typing mistakes, not "no option".
    std::string_view options = text.substr(colon + 1);
    for (;;) {
        auto comma = options.find(',');
        std::string_view option = options.substr(0, comma);
        if (!parseOption(option, config)) {
            problem = "unknown or malformed card option: \"" + std::string(option) + "\"";
            return Error::InvalidArgument;
        }
        if (comma == std::string_view::npos) return config;
        options = options.substr(comma + 1);
    }
}

CardBehaviour::CardBehaviour(CardConfig config) : m_config{std::move(config)} {
    // The variant starts out holding its first alternative, the graphics applet, so only music
    // needs a switch.
    if (m_config.applet == AppletKind::music) m_applet.emplace<MusicApplet>();
}

// Leaves m_blocks alone: block numbers run on across resets, so a drop at block 3 does not strike
// again after reconnecting.
void CardBehaviour::reset() noexcept {
    std::visit([](auto& applet) { applet.reset(); }, m_applet);
}

Reply CardBehaviour::handle(ByteView command) noexcept {
    Reply reply;
    const CommandKind kind = std::visit([&](auto& applet) { return applet.kind(command); }, m_applet);
    // The applet never sees this SELECT, so its selection stays as it was, even when the
    // configured status is 9000.
    if (kind == CommandKind::select && m_config.selectStatus) {
        reply.answer = statusOnly(*m_config.selectStatus);
        return reply;
    }
    reply.answer = std::visit([&](auto& applet) { return applet.respond(command); }, m_applet);
    if (kind != CommandKind::block) return reply;

    // Counts every block request, including one the applet refuses. The first is block 0.
    const std::uint32_t block = m_blocks++;
    reply.delay = m_config.latency;
    // All faults for this block apply, in the order given, so sw@3=6F00,short@3 changes the status
    // word and also removes a data byte.
    for (const Fault& fault : m_config.faults) {
        if (fault.block != block) continue;
        switch (fault.kind) {
        case FaultKind::statusWord:
            // Relies on the answer holding at least its two status bytes; the data before them
            // stays.
            reply.answer.bytes[reply.answer.size - 2] = static_cast<std::uint8_t>(fault.statusWord >> 8);
            reply.answer.bytes[reply.answer.size - 1] = static_cast<std::uint8_t>(fault.statusWord);
            break;
        case FaultKind::shortAnswer:
            // The last data byte goes missing; the status word stays, as
            // from a card that miscounted its answer.
            if (reply.answer.size > 2) {
                // The status word moves down one place, first byte first so that it is not
                // overwritten. With 252 data bytes, bytes 252 and 253 move to 251 and 252, and the
                // size drops from 254 to 253.
                reply.answer.bytes[reply.answer.size - 3] = reply.answer.bytes[reply.answer.size - 2];
                reply.answer.bytes[reply.answer.size - 2] = reply.answer.bytes[reply.answer.size - 1];
                --reply.answer.size;
            }
            break;
        // Added to the latency, not put in its place; the caller does the sleeping.
        case FaultKind::stall: reply.delay += fault.duration; break;
        case FaultKind::drop:
            reply.drop = true;
            // Left empty for a zero duration, which tells the server to keep the card out until it
            // is stopped.
            if (fault.duration.count() != 0) reply.backAfter = fault.duration;
            break;
        }
    }
    return reply;
}

}  // namespace vemra::cards
