// The cards through PC/SC: the reader list with presence and ATR, then one
// thread per named card that connects exclusively (a running show keeps its
// cards; a card held by one shows as a sharing violation), selects the
// applet and times its block requests, watched by the calling thread so that
// a card that stops answering is reported as stalled instead of holding the
// check up. Nothing but SELECT and block requests is ever sent.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "cardlink/pcsc.hpp"
#include "check/check.hpp"
#include "protocol/apdu.hpp"
#include "protocol/graphics_applet.hpp"
#include "protocol/music_applet.hpp"

namespace vemra::check {
namespace {

std::string spacedHex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += digits;
    }
    return out;
}

// The reader names with presence, use and ATR, or the PC/SC result that
// kept the names from us. A failure to read the states leaves them unknown;
// connecting then tells.
PcscResult listReaders(const OwnedContext& context, std::vector<ReaderState>& readers) {
    const ReaderNames names = readerNames(context);
    if (names.result != pcsc::success) return names.result;
    const ReaderStates states = readerStates(context, names.names);
    for (std::size_t i = 0; i < names.names.size(); ++i) {
        const ReaderStatus& status = states.readers[i];
        ReaderState reader;
        reader.name = names.names[i];
        reader.cardPresent = status.cardPresent;
        reader.inUse = status.inUse;
        reader.atrHex = spacedHex(status.atr);
        readers.push_back(std::move(reader));
    }
    return pcsc::success;
}

struct Answer {
    PcscResult code = pcsc::success;
    std::size_t size = 0;
    std::uint16_t statusWord() const { return statusWordOf(ByteView{bytes, size}); }
    // Larger than any Vemra answer, so a wrong length is told, not refused.
    std::uint8_t bytes[pcsc::maxBufferSize];
};

void transmit(const OwnedCard& card, ByteView command, Answer& answer) {
    const PcscAnswer received = card.transmit(command, answer.bytes);
    answer.code = received.result;
    answer.size = received.bytes.size();
}

bool selected(const Answer& answer) {
    return answer.code == pcsc::success && beginsWithStatusOk(ByteView{answer.bytes, answer.size});
}

using Clock = std::chrono::steady_clock;

// One card as its thread and the supervising thread (probeCards') share it.
// Every field is guarded by Board::mutex.
struct Slot {
    NamedCard card;  // a copy: a stalled card's thread outlives probeCards' arguments
    std::optional<Exchange> waitingFor;  // while its thread waits for the card
    std::size_t block = 0;               // which block, when waiting for one
    Clock::time_point since;             // when that wait began
    std::vector<double> roundTripsMs;    // the blocks answered well so far
    bool pastStartingLine = false;       // arrived there, or will never (finished or abandoned first)
    std::optional<CardResult> finished;  // set once the thread has released its card and context
    bool abandoned = false;              // stalled: nobody waits for this thread any more
};

// Owned jointly by probeCards and every card thread: a thread stuck inside
// PC/SC keeps it alive after probeCards has returned.
struct Board {
    std::mutex mutex;
    // Told of every new wait, every arrival at the starting line and every
    // end; the supervisor and the threads at the starting line wait on it.
    std::condition_variable changed;
    std::vector<Slot> slots;           // sized before the first thread starts, never resized
    std::size_t beforeStartingLine = 0;  // slots not yet past the starting line
    unsigned blocks = 0;
    Pcsc* pcsc = nullptr;              // set before the first thread starts; outlives them all
};

// With the mutex held: `slot` will not hold the others up at the starting
// line any more (it arrived, failed before it, or was abandoned). The last
// one to pass wakes those waiting there.
void passStartingLine(Board& board, Slot& slot) {
    if (slot.pastStartingLine) return;
    slot.pastStartingLine = true;
    if (--board.beforeStartingLine == 0) board.changed.notify_all();
}

// A card thread's side of its slot.
class SlotLink {
public:
    SlotLink(Board& board, Slot& slot) : m_board{board}, m_slot{slot} {}

    // Runs `call`, which waits for the card, in the supervisor's view. False
    // when the card was abandoned meanwhile: the thread then releases what
    // it holds and ends, reporting nothing.
    template <typename Call>
    bool watch(Exchange exchange, std::size_t block, Call&& call) {
        {
            const std::lock_guard lock{m_board.mutex};
            m_slot.waitingFor = exchange;
            m_slot.block = block;
            m_slot.since = Clock::now();
        }
        m_board.changed.notify_all();  // a new deadline for the supervisor
        call();
        const std::lock_guard lock{m_board.mutex};
        m_slot.waitingFor.reset();
        return !m_slot.abandoned;
    }

    void answered(double ms) {
        const std::lock_guard lock{m_board.mutex};
        m_slot.roundTripsMs.push_back(ms);
    }

    // Waits until every card has selected its applet, failed or been
    // abandoned, so that all are timed at once.
    void waitAtStartingLine() {
        std::unique_lock lock{m_board.mutex};
        passStartingLine(m_board, m_slot);
        m_board.changed.wait(lock, [&] { return m_board.beforeStartingLine == 0; });
    }

    // The result, once the card and context are released; ignored when the
    // card was abandoned (the supervisor has reported it stalled).
    void finish(CardResult result) {
        {
            const std::lock_guard lock{m_board.mutex};
            if (m_slot.abandoned) return;
            passStartingLine(m_board, m_slot);  // a card that failed before it must not hold the others
            result.roundTripsMs = std::move(m_slot.roundTripsMs);
            m_slot.finished = std::move(result);
        }
        m_board.changed.notify_all();
    }

private:
    Board& m_board;
    Slot& m_slot;
};

// Connects, selects and times the blocks of one card. Its card and context
// are released before it returns, on every path.
CardResult checkCard(const NamedCard& card, unsigned blocks, Pcsc& pcsc, SlotLink& link) {
    CardResult result;
    const OwnedContext context{pcsc, pcsc::scopeUser};
    if (!context) {
        result.state = CardState::connectFailed;
        result.pcscCode = context.result();
        return result;
    }
    // Exclusively: a running show keeps its cards, and one that holds this
    // card shows as a sharing violation.
    OwnedCard connected;
    const bool watched = link.watch(Exchange::connect, 0, [&] {
        connected = OwnedCard{context, card.reader, pcsc::shareExclusive};
    });
    if (!connected) {
        result.state = connected.result() == pcsc::noSmartcard ? CardState::noCard : CardState::connectFailed;
        result.pcscCode = connected.result();
        return result;
    }
    if (!watched) return result;

    const ByteView select = card.graphics ? ByteView{graphicsAppletSelect} : ByteView{musicAppletSelect};
    const ByteView otherSelect = card.graphics ? ByteView{musicAppletSelect} : ByteView{graphicsAppletSelect};
    Answer answer;
    if (!link.watch(Exchange::select, 0, [&] { transmit(connected, select, answer); })) return result;
    if (!selected(answer)) {
        result.state = CardState::selectFailed;
        if (answer.code != pcsc::success) {
            result.pcscCode = answer.code;
            return result;
        }
        result.statusWord = answer.statusWord();
        if (!link.watch(Exchange::select, 0, [&] { transmit(connected, otherSelect, answer); })) return result;
        result.holdsOtherApplet = selected(answer);
        return result;
    }

    link.waitAtStartingLine();
    for (unsigned k = 0; k < blocks; ++k) {
        // One graphics card alone is asked for every half-frame in turn, as
        // the player asks it; the music card's counter counts up from 0.
        const auto request = card.graphics ? graphicsBlockRequest(HalfFrame{std::uint16_t(k / 2), std::uint16_t(k % 2)})
                                           : musicBlockRequest(std::uint16_t(k));
        Clock::time_point sent;
        if (!link.watch(Exchange::block, k, [&] {
                sent = Clock::now();
                transmit(connected, request, answer);
            }))
            return result;
        const std::chrono::duration<double, std::milli> took = Clock::now() - sent;

        const std::size_t expected = card.graphics ? graphicsAnswerSize : musicAnswerSize;
        const std::uint16_t sw = answer.statusWord();
        const bool statusRight = card.graphics ? acceptedGraphicsStatus(sw) : acceptedMusicStatus(sw);
        if (answer.code != pcsc::success || !statusRight || answer.size != expected) {
            result.state = CardState::blockFailed;
            result.failedBlock = k;
            result.answerLength = answer.size;
            if (answer.code != pcsc::success) result.pcscCode = answer.code;
            else if (answer.size >= 2 && !statusRight) result.statusWord = sw;
            return result;
        }
        link.answered(took.count());
    }
    result.state = CardState::ok;
    return result;
}

// A card that has waited the answer limit for one answer is reported as
// stalled and left behind. PC/SC cannot take back a request: SCardCancel
// ends only SCardGetStatusChange, and SCardTransmit holds the context's
// lock, so nothing from here can end the wait. Its thread stays inside
// pcsc-lite, and the process ends without waiting for it (CheckRun).
void abandon(Board& board, Slot& slot, CardResult& result) {
    slot.abandoned = true;
    passStartingLine(board, slot);
    result.state = CardState::stalled;
    result.stalledIn = *slot.waitingFor;
    result.failedBlock = slot.block;
    result.roundTripsMs = slot.roundTripsMs;
}

// Until every card has finished or stalled, waking at the earliest deadline
// of a card that is waiting for its answer; then every finished card's
// result into `run` (slot s is plan card toCheck[s]).
void superviseCards(Board& board, const std::vector<std::size_t>& toCheck, std::chrono::milliseconds answerLimit,
                    CheckRun& run) {
    std::unique_lock lock{board.mutex};
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> nextDeadline;
        bool running = false;
        for (std::size_t s = 0; s < toCheck.size(); ++s) {
            Slot& slot = board.slots[s];
            if (slot.finished || slot.abandoned) continue;
            if (slot.waitingFor) {
                const Clock::time_point deadline = slot.since + answerLimit;
                if (now >= deadline) {
                    abandon(board, slot, run.cards[toCheck[s]]);
                    ++run.abandonedThreads;
                    continue;
                }
                if (!nextDeadline || deadline < *nextDeadline) nextDeadline = deadline;
            }
            running = true;
        }
        if (!running) break;
        if (nextDeadline) board.changed.wait_until(lock, *nextDeadline);
        else board.changed.wait(lock);
    }
    for (std::size_t s = 0; s < toCheck.size(); ++s) {
        Slot& slot = board.slots[s];
        if (!slot.finished) continue;
        CardResult& result = run.cards[toCheck[s]];
        std::string atr = std::move(result.atrHex);  // from the reader list, before the thread ran
        result = std::move(*slot.finished);
        result.atrHex = std::move(atr);
    }
}

}  // namespace

CheckRun probeCards(const PlayerPlan& plan, unsigned blocks, Pcsc& pcsc, std::chrono::milliseconds answerLimit) {
    CheckRun run;
    run.cards.resize(plan.cards.size());
    const OwnedContext context{pcsc, pcsc::scopeUser};
    if (!context) {
        run.serviceCode = context.result();
        return run;
    }
    if (const PcscResult listed = listReaders(context, run.readers); listed != pcsc::success) {
        run.serviceCode = listed;
        return run;
    }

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
    if (toCheck.empty()) return run;

    const auto board = std::make_shared<Board>();
    board->blocks = blocks;
    board->pcsc = &pcsc;
    board->slots.resize(toCheck.size());
    board->beforeStartingLine = toCheck.size();
    for (std::size_t s = 0; s < toCheck.size(); ++s) board->slots[s].card = plan.cards[toCheck[s]];

    std::vector<std::thread> threads(toCheck.size());
    for (std::size_t s = 0; s < toCheck.size(); ++s) {
        try {
            threads[s] = std::thread{[board, s] {
                Slot& slot = board->slots[s];
                SlotLink link{*board, slot};
                link.finish(checkCard(slot.card, board->blocks, *board->pcsc, link));
            }};
        } catch (const std::system_error&) {
            // No thread for this card: it stays unchecked, and the others
            // must not wait for it at the starting line.
            CardResult failed;
            failed.state = CardState::connectFailed;
            failed.pcscCode = pcsc::noMemory;
            SlotLink{*board, board->slots[s]}.finish(failed);
        }
    }

    superviseCards(*board, toCheck, answerLimit, run);
    for (std::size_t s = 0; s < toCheck.size(); ++s) {
        if (!threads[s].joinable()) continue;
        // `abandoned` is written by this thread alone, in superviseCards.
        if (board->slots[s].abandoned) threads[s].detach();
        else threads[s].join();
    }
    return run;
}

}  // namespace vemra::check
