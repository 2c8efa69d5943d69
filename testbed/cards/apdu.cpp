// What the virtual applets share: status words and fixed-size answers.

#include "testbed/apdu.hpp"

#include <algorithm>

namespace vemra::cards {

SelectOutcome matchSelect(ByteView command, const std::array<std::uint8_t, 8>& aid) noexcept {
    // A command under four bytes has no full header and counts as notSelect; this test comes first
    // because the others index into the command.
    if (command.size() < 4 || command[0] != 0x00 || command[1] != 0xA4) return SelectOutcome::notSelect;
    // 13 bytes as the player sends it; 14 when a client adds Le.
    if (command.size() != 13 && command.size() != 14) return SelectOutcome::malformed;
    // The length is now at least 13, so the eight name bytes at offsets 5 to 12 can be compared in
    // bounds.
    if (command[2] != 0x04 || command[3] != 0x00 || command[4] != 0x08) return SelectOutcome::malformed;
    return std::equal(aid.begin(), aid.end(), command.begin() + 5) ? SelectOutcome::selected
                                                                    : SelectOutcome::otherAid;
}

// Sets `selected` but never clears it, so a SELECT for another name keeps an earlier selection.
std::optional<Answer> answerCommon(ByteView command, const std::array<std::uint8_t, 8>& aid, bool& selected) noexcept {
    if (command.size() < 4) return statusOnly(swWrongLength);
    switch (matchSelect(command, aid)) {
    case SelectOutcome::selected: selected = true; return statusOnly(swOk);
    case SelectOutcome::otherAid: return statusOnly(swFileNotFound);
    case SelectOutcome::malformed: return statusOnly(swWrongLength);
    case SelectOutcome::notSelect: break;
    }
    // For example, 00 B0 gets 6D 00 and 80 B0 gets 6E 00.
    if (command[0] == 0x00) return statusOnly(swUnknownInstruction);
    if (command[0] != 0xA0) return statusOnly(swWrongClass);
    return std::nullopt;
}

}  // namespace vemra::cards
