// Every result PC/SC defines, in words a stage crew can act on: one table,
// used by the reports and behind the README's table of the player's reasons.

#include <cstdio>

#include "cardlink/pcsc.hpp"
#include "check/check.hpp"

namespace vemra::check {
namespace {

// Phrases that several rows share are kept here once, so rewording one changes each row that uses
// it. Like the texts written out in the table, they start in lower case and carry no full stop;
// keep new ones in that form. This one goes with faults of a single card or its connection, where
// the service itself need not be restarted.
constexpr std::string_view reinsert = "take the card out and insert it again, then check once more";
// Used where the reader itself has gone, both when its name is unknown and when it became
// unavailable, so it starts with the cable and not with the card.
constexpr std::string_view checkReader =
    "check the reader's cable and that the system sees it (pcsc_scan), then check again";
// "it" is the smart-card service, so a row may use this text only if its first text names that
// service, as serviceFault does.
constexpr std::string_view restartService = "restart it: sudo systemctl restart pcscd, then check again";
// Shared by the two results that call a card unsupported; both send the user on to checkCard.
constexpr std::string_view cannotTalk = "the reader cannot talk to this card";
// Here "it" is the card. An invalid answer to reset gets this advice too, beside the two
// unsupported-card rows.
constexpr std::string_view checkCard = "check that it is a Vemra card, inserted the right way round";
// Stands for several distinct internal results that leave the user the same thing to do: each row
// with this text pairs it with restartService. The name and code in the row still tell them apart.
constexpr std::string_view serviceFault = "the smart-card service (pcscd) failed inside";
// What Vemra's requests never cause: PINs, files, certificates, keys.
constexpr std::string_view notVemra = "the card answered like a card of another kind (PINs, files, certificates)";
// Goes with notVemra in each row that uses either, so the two should be changed together.
constexpr std::string_view notVemraTodo = "check that a Vemra card is in this reader, then check again";

// Gives the last argument of a row a readable name; rows outside the README's table pass a plain
// false. Changing a row's flag changes which reasons count as belonging there.
constexpr bool listed = true;  // in the README's table of the player's reasons

// Named as the door names it, so that each code is spelt once.
constexpr PcscWords entry(PcscResult code, std::string_view what, std::string_view todo, bool inReadme) {
    return {code, pcsc::resultName(code), what, todo, inReadme};
}

// Built at compile time, so resultName has to be usable in constant expressions. Rows stand in the
// order of their codes, as pcscWordTable promises its callers; pcscWords itself does not need that
// order. It does stop at the first match, so a second row with an equal value would never be
// found.
constexpr PcscWords table[] = {
    entry(pcsc::success, "it worked", "nothing", false),
    entry(pcsc::internalError, serviceFault, restartService, false),
    entry(pcsc::cancelled, "the request was cancelled", "check again", false),
    entry(pcsc::invalidHandle, "the connection to the card was lost", reinsert, false),
    entry(pcsc::invalidParameter, "the smart-card service refused a request as malformed",
          restartService, false),
    entry(pcsc::invalidTarget, "the smart-card service's configuration is broken",
          "reinstall pcscd, then check again", false),
    entry(pcsc::noMemory, "the smart-card service ran out of memory", restartService, false),
    entry(pcsc::waitedTooLong, serviceFault, restartService, false),
    entry(pcsc::insufficientBuffer,
          "the card answered more bytes than any Vemra applet sends", "check that it is a Vemra card", false),
    entry(pcsc::unknownReader, "the reader is no longer there (unplugged?)", checkReader,
          listed),
    entry(pcsc::timeout, "the card or reader took too long", reinsert, false),
    entry(pcsc::sharingViolation, "another program holds this card (a player still running?)",
          "end that program (a player still running, or a card tool), then check again", listed),
    entry(pcsc::noSmartcard, "there is no card in this reader", "insert the card", listed),
    entry(pcsc::unknownCard, notVemra, notVemraTodo, false),
    entry(pcsc::cantDispose, "the reader could not reset or eject the card", reinsert, false),
    entry(pcsc::protoMismatch, "the card does not speak T=0, the protocol the player uses",
          "check that it is a Vemra card", listed),
    entry(pcsc::notReady, "the reader or the card is not ready", reinsert, false),
    entry(pcsc::invalidValue, "the smart-card service refused a request as malformed",
          restartService, false),
    entry(pcsc::systemCancelled, "the system cancelled the request (shutting down?)",
          "check again once the machine is up", false),
    entry(pcsc::commError, "the connection to the smart-card service (pcscd) broke",
          restartService, listed),
    entry(pcsc::unknownError, serviceFault, restartService, false),
    entry(pcsc::invalidAtr, "the card's answer to reset is not valid", checkCard, false),
    entry(pcsc::notTransacted, "an exchange with the card failed on the way", reinsert, false),
    entry(pcsc::readerUnavailable, "the reader vanished (unplugged, or its driver failed)",
          checkReader, listed),
    entry(pcsc::shutdown, "the smart-card service is shutting down",
          "start it again: sudo systemctl restart pcscd, then check again", false),
    entry(pcsc::pciTooSmall, serviceFault, restartService, false),
    entry(pcsc::readerUnsupported, "the smart-card service cannot use this reader",
          "install the reader's driver (for most readers: libccid)", false),
    entry(pcsc::duplicateReader, "two readers have the same name",
          "unplug one of them, or give it another slot, then check again", false),
    entry(pcsc::cardUnsupported, cannotTalk, checkCard, false),
    entry(pcsc::noService, "the smart-card service (pcscd) is not running",
          "start it: sudo systemctl start pcscd.socket (or run pcscd as root), then check again", listed),
    entry(pcsc::serviceStopped, "the smart-card service (pcscd) stopped while it was asked",
          "start it again: sudo systemctl restart pcscd, then check again", listed),
    // The same value as SCARD_E_UNSUPPORTED_FEATURE.
    entry(pcsc::unexpected, "the card or the service failed unexpectedly", reinsert, false),
    entry(pcsc::iccInstallation, notVemra, notVemraTodo, false),
    entry(pcsc::iccCreateOrder, notVemra, notVemraTodo, false),
    entry(pcsc::dirNotFound, notVemra, notVemraTodo, false),
    entry(pcsc::fileNotFound, notVemra, notVemraTodo, false),
    entry(pcsc::noDir, notVemra, notVemraTodo, false),
    entry(pcsc::noFile, notVemra, notVemraTodo, false),
    entry(pcsc::noAccess, notVemra, notVemraTodo, false),
    entry(pcsc::writeTooMany, notVemra, notVemraTodo, false),
    entry(pcsc::badSeek, notVemra, notVemraTodo, false),
    entry(pcsc::invalidChv, notVemra, notVemraTodo, false),
    entry(pcsc::unknownResMng, serviceFault, restartService, false),
    entry(pcsc::noSuchCertificate, notVemra, notVemraTodo, false),
    entry(pcsc::certificateUnavailable, notVemra, notVemraTodo, false),
    entry(pcsc::noReadersAvailable, "no card reader is connected",
          "plug the readers in; pcsc_scan shows what the system sees", listed),
    entry(pcsc::commDataLost, "an exchange with the card lost data on the way", reinsert,
          false),
    entry(pcsc::noKeyContainer, notVemra, notVemraTodo, false),
    entry(pcsc::serverTooBusy, "the smart-card service is too busy",
          "end other programs that use the readers, then check again", false),
    entry(pcsc::unsupportedCard, cannotTalk, checkCard, false),
    entry(pcsc::unresponsiveCard, "the card does not answer the reader", reinsert, listed),
    entry(pcsc::unpoweredCard, "the reader gives the card no power", reinsert, false),
    entry(pcsc::resetCard, "another program reset the card",
          "end the other program, then check again", false),
    entry(pcsc::removedCard, "the card was taken out of the reader",
          "insert it firmly and check again", listed),
    entry(pcsc::securityViolation, notVemra, notVemraTodo, false),
    entry(pcsc::wrongChv, notVemra, notVemraTodo, false),
    entry(pcsc::chvBlocked, notVemra, notVemraTodo, false),
    entry(pcsc::eof, notVemra, notVemraTodo, false),
    entry(pcsc::cancelledByUser, "the request was cancelled", "check again", false),
    entry(pcsc::cardNotAuthenticated, notVemra, notVemraTodo, false),
};

}  // namespace

// Keeps only the low 32 bits, because a negative result widened to a 64-bit long would otherwise
// print eight leading F digits. For example, -2146435043 becomes FFFFFFFF8010001D as a 64-bit
// value and prints as "8010001D". Short codes are not padded: 0 gives "0".
std::string pcscHex(long code) {
    // After the mask at most eight digits and the closing zero byte are written, so 20 bytes are
    // enough whatever the code.
    char text[20];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(code) & 0xFFFFFFFFul);
    return text;
}

// A view of the static table, not a copy: it stays valid for the whole run and callers cannot
// change the rows through it.
std::span<const PcscWords> pcscWordTable() noexcept { return table; }

// Always gives usable words, so callers need no check for an unknown code. The result is a small
// copy whose texts point to string literals and outlive the call.
PcscWords pcscWords(long code) {
    // Results arrive as a 32-bit LONG widened either way.
    const auto wanted = static_cast<std::uint32_t>(code);
    // Both sides are cut to 32 bits before comparing, so 0x8010001D matches its row whether it
    // arrived sign-extended or zero-extended. A match returns the code as the table holds it,
    // which may differ from the caller's in the upper bits.
    for (const PcscWords& words : table)
             if (static_cast<std::uint32_t>(words.code) == wanted) return words;
    // The caller's own code is passed on unchanged, since the advice is to look it up and no row
    // can supply it. The name is a general label here, not a PC/SC symbol.
    return {code, "PC/SC error", "the smart-card service reported an unexpected failure",
                 "look up the code in pcsc-lite's documentation, restart pcscd, and check again", false};
}

}  // namespace vemra::check
