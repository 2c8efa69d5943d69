#pragma once
// Ctrl+C, kill and a closed terminal (SIGINT, SIGTERM, SIGHUP) as close
// requests: the frame loop ends, the shutdown runs and every record is
// written. Process-wide, because a signal handler can reach nothing else.
//
//   Result<Window> opened = Window::open({.mode = mode, .screen = {}, .closeRequested = closeSignalled});
//   if (opened && !installCloseSignals()) ...   // once the window exists
//   ...
//   if (closeSignalCount() != countWhenArmed) ... // a further signal came

#include <cstdint>

namespace vemra {

// Clears the request and turns the three signals into close requests for
// the rest of the process: a signal during the shutdown must not cut it
// short either. Until then they keep their default action. False when a
// handler could not be installed.
bool installCloseSignals() noexcept;

// A close signal has come since installCloseSignals. Safe from any thread,
// and cheap: the window asks it every frame.
bool closeSignalled() noexcept;

// How many close signals have come since the handlers were first installed;
// counted on after the window has closed, for the shutdown watch.
std::uint32_t closeSignalCount() noexcept;

}  // namespace vemra
