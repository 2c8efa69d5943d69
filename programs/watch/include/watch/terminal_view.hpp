#pragma once
// vemra-watch on a terminal: a full-screen view redrawn in place (ncurses),
// four times a second, colour unless NO_COLOR is set; `q` ends the watch
// (never the player), space acknowledges the alarms, and a new alarm rings
// the terminal's bell.

#include "watch/watch.hpp"

namespace vemra::watch {

// Watches until `q` (exit status 0); 1 after saying why when the terminal
// cannot be used.
int runTerminalView(Watcher& watcher);

}  // namespace vemra::watch
