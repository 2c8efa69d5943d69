#pragma once
// Shell commands for tests and benchmarks, optionally on a given X display.

#include <cstdio>
#include <memory>
#include <string>

namespace vemra::test {

// The standard output of a shell command; empty when it could not be run.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe{::popen(command.c_str(), "r"), ::pclose};
    if (!pipe) return out;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    return out;
}

// `command` on X display `display` (":3"); empty: the one in DISPLAY.
inline std::string onDisplay(const std::string& display, const std::string& command) {
    return display.empty() ? command : "DISPLAY=" + display + " " + command;
}

}  // namespace vemra::test
