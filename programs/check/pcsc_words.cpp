// Every result PC/SC defines, in words a stage crew can act on: one table,
// used by the reports and behind the README's table of the player's reasons.

#include <winscard.h>

#include <cstdio>

#include "check/check.hpp"

namespace vemra::check {
namespace {

constexpr std::string_view reinsert = "take the card out and insert it again, then check once more";
constexpr std::string_view checkReader =
    "check the reader's cable and that the system sees it (pcsc_scan), then check again";
constexpr std::string_view restartService = "restart it: sudo systemctl restart pcscd, then check again";
constexpr std::string_view cannotTalk = "the reader cannot talk to this card";
constexpr std::string_view checkCard = "check that it is a Vemra card, inserted the right way round";
constexpr std::string_view serviceFault = "the smart-card service (pcscd) failed inside";
// What Vemra's requests never cause: PINs, files, certificates, keys.
constexpr std::string_view notVemra = "the card answered like a card of another kind (PINs, files, certificates)";
constexpr std::string_view notVemraTodo = "check that a Vemra card is in this reader, then check again";

constexpr bool listed = true;  // in the README's table of the player's reasons

constexpr PcscWords table[] = {
    {SCARD_S_SUCCESS, "SCARD_S_SUCCESS", "it worked", "nothing", false},
    {SCARD_F_INTERNAL_ERROR, "SCARD_F_INTERNAL_ERROR", serviceFault, restartService, false},
    {SCARD_E_CANCELLED, "SCARD_E_CANCELLED", "the request was cancelled", "check again", false},
    {SCARD_E_INVALID_HANDLE, "SCARD_E_INVALID_HANDLE", "the connection to the card was lost", reinsert, false},
    {SCARD_E_INVALID_PARAMETER, "SCARD_E_INVALID_PARAMETER", "the smart-card service refused a request as malformed",
     restartService, false},
    {SCARD_E_INVALID_TARGET, "SCARD_E_INVALID_TARGET", "the smart-card service's configuration is broken",
     "reinstall pcscd, then check again", false},
    {SCARD_E_NO_MEMORY, "SCARD_E_NO_MEMORY", "the smart-card service ran out of memory", restartService, false},
    {SCARD_F_WAITED_TOO_LONG, "SCARD_F_WAITED_TOO_LONG", serviceFault, restartService, false},
    {SCARD_E_INSUFFICIENT_BUFFER, "SCARD_E_INSUFFICIENT_BUFFER",
     "the card answered more bytes than any Vemra applet sends", "check that it is a Vemra card", false},
    {SCARD_E_UNKNOWN_READER, "SCARD_E_UNKNOWN_READER", "the reader is no longer there (unplugged?)", checkReader,
     listed},
    {SCARD_E_TIMEOUT, "SCARD_E_TIMEOUT", "the card or reader took too long", reinsert, false},
    {SCARD_E_SHARING_VIOLATION, "SCARD_E_SHARING_VIOLATION", "another program holds this card (a player still running?)",
     "end that program (a player still running, or a card tool), then check again", listed},
    {SCARD_E_NO_SMARTCARD, "SCARD_E_NO_SMARTCARD", "there is no card in this reader", "insert the card", listed},
    {SCARD_E_UNKNOWN_CARD, "SCARD_E_UNKNOWN_CARD", notVemra, notVemraTodo, false},
    {SCARD_E_CANT_DISPOSE, "SCARD_E_CANT_DISPOSE", "the reader could not reset or eject the card", reinsert, false},
    {SCARD_E_PROTO_MISMATCH, "SCARD_E_PROTO_MISMATCH", "the card does not speak T=0, the protocol the player uses",
     "check that it is a Vemra card", listed},
    {SCARD_E_NOT_READY, "SCARD_E_NOT_READY", "the reader or the card is not ready", reinsert, false},
    {SCARD_E_INVALID_VALUE, "SCARD_E_INVALID_VALUE", "the smart-card service refused a request as malformed",
     restartService, false},
    {SCARD_E_SYSTEM_CANCELLED, "SCARD_E_SYSTEM_CANCELLED", "the system cancelled the request (shutting down?)",
     "check again once the machine is up", false},
    {SCARD_F_COMM_ERROR, "SCARD_F_COMM_ERROR", "the connection to the smart-card service (pcscd) broke",
     restartService, listed},
    {SCARD_F_UNKNOWN_ERROR, "SCARD_F_UNKNOWN_ERROR", serviceFault, restartService, false},
    {SCARD_E_INVALID_ATR, "SCARD_E_INVALID_ATR", "the card's answer to reset is not valid", checkCard, false},
    {SCARD_E_NOT_TRANSACTED, "SCARD_E_NOT_TRANSACTED", "an exchange with the card failed on the way", reinsert, false},
    {SCARD_E_READER_UNAVAILABLE, "SCARD_E_READER_UNAVAILABLE", "the reader vanished (unplugged, or its driver failed)",
     checkReader, listed},
    {SCARD_P_SHUTDOWN, "SCARD_P_SHUTDOWN", "the smart-card service is shutting down",
     "start it again: sudo systemctl restart pcscd, then check again", false},
    {SCARD_E_PCI_TOO_SMALL, "SCARD_E_PCI_TOO_SMALL", serviceFault, restartService, false},
    {SCARD_E_READER_UNSUPPORTED, "SCARD_E_READER_UNSUPPORTED", "the smart-card service cannot use this reader",
     "install the reader's driver (for most readers: libccid)", false},
    {SCARD_E_DUPLICATE_READER, "SCARD_E_DUPLICATE_READER", "two readers have the same name",
     "unplug one of them, or give it another slot, then check again", false},
    {SCARD_E_CARD_UNSUPPORTED, "SCARD_E_CARD_UNSUPPORTED", cannotTalk, checkCard, false},
    {SCARD_E_NO_SERVICE, "SCARD_E_NO_SERVICE", "the smart-card service (pcscd) is not running",
     "start it: sudo systemctl start pcscd.socket (or run pcscd as root), then check again", listed},
    {SCARD_E_SERVICE_STOPPED, "SCARD_E_SERVICE_STOPPED", "the smart-card service (pcscd) stopped while it was asked",
     "start it again: sudo systemctl restart pcscd, then check again", listed},
    // The same value as SCARD_E_UNSUPPORTED_FEATURE.
    {SCARD_E_UNEXPECTED, "SCARD_E_UNEXPECTED", "the card or the service failed unexpectedly", reinsert, false},
    {SCARD_E_ICC_INSTALLATION, "SCARD_E_ICC_INSTALLATION", notVemra, notVemraTodo, false},
    {SCARD_E_ICC_CREATEORDER, "SCARD_E_ICC_CREATEORDER", notVemra, notVemraTodo, false},
    {SCARD_E_DIR_NOT_FOUND, "SCARD_E_DIR_NOT_FOUND", notVemra, notVemraTodo, false},
    {SCARD_E_FILE_NOT_FOUND, "SCARD_E_FILE_NOT_FOUND", notVemra, notVemraTodo, false},
    {SCARD_E_NO_DIR, "SCARD_E_NO_DIR", notVemra, notVemraTodo, false},
    {SCARD_E_NO_FILE, "SCARD_E_NO_FILE", notVemra, notVemraTodo, false},
    {SCARD_E_NO_ACCESS, "SCARD_E_NO_ACCESS", notVemra, notVemraTodo, false},
    {SCARD_E_WRITE_TOO_MANY, "SCARD_E_WRITE_TOO_MANY", notVemra, notVemraTodo, false},
    {SCARD_E_BAD_SEEK, "SCARD_E_BAD_SEEK", notVemra, notVemraTodo, false},
    {SCARD_E_INVALID_CHV, "SCARD_E_INVALID_CHV", notVemra, notVemraTodo, false},
    {SCARD_E_UNKNOWN_RES_MNG, "SCARD_E_UNKNOWN_RES_MNG", serviceFault, restartService, false},
    {SCARD_E_NO_SUCH_CERTIFICATE, "SCARD_E_NO_SUCH_CERTIFICATE", notVemra, notVemraTodo, false},
    {SCARD_E_CERTIFICATE_UNAVAILABLE, "SCARD_E_CERTIFICATE_UNAVAILABLE", notVemra, notVemraTodo, false},
    {SCARD_E_NO_READERS_AVAILABLE, "SCARD_E_NO_READERS_AVAILABLE", "no card reader is connected",
     "plug the readers in; pcsc_scan shows what the system sees", listed},
    {SCARD_E_COMM_DATA_LOST, "SCARD_E_COMM_DATA_LOST", "an exchange with the card lost data on the way", reinsert,
     false},
    {SCARD_E_NO_KEY_CONTAINER, "SCARD_E_NO_KEY_CONTAINER", notVemra, notVemraTodo, false},
    {SCARD_E_SERVER_TOO_BUSY, "SCARD_E_SERVER_TOO_BUSY", "the smart-card service is too busy",
     "end other programs that use the readers, then check again", false},
    {SCARD_W_UNSUPPORTED_CARD, "SCARD_W_UNSUPPORTED_CARD", cannotTalk, checkCard, false},
    {SCARD_W_UNRESPONSIVE_CARD, "SCARD_W_UNRESPONSIVE_CARD", "the card does not answer the reader", reinsert, listed},
    {SCARD_W_UNPOWERED_CARD, "SCARD_W_UNPOWERED_CARD", "the reader gives the card no power", reinsert, false},
    {SCARD_W_RESET_CARD, "SCARD_W_RESET_CARD", "another program reset the card",
     "end the other program, then check again", false},
    {SCARD_W_REMOVED_CARD, "SCARD_W_REMOVED_CARD", "the card was taken out of the reader",
     "insert it firmly and check again", listed},
    {SCARD_W_SECURITY_VIOLATION, "SCARD_W_SECURITY_VIOLATION", notVemra, notVemraTodo, false},
    {SCARD_W_WRONG_CHV, "SCARD_W_WRONG_CHV", notVemra, notVemraTodo, false},
    {SCARD_W_CHV_BLOCKED, "SCARD_W_CHV_BLOCKED", notVemra, notVemraTodo, false},
    {SCARD_W_EOF, "SCARD_W_EOF", notVemra, notVemraTodo, false},
    {SCARD_W_CANCELLED_BY_USER, "SCARD_W_CANCELLED_BY_USER", "the request was cancelled", "check again", false},
    {SCARD_W_CARD_NOT_AUTHENTICATED, "SCARD_W_CARD_NOT_AUTHENTICATED", notVemra, notVemraTodo, false},
};

}  // namespace

std::string pcscHex(long code) {
    char text[20];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(code) & 0xFFFFFFFFul);
    return text;
}

std::span<const PcscWords> pcscWordTable() noexcept { return table; }

PcscWords pcscWords(long code) {
    // Results arrive as a 32-bit LONG widened either way.
    const auto wanted = static_cast<std::uint32_t>(code);
    for (const PcscWords& words : table)
        if (static_cast<std::uint32_t>(words.code) == wanted) return words;
    return {code, "PC/SC error", "the smart-card service reported an unexpected failure",
            "look up the code in pcsc-lite's documentation, restart pcscd, and check again", false};
}

}  // namespace vemra::check
