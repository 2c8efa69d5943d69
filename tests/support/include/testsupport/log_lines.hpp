#pragma once
// Small hand-made logs for the log tools' tests: lines written the way the
// player writes them, with the time stamps a case needs.
//
//   std::string log = display(1000, "0:0") + handOver(1003, 0, "0:0 -> 0:1") + ...;

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/graphics_applet.hpp"
#include "protocol/music_applet.hpp"
#include "records/records.hpp"

namespace vemra::test {

inline std::string levelText(Level level) {
    switch (level) {
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
        default: return "INFO";
    }
}

// Formatted and hex fields are always quoted; a text only when it holds a
// space, "=", a double quote or a line feed; numbers never.
inline std::string written(std::string_view key, const std::string& value) {
    static constexpr std::string_view alwaysQuoted[] = {
        "frame", "global", "sw", "capdu__scanline", "rapdu__scanline", "capdu__msx", "rapdu__msx", "usage",
        "ins__load_a", "ins__load_b", "sw0", "sw1", "capdu", "rapdu"};
    const bool formatted = std::find(std::begin(alwaysQuoted), std::end(alwaysQuoted), key) != std::end(alwaysQuoted);
    if (!formatted && value.find_first_of(" =\"\n") == std::string::npos) return value;
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

// The line of record `id` at `ts`, with the values of its keys in order.
inline std::string line(std::uint64_t ts, const RecordId& id, const std::vector<std::string>& values) {
    std::string digits = std::to_string(ts);
    digits.insert(0, digits.size() < 13 ? 13 - digits.size() : 0, '0');  // the logger's 13 places
    std::string text = "@ts=" + digits + " @l=" + levelText(id.level) + " @src=" +
                       written("@src", std::string{id.src});
    std::string_view keys = id.keys;
    for (const std::string& value : values) {
        const std::size_t space = keys.find(' ');
        const std::string_view key = keys.substr(0, space);
        text += " " + std::string{key} + "=" + written(key, value);
        keys = space == std::string_view::npos ? std::string_view{} : keys.substr(space + 1);
    }
    return text + "\n";
}

inline std::string hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// --- The records the tools read ---------------------------------------------

inline std::string display(std::uint64_t ts, const std::string& cursor) {
    return line(ts, records::displayPosition, {cursor});
}

inline std::string handOver(std::uint64_t ts, unsigned id, const std::string& frames) {
    return line(ts, records::halfFrameTaken, {std::to_string(id), frames});
}

inline std::string gfxServed(std::uint64_t ts, unsigned id, const std::string& frame) {
    return line(ts, records::gfxBlockRequest, {std::to_string(id), frame});
}

// The exchange for half `half` of `frame`, answered with `cells` then `sw`.
inline std::string gfxExchange(std::uint64_t ts, std::uint16_t frame, std::uint8_t half,
                               const std::array<std::uint8_t, graphicsCellCount>& cells,
                               const std::string& sw = "9000") {
    const std::array<std::uint8_t, 5> command{0xA0, static_cast<std::uint8_t>(0xB0 + half),
                                              static_cast<std::uint8_t>(frame >> 8),
                                              static_cast<std::uint8_t>(frame), 0xFC};
    return line(ts, records::gfxExchange, {hex(command.data(), 5), hex(cells.data(), cells.size()) + sw});
}

// A half-frame with every cell `cell`.
inline std::array<std::uint8_t, graphicsCellCount> filled(std::uint8_t cell) {
    std::array<std::uint8_t, graphicsCellCount> cells;
    cells.fill(cell);
    return cells;
}

// Both records of one music block request and its answer: `block` then 9D 00.
inline std::string msxExchange(std::uint64_t ts, std::uint16_t counter,
                               const std::array<std::uint8_t, musicBlockSize>& block) {
    const std::array<std::uint8_t, 5> command{0xA0, 0xCF, static_cast<std::uint8_t>(counter >> 8),
                                              static_cast<std::uint8_t>(counter), 0x00};
    return line(ts, records::msxBlockRequest, {"msx", std::to_string(counter)}) +
           line(ts, records::msxExchange, {"9D00", hex(command.data(), 5), hex(block.data(), block.size()) + "9D00"});
}

inline std::string msxWriter(std::uint64_t ts, std::uint64_t index) {
    return line(ts, records::msxWriter, {"writer", std::to_string(musicBlockSize), std::to_string(index)});
}

// A block whose byte i is `first` + i.
inline std::array<std::uint8_t, musicBlockSize> ramp(std::uint8_t first) {
    std::array<std::uint8_t, musicBlockSize> block;
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(first + i);
    return block;
}

// Block k of a song whose blocks are ramps from k.
inline std::string musicBlock(std::uint64_t ts, std::uint16_t k) {
    return msxExchange(ts, k, ramp(static_cast<std::uint8_t>(k))) + msxWriter(ts, 256u * k);
}

inline std::string audioRead(std::uint64_t ts, std::uint64_t index, std::uint64_t frames = 512) {
    return line(ts, records::audioReader, {"reader", std::to_string(frames), std::to_string(index)});
}

inline std::string search(std::uint64_t ts, const std::string& reader) {
    return line(ts, records::readerSearch, {reader});
}

// A reader search that found and connected its card.
inline std::string connected(std::uint64_t ts, const std::string& reader) {
    return search(ts, reader) + line(ts, records::readerNext, {reader}) + line(ts, records::readerSelect, {reader}) +
           line(ts, records::cardConnecting, {std::string{records::cardConnecting.message}});
}

// --- The run and its log -------------------------------------------------------

inline std::string playerStarted(std::uint64_t ts, std::uint64_t pid) {
    return line(ts, records::playerStarted, {std::string{records::playerStarted.message}, std::to_string(pid)});
}

// The log's writer saying that the file did not take `lines` lines from `fromTs` to `toTs`.
inline std::string linesLost(std::uint64_t ts, std::uint64_t lines, std::uint64_t fromTs, std::uint64_t toTs) {
    return line(ts, records::logLinesLost, {std::string{records::logLinesLost.message}, std::to_string(lines),
                                            std::to_string(fromTs), std::to_string(toTs)});
}

inline std::string logReplaced(std::uint64_t ts, const std::string& path) {
    return line(ts, records::logReplaced, {std::string{records::logReplaced.message}, path});
}

}  // namespace vemra::test
