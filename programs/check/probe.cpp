// The cards through PC/SC: the reader list with presence and ATR, then one
// thread per named card that connects exclusively (a running show keeps its
// cards; a card held by one shows as a sharing violation), selects the
// applet and times its block requests. Nothing but SELECT and block
// requests is ever sent.

#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <latch>
#include <system_error>
#include <thread>
#include <vector>

#include "base/owned.hpp"
#include "cardlink/cardlink.hpp"
#include "check/check.hpp"
#include "protocol/apdu.hpp"
#include "protocol/graphics_applet.hpp"
#include "protocol/music_applet.hpp"

namespace vemra::check {
namespace {

void releaseContext(SCARDCONTEXT context) noexcept { SCardReleaseContext(context); }
// Leaves the card as it is: a player started next selects its applet anyway.
void disconnectCard(SCARDHANDLE card) noexcept { SCardDisconnect(card, SCARD_LEAVE_CARD); }
using Context = Owned<SCARDCONTEXT, releaseContext>;
using CardHandle = Owned<SCARDHANDLE, disconnectCard>;

struct Established {
    LONG code = SCARD_S_SUCCESS;
    Context context;
};

Established establish() {
    SCARDCONTEXT context = 0;
    const LONG code = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (code != SCARD_S_SUCCESS) return {code, Context{}};
    return {code, Context{context}};
}

std::string spacedHex(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    char digits[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += digits;
    }
    return out;
}

// The reader names, or the PC/SC result that kept them from us. No readers
// at all is an empty list, not a failure.
LONG listReaders(SCARDCONTEXT context, std::vector<ReaderState>& readers) {
    DWORD size = 0;
    LONG code = SCardListReaders(context, nullptr, nullptr, &size);
    if (code == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
    if (code != SCARD_S_SUCCESS) return code;
    std::string names(size, '\0');
    code = SCardListReaders(context, nullptr, names.data(), &size);
    if (code == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
    if (code != SCARD_S_SUCCESS) return code;
    names.resize(std::min<std::size_t>(size, names.size()));
    std::size_t at = 0;
    while (const std::optional<std::string_view> name = nextReaderName(names, at)) {
        if (name->empty()) break;
        ReaderState reader;
        reader.name = *name;
        readers.push_back(std::move(reader));
    }
    return SCARD_S_SUCCESS;
}

// Presence, use and ATR of every reader, as they are now. A failure here
// leaves them unknown; connecting then tells.
void readStates(SCARDCONTEXT context, std::vector<ReaderState>& readers) {
    if (readers.empty()) return;
    std::vector<SCARD_READERSTATE> states(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i) {
        states[i].szReader = readers[i].name.c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    if (SCardGetStatusChange(context, 0, states.data(), DWORD(states.size())) != SCARD_S_SUCCESS) return;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const DWORD event = states[i].dwEventState;
        readers[i].cardPresent = (event & SCARD_STATE_PRESENT) != 0;
        readers[i].inUse = (event & (SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE)) != 0;
        if (readers[i].cardPresent)
            readers[i].atrHex = spacedHex(states[i].rgbAtr, std::min<DWORD>(states[i].cbAtr, MAX_ATR_SIZE));
    }
}

struct Answer {
    LONG code = SCARD_S_SUCCESS;
    std::size_t size = 0;
    std::uint16_t statusWord() const { return statusWordOf(ByteView{bytes, size}); }
    // Larger than any Vemra answer, so a wrong length is told, not refused.
    std::uint8_t bytes[MAX_BUFFER_SIZE];
};

void transmit(SCARDHANDLE card, DWORD protocol, ByteView command, Answer& answer) {
    const SCARD_IO_REQUEST pci{protocol, sizeof(SCARD_IO_REQUEST)};
    // SCardTransmit overwrites the length with what it received: preset it
    // on every call, or one short answer caps the next.
    DWORD length = sizeof answer.bytes;
    answer.code = SCardTransmit(card, &pci, command.data(), DWORD(command.size()), nullptr, answer.bytes, &length);
    answer.size = answer.code == SCARD_S_SUCCESS ? std::min<std::size_t>(length, sizeof answer.bytes) : 0;
}

bool selected(const Answer& answer) {
    return answer.code == SCARD_S_SUCCESS && beginsWithStatusOk(ByteView{answer.bytes, answer.size});
}

// Arrives at the starting line once, on every path: a card that fails before
// its blocks must not keep the others waiting.
class StartingLine {
public:
    explicit StartingLine(std::latch& latch) : m_latch{latch} {}
    StartingLine(const StartingLine&) = delete;
    StartingLine& operator=(const StartingLine&) = delete;
    ~StartingLine() {
        if (!m_arrived) m_latch.count_down();
    }
    void waitForAll() {
        m_arrived = true;
        m_latch.arrive_and_wait();
    }

private:
    std::latch& m_latch;
    bool m_arrived = false;
};

void checkCard(const NamedCard& card, unsigned blocks, std::latch& start, CardResult& result) {
    StartingLine line{start};
    Established established = establish();
    if (established.code != SCARD_S_SUCCESS) {
        result.state = CardState::connectFailed;
        result.pcscCode = established.code;
        return;
    }
    SCARDHANDLE handle = 0;
    DWORD protocol = SCARD_PROTOCOL_T0;
    const LONG connected = SCardConnect(established.context.get(), card.reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                                        SCARD_PROTOCOL_T0, &handle, &protocol);
    if (connected != SCARD_S_SUCCESS) {
        result.state = connected == SCARD_E_NO_SMARTCARD ? CardState::noCard : CardState::connectFailed;
        result.pcscCode = connected;
        return;
    }
    const CardHandle owned{handle};

    const ByteView select = card.graphics ? ByteView{graphicsAppletSelect} : ByteView{musicAppletSelect};
    const ByteView otherSelect = card.graphics ? ByteView{musicAppletSelect} : ByteView{graphicsAppletSelect};
    Answer answer;
    transmit(handle, protocol, select, answer);
    if (!selected(answer)) {
        result.state = CardState::selectFailed;
        if (answer.code != SCARD_S_SUCCESS) {
            result.pcscCode = answer.code;
            return;
        }
        result.statusWord = answer.statusWord();
        transmit(handle, protocol, otherSelect, answer);
        result.holdsOtherApplet = selected(answer);
        return;
    }

    line.waitForAll();
    result.roundTripsMs.reserve(blocks);
    for (unsigned k = 0; k < blocks; ++k) {
        // One graphics card alone is asked for every half-frame in turn, as
        // the player asks it; the music card's counter counts up from 0.
        const auto request = card.graphics ? graphicsBlockRequest(HalfFrame{std::uint16_t(k / 2), std::uint16_t(k % 2)})
                                           : musicBlockRequest(std::uint16_t(k));
        const auto sent = std::chrono::steady_clock::now();
        transmit(handle, protocol, request, answer);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - sent;

        const std::size_t expected = card.graphics ? graphicsAnswerSize : musicAnswerSize;
        const std::uint16_t sw = answer.statusWord();
        const bool statusRight = card.graphics ? acceptedGraphicsStatus(sw) : acceptedMusicStatus(sw);
        if (answer.code != SCARD_S_SUCCESS || !statusRight || answer.size != expected) {
            result.state = CardState::blockFailed;
            result.failedBlock = k;
            result.answerLength = answer.size;
            if (answer.code != SCARD_S_SUCCESS) result.pcscCode = answer.code;
            else if (answer.size >= 2 && !statusRight) result.statusWord = sw;
            return;
        }
        result.roundTripsMs.push_back(took.count());
    }
    result.state = CardState::ok;
}

}  // namespace

CheckRun probeCards(const PlayerPlan& plan, unsigned blocks) {
    CheckRun run;
    run.cards.resize(plan.cards.size());
    Established established = establish();
    if (established.code != SCARD_S_SUCCESS) {
        run.serviceCode = established.code;
        return run;
    }
    if (const LONG listed = listReaders(established.context.get(), run.readers); listed != SCARD_S_SUCCESS) {
        run.serviceCode = listed;
        return run;
    }
    readStates(established.context.get(), run.readers);

    std::vector<std::size_t> toCheck;
    for (std::size_t i = 0; i < plan.cards.size(); ++i) {
        const ReaderState* reader = nullptr;
        for (const ReaderState& candidate : run.readers)
            if (candidate.name == plan.cards[i].reader) reader = &candidate;
        if (reader == nullptr) {
            run.cards[i].state = CardState::readerMissing;
            continue;
        }
        // A reader named twice is checked once: the second exclusive connect
        // would only meet the first (the plan says the name is repeated).
        if (std::any_of(toCheck.begin(), toCheck.end(), [&](std::size_t j) { return plan.cards[j].reader == reader->name; }))
            continue;
        run.cards[i].atrHex = reader->atrHex;
        toCheck.push_back(i);
    }

    std::latch start{std::ptrdiff_t(toCheck.size())};
    {
        std::vector<std::jthread> threads;  // joined when they go, before the results are read
        threads.reserve(toCheck.size());
        for (std::size_t i : toCheck) {
            try {
                threads.emplace_back([&, i] { checkCard(plan.cards[i], blocks, start, run.cards[i]); });
            } catch (const std::system_error&) {
                // No thread for this card: it stays unchecked, and the others
                // must not wait for it at the starting line.
                run.cards[i].state = CardState::connectFailed;
                run.cards[i].pcscCode = SCARD_E_NO_MEMORY;
                start.count_down();
            }
        }
    }
    return run;
}

}  // namespace vemra::check
