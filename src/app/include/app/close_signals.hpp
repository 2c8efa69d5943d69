#pragma once
// Ctrl+C, kill and a closed terminal (SIGINT, SIGTERM, SIGHUP) as close
// requests: the frame loop ends, the shutdown runs and every record is
// written. Process-wide, because a signal handler can reach nothing else.
//
//   Result<Window> opened = Window::open({.mode = mode, .screen = {}, .closeRequested = closeSignalled});
//   if (opened && !installCloseSignals()) ...   // once the window exists
//   ...
//   waitUntil(closeSignalWake(), [&] { return closeSignalCount() != countWhenArmed; });  // a further signal

#include <chrono>
#include <cstdint>

#include "base/wait.hpp"

namespace vemra {

// Clears the request and turns the three signals into close requests: for
// the rest of the process once the window exists (a signal during the
// shutdown must not cut it short either), or for as long as the start-up
// waits for a music card that failed during the sample upload, until
// restoreDefaultSignalActions(). Until then they keep their default action.
// False when a handler could not be installed.
bool installCloseSignals() noexcept;

// Gives the three signals back their default action: the start-up's wait is
// over, and until the window exists a signal ends the process as it always
// has. A request that came stays for closeSignalled() to tell.
void restoreDefaultSignalActions() noexcept;

// A close signal has come since installCloseSignals. Safe from any thread,
// and cheap: the window asks it every frame.
bool closeSignalled() noexcept;

// How many close signals have come since the handlers were first installed;
// counted on after the window has closed, for the shutdown watch.
std::uint32_t closeSignalCount() noexcept;

// When the signal that made the request came (zero: none has since
// installCloseSignals), and the latest signal, on the system's monotonic
// clock.
std::chrono::nanoseconds closeRequestedAt() noexcept;
std::chrono::nanoseconds lastCloseSignalAt() noexcept;

// Bumped by every close signal once it is counted: a thread that waits for
// one sleeps on it. Whoever ends such a wait for another reason may bump it
// too; waiters re-check.
WakeCounter& closeSignalWake() noexcept;

}  // namespace vemra
