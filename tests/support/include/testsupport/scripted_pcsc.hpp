#pragma once
// The scripted stand-in for the PC/SC service, under the real card link, at
// two depths.
//
// ScriptedCards: cards in readers, each answering every command through a
// function the test gives and recording the commands it was sent; the link
// code runs unchanged on top (reader search, connect, transmit, release), so
// pipeline tests and fuzz targets see exactly what a card would see, from any
// thread.
//
// FakePcsc: one scripted result for each PC/SC call, and every argument the
// link passed, for the link's own tests. Its table holds plain function
// pointers, so the script in use is reached through one pointer that the
// fixture sets and clears.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "cardlink/cardlink.hpp"

namespace vemra::test {

inline constexpr PcscResult scardSuccess = 0;
inline constexpr PcscResult scardNoSmartcard = 0x8010000C;
inline constexpr PcscResult scardNoReadersAvailable = 0x8010002E;
inline constexpr PcscResult scardNoService = 0x8010001D;
inline constexpr PcscResult scardInvalidHandle = 0x80100003;
inline constexpr PcscResult scardRemovedCard = 0x80100069;
inline constexpr PcscResult scardInsufficientBuffer = 0x80100008;

using Bytes = std::vector<std::uint8_t>;

struct CardAnswer {
    CardAnswer(PcscResult result = 0, Bytes bytes = {}, std::optional<PcscDword> reportedLength = std::nullopt)
        : result{result}, bytes{std::move(bytes)}, reportedLength{reportedLength} {}

    PcscResult result;  // anything but 0: the exchange fails with it
    Bytes bytes;
    // Set: the card is behind a driver that reports this length whatever it
    // copied (at most the receive buffer), and returns `result` as it is.
    std::optional<PcscDword> reportedLength;
};

class ScriptedCard {
public:
    using Script = std::function<CardAnswer(ByteView command)>;
    ScriptedCard(std::string reader, Script script) : m_reader{std::move(reader)}, m_script{std::move(script)} {}

    const std::string& reader() const { return m_reader; }
    std::vector<Bytes> commands() const {
        std::lock_guard guard{m_lock};
        return m_commands;
    }

    CardAnswer exchange(ByteView command) {
        {
            std::lock_guard guard{m_lock};
            m_commands.emplace_back(command.begin(), command.end());
        }
        m_received.notify_all();
        return m_script(command);
    }

    // Waits until the card has been sent at least `count` commands; false
    // when that did not happen within `limit`.
    bool waitForCommands(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock guard{m_lock};
        return m_received.wait_for(guard, limit, [&] { return m_commands.size() >= count; });
    }

private:
    std::string m_reader;
    Script m_script;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_received;
    std::vector<Bytes> m_commands;
};

class ScriptedCards {
public:
    ScriptedCards() { current() = this; }
    ~ScriptedCards() { current() = nullptr; }
    ScriptedCards(const ScriptedCards&) = delete;
    ScriptedCards& operator=(const ScriptedCards&) = delete;

    // Readers are listed in the order they are added.
    ScriptedCard& add(std::string reader, ScriptedCard::Script script) {
        return m_cards.emplace_back(std::move(reader), std::move(script));
    }
    // A reader in the list whose card cannot be connected.
    void addEmptyReader(std::string reader) { m_emptyReaders.push_back(std::move(reader)); }

    // Contexts established and not yet released: the links still open.
    std::size_t openContexts() const {
        std::lock_guard guard{m_contextLock};
        return m_openContexts.size();
    }

    const PcscApi& api() const {
        static constexpr PcscApi table{establish, list, connect, transmit, cancel, release};
        return table;
    }

private:
    static ScriptedCards*& current() {
        static ScriptedCards* cards = nullptr;
        return cards;
    }
    ScriptedCard* card(PcscHandle handle) {
        long index = 1;
        for (ScriptedCard& c : m_cards)
            if (index++ == handle) return &c;
        return nullptr;
    }

    static PcscResult establish(PcscDword, const void*, const void*, PcscContext* context) {
        static long next = 0x100;
        std::lock_guard guard{current()->m_contextLock};
        *context = ++next;
        current()->m_openContexts.insert(*context);
        return 0;
    }
    static PcscResult list(PcscContext, const char*, char* readers, PcscDword* length) {
        std::string multi;
        for (const ScriptedCard& c : current()->m_cards) multi += c.reader() + '\0';
        for (const std::string& r : current()->m_emptyReaders) multi += r + '\0';
        if (multi.empty()) return scardNoReadersAvailable;
        multi += '\0';
        std::memcpy(readers, multi.data(), std::min<std::size_t>(multi.size(), *length));
        *length = multi.size();
        return 0;
    }
    static PcscResult connect(PcscContext, const char* reader, PcscDword, PcscDword, PcscHandle* card,
                              PcscDword* protocol) {
        long index = 1;
        for (const ScriptedCard& c : current()->m_cards) {
            if (c.reader() == reader) {
                *card = index;
                *protocol = 1;
                return 0;
            }
            ++index;
        }
        return scardNoSmartcard;
    }
    static PcscResult transmit(PcscHandle handle, const PcscIoRequest*, const std::uint8_t* send,
                               PcscDword sendLength, PcscIoRequest*, std::uint8_t* receive,
                               PcscDword* receiveLength) {
        ScriptedCard* c = current()->card(handle);
        if (c == nullptr) return scardInvalidHandle;
        CardAnswer answer = c->exchange(ByteView{send, sendLength});
        if (answer.reportedLength) {
            std::copy_n(answer.bytes.begin(), std::min<std::size_t>(answer.bytes.size(), *receiveLength), receive);
            *receiveLength = *answer.reportedLength;
            return answer.result;
        }
        if (answer.result != 0) return answer.result;
        if (answer.bytes.size() > *receiveLength) {
            *receiveLength = answer.bytes.size();
            return scardInsufficientBuffer;
        }
        std::copy(answer.bytes.begin(), answer.bytes.end(), receive);
        *receiveLength = answer.bytes.size();
        return 0;
    }
    static PcscResult cancel(PcscContext) { return 0; }
    static PcscResult release(PcscContext context) {
        std::lock_guard guard{current()->m_contextLock};
        current()->m_openContexts.erase(context);
        return 0;
    }

    std::list<ScriptedCard> m_cards;  // stable addresses
    std::vector<std::string> m_emptyReaders;
    mutable std::mutex m_contextLock;
    std::set<PcscContext> m_openContexts;
};

struct FakePcsc {
    // The script.
    PcscResult establishResult = scardSuccess;
    PcscContext context = 0x5EED;
    PcscResult listResult = scardSuccess;
    std::string readers;                       // copied into the caller's buffer
    std::optional<PcscDword> reportedLength;   // default: readers.size()
    PcscResult connectResult = scardSuccess;
    PcscHandle connectHandle = 0xCA4D;
    PcscDword connectProtocol = 2;             // not T=0, so taking it over shows
    std::deque<PcscResult> cancelResults;      // one per call; success once empty
    std::deque<PcscResult> releaseResults;
    PcscResult transmitResult = scardSuccess;
    std::vector<std::uint8_t> response;        // copied up to the preset length
    std::optional<PcscDword> transmitLength;   // default: response.size()

    // What the link passed.
    std::vector<std::string> calls;
    PcscDword scope = 99;
    bool reservedNull = false;
    bool groupsNull = false;
    PcscDword listLengthOnEntry = 0;
    const char* listBuffer = nullptr;
    PcscContext connectContext = 0;
    const char* connectReaderPointer = nullptr;
    std::string connectReader;
    PcscDword shareMode = 0;
    PcscDword preferredProtocols = 0;
    PcscHandle cardPreset = -1;
    PcscDword protocolPreset = 0;
    std::vector<PcscContext> cancelledContexts;
    std::vector<PcscContext> releasedContexts;
    PcscHandle transmitCard = 0;
    PcscIoRequest sendPci{};
    bool receivePciNull = false;
    std::vector<std::uint8_t> command;
    std::vector<PcscDword> receiveLengthOnEntry;

    static inline FakePcsc* current = nullptr;

    static const PcscApi& api() {
        static constexpr PcscApi table{establish, list, connect, transmit, cancel, release};
        return table;
    }

private:
    static PcscResult establish(PcscDword scope, const void* reserved1, const void* reserved2,
                                PcscContext* context) {
        FakePcsc& f = *current;
        f.calls.push_back("establish");
        f.scope = scope;
        f.reservedNull = reserved1 == nullptr && reserved2 == nullptr;
        if (f.establishResult == scardSuccess) *context = f.context;
        return f.establishResult;
    }
    static PcscResult list(PcscContext, const char* groups, char* readers, PcscDword* length) {
        FakePcsc& f = *current;
        f.calls.push_back("list");
        f.groupsNull = groups == nullptr;
        f.listLengthOnEntry = *length;
        f.listBuffer = readers;
        if (f.listResult != scardSuccess) return f.listResult;
        std::copy_n(f.readers.begin(), std::min<std::size_t>(f.readers.size(), *length), readers);
        *length = f.reportedLength.value_or(f.readers.size());
        return scardSuccess;
    }
    static PcscResult connect(PcscContext context, const char* reader, PcscDword shareMode,
                              PcscDword preferred, PcscHandle* card, PcscDword* protocol) {
        FakePcsc& f = *current;
        f.calls.push_back("connect");
        f.connectContext = context;
        f.connectReaderPointer = reader;
        f.connectReader = reader;
        f.shareMode = shareMode;
        f.preferredProtocols = preferred;
        f.cardPreset = *card;
        f.protocolPreset = *protocol;
        if (f.connectResult != scardSuccess) return f.connectResult;
        *card = f.connectHandle;
        *protocol = f.connectProtocol;
        return scardSuccess;
    }
    static PcscResult transmit(PcscHandle card, const PcscIoRequest* sendPci,
                               const std::uint8_t* send, PcscDword sendLength,
                               PcscIoRequest* receivePci, std::uint8_t* receive,
                               PcscDword* receiveLength) {
        FakePcsc& f = *current;
        f.calls.push_back("transmit");
        f.transmitCard = card;
        f.sendPci = *sendPci;
        f.receivePciNull = receivePci == nullptr;
        f.command.assign(send, send + sendLength);
        f.receiveLengthOnEntry.push_back(*receiveLength);
        std::copy_n(f.response.begin(), std::min<std::size_t>(f.response.size(), *receiveLength),
                    receive);
        *receiveLength = f.transmitLength.value_or(f.response.size());
        return f.transmitResult;
    }
    static PcscResult cancel(PcscContext context) {
        return next(*current, "cancel", current->cancelResults, current->cancelledContexts, context);
    }
    static PcscResult release(PcscContext context) {
        return next(*current, "release", current->releaseResults, current->releasedContexts,
                    context);
    }
    static PcscResult next(FakePcsc& f, const char* name, std::deque<PcscResult>& results,
                           std::vector<PcscContext>& contexts, PcscContext context) {
        f.calls.push_back(name);
        contexts.push_back(context);
        if (results.empty()) return scardSuccess;
        const PcscResult result = results.front();
        results.pop_front();
        return result;
    }
};

}  // namespace vemra::test
