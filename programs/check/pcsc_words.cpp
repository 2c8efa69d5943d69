// Every PC/SC result vemra-check can meet, in words a stage crew can act on.

#include <cstdio>
#include <winscard.h>

#include "check/check.hpp"

namespace vemra::check {

std::string pcscHex(long code) {
    char text[20];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(code) & 0xFFFFFFFFul);
    return text;
}

PcscWords pcscWords(long code) {
    constexpr std::string_view reinsert = "take the card out and insert it again, then check once more";
    constexpr std::string_view checkReader =
        "check the reader's cable and that the system sees it (pcsc_scan), then check again";
    constexpr std::string_view cannotTalk = "the reader cannot talk to this card";
    constexpr std::string_view checkCard = "check that it is a Vemra card, inserted the right way round";
    switch (static_cast<LONG>(code)) {
        case SCARD_S_SUCCESS: return {"SCARD_S_SUCCESS", "it worked", ""};
        case SCARD_E_NO_SERVICE:
            return {"SCARD_E_NO_SERVICE", "the smart-card service (pcscd) is not running",
                    "start it: sudo systemctl start pcscd.socket (or run pcscd as root), then check again"};
        case SCARD_E_SERVICE_STOPPED:
            return {"SCARD_E_SERVICE_STOPPED", "the smart-card service (pcscd) stopped while it was asked",
                    "start it again: sudo systemctl restart pcscd, then check again"};
        case SCARD_F_COMM_ERROR:
            return {"SCARD_F_COMM_ERROR", "the connection to the smart-card service (pcscd) broke",
                    "restart it: sudo systemctl restart pcscd, then check again"};
        case SCARD_E_NO_READERS_AVAILABLE:
            return {"SCARD_E_NO_READERS_AVAILABLE", "no card reader is connected",
                    "plug the readers in; pcsc_scan shows what the system sees"};
        case SCARD_E_NO_SMARTCARD:
            return {"SCARD_E_NO_SMARTCARD", "there is no card in this reader", "insert the card"};
        case SCARD_W_REMOVED_CARD:
            return {"SCARD_W_REMOVED_CARD", "the card was taken out of the reader", "insert it firmly and check again"};
        case SCARD_E_SHARING_VIOLATION:
            return {"SCARD_E_SHARING_VIOLATION", "another program holds this card (a player still running?)",
                    "end that program (a player still running, or a card tool), then check again"};
        case SCARD_E_READER_UNAVAILABLE:
            return {"SCARD_E_READER_UNAVAILABLE", "the reader vanished (unplugged, or its driver failed)",
                    checkReader};
        case SCARD_E_UNKNOWN_READER:
            return {"SCARD_E_UNKNOWN_READER", "the reader is no longer there (unplugged?)", checkReader};
        case SCARD_W_UNRESPONSIVE_CARD:
            return {"SCARD_W_UNRESPONSIVE_CARD", "the card does not answer the reader", reinsert};
        case SCARD_W_UNPOWERED_CARD:
            return {"SCARD_W_UNPOWERED_CARD", "the reader gives the card no power", reinsert};
        case SCARD_W_RESET_CARD:
            return {"SCARD_W_RESET_CARD", "another program reset the card", "end the other program, then check again"};
        case SCARD_W_UNSUPPORTED_CARD:
            return {"SCARD_W_UNSUPPORTED_CARD", cannotTalk, checkCard};
        case SCARD_E_CARD_UNSUPPORTED:
            return {"SCARD_E_CARD_UNSUPPORTED", cannotTalk, checkCard};
        case SCARD_E_PROTO_MISMATCH:
            return {"SCARD_E_PROTO_MISMATCH", "the card does not speak T=0, the protocol the player uses",
                    "check that it is a Vemra card"};
        case SCARD_E_NOT_TRANSACTED:
            return {"SCARD_E_NOT_TRANSACTED", "an exchange with the card failed on the way", reinsert};
        case SCARD_E_TIMEOUT:
            return {"SCARD_E_TIMEOUT", "the card or reader took too long", reinsert};
        case SCARD_E_INSUFFICIENT_BUFFER:
            return {"SCARD_E_INSUFFICIENT_BUFFER", "the card answered more bytes than any Vemra applet sends",
                    "check that it is a Vemra card"};
        case SCARD_E_INVALID_HANDLE:
            return {"SCARD_E_INVALID_HANDLE", "the connection to the card was lost", reinsert};
        case SCARD_E_NO_MEMORY:
            return {"SCARD_E_NO_MEMORY", "the smart-card service ran out of memory",
                    "restart it: sudo systemctl restart pcscd"};
        case SCARD_E_READER_UNSUPPORTED:
            return {"SCARD_E_READER_UNSUPPORTED", "the smart-card service cannot use this reader",
                    "install the reader's driver (for most readers: libccid)"};
        case SCARD_E_CANCELLED:
            return {"SCARD_E_CANCELLED", "the request was cancelled", "check again"};
        default:
            return {"PC/SC error", "the smart-card service reported an unexpected failure",
                    "look up the code in pcsc-lite's documentation, restart pcscd, and check again"};
    }
}

}  // namespace vemra::check
