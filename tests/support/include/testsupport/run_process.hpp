#pragma once
// Runs a program to its end with exactly the given argument vector (which may
// be empty, not even a program name), capturing standard output and error;
// and shell commands, optionally on a given X display.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/child_process.hpp"

namespace vemra::test {

struct ProcessResult {
    int exitStatus = -1;  // -1 when the process did not exit normally
    std::string standardOutput;
    std::string standardError;
};

inline std::string readWhole(std::FILE* file) {
    std::string out;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
    return out;
}

inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                                const std::string& workingDirectory = {}, const Environment& environment = {}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ChildSetup setup;
    setup.arguments = arguments;
    setup.standard = {0, ::fileno(out), ::fileno(err)};
    setup.workingDirectory = workingDirectory;
    setup.environment = environment;

    ProcessResult result;
    ChildProcess child{program, setup};
    const int status = child.waitForExit(std::chrono::minutes{1});
    if (status >= 0 && status < 128) result.exitStatus = status;
    result.standardOutput = readWhole(out);
    result.standardError = readWhole(err);
    std::fclose(out);
    std::fclose(err);
    return result;
}

// The standard output of a shell command; empty when it could not be run.
inline std::string commandOutput(const std::string& command) {
    return runProcess("/bin/sh", {"sh", "-c", command}).standardOutput;
}

// `command` on X display `display` (":3"); empty: the one in DISPLAY.
inline std::string onDisplay(const std::string& display, const std::string& command) {
    return display.empty() ? command : "DISPLAY=" + display + " " + command;
}

}  // namespace vemra::test
