// The watch that ends a shutdown cut short by a further close signal.

#include "shutdown_watch.hpp"

#include <unistd.h>

#include <chrono>

#include "app/close_signals.hpp"
#include "base/stderr.hpp"
#include "log/log.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;

// Signals within this time of the one that asked for the close are the same
// request: a burst from a program comes within milliseconds, even on a busy
// machine, and a person's deliberate second Ctrl+C comes later than this.
constexpr auto sameRequestWithin = 200ms;
// How long a line being logged may take to finish before the process ends.
constexpr auto lastLineLimit = 1s;

[[noreturn]] void endNow(ShutdownStep step) noexcept {
    logHoldOutput(lastLineLimit);
    const std::string_view what = name(step);
    StandardErrorLine{"error: shutdown cut short"}
        .add(what.empty() ? "" : ": ")
        .add(what)
        .add(what.empty() ? "" : " is still busy")
        .write();
    // Not exit(): the threads still waiting on their cards must not see
    // static objects destroyed under them.
    ::_exit(1);
}

}  // namespace

std::string_view name(ShutdownStep step) noexcept {
    switch (step) {
        case ShutdownStep::graphicsWorker0: return "graphics worker 0";
        case ShutdownStep::graphicsWorker1: return "graphics worker 1";
        case ShutdownStep::graphicsWorker2: return "graphics worker 2";
        case ShutdownStep::graphicsWorker3: return "graphics worker 3";
        case ShutdownStep::musicWorker: return "music worker";
        case ShutdownStep::audioDevice: return "audio device";
        case ShutdownStep::none: break;
    }
    return {};
}

ShutdownWatch::~ShutdownWatch() {
    m_over.store(1);
    closeSignalWake().notify();
    m_thread.join();
}

void ShutdownWatch::arm() noexcept {
    if (m_thread.joinable()) return;
    m_armedAt = closeSignalCount();
    // A window closed by its button or a key has no burst to wait out.
    if (closeSignalled()) m_furtherFrom = closeRequestedAt() + sameRequestWithin;
    Result<WorkerThread> started = startWorkerThread<watch>(m_allocator, *this);
    if (started) m_thread = std::move(started).value();
}

void ShutdownWatch::watch(ShutdownWatch& self) noexcept {
    std::uint32_t seen = self.m_armedAt;
    for (;;) {
        // Woken by the signal itself, not by a look now and then: the step
        // read is the one the shutdown was on as the signal came, not a later
        // one it went on to meanwhile.
        waitUntil(closeSignalWake(), [&] { return self.m_over.load() != 0 || closeSignalCount() != seen; });
        if (self.m_over.load() != 0) return;
        seen = closeSignalCount();
        if (lastCloseSignalAt() >= self.m_furtherFrom) endNow(self.m_step.load());
    }
}

}  // namespace vemra
