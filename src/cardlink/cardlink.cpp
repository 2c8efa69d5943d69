// The player's smart-card link through the PC/SC door: the reader search,
// the connection, exchanges and the release, each step logged.

#include "cardlink/cardlink.hpp"

#include <winscard.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/stderr.hpp"
#include "records/records.hpp"

namespace vemra {

namespace {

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

// The connection's records carry their fixed text alone.
void logMessage(const RecordId& record) noexcept { beginRecord(record).addMessage().emit(); }

// The next name of the link's reader list.
std::optional<std::string_view> nextReader(CardLink& link) noexcept {
    return nextReaderName({link.readerList.data(), link.readerListLength}, link.searchPosition);
}

// How a reader search ended; cardSelect and cardReconnect each report it in
// their own way.
enum class Found { listFailed, listTooLong, noSuchReader, connectFailed, nullHandle, connected };

struct Search {
    Found found = Found::noSuchReader;
    PcscResult result = SCARD_S_SUCCESS;  // of the call that failed
    std::string_view reader;              // the name found, in the link's list
    PcscHandle card = 0;
    PcscDword protocol = SCARD_PROTOCOL_T0;
};

Search ended(Found found, PcscResult result = SCARD_S_SUCCESS) noexcept {
    Search search;
    search.found = found;
    search.result = result;
    return search;
}

// cardSelect logs every name it examines and the one it connects to.
struct LoggedSearch {
    void examined(std::string_view name) const noexcept {
        beginRecord(records::readerNext).addString("reader__next", name).emit();
    }
    void found(std::string_view name) const noexcept {
        beginRecord(records::readerSelect).addString("reader__select", name).emit();
        logMessage(records::cardConnecting);
    }
};
// cardReconnect, tried every second, says nothing.
struct QuietSearch {
    void examined(std::string_view) const noexcept {}
    void found(std::string_view) const noexcept {}
};

// Lists the readers into the link's buffer, finds the first one named
// exactly `wanted` and connects to its card on `context`, shared, T=0 only.
// No readers at all is a search that finds nothing. The caller holds the
// search lock.
template <typename Narrator>
Search findAndConnect(CardLink& link, PcscContext context, std::string_view wanted, const Narrator& narrator) {
    Pcsc& pcsc = *link.pcsc;
    PcscDword listLength = readerListCapacity;
    const PcscResult listed = pcsc.list(context, nullptr, link.readerList.data(), &listLength);
    if (listed == SCARD_E_NO_READERS_AVAILABLE) listLength = 0;
    else if (listed != SCARD_S_SUCCESS) return ended(Found::listFailed, listed);
    else if (listLength > readerListCapacity) return ended(Found::listTooLong);

    link.readerListLength = listLength;
    link.searchPosition = 0;
    while (const std::optional<std::string_view> next = nextReader(link)) {
        narrator.examined(*next);
        if (*next != wanted) continue;

        link.searchPosition = 0;
        link.readerListLength = 0;
        narrator.found(*next);
        Search search = ended(Found::connected);
        search.reader = *next;
        // The name is terminated in place by the list's own NUL.
        search.result = pcsc.connect(context, next->data(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &search.card,
                                     &search.protocol);
        if (search.result != SCARD_S_SUCCESS) search.found = Found::connectFailed;
        else if (search.card == 0) search.found = Found::nullHandle;
        return search;
    }
    return ended(Found::noSuchReader);
}

// The connection a search made, into the link.
void takeConnection(CardLink& link, const Search& search) noexcept {
    link.readerName = search.reader;
    link.card = search.card;
    link.protocol = search.protocol;
    link.connected = true;
}

}  // namespace

Result<OwnedCardLink> cardSelect(Allocator& allocator, std::string_view wantedName, Pcsc& pcsc) {
    const std::lock_guard searching{searchLock};
    CardLink* const made = create<CardLink>(allocator);
    if (made == nullptr) return Error::OutOfMemory;
    made->pcsc = &pcsc;
    made->allocator = &allocator;

    const PcscResult established = pcsc.establish(SCARD_SCOPE_USER, nullptr, nullptr, &made->context);
    if (established != SCARD_S_SUCCESS) {
        errorLine().add("SCardEstablishContext failed: reason=").addHex(resultBits(established)).add(".").write();
        destroy(allocator, made);  // no context to release
        return Error::SCardFailed;
    }
    // From here on every way out that does not hand the link over releases it.
    OwnedCardLink owner{made};
    CardLink& link = *made;

    beginRecord(records::readerSearch).addString("reader__name__search", wantedName).emit();
    const Search search = findAndConnect(link, link.context, wantedName, LoggedSearch{});
    switch (search.found) {
        case Found::connected:
            takeConnection(link, search);
            return owner;
        case Found::listFailed:
            errorLine().add("SCardListReaders failed: reason=").addHex(resultBits(search.result)).add(".").write();
            return Error::SCardFailed;
        case Found::listTooLong:
            return Error::ReaderListLengthInvalid;
        case Found::connectFailed:
            errorLine().add("SCardConnect failed: reason=").addHex(resultBits(search.result)).add(".").write();
            logMessage(records::cardConnectFailed);
            return Error::SCardFailed;
        case Found::nullHandle:
            errorLine().add("SCardConnect: Card context invalid, context=")
                .addDecimal(static_cast<std::uint64_t>(search.card)).add(".").write();
            logMessage(records::cardConnectFailed);
            return Error::CardContextInvalid;
        case Found::noSuchReader:
            break;
    }

    if (!cardRelease(owner.get())) {
        // The owner tries once more as it goes; its outcome does not change the answer.
        return Error::SCardFailed;
    }
    owner.take();  // released just now
    logMessage(records::readerNotFound);
    return OwnedCardLink{};
}

namespace {

// A call of the release that failed, and its result.
struct ReleaseFailure {
    std::string_view call;
    PcscResult result;
};

// Cancels and releases the link's context; the first call that failed, if one did.
std::optional<ReleaseFailure> cancelAndRelease(CardLink& link) noexcept {
    Pcsc& pcsc = *link.pcsc;
    if (const PcscResult cancelled = pcsc.cancel(link.context); cancelled != SCARD_S_SUCCESS)
        return ReleaseFailure{"SCardCancel", cancelled};
    // SCardDisconnect is never called: the connection ends with its context.
    if (const PcscResult released = pcsc.release(link.context); released != SCARD_S_SUCCESS)
        return ReleaseFailure{"SCardReleaseContext", released};
    return std::nullopt;
}

// "SCardReleaseContext failed: reason=8010001D.", and how many links more
// failed the same way when there were `alike`.
void writeFailure(const ReleaseFailure& failure, std::size_t alike = 0) noexcept {
    StandardErrorLine line = errorLine();
    line.add(failure.call).add(" failed: reason=").addHex(resultBits(failure.result)).add(".");
    if (alike > 0)
        line.add(" The same for ").addDecimal(alike).add(alike == 1 ? " more card link" : " more card links")
            .add(": pcscd is gone.");
    line.write();
}

}  // namespace

Status cardRelease(CardLink* link) {
    if (link == nullptr) return {};
    if (const std::optional<ReleaseFailure> failed = cancelAndRelease(*link)) {
        writeFailure(*failed);
        return Error::SCardFailed;
    }
    destroy(*link->allocator, link);
    return {};
}

void releaseCardLink(CardLink* link) noexcept {
    if (!cardRelease(link)) destroy(*link->allocator, link);
}

void ReleaseReport::release(OwnedCardLink owned) noexcept {
    CardLink* const link = owned.take();
    if (link == nullptr) return;
    if (const std::optional<ReleaseFailure> failed = cancelAndRelease(*link)) {
        if (failed->result == SCARD_E_NO_SERVICE && (m_pcscdGone == 0 || failed->call == m_call)) {
            m_call = failed->call;
            ++m_pcscdGone;
        } else {
            writeFailure(*failed);
        }
    }
    destroy(*link->allocator, link);
}

void ReleaseReport::write() noexcept {
    if (m_pcscdGone == 0) return;
    writeFailure({m_call, SCARD_E_NO_SERVICE}, m_pcscdGone - 1);
    m_pcscdGone = 0;
}

Status cardReconnect(CardLink& link, std::string_view readerName) {
    const std::lock_guard searching{searchLock};
    Pcsc& pcsc = *link.pcsc;
    // Whatever the outcome, the old connection is gone: a card that was
    // pulled, or a pcscd that was restarted, does not know it any more.
    link.connected = false;
    link.card = 0;
    link.readerName = {};

    PcscContext context = 0;
    if (pcsc.establish(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return Error::SCardFailed;
    // Given back on every way out but success; its outcome changes nothing.
    auto giveBack = [&](Error error) {
        if (pcsc.cancel(context) == SCARD_S_SUCCESS) pcsc.release(context);
        return error;
    };

    const Search search = findAndConnect(link, context, readerName, QuietSearch{});
    switch (search.found) {
        case Found::connected:
            break;
        case Found::listFailed:
            return giveBack(Error::SCardFailed);
        case Found::listTooLong:
            return giveBack(Error::ReaderListLengthInvalid);
        case Found::noSuchReader:
            return giveBack(Error::CardNotPresent);
        case Found::connectFailed:
            return giveBack(search.result == SCARD_E_NO_SMARTCARD || search.result == SCARD_W_REMOVED_CARD
                                ? Error::CardNotPresent
                                : Error::SCardFailed);
        case Found::nullHandle:
            return giveBack(Error::CardContextInvalid);
    }

    // The old context may be dead already (a restarted pcscd); it is given
    // back all the same, and its outcome changes nothing.
    if (pcsc.cancel(link.context) == SCARD_S_SUCCESS) pcsc.release(link.context);
    link.context = context;
    takeConnection(link, search);
    return {};
}

Result<ByteView> cardTransmit(CardLink& link, ByteView command, MutableByteView receiveBuffer) {
    if (!link.connected) return Error::CardContextInvalid;

    const Transmitted sent = transmitApdu(*link.pcsc, link.card, link.protocol, command, receiveBuffer);
    if (sent.result == SCARD_E_NO_SMARTCARD) {
        errorLine()
            .add("SCardTransmit failed because the smartcard is no longer inserted into the "
                 "reader.")
            .write();
        return Error::CardNotPresent;
    }
    if (sent.result != SCARD_S_SUCCESS) {
        errorLine().add("SCardTransmit failed: reason=").addHex(resultBits(sent.result))
            .add(" response_length=").addDecimal(sent.length).add(".").write();
        return Error::SCardFailed;
    }
    // A length beyond the buffer would make the view reach into memory the
    // caller never lent us.
    if (sent.length > responseLengthLimit || sent.length > receiveBuffer.size()) {
        errorLine().add("Response has length ").addDecimal(sent.length)
            .add(" but max length or RAPDU is 256 or max length of the receive buffer which is ")
            .addDecimal(receiveBuffer.size()).add(".").write();
        return Error::ResponseInvalid;
    }
    return ByteView{receiveBuffer.data(), sent.length};
}

}  // namespace vemra
