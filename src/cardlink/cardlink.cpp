#include "cardlink/cardlink.hpp"

#include <winscard.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>

#include "base/stderr.hpp"
#include "log/log.hpp"

namespace vemra {

static_assert(std::is_same_v<LONG, PcscResult>);
static_assert(std::is_same_v<DWORD, PcscDword>);
static_assert(std::is_same_v<SCARDCONTEXT, PcscContext>);
static_assert(std::is_same_v<SCARDHANDLE, PcscHandle>);
static_assert(std::is_same_v<BYTE, std::uint8_t>);
static_assert(sizeof(SCARD_IO_REQUEST) == sizeof(PcscIoRequest));
static_assert(offsetof(SCARD_IO_REQUEST, dwProtocol) == offsetof(PcscIoRequest, protocol));
static_assert(offsetof(SCARD_IO_REQUEST, cbPciLength) == offsetof(PcscIoRequest, pciLength));

namespace {

// The only call whose parameter types differ from the table's: the PCI
// structures have the same layout (checked above) under another name.
PcscResult systemTransmit(PcscHandle card, const PcscIoRequest* sendPci,
                          const std::uint8_t* sendBuffer, PcscDword sendLength,
                          PcscIoRequest* receivePci, std::uint8_t* receiveBuffer,
                          PcscDword* receiveLength) {
    return SCardTransmit(card, reinterpret_cast<const SCARD_IO_REQUEST*>(sendPci), sendBuffer,
                         sendLength, reinterpret_cast<SCARD_IO_REQUEST*>(receivePci),
                         receiveBuffer, receiveLength);
}

constexpr PcscApi systemApi{
    SCardEstablishContext, SCardListReaders, SCardConnect,
    systemTransmit,        SCardCancel,      SCardReleaseContext,
};

constexpr std::string_view messageConnectFailed =
    "Connecting to card failed. Make sure that \"pcscd\" (PCSC daemon) is running, and ensure "
    "the card is being detected by the reader, e.g., with \"pcsc_scan -c\".";

// One standard-error line, built whole before the lock is taken so lines
// from different threads never interleave. The longest line is well under
// the capacity; anything beyond it is cut rather than overrunning.
class ErrorLine {
public:
    ErrorLine() { add("error(tolix): "); }

    ErrorLine& add(std::string_view text) noexcept {
        const std::size_t room = m_buffer.size() - m_length;
        const std::size_t count = text.size() < room ? text.size() : room;
        std::memcpy(m_buffer.data() + m_length, text.data(), count);
        m_length += count;
        return *this;
    }
    // Upper-case, no prefix, no leading zeros: 0x8010000C prints as 8010000C.
    ErrorLine& addHex(std::uint64_t value) noexcept { return addDigits(value, 16); }
    ErrorLine& addDecimal(std::uint64_t value) noexcept { return addDigits(value, 10); }

    void write() noexcept {
        add("\n");
        // A failed write drops the rest of the line; there is nowhere to report it.
        (void)writeStandardError({m_buffer.data(), m_length});
    }

private:
    ErrorLine& addDigits(std::uint64_t value, unsigned base) noexcept {
        std::array<char, 20> digits{};
        std::size_t count = 0;
        do {
            digits[digits.size() - ++count] = "0123456789ABCDEF"[value % base];
            value /= base;
        } while (value != 0);
        return add({digits.data() + digits.size() - count, count});
    }

    std::array<char, 256> m_buffer{};
    std::size_t m_length = 0;
};

// PC/SC results are printed as the unsigned bit pattern they are defined as.
std::uint64_t resultBits(PcscResult result) noexcept {
    return static_cast<std::uint64_t>(static_cast<PcscDword>(result));
}

void logSearch(std::string_view src, std::string_view key, std::string_view value) noexcept {
    beginRecord(Level::info).addString("@src", src).addString(key, value).emit();
}

void logMessage(Level level, std::string_view src, std::string_view message) noexcept {
    beginRecord(level).addString("@src", src).addString("Message", message).emit();
}

// cardSelect's way out on a failure: the caller never sees the link, so its
// memory goes back even when the release fails (a context that could not be
// released stays open either way; nobody could reach it again).
void abandonLink(Allocator& allocator, CardLink* link) noexcept {
    if (!cardRelease(allocator, link)) destroy(allocator, link);
}

// The next name of the multi-string, or nothing when the list is exhausted. A name counts only when its NUL lies inside the reported
// length: a list that breaks off mid-name must not send SCardConnect
// reading past the buffer.
std::optional<std::string_view> nextReader(CardLink& link) noexcept {
    if (link.searchPosition + 1 >= link.readerListLength) return std::nullopt;
    const char* start = link.readerList.data() + link.searchPosition;
    const std::size_t room = link.readerListLength - link.searchPosition;
    const void* nul = std::memchr(start, '\0', room);
    if (nul == nullptr) {
        link.searchPosition = link.readerListLength;
        return std::nullopt;
    }
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(nul) - start);
    link.searchPosition += length + 1;
    return std::string_view{start, length};
}

}  // namespace

const PcscApi& systemPcsc() noexcept { return systemApi; }

Result<CardLink*> cardSelect(Allocator& allocator, std::string_view wantedName,
                             const PcscApi& pcsc) {
    CardLink* link = create<CardLink>(allocator);
    if (link == nullptr) return Error::OutOfMemory;
    link->pcsc = &pcsc;

    const PcscResult established =
        pcsc.establishContext(SCARD_SCOPE_USER, nullptr, nullptr, &link->context);
    if (established != SCARD_S_SUCCESS) {
        ErrorLine{}.add("SCardEstablishContext failed: reason=").addHex(resultBits(established))
            .add(".").write();
        destroy(allocator, link);
        return Error::SCardFailed;
    }

    link->searchPosition = 0;
    link->readerListLength = 0;
    link->readerName = {};
    link->card = 0;
    link->connected = false;
    link->protocol = SCARD_PROTOCOL_T0;

    logSearch("src/main:411:47 (main.cardSelect)", "reader__name__search", wantedName);

    PcscDword listLength = readerListCapacity;
    const PcscResult listed =
        pcsc.listReaders(link->context, nullptr, link->readerList.data(), &listLength);
    if (listed == SCARD_E_NO_READERS_AVAILABLE) {
        link->readerListLength = 0;
    } else if (listed != SCARD_S_SUCCESS) {
        ErrorLine{}.add("SCardListReaders failed: reason=").addHex(resultBits(listed)).add(".")
            .write();
        abandonLink(allocator, link);
        return Error::SCardFailed;
    } else if (listLength > readerListCapacity) {
        abandonLink(allocator, link);
        return Error::ReaderListLengthInvalid;
    } else {
        link->readerListLength = listLength;
    }

    link->searchPosition = 0;
    while (const std::optional<std::string_view> next = nextReader(*link)) {
        const std::string_view candidate = *next;
        logSearch("src/main:423:51 (main.cardSelect)", "reader__next", candidate);
        if (candidate != wantedName) continue;

        logSearch("src/main:425:55 (main.cardSelect)", "reader__select", candidate);
        link->readerName = candidate;
        link->searchPosition = 0;
        link->readerListLength = 0;
        logMessage(Level::info, "src/main:438:47 (main.cardSelect)", "Connecting to card...");

        PcscHandle card = 0;
        PcscDword activeProtocol = SCARD_PROTOCOL_T0;
        // readerName is terminated in place by the list's own NUL.
        const PcscResult connected =
            pcsc.connect(link->context, link->readerName.data(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0, &card, &activeProtocol);
        Error failure = Error::SCardFailed;
        if (connected != SCARD_S_SUCCESS) {
            ErrorLine{}.add("SCardConnect failed: reason=").addHex(resultBits(connected))
                .add(".").write();
        } else if (card == 0) {
            ErrorLine{}.add("SCardConnect: Card context invalid, context=")
                .addDecimal(static_cast<std::uint64_t>(card)).add(".").write();
            failure = Error::CardContextInvalid;
        } else {
            link->protocol = activeProtocol;
            link->card = card;
            link->connected = true;
            return link;
        }
        logMessage(Level::info, "src/main:440:51 (main.cardSelect)", messageConnectFailed);
        abandonLink(allocator, link);
        return failure;
    }

    if (!cardRelease(allocator, link)) {
        // The one retry of the link: its outcome does not change the answer.
        abandonLink(allocator, link);
        return Error::SCardFailed;
    }
    logMessage(Level::error, "src/main:434:50 (main.cardSelect)",
               "Could not find the desired reader.");
    return static_cast<CardLink*>(nullptr);
}

Status cardRelease(Allocator& allocator, CardLink* link) {
    if (link == nullptr) return {};
    const PcscApi& pcsc = *link->pcsc;

    const PcscResult cancelled = pcsc.cancel(link->context);
    if (cancelled != SCARD_S_SUCCESS) {
        ErrorLine{}.add("SCardCancel failed: reason=").addHex(resultBits(cancelled)).add(".")
            .write();
        return Error::SCardFailed;
    }
    // SCardDisconnect is never called: the connection ends with its context.
    const PcscResult released = pcsc.releaseContext(link->context);
    if (released != SCARD_S_SUCCESS) {
        ErrorLine{}.add("SCardReleaseContext failed: reason=").addHex(resultBits(released))
            .add(".").write();
        return Error::SCardFailed;
    }
    destroy(allocator, link);
    return {};
}

Result<ByteView> cardTransmit(CardLink& link, ByteView command, MutableByteView receiveBuffer) {
    if (!link.connected) return Error::CardContextInvalid;

    // Built from the link on every call: the library's predefined PCI objects
    // describe a protocol, not this connection.
    const PcscIoRequest sendPci{link.protocol, sizeof(PcscIoRequest)};
    // SCardTransmit overwrites the length with what it received (or needed):
    // preset it on every call, or one short reply caps the next one.
    PcscDword length = receiveBuffer.size();
    const PcscResult result =
        link.pcsc->transmit(link.card, &sendPci, command.data(), command.size(), nullptr,
                            receiveBuffer.data(), &length);
    if (result == SCARD_E_NO_SMARTCARD) {
        ErrorLine{}
            .add("SCardTransmit failed because the smartcard is no longer inserted into the "
                 "reader.")
            .write();
        return Error::CardNotPresent;
    }
    if (result != SCARD_S_SUCCESS) {
        ErrorLine{}.add("SCardTransmit failed: reason=").addHex(resultBits(result))
            .add(" response_length=").addDecimal(length).add(".").write();
        return Error::SCardFailed;
    }
    // A length beyond the buffer would make the view reach into memory the
    // caller never lent us.
    if (length > responseLengthLimit || length > receiveBuffer.size()) {
        ErrorLine{}.add("Response has length ").addDecimal(length)
            .add(" but max length or RAPDU is 256 or max length of the receive buffer which is ")
            .addDecimal(receiveBuffer.size()).add(".").write();
        return Error::ResponseInvalid;
    }
    return ByteView{receiveBuffer.data(), length};
}

}  // namespace vemra
