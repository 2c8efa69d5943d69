#pragma once
// The scripted stand-in for the PC/SC service: an object implementing the
// door, passed where the system's would be. Cards sit in readers and answer
// every command through a function the test gives (from any thread), readers
// can be empty, any call's result can be put in place of what it would do,
// the reader list can be raw bytes with a length of their own, and every
// call is kept in a journal with its arguments. Several may exist at once;
// each sees only the calls made on it.
//
//   ScriptedPcsc service;
//   ScriptedCard& card = service.add("Gfx", [](ByteView command) { return CardAnswer{0, {0x90, 0x00}}; });
//   service.failNext(PcscCall::cancel, {pcsc::invalidHandle});
//   Result<OwnedCardLink> link = cardSelect(allocator, "Gfx", service);
//   EXPECT_EQ(service.calls(), (std::vector<std::string>{"establish", "list", "connect"}));

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "cardlink/pcsc.hpp"

namespace vemra::test {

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
    // Called on the thread of the exchange, outside the service's lock: it
    // may block (a card that stalls) without holding up the other cards.
    using Script = std::function<CardAnswer(ByteView command)>;
    ScriptedCard(std::string reader, Script script) : m_reader{std::move(reader)}, m_script{std::move(script)} {}

    const std::string& reader() const { return m_reader; }
    std::vector<Bytes> commands() const;
    CardAnswer exchange(ByteView command);

    // Waits until the card has been sent at least `count` commands; false
    // when that did not happen within `limit`.
    bool waitForCommands(std::size_t count, std::chrono::milliseconds limit) const;

    // The answer to reset the reader states show (the virtual cards' by default).
    Bytes atr{0x3B, 0x05, 0x56, 0x45, 0x4D, 0x52, 0x41};

private:
    std::string m_reader;
    Script m_script;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_received;
    std::vector<Bytes> m_commands;
};

enum class PcscCall : std::uint8_t { establish, list, states, connect, transmit, disconnect, cancel, release };
std::string_view name(PcscCall call) noexcept;

// One call as it was made: what the caller passed and what it got. Fields
// that do not belong to the call stay as they are here.
struct JournalEntry {
    PcscCall call = PcscCall::establish;
    PcscResult result = 0;
    PcscContext context = 0;         // passed in; for establish, the one made
    PcscHandle card = 0;             // passed in; for connect, the one handed out
    // establish
    PcscDword scope = 0;
    bool reservedNull = false;       // both reserved pointers
    // list
    bool groupsNull = false;
    const char* buffer = nullptr;    // list: where the names were to go
    PcscDword lengthOnEntry = 0;     // list, transmit: the length preset by the caller
    // states
    PcscDword timeoutMs = 0;
    std::vector<std::string> readers{};
    // connect
    std::string reader{};
    const char* readerPointer = nullptr;
    PcscDword shareMode = 0;
    PcscDword preferredProtocols = 0;
    PcscHandle cardPreset = 0;       // what *card held on entry
    PcscDword protocolPreset = 0;    // what *activeProtocol held on entry
    PcscDword protocol = 0;          // handed out
    // transmit
    PcscIoRequest sendPci{};
    bool receivePciNull = false;
    Bytes command{};
    // disconnect
    PcscDword disposition = 0;
};

class ScriptedPcsc final : public Pcsc {
public:
    ScriptedPcsc() = default;
    // Waits for calls still running on other threads (a stalled card's
    // exchange its caller gave up on), so that none outlives the fake.
    ~ScriptedPcsc() override;
    ScriptedPcsc(const ScriptedPcsc&) = delete;
    ScriptedPcsc& operator=(const ScriptedPcsc&) = delete;

    // --- The readers, listed in the order they are added -------------------
    ScriptedCard& add(std::string reader, ScriptedCard::Script script);
    // A reader without a card: listed, shown empty, and a connect finds no card.
    void addEmptyReader(std::string reader);
    // The list reports these bytes in place of the readers' names, copied as
    // far as the caller's buffer goes, with `reportedLength` (by default their
    // size) as its length. Connects still find cards by the names they were
    // added under.
    void listRaw(std::string bytes, std::optional<PcscDword> reportedLength = std::nullopt);

    // --- Results in place of what a call would do --------------------------
    // The next calls of `call` return these results in turn, and do nothing
    // else; a 0 among them lets that call go through as it would.
    void failNext(PcscCall call, const std::vector<PcscResult>& results);
    // Every call of `call` returns `result` and does nothing else, until it
    // is set to 0 again.
    void failEvery(PcscCall call, PcscResult result);
    // Connects succeed but hand out handle 0, as a faulty driver might.
    void connectWithoutHandle();
    // The protocol connects report as active (T=0 by default).
    void setActiveProtocol(PcscDword protocol);

    // --- What happened -----------------------------------------------------
    std::vector<JournalEntry> journal() const;
    std::vector<JournalEntry> journal(PcscCall call) const;  // that call's entries only
    std::vector<std::string> calls() const;                  // the journal's call names, in order
    void clearJournal();
    // Contexts established and not released: the links still open.
    std::size_t openContexts() const;
    // Waits until exactly `count` contexts are open; false when that did not
    // happen within `limit`.
    bool waitForOpenContexts(std::size_t count, std::chrono::milliseconds limit) const;

    // --- The door ----------------------------------------------------------
    PcscResult establish(PcscDword scope, const void* reserved1, const void* reserved2,
                         PcscContext* context) override;
    PcscResult list(PcscContext context, const char* groups, char* readers, PcscDword* readersLength) override;
    PcscResult states(PcscContext context, PcscDword timeoutMs, PcscReaderState* readers, PcscDword count) override;
    PcscResult connect(PcscContext context, const char* reader, PcscDword shareMode, PcscDword preferredProtocols,
                       PcscHandle* card, PcscDword* activeProtocol) override;
    PcscResult transmit(PcscHandle card, const PcscIoRequest* sendPci, const std::uint8_t* sendBuffer,
                        PcscDword sendLength, PcscIoRequest* receivePci, std::uint8_t* receiveBuffer,
                        PcscDword* receiveLength) override;
    PcscResult disconnect(PcscHandle card, PcscDword disposition) override;
    PcscResult cancel(PcscContext context) override;
    PcscResult release(PcscContext context) override;

private:
    struct Reader {
        std::string name;
        ScriptedCard* card = nullptr;  // none: an empty reader
    };
    struct Connection {
        ScriptedCard* card = nullptr;
        PcscContext context = 0;
        PcscDword shareMode = 0;
    };
    struct Overrides {
        std::deque<PcscResult> next;
        PcscResult every = 0;
    };
    class InFlight;

    // With m_lock held: the result in place of this call, if one is set.
    std::optional<PcscResult> overridden(PcscCall call);
    // With m_lock held: the result in place of a call on `context`, if one
    // is set or the context is not open.
    std::optional<PcscResult> refused(PcscCall call, PcscContext context);
    // With m_lock held.
    const Reader* findReader(std::string_view name) const;
    PcscResult record(JournalEntry entry);  // into the journal; its result

    mutable std::mutex m_lock;  // guards everything below
    mutable std::condition_variable m_changed;  // after every call
    std::list<ScriptedCard> m_cards;  // stable addresses
    std::vector<Reader> m_readers;
    std::optional<std::string> m_rawList;
    std::optional<PcscDword> m_rawLength;
    std::map<PcscCall, Overrides> m_overrides;
    bool m_nullHandles = false;
    PcscDword m_protocol = pcsc::protocolT0;
    std::vector<JournalEntry> m_journal;
    std::set<PcscContext> m_contexts;
    std::map<PcscHandle, Connection> m_connections;
    PcscContext m_nextContext = 0x5EED;
    PcscHandle m_nextHandle = 0xCA4D;
    unsigned m_inFlight = 0;
};

}  // namespace vemra::test
