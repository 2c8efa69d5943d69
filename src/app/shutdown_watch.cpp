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

// How often the watch looks for a close signal: a person's second Ctrl+C is
// answered well within a blink.
constexpr auto lookInterval = 10ms;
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
    m_wake.notify();
    m_thread.join();
}

void ShutdownWatch::arm() noexcept {
    if (m_thread.joinable()) return;
    m_armedAt = closeSignalCount();
    Result<WorkerThread> started = startWorkerThread<watch>(m_allocator, *this);
    if (started) m_thread = std::move(started).value();
}

void ShutdownWatch::watch(ShutdownWatch& self) noexcept {
    while (!waitUntilFor(self.m_wake, [&] { return self.m_over.load() != 0; }, lookInterval)) {
        if (closeSignalCount() != self.m_armedAt) endNow(self.m_step.load());
    }
}

}  // namespace vemra
