/*
 * Six static functions fill the table that api() returns, and each reaches the test's script
 * through `current` when it is called. A call first records its name and arguments in the object,
 * then answers from the script fields. Results default to success, so a test sets just the answers
 * that matter to it. `current` must point at a live object before the table is used, since the
 * functions dereference it unchecked.
 */
#pragma once
// A scripted stand-in for the PC/SC service: each test sets the answers it
// needs and reads back how the link called it. The table holds plain
// function pointers, so the script in use is reached through one pointer
// that the fixture sets and clears.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cardlink/cardlink.hpp"

namespace vemra::test {

inline constexpr PcscResult scardSuccess = 0;
inline constexpr PcscResult scardNoSmartcard = 0x8010000C;
inline constexpr PcscResult scardNoReadersAvailable = 0x8010002E;
inline constexpr PcscResult scardNoService = 0x8010001D;
inline constexpr PcscResult scardInvalidHandle = 0x80100003;
inline constexpr PcscResult scardRemovedCard = 0x80100069;

struct FakePcsc {
    // The script.
    PcscResult establishResult = scardSuccess;
    PcscContext context = 0x5EED;
    PcscResult listResult = scardSuccess;
    std::string readers;                       // copied into the caller's buffer
    // Lets the reported length disagree with the bytes copied, in either direction.
    std::optional<PcscDword> reportedLength;   // default: readers.size()
    PcscResult connectResult = scardSuccess;
    PcscHandle connectHandle = 0xCA4D;
    PcscDword connectProtocol = 2;             // not T=0, so taking it over shows
    // Queues rather than single results, so that a repeated call can get a different answer, such
    // as one failure and then success.
    std::deque<PcscResult> cancelResults;      // one per call; success once empty
    std::deque<PcscResult> releaseResults;
    PcscResult transmitResult = scardSuccess;
    std::vector<std::uint8_t> response;        // copied up to the preset length
    std::optional<PcscDword> transmitLength;   // default: response.size()

    // What the link passed.
    std::vector<std::string> calls;
    // Starts non-zero, so that a recorded scope of 0 can be told from no call at all.
    PcscDword scope = 99;
    bool reservedNull = false;
    bool groupsNull = false;
    PcscDword listLengthOnEntry = 0;
    const char* listBuffer = nullptr;
    PcscContext connectContext = 0;
    // The address as passed, for comparison with listBuffer; connectReader keeps its own copy of
    // the text, which outlives the caller's buffer.
    const char* connectReaderPointer = nullptr;
    std::string connectReader;
    PcscDword shareMode = 0;
    PcscDword preferredProtocols = 0;
    // What the caller's handle variable held on entry, not the handle it was given. Starting at -1
    // keeps a preset of 0 distinguishable from no call.
    PcscHandle cardPreset = -1;
    PcscDword protocolPreset = 0;
    std::vector<PcscContext> cancelledContexts;
    std::vector<PcscContext> releasedContexts;
    PcscHandle transmitCard = 0;
    PcscIoRequest sendPci{};
    bool receivePciNull = false;
    std::vector<std::uint8_t> command;
    // One entry per transmit, whereas `command`, `sendPci` and `transmitCard` keep just the latest
    // call's values.
    std::vector<PcscDword> receiveLengthOnEntry;

    static inline FakePcsc* current = nullptr;

    static const PcscApi& api() {
        // The initialisers are positional, so their order must match the members of PcscApi. One
        // table serves every script because it holds no state.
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
        // On failure the caller's context keeps whatever it held before.
        if (f.establishResult == scardSuccess) *context = f.context;
        return f.establishResult;
    }
    static PcscResult list(PcscContext, const char* groups, char* readers, PcscDword* length) {
        FakePcsc& f = *current;
        f.calls.push_back("list");
        f.groupsNull = groups == nullptr;
        // Read before the answer overwrites it, as the same variable carries the buffer's capacity
        // in and the length out.
        f.listLengthOnEntry = *length;
        f.listBuffer = readers;
        if (f.listResult != scardSuccess) return f.listResult;
        // Copies no more than the caller's capacity and adds no terminator: zero bytes the link
        // expects must be part of `readers` itself.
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
        // Both output variables are read before being written, so the caller must have initialised
        // them.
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
        // The copy stops at the caller's capacity but the reported length does not: with a 5-byte
        // response and a preset of 2, 2 bytes are copied and 5 is reported. Both happen even when
        // transmitResult is a failure.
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
    // Shared by cancel and release. The call is recorded whatever its result, and each call uses
    // up one queued answer: with one failure queued, the first call fails and the second succeeds.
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
