#pragma once
// The player's smart-card link: the only PC/SC surface the rest of the
// player sees, made through the door (pcsc.hpp). One CardLink per card,
// each with its own PC/SC context:
//
//   Result<OwnedCardLink> link = cardSelect(allocator, "Virtual PCD 00");
//   if (link && link.value()) {
//       Result<ByteView> answer = cardTransmit(*link.value().get(), command, buffer);
//       ...
//   }   // released when the owner goes
//
// PC/SC failures are written to standard error as "error(tolix): ..." lines;
// the search and the connection are logged.

#include <array>
#include <cstddef>
#include <string_view>

#include "base/allocator.hpp"
#include "base/bytes.hpp"
#include "base/owned.hpp"
#include "base/result.hpp"
#include "cardlink/pcsc.hpp"

namespace vemra {

inline constexpr std::size_t readerListCapacity = 1024;
// 256 response data bytes plus SW1 SW2.
inline constexpr std::size_t responseLengthLimit = 258;

// One connected card. Made by cardSelect, used through cardTransmit by one
// user at a time (it has no lock), ended by its owner.
struct CardLink {
    PcscContext context = 0;               // the link's own context
    std::size_t searchPosition = 0;        // next reader name to examine in readerList
    PcscDword readerListLength = 0;        // as SCardListReaders reports it, NULs included
    std::string_view readerName;           // into readerList, NUL-terminated there
    PcscHandle card = 0;
    bool connected = false;                // implies card != 0 and a non-empty readerName
    PcscDword protocol = pcsc::protocolT0; // the active protocol; T=0 until connected
    std::array<char, readerListCapacity> readerList{};
    Pcsc* pcsc = &systemPcsc();            // the door this link was made through
    Allocator* allocator = nullptr;        // the link's memory came from here
};

// Cancels and releases the link's context, then frees the link. On
// SCardFailed (its standard-error line says which call failed) the link is
// not freed: its context may still be open. A null link is released at once.
Status cardRelease(CardLink* link);

// The one release policy for a link that is done with: cardRelease, and when
// that fails the link is freed all the same. Its context could not be given
// back and nobody could reach it again; the failure has been reported once,
// by cardRelease's own line.
void releaseCardLink(CardLink* link) noexcept;
using OwnedCardLink = Owned<CardLink*, releaseCardLink>;

// Card links given back one after another, as the shutdown gives back every
// card's: releaseCardLink's policy, told once for a pcscd that is gone. Its
// contexts cannot be given back (SCARD_E_NO_SERVICE), the same way for every
// link, and one line per card would say one thing five times: the first such
// failure is kept, the ones of the same call counted, and write() prints one
// line, the first link's as it has always read, and when there were more,
// "The same for N more card links: pcscd is gone." Any other failure has
// its own line at once. Used by one thread at a time.
class ReleaseReport {
public:
    ReleaseReport() noexcept = default;
    ~ReleaseReport() { write(); }
    ReleaseReport(const ReleaseReport&) = delete;
    ReleaseReport& operator=(const ReleaseReport&) = delete;

    // Releases `link` and frees it, whatever the outcome.
    void release(OwnedCardLink link) noexcept;
    // The line of the contexts pcscd took with it, if any; then none are kept.
    void write() noexcept;

private:
    std::string_view m_call;         // the call that failed first: "SCardReleaseContext", ...
    std::size_t m_pcscdGone = 0;     // links whose release that call failed with SCARD_E_NO_SERVICE
};

// Finds the reader named exactly `wantedName` and connects to its card.
// An empty owner: no reader of that name (not an error; nothing is left
// open). Errors: OutOfMemory, SCardFailed, ReaderListLengthInvalid,
// CardContextInvalid. The link is allocated from `allocator`.
Result<OwnedCardLink> cardSelect(Allocator& allocator, std::string_view wantedName,
                                 Pcsc& pcsc = systemPcsc());

// Connects `link` anew, quietly, for a worker whose card went away: a fresh
// context, the reader named exactly `readerName` looked up in a fresh list,
// and a connect as cardSelect makes it. Nothing is logged or printed: a
// worker tries this every second while a reader stays empty. On success the
// old context is released and the link holds the new connection; on any
// failure the link keeps its old context, is left unconnected, and can be
// tried again. `readerName` must not point into the link's own list.
// Errors: SCardFailed, ReaderListLengthInvalid, CardContextInvalid, and
// CardNotPresent when no reader of that name is there.
Status cardReconnect(CardLink& link, std::string_view readerName);

// Sends `command` unchanged and returns the card's response APDU as a view
// into `receiveBuffer` (at most 258 bytes and at most its size; possibly
// empty). Errors: CardContextInvalid (link not connected), CardNotPresent,
// SCardFailed, ResponseInvalid. The link may be used again after any outcome.
Result<ByteView> cardTransmit(CardLink& link, ByteView command, MutableByteView receiveBuffer);

}  // namespace vemra
