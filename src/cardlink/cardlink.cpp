// The smart-card link over pcsc-lite: the reader search, the connection,
// exchanges and the release, each step logged.

#include "cardlink/cardlink.hpp"

#include <winscard.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/stderr.hpp"
#include "records/records.hpp"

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

// pcsc-lite keeps the reader states it fetches while connecting in one
// buffer for the whole process: two connects at a time, on any contexts,
// write it at once. Every reader search and connect holds this lock; the
// start-up's are on the main thread alone, but a worker that reconnects
// runs its own beside them and beside the other workers'.
std::mutex searchLock;

// One "error(tolix): ..." line on standard error; a failed write drops the
// rest of the line, there is nowhere to report it.
StandardErrorLine errorLine() noexcept { return StandardErrorLine{"error(tolix): "}; }

// PC/SC results are printed as the unsigned bit pattern they are defined as.
std::uint64_t resultBits(PcscResult result) noexcept {
    return static_cast<std::uint64_t>(static_cast<PcscDword>(result));
}

// The search records carry one field, the reader name, under the record's one key.
void logSearch(const RecordId& record, std::string_view readerName) noexcept {
    beginRecord(record).addString(record.keys, readerName).emit();
}

void logMessage(const RecordId& record) noexcept {
    beginRecord(record).addString("Message", record.message).emit();
}

// The next name of the link's reader list.
std::optional<std::string_view> nextReader(CardLink& link) noexcept {
    return nextReaderName({link.readerList.data(), link.readerListLength}, link.searchPosition);
}

}  // namespace

const PcscApi& systemPcsc() noexcept { return systemApi; }

Result<OwnedCardLink> cardSelect(Allocator& allocator, std::string_view wantedName, const PcscApi& pcsc) {
    const std::lock_guard searching{searchLock};
    CardLink* const made = create<CardLink>(allocator);
    if (made == nullptr) return Error::OutOfMemory;
    made->pcsc = &pcsc;
    made->allocator = &allocator;

    const PcscResult established = pcsc.establishContext(SCARD_SCOPE_USER, nullptr, nullptr, &made->context);
    if (established != SCARD_S_SUCCESS) {
        errorLine().add("SCardEstablishContext failed: reason=").addHex(resultBits(established)).add(".").write();
        destroy(allocator, made);  // no context to release
        return Error::SCardFailed;
    }
    // From here on every way out that does not hand the link over releases it.
    OwnedCardLink owner{made};
    CardLink& link = *made;

    link.searchPosition = 0;
    link.readerListLength = 0;
    link.readerName = {};
    link.card = 0;
    link.connected = false;
    link.protocol = SCARD_PROTOCOL_T0;

    logSearch(records::readerSearch, wantedName);

    PcscDword listLength = readerListCapacity;
    const PcscResult listed = pcsc.listReaders(link.context, nullptr, link.readerList.data(), &listLength);
    if (listed == SCARD_E_NO_READERS_AVAILABLE) {
        link.readerListLength = 0;
    } else if (listed != SCARD_S_SUCCESS) {
        errorLine().add("SCardListReaders failed: reason=").addHex(resultBits(listed)).add(".").write();
        return Error::SCardFailed;
    } else if (listLength > readerListCapacity) {
        return Error::ReaderListLengthInvalid;
    } else {
        link.readerListLength = listLength;
    }

    link.searchPosition = 0;
    while (const std::optional<std::string_view> next = nextReader(link)) {
        const std::string_view candidate = *next;
        logSearch(records::readerNext, candidate);
        if (candidate != wantedName) continue;

        logSearch(records::readerSelect, candidate);
        link.readerName = candidate;
        link.searchPosition = 0;
        link.readerListLength = 0;
        logMessage(records::cardConnecting);

        PcscHandle card = 0;
        PcscDword activeProtocol = SCARD_PROTOCOL_T0;
        // readerName is terminated in place by the list's own NUL.
        const PcscResult connected = pcsc.connect(link.context, link.readerName.data(), SCARD_SHARE_SHARED,
                                                  SCARD_PROTOCOL_T0, &card, &activeProtocol);
        if (connected == SCARD_S_SUCCESS && card != 0) {
            link.protocol = activeProtocol;
            link.card = card;
            link.connected = true;
            return owner;
        }
        Error failure = Error::SCardFailed;
        if (connected != SCARD_S_SUCCESS) {
            errorLine().add("SCardConnect failed: reason=").addHex(resultBits(connected)).add(".").write();
        } else {
            errorLine().add("SCardConnect: Card context invalid, context=")
                .addDecimal(static_cast<std::uint64_t>(card)).add(".").write();
            failure = Error::CardContextInvalid;
        }
        logMessage(records::cardConnectFailed);
        return failure;
    }

    if (!cardRelease(owner.get())) {
        // The owner tries once more as it goes; its outcome does not change the answer.
        return Error::SCardFailed;
    }
    owner.take();  // released just now
    logMessage(records::readerNotFound);
    return OwnedCardLink{};
}

Status cardRelease(CardLink* link) {
    if (link == nullptr) return {};
    const PcscApi& pcsc = *link->pcsc;

    const PcscResult cancelled = pcsc.cancel(link->context);
    if (cancelled != SCARD_S_SUCCESS) {
        errorLine().add("SCardCancel failed: reason=").addHex(resultBits(cancelled)).add(".").write();
        return Error::SCardFailed;
    }
    // SCardDisconnect is never called: the connection ends with its context.
    const PcscResult released = pcsc.releaseContext(link->context);
    if (released != SCARD_S_SUCCESS) {
        errorLine().add("SCardReleaseContext failed: reason=").addHex(resultBits(released)).add(".").write();
        return Error::SCardFailed;
    }
    destroy(*link->allocator, link);
    return {};
}

void releaseCardLink(CardLink* link) noexcept {
    if (!cardRelease(link)) destroy(*link->allocator, link);
}

Status cardReconnect(CardLink& link, std::string_view readerName) {
    const std::lock_guard searching{searchLock};
    const PcscApi& pcsc = *link.pcsc;
    // Whatever the outcome, the old connection is gone: a card that was
    // pulled, or a pcscd that was restarted, does not know it any more.
    link.connected = false;
    link.card = 0;
    link.readerName = {};

    PcscContext context = 0;
    if (pcsc.establishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return Error::SCardFailed;
    // Given back on every way out but success; its outcome changes nothing.
    auto giveBack = [&](Error error) {
        if (pcsc.cancel(context) == SCARD_S_SUCCESS) pcsc.releaseContext(context);
        return error;
    };

    PcscDword listLength = readerListCapacity;
    const PcscResult listed = pcsc.listReaders(context, nullptr, link.readerList.data(), &listLength);
    if (listed == SCARD_E_NO_READERS_AVAILABLE) return giveBack(Error::CardNotPresent);
    if (listed != SCARD_S_SUCCESS) return giveBack(Error::SCardFailed);
    if (listLength > readerListCapacity) return giveBack(Error::ReaderListLengthInvalid);

    std::size_t position = 0;
    std::optional<std::string_view> found;
    while (const std::optional<std::string_view> next =
               nextReaderName({link.readerList.data(), listLength}, position)) {
        if (*next == readerName) {
            found = next;
            break;
        }
    }
    if (!found) return giveBack(Error::CardNotPresent);

    PcscHandle card = 0;
    PcscDword activeProtocol = SCARD_PROTOCOL_T0;
    const PcscResult connected =
        pcsc.connect(context, found->data(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &card, &activeProtocol);
    if (connected == SCARD_E_NO_SMARTCARD || connected == SCARD_W_REMOVED_CARD) return giveBack(Error::CardNotPresent);
    if (connected != SCARD_S_SUCCESS) return giveBack(Error::SCardFailed);
    if (card == 0) return giveBack(Error::CardContextInvalid);

    // The old context may be dead already (a restarted pcscd); it is given
    // back all the same, and its outcome changes nothing.
    if (pcsc.cancel(link.context) == SCARD_S_SUCCESS) pcsc.releaseContext(link.context);
    link.context = context;
    link.searchPosition = 0;
    link.readerListLength = 0;
    link.readerName = *found;
    link.card = card;
    link.protocol = activeProtocol;
    link.connected = true;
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
        errorLine()
            .add("SCardTransmit failed because the smartcard is no longer inserted into the "
                 "reader.")
            .write();
        return Error::CardNotPresent;
    }
    if (result != SCARD_S_SUCCESS) {
        errorLine().add("SCardTransmit failed: reason=").addHex(resultBits(result))
            .add(" response_length=").addDecimal(length).add(".").write();
        return Error::SCardFailed;
    }
    // A length beyond the buffer would make the view reach into memory the
    // caller never lent us.
    if (length > responseLengthLimit || length > receiveBuffer.size()) {
        errorLine().add("Response has length ").addDecimal(length)
            .add(" but max length or RAPDU is 256 or max length of the receive buffer which is ")
            .addDecimal(receiveBuffer.size()).add(".").write();
        return Error::ResponseInvalid;
    }
    return ByteView{receiveBuffer.data(), length};
}

}  // namespace vemra
