// Outside text made safe to show on a terminal, byte for byte.

#include "program/printable.hpp"

#include <cstddef>
#include <cstdint>

namespace vemra::program {
namespace {

bool isContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Characters a terminal draws nothing for but which change how the rest of
// the line reads: line and paragraph separators (some terminals and editors
// break the line there) and the bidirectional controls (the "Trojan Source"
// trick: a reader name that shows as another).
bool changesTheLine(char32_t c) {
    return c == 0x2028 || c == 0x2029 || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The length of the well-formed UTF-8 sequence of a printable non-ASCII
// character at the start of `bytes`; 0 when there is none there.
std::size_t printableSequence(std::string_view bytes) {
    struct Form {
        std::uint8_t firstLead, lastLead;
        std::size_t length;
        std::uint8_t leadBits;
        char32_t smallest;  // below it the sequence is overlong: another spelling of a shorter one
    };
    // C0 and C1 leads only ever start overlong sequences; F5 to FF would go
    // beyond U+10FFFF.
    static constexpr Form forms[] = {{0xC2, 0xDF, 2, 0x1F, 0x80}, {0xE0, 0xEF, 3, 0x0F, 0x800},
                                     {0xF0, 0xF4, 4, 0x07, 0x10000}};
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    const Form* form = nullptr;
    for (const Form& candidate : forms)
        if (lead >= candidate.firstLead && lead <= candidate.lastLead) form = &candidate;
    if (form == nullptr) return 0;
    const std::size_t length = form->length;
    char32_t c = lead & form->leadBits;
    if (bytes.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        if (!isContinuation(byte)) return 0;
        c = (c << 6) | (byte & 0x3F);
    }
    if (c < form->smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    if (c <= 0x9F || changesTheLine(c)) return 0;  // C1 controls: U+0080 to U+009F
    return length;
}

}  // namespace

std::string printable(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<std::uint8_t>(bytes[at]);
        if (byte == '\\') {
            out += "\\\\";
            ++at;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++at;
        } else if (const std::size_t length = printableSequence(bytes.substr(at)); length != 0) {
            out.append(bytes.substr(at, length));
            at += length;
        } else {
            // One byte at a time: what follows a broken sequence may be
            // whole again and is shown as it is.
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
            ++at;
        }
    }
    return out;
}

}  // namespace vemra::program
