#pragma once
// A card worker: one thread talking to one card, and what it shares with the
// main thread. Both card pipelines are built from these two pieces and keep
// only what differs: the request they send, the checks they make, where the
// bytes go.
//
//   struct GfxJob : WorkerControl { ... };        // the pipeline's own fields
//   CardWorker worker;
//   worker.start<jobGfx>(allocator, std::move(link), job);   // held
//   job.set(job.hold, 0);                          // let it go
//   worker.stop();                                 // running 0, join, release the card

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "base/allocator.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "base/wait.hpp"
#include "cardlink/cardlink.hpp"
#include "log/log.hpp"
#include "platform/overlay_figures.hpp"
#include "protocol/show.hpp"
#include "records/records.hpp"

namespace vemra {

// What a worker does when its card fails: stop for the rest of the run, or
// (VEMRA_RECONNECT=1) try every second to reach the same reader again and
// go on once the card is back.
enum class CardLoss : std::uint8_t { stop, reconnect };

// Whether a worker's card is in the show. Only ever other than inShow with
// CardLoss::reconnect.
enum class Away : std::uint8_t {
    inShow,    // it plays its part
    reaching,  // it failed, and the worker tries to reach it again
    // It is back, and the worker waits for its next assignment: graphics
    // waits for the frame loop to hand one over (which sets inShow); music
    // goes on at once (the worker sets inShow itself).
    back,
};
// The frame loop reads it while it waits for a block: a lock would make that
// wait depend on the worker's thread being scheduled.
static_assert(std::atomic<Away>::is_always_lock_free);

// The fields every card job shares with its worker. A pipeline's job record
// derives from it and adds its own.
struct WorkerControl {
    // Main thread, before the worker starts; the worker uses it for every
    // exchange. The link belongs to the CardWorker that started the thread.
    CardLink* link = nullptr;
    // 1 while the worker is to go on. Main thread: 1 at creation, 0 to stop;
    // worker: 0 when it stops by itself. Read by the worker before every
    // request, and by whoever waits for the worker's output.
    std::atomic<std::uint8_t> running{1};
    // Non-zero while the worker must not send requests yet. Main thread: 1 at
    // creation, 0 to let the worker go. Read by the worker.
    std::atomic<std::uint8_t> hold{1};
    // Whether the worker's card is in the show. Worker writes reaching and
    // back (and inShow, music); the frame loop writes inShow when it hands a
    // card that is back its next half-frame. Read by the worker and the frame
    // loop, which skips the half-frames of a card not in the show.
    std::atomic<Away> away{Away::inShow};
    // Bumped after every store to a shared flag, so that waiters sleep on it
    // instead of polling.
    WakeCounter wake;
    // The card's exchanges as the rehearsal overlay shows them. Worker
    // writes (timed()), main thread reads; relaxed: figures for the eye,
    // nothing is handed over through them.
    std::atomic<std::int64_t> exchangeSentAt{0};  // steady-clock ns of the request in flight; 0: none
    std::atomic<std::int64_t> lastRoundTrip{-1};  // ns of the last exchange that came back; -1: none yet
    // Main thread, before the worker starts; read by the worker when its
    // card fails.
    CardLoss onCardLoss = CardLoss::stop;
    std::string_view readerName;  // the reader to reach again; outlives the worker

    // Every store to a shared flag, these and a pipeline's own, goes through
    // here: a sequentially consistent exchange, then a wake-up. Sequentially
    // consistent because a flag is also a hand-over point: what was written
    // before the store (a graphics block, the next assignment) is seen by a
    // thread that sees the new value; a weaker order would have to be argued
    // flag by flag, for no measurable gain.
    template <typename Value>
    void set(std::atomic<Value>& flag, std::type_identity_t<Value> value) noexcept {
        flag.exchange(value, std::memory_order_seq_cst);
        wake.notify();
    }

    bool isRunning() const noexcept { return running.load() == 1; }

    // Worker: sleeps until it is to stop, or until hold is clear and
    // `mayRequest()` holds. True when the worker is to send its next request.
    template <typename Condition>
    bool awaitTurn(Condition mayRequest) noexcept {
        waitUntil(wake, [&] { return !isRunning() || (hold.load() == 0 && mayRequest()); });
        return isRunning();
    }
    bool awaitTurn() noexcept {
        return awaitTurn([] { return true; });
    }

    // Worker: runs one card exchange and keeps its round trip.
    template <typename Exchange>
    auto timed(Exchange exchange) noexcept {
        const std::int64_t sent = steadyNanoseconds();
        exchangeSentAt.store(sent, std::memory_order_relaxed);
        auto answer = exchange();
        lastRoundTrip.store(steadyNanoseconds() - sent, std::memory_order_relaxed);
        exchangeSentAt.store(0, std::memory_order_relaxed);
        return answer;
    }

    static std::int64_t steadyNanoseconds() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Main thread: where the card stands for the rehearsal overlay at
    // steady-clock time `now` (steadyNanoseconds()). A request unanswered for
    // the freeze limit or longer shows as waiting: by then the audience has
    // seen its part of the show stand still.
    CardFigures figures(std::int64_t now) const noexcept {
        constexpr std::int64_t waitingAfter = std::chrono::nanoseconds{std::chrono::milliseconds{freezeMs}}.count();
        const std::int64_t sentAt = exchangeSentAt.load(std::memory_order_relaxed);
        const std::int64_t roundTrip = lastRoundTrip.load(std::memory_order_relaxed);
        CardFigures card;
        if (!isRunning()) {
            card.state = CardState::stopped;
        } else if (away.load() != Away::inShow) {
            card.state = CardState::away;
        } else if (sentAt != 0 && now - sentAt >= waitingAfter) {
            card.state = CardState::waiting;
            card.waited = std::chrono::nanoseconds{now - sentAt};
        } else if (roundTrip >= 0) {
            card.lastRoundTrip = std::chrono::nanoseconds{roundTrip};
        }
        return card;
    }

    // Worker: stops by itself.
    void stopSelf() noexcept { set(running, 0); }

    // Worker: its card has failed (after `record`, when there is one). It
    // stops, or with CardLoss::reconnect it is away and goes on to
    // comeBack(); either way the worker's loop over its card ends.
    void cardFailed() noexcept {
        if (onCardLoss == CardLoss::reconnect) set(away, Away::reaching);
        else stopSelf();
    }
    void cardFailed(LogRecord& record) noexcept {
        record.emit();
        cardFailed();
    }

    // Worker, after cardFailed() with CardLoss::reconnect: reaches the card
    // again (reachAgain below) once the worker is let go, until it is to stop.
    // True when the card is back (`away` is still reaching: the pipeline says
    // how it goes on); false when the worker is to stop, which ends the wait
    // between two tries at once. A card that failed while the worker is held
    // is tried only once it is let go: until then the link may be lent to the
    // sample upload.
    template <typename AddId, typename Select>
    bool comeBack(AddId addId, Select select) noexcept;
};

// Tries at once and then every second to reach the reader `readerName` again
// over `link` (a fresh context, the reader by its name, connect), until
// `select()` takes the applet: a WARN record says it is trying (again once a
// minute), an INFO record that the card is back; `addId(record)` adds the
// card's "id" field. Between two tries it sleeps on `wake`, so that whoever
// turns `goOn()` false and bumps it ends the trying at once. True when the
// card is back; false once `goOn()` is false.
template <typename GoOn, typename AddId, typename Select>
bool reachAgain(CardLink& link, std::string_view readerName, const WakeCounter& wake, GoOn goOn, AddId addId,
                Select select) noexcept {
    using Clock = std::chrono::steady_clock;
    constexpr auto tryEvery = std::chrono::seconds{1};
    // While a reader stays empty the log hears of it once a minute, no more.
    constexpr auto noticeEvery = std::chrono::minutes{1};
    const auto lost = Clock::now();
    const auto awayMs = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost).count());
    };
    auto nextNotice = Clock::now();
    while (goOn()) {
        if (Clock::now() >= nextNotice) {
            LogRecord notice = beginRecord(records::cardReconnecting);
            addId(notice);
            notice.addMessage()
                .addString("reader", readerName)
                .addInt("away__ms", awayMs())
                .emit();
            nextNotice += noticeEvery;
        }
        if (cardReconnect(link, readerName) && select()) {
            LogRecord back = beginRecord(records::cardBack);
            addId(back);
            back.addMessage().addInt("away__ms", awayMs()).emit();
            return true;
        }
        waitUntilFor(wake, [&] { return !goOn(); }, tryEvery);
    }
    return false;
}

template <typename AddId, typename Select>
bool WorkerControl::comeBack(AddId addId, Select select) noexcept {
    waitUntil(wake, [&] { return !isRunning() || hold.load() == 0; });
    return reachAgain(*link, readerName, wake, [this] { return isRunning(); }, addId, select);
}

// One card worker's thread and card link, from its start to its stop. Stopping
// always takes three steps in this order: clear running, join the thread,
// release the card; the link stays valid for as long as the worker may use it.
class CardWorker {
public:
    CardWorker() noexcept = default;
    ~CardWorker() { stop(); }
    CardWorker(const CardWorker&) = delete;
    CardWorker& operator=(const CardWorker&) = delete;

    // Lends `link` to `job` and starts Body(job) on a worker thread, with the
    // job as it stands (running 1 and hold 1 at creation). The job stays where
    // it is until stop(). Errors: those of startWorkerThread; the link is then
    // released here.
    template <auto Body, typename Job>
    Status start(Allocator& allocator, OwnedCardLink link, Job& job) noexcept {
        WorkerControl& control = job;
        control.link = link.get();
        Result<WorkerThread> thread = startWorkerThread<Body>(allocator, job);
        if (!thread) {
            control.link = nullptr;
            return thread.error();
        }
        m_control = &control;
        m_thread = std::move(thread).value();
        m_link = std::move(link);
        return {};
    }

    // Clears running, joins the worker, releases the card (into `released`,
    // which tells of a release that failed). A worker that has ended by
    // itself is joined at once. Safe to call more than once.
    void stop(ReleaseReport& released) noexcept {
        if (m_control == nullptr) return;
        m_control->set(m_control->running, 0);
        m_thread.join();
        m_control->link = nullptr;
        released.release(std::move(m_link));
        m_control = nullptr;
    }
    void stop() noexcept {
        ReleaseReport released;
        stop(released);
    }

    bool started() const noexcept { return m_control != nullptr; }

private:
    WorkerControl* m_control = nullptr;
    WorkerThread m_thread;
    OwnedCardLink m_link;
};

}  // namespace vemra
