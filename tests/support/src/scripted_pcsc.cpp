// The scripted stand-in for the PC/SC service: readers, connections and the
// journal under one lock, card scripts run outside it.

#include "testsupport/scripted_pcsc.hpp"

#include <algorithm>
#include <cstring>

namespace vemra::test {

// Returns a copy taken under the lock, so a test can go through it while further commands arrive.
std::vector<Bytes> ScriptedCard::commands() const {
    const std::lock_guard guard{m_lock};
    return m_commands;
}

CardAnswer ScriptedCard::exchange(ByteView command) {
    {
        // The command is noted before the script runs, and the lock is released in between, so a
        // slow script does not hold up commands() or waitForCommands().
        const std::lock_guard guard{m_lock};
        m_commands.emplace_back(command.begin(), command.end());
    }
    // Waiters are woken before the script answers: a test can learn that a command has arrived
    // while its answer is still being held back.
    m_received.notify_all();
    return m_script(command);
}

// Returns at once if enough commands are already there, and false if the limit passes first.
bool ScriptedCard::waitForCommands(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard{m_lock};
    return m_received.wait_for(guard, limit, [&] { return m_commands.size() >= count; });
}

std::string_view name(PcscCall call) noexcept {
    switch (call) {
        case PcscCall::establish: return "establish";
        case PcscCall::list: return "list";
        case PcscCall::states: return "states";
        case PcscCall::connect: return "connect";
        case PcscCall::transmit: return "transmit";
        case PcscCall::disconnect: return "disconnect";
        case PcscCall::cancel: return "cancel";
        case PcscCall::release: return "release";
    }
    return "?";
}

// Counts a call while it runs, so that the destructor can wait for the
// last one; every waiter hears of its end.
class ScriptedPcsc::InFlight {
public:
    // Takes the lock itself, so each call declares its InFlight before its own guard. Locals are
    // destroyed in reverse order, which means that the guard has let go by the time the destructor
    // here needs the lock.
    explicit InFlight(ScriptedPcsc& pcsc) : m_pcsc{pcsc} {
        const std::lock_guard guard{m_pcsc.m_lock};
        ++m_pcsc.m_inFlight;
    }
    ~InFlight() {
        // Told under the lock: once it is let go, the fake may be gone.
        const std::lock_guard guard{m_pcsc.m_lock};
        --m_pcsc.m_inFlight;
        m_pcsc.m_changed.notify_all();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    ScriptedPcsc& m_pcsc;
};

// Waits without a limit for the calls still running, because they go on using the members. A card
// script that does not return therefore blocks the destruction.
ScriptedPcsc::~ScriptedPcsc() {
    std::unique_lock guard{m_lock};
    m_changed.wait(guard, [&] { return m_inFlight == 0; });
}

ScriptedCard& ScriptedPcsc::add(std::string reader, ScriptedCard::Script script) {
    const std::lock_guard guard{m_lock};
    // The reader entry below keeps this card's address and the caller gets a reference, so m_cards
    // must be a container that leaves its elements in place as it grows. The name is passed on
    // here and moved from only afterwards.
    ScriptedCard& card = m_cards.emplace_back(reader, std::move(script));
    m_readers.push_back({std::move(reader), &card});
    return card;
}

void ScriptedPcsc::addEmptyReader(std::string reader) {
    const std::lock_guard guard{m_lock};
    // The null card marks the reader as empty: states() reports stateEmpty for it and connect()
    // fails with noSmartcard.
    m_readers.push_back({std::move(reader), nullptr});
}

// From now on list() hands out these bytes instead of the reader names. The reported length may
// contradict their size, to imitate a service that answers wrongly.
void ScriptedPcsc::listRaw(std::string bytes, std::optional<PcscDword> reportedLength) {
    const std::lock_guard guard{m_lock};
    m_rawList = std::move(bytes);
    m_rawLength = reportedLength;
}

// Adds to the results still queued, one for each coming call. A success in the list lets its call
// run normally: {success, unknownReader} leaves the next call alone and fails the one after it.
void ScriptedPcsc::failNext(PcscCall call, const std::vector<PcscResult>& results) {
    const std::lock_guard guard{m_lock};
    std::deque<PcscResult>& next = m_overrides[call].next;
    next.insert(next.end(), results.begin(), results.end());
}

// Applies once the queue of failNext is used up, and lasts until it is set again; setting success
// lifts it.
void ScriptedPcsc::failEvery(PcscCall call, PcscResult result) {
    const std::lock_guard guard{m_lock};
    m_overrides[call].every = result;
}

void ScriptedPcsc::connectWithoutHandle() {
    const std::lock_guard guard{m_lock};
    // connect() then succeeds with handle 0 and stores no connection.
    m_nullHandles = true;
}

void ScriptedPcsc::setActiveProtocol(PcscDword protocol) {
    const std::lock_guard guard{m_lock};
    // connect() reports this value as it is, without comparing it to the protocols the caller
    // prefers.
    m_protocol = protocol;
}

std::vector<JournalEntry> ScriptedPcsc::journal() const {
    const std::lock_guard guard{m_lock};
    return m_journal;
}

std::vector<JournalEntry> ScriptedPcsc::journal(PcscCall call) const {
    std::vector<JournalEntry> entries = journal();
    // Filters a copy, so the journal itself keeps its entries. The lock was taken and released
    // inside journal().
    std::erase_if(entries, [&](const JournalEntry& entry) { return entry.call != call; });
    return entries;
}

std::vector<std::string> ScriptedPcsc::calls() const {
    std::vector<std::string> names;
    for (const JournalEntry& entry : journal()) names.emplace_back(name(entry.call));
    return names;
}

void ScriptedPcsc::clearJournal() {
    const std::lock_guard guard{m_lock};
    // Only the journal is emptied: contexts, connections and scripted results stay as they are.
    m_journal.clear();
}

std::size_t ScriptedPcsc::openContexts() const {
    const std::lock_guard guard{m_lock};
    return m_contexts.size();
}

bool ScriptedPcsc::waitForOpenContexts(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard{m_lock};
    // Waits for exactly this number, so zero can be awaited too. The wake-up comes from the end of
    // an InFlight, after establish() or release() has changed the set.
    return m_changed.wait_for(guard, limit, [&] { return m_contexts.size() == count; });
}

// Call with m_lock held, and once per call, since it uses up a queued result. Nothing returned
// means that the call takes its normal course.
std::optional<PcscResult> ScriptedPcsc::overridden(PcscCall call) {
    const auto found = m_overrides.find(call);
    if (found == m_overrides.end()) return std::nullopt;
    Overrides& overrides = found->second;
    if (!overrides.next.empty()) {
        const PcscResult next = overrides.next.front();
        overrides.next.pop_front();
        // A queued success also shields its call from the lasting result below, so one call can be
        // let through in the middle of a failEvery.
        if (next == pcsc::success) return std::nullopt;
        return next;
    }
    if (overrides.every != pcsc::success) return overrides.every;
    return std::nullopt;
}

std::optional<PcscResult> ScriptedPcsc::refused(PcscCall call, PcscContext context) {
    // The scripted result comes before the context check, so it is returned even for a context
    // that is not open.
    if (const std::optional<PcscResult> result = overridden(call)) return result;
    if (!m_contexts.contains(context)) return pcsc::invalidHandle;
    return std::nullopt;
}

// Call with m_lock held. If two readers share a name, the one added first is found.
const ScriptedPcsc::Reader* ScriptedPcsc::findReader(std::string_view name) const {
    for (const Reader& candidate : m_readers)
        if (candidate.name == name) return &candidate;
    return nullptr;
}

PcscResult ScriptedPcsc::record(JournalEntry entry) {
    // Read before the entry is moved away. The caller holds m_lock, which also guards the journal.
    const PcscResult result = entry.result;
    m_journal.push_back(std::move(entry));
    return result;
}

PcscResult ScriptedPcsc::establish(PcscDword scope, const void* reserved1, const void* reserved2,
                                   PcscContext* context) {
    const InFlight running{*this};
    const std::lock_guard guard{m_lock};
    JournalEntry entry{.call = PcscCall::establish, .scope = scope,
                       .reservedNull = reserved1 == nullptr && reserved2 == nullptr};
    // There is no context to check yet, hence overridden() and not refused(). On this path the
    // caller's context variable is left untouched.
    if (const std::optional<PcscResult> result = overridden(PcscCall::establish)) {
        entry.result = *result;
        return record(std::move(entry));
    }
    *context = m_nextContext++;
    m_contexts.insert(*context);
    entry.context = *context;
    return record(std::move(entry));
}

PcscResult ScriptedPcsc::list(PcscContext context, const char* groups, char* readers, PcscDword* readersLength) {
    const InFlight running{*this};
    const std::lock_guard guard{m_lock};
    // The length is noted here because the same variable later receives the size of the answer.
    JournalEntry entry{.call = PcscCall::list, .context = context, .groupsNull = groups == nullptr,
                       .buffer = readers, .lengthOnEntry = *readersLength};
    if (const std::optional<PcscResult> result = refused(PcscCall::list, context)) {
        entry.result = *result;
        return record(std::move(entry));
    }
    if (m_rawList) {
        // Copies what fits but does not report a buffer that is too small: of 10 raw bytes, a
        // buffer of 4 gets 4, while the length says 10 unless another was set.
        if (readers != nullptr)
            std::copy_n(m_rawList->begin(), std::min<std::size_t>(m_rawList->size(), *readersLength), readers);
        *readersLength = m_rawLength.value_or(m_rawList->size());
        return record(std::move(entry));
    }
    std::string names;
    // Builds the PC/SC multi-string, in which each name ends in a null and one more null closes
    // the list: readers "A" and "B" take 5 bytes. A call with a null buffer only asks for that
    // size.
    for (const Reader& reader : m_readers) names += reader.name + '\0';
    // Tested before the closing null is added, after which the string would no longer be empty.
    if (names.empty()) {
        entry.result = pcsc::noReadersAvailable;
        return record(std::move(entry));
    }
    names += '\0';
    // As pcsc-lite: a buffer too small gets nothing but the size it needs.
    if (readers != nullptr && *readersLength < names.size()) entry.result = pcsc::insufficientBuffer;
    else if (readers != nullptr) std::memcpy(readers, names.data(), names.size());
    *readersLength = names.size();
    return record(std::move(entry));
}

PcscResult ScriptedPcsc::states(PcscContext context, PcscDword timeoutMs, PcscReaderState* readers, PcscDword count) {
    const InFlight running{*this};
    const std::lock_guard guard{m_lock};
    JournalEntry entry{.call = PcscCall::states, .context = context, .timeoutMs = timeoutMs};
    for (PcscDword i = 0; i < count; ++i) entry.readers.emplace_back(readers[i].reader);
    if (const std::optional<PcscResult> result = refused(PcscCall::states, context)) {
        entry.result = *result;
        return record(std::move(entry));
    }
    for (PcscDword i = 0; i < count; ++i) {
        PcscReaderState& state = readers[i];
        const Reader* known = findReader(state.reader);
        // Each reader is reported as changed and the call returns at once; the timeout is
        // journaled but not waited for.
        state.eventState = pcsc::stateChanged;
        state.atrLength = 0;
        if (known == nullptr) {
            state.eventState |= pcsc::stateUnknown;
            // One unknown reader decides the result of the whole call, yet the loop goes on and
            // fills in the remaining states.
            entry.result = pcsc::unknownReader;
        } else if (known->card == nullptr) {
            state.eventState |= pcsc::stateEmpty;
        } else {
            state.eventState |= pcsc::statePresent;
            // Connections of other contexts count as well, so a card held elsewhere shows as in
            // use or exclusive.
            for (const auto& [handle, connection] : m_connections)
                if (connection.card == known->card)
                    state.eventState |= connection.shareMode == pcsc::shareExclusive ? pcsc::stateExclusive
                                                                                     : pcsc::stateInUse;
            const std::size_t length = std::min(known->card->atr.size(), pcsc::maxAtrSize);
            std::copy_n(known->card->atr.begin(), length, state.atr);
            state.atrLength = length;
        }
    }
    return record(std::move(entry));
}

PcscResult ScriptedPcsc::connect(PcscContext context, const char* reader, PcscDword shareMode,
                                 PcscDword preferredProtocols, PcscHandle* card, PcscDword* activeProtocol) {
    const InFlight running{*this};
    const std::lock_guard guard{m_lock};
    // The presets record what the caller's output variables held before the call, as both are
    // overwritten on success.
    JournalEntry entry{.call = PcscCall::connect, .context = context, .reader = reader, .readerPointer = reader,
                       .shareMode = shareMode, .preferredProtocols = preferredProtocols, .cardPreset = *card,
                       .protocolPreset = *activeProtocol};
    // A failed connect goes through here and leaves the output variables as they were.
    const auto fail = [&](PcscResult result) {
        entry.result = result;
        return record(std::move(entry));
    };
    if (const std::optional<PcscResult> result = refused(PcscCall::connect, context)) return fail(*result);
    const Reader* known = findReader(reader);
    if (known == nullptr) return fail(pcsc::unknownReader);
    if (known->card == nullptr) return fail(pcsc::noSmartcard);
    // An exclusive request fails if the card has any connection, a shared one only if an existing
    // connection is exclusive. Two shared connections can therefore coexist.
    for (const auto& [handle, connection] : m_connections)
        if (connection.card == known->card &&
            (shareMode == pcsc::shareExclusive || connection.shareMode == pcsc::shareExclusive))
            return fail(pcsc::sharingViolation);

    entry.card = m_nullHandles ? 0 : m_nextHandle++;
    entry.protocol = m_protocol;
    // Handle 0 is not stored, so a later transmit or disconnect on it gets invalidHandle unless a
    // result is scripted.
    if (entry.card != 0) m_connections[entry.card] = {known->card, context, shareMode};
    *card = entry.card;
    *activeProtocol = entry.protocol;
    return record(std::move(entry));
}

PcscResult ScriptedPcsc::transmit(PcscHandle card, const PcscIoRequest* sendPci, const std::uint8_t* sendBuffer,
                                  PcscDword sendLength, PcscIoRequest* receivePci, std::uint8_t* receiveBuffer,
                                  PcscDword* receiveLength) {
    const InFlight running{*this};
    JournalEntry entry{.call = PcscCall::transmit, .card = card, .lengthOnEntry = *receiveLength,
                       .sendPci = *sendPci, .receivePciNull = receivePci == nullptr,
                       .command = Bytes(sendBuffer, sendBuffer + sendLength)};
    ScriptedCard* target = nullptr;
    {
        const std::lock_guard guard{m_lock};
        if (const std::optional<PcscResult> result = overridden(PcscCall::transmit)) {
            entry.result = *result;
            return record(std::move(entry));
        }
        const auto connection = m_connections.find(card);
        if (connection == m_connections.end()) {
            entry.result = pcsc::invalidHandle;
            return record(std::move(entry));
        }
        // The pointer is used after the lock is released. Disconnecting removes the connection but
        // not the card, and InFlight keeps the destructor waiting until this call is over.
        target = connection->second.card;
    }

    // The card answers without the lock: it may take as long as it likes.
    const CardAnswer answer = target->exchange(ByteView{sendBuffer, sendLength});
    if (answer.reportedLength) {
        // Copies no more than the caller has room for, whatever length the script claims. The room
        // must be read before the next statement overwrites it: 2 bytes with a reported length of
        // 300 copy 2 and return 300.
        std::copy_n(answer.bytes.begin(), std::min<std::size_t>(answer.bytes.size(), *receiveLength), receiveBuffer);
        *receiveLength = *answer.reportedLength;
        entry.result = answer.result;
    } else if (answer.result != pcsc::success) {
        // A plain failure leaves both the receive buffer and its length untouched.
        entry.result = answer.result;
    } else if (answer.bytes.size() > *receiveLength) {
        *receiveLength = answer.bytes.size();
        // Nothing is copied, but the length tells the size needed: a 5-byte answer for a buffer of
        // 2 sets it to 5.
        entry.result = pcsc::insufficientBuffer;
    } else {
        std::copy(answer.bytes.begin(), answer.bytes.end(), receiveBuffer);
        *receiveLength = answer.bytes.size();
    }
    // The entry is written once the answer is there, so overlapping transmits appear in the order
    // in which they finish.
    const std::lock_guard guard{m_lock};
    return record(std::move(entry));
}

PcscResult ScriptedPcsc::disconnect(PcscHandle card, PcscDword disposition) {
    const InFlight running{*this};
    const std::lock_guard guard{m_lock};
    JournalEntry entry{.call = PcscCall::disconnect, .card = card, .disposition = disposition};
    // A scripted failure skips the erase, so the connection stays open and can still be used.
    if (const std::optional<PcscResult> result = overridden(PcscCall::disconnect)) entry.result = *result;
    else if (m_connections.erase(card) == 0) entry.result = pcsc::invalidHandle;
    return record(std::move(entry));
}

PcscResult ScriptedPcsc::cancel(PcscContext context) {
    const InFlight running{*this};
    const std::lock_guard guard{m_lock};
    // Cancelling is only journaled: states() does not block here, so there is no wait to break
    // off.
    JournalEntry entry{.call = PcscCall::cancel, .context = context};
    if (const std::optional<PcscResult> result = refused(PcscCall::cancel, context)) entry.result = *result;
    return record(std::move(entry));
}

PcscResult ScriptedPcsc::release(PcscContext context) {
    const InFlight running{*this};
    const std::lock_guard guard{m_lock};
    JournalEntry entry{.call = PcscCall::release, .context = context};
    // A release that fails by script keeps the context and its connections, and openContexts()
    // goes on counting it.
    if (const std::optional<PcscResult> result = refused(PcscCall::release, context)) {
        entry.result = *result;
    } else {
        m_contexts.erase(context);
        // Its connections end with it, as in pcsc-lite.
        std::erase_if(m_connections, [&](const auto& connection) { return connection.second.context == context; });
    }
    return record(std::move(entry));
}

}  // namespace vemra::test
