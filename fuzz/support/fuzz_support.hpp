#pragma once
// What every fuzz target shares: a check that stops the run on a mismatch,
// reporting on the real standard error, and a log file that one input's
// records go to and are read back from. fuzz_support.cpp, linked into every
// target, keeps standard error at start-up (LLVMFuzzerInitialize).
//
//   check(lines.size() == expected.size(), "one line per record", [&] { return describe(lines); });
//
// A failed check traps, so libFuzzer keeps the input as a crash reproducer.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/stderr.hpp"
#include "log/log.hpp"
#include "testsupport/log_reader.hpp"

namespace vemra::fuzz {

// The targets read what the logger wrote through the tests' log reader.
using test::decodeLine;
using test::decodeLog;
using test::DecodedField;
using test::DecodedLine;
using test::DecodedLog;
using test::Form;

// Standard error as the target found it, or -1 before LLVMFuzzerInitialize
// (fuzz_support.cpp) has run. Targets point descriptor 2 elsewhere while the
// code under test writes its own lines there (and scripts/fuzz has libFuzzer
// send descriptor 2 to /dev/null), so reports go here; the sanitizers report
// here too, so a crash inside the code under test is not lost.
int reportFd();

[[noreturn]] inline void fail(std::string_view what, std::string_view detail) {
    const int fd = reportFd() >= 0 ? reportFd() : STDERR_FILENO;
    (void)writeAll(fd, "vemra fuzz: check failed: ");
    (void)writeAll(fd, what);
    (void)writeAll(fd, "\n");
    if (!detail.empty()) {
        (void)writeAll(fd, detail);
        (void)writeAll(fd, "\n");
    }
    __builtin_trap();
}

inline void check(bool ok, std::string_view what) {
    if (!ok) fail(what, {});
}

// `detail()` is only called on a mismatch, so describing it costs nothing
// on the inputs that pass.
template <typename Detail>
void check(bool ok, std::string_view what, Detail detail) {
    if (!ok) fail(what, detail());
}

// Bytes shown so a person can read them: printable ASCII as it is, the rest as \xHH.
inline std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

// A record's fields on one line, as a person reads them.
inline std::string describe(const std::vector<DecodedField>& record) {
    std::string out;
    for (const DecodedField& field : record) {
        const std::string value = printable(field.value);
        out += " " + field.key + "=" + (field.form == Form::quoted ? "\"" + value + "\"" : value);
    }
    return out + "\n";
}

inline std::string describe(const std::vector<std::vector<DecodedField>>& records) {
    std::string out;
    for (const auto& record : records) out += describe(record);
    return out;
}

// The log file of the target's process, in memory-backed /dev/shm when there
// is one: every input sets the logger up on it and reads back what was written.
class FuzzLog {
public:
    FuzzLog() {
        const char* directory = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        m_path = std::string{directory} + "/vemra-fuzz-" + std::to_string(::getpid()) + ".log";
        ::unlink(m_path.c_str());
    }
    ~FuzzLog() {
        logTeardown();
        ::unlink(m_path.c_str());
    }
    FuzzLog(const FuzzLog&) = delete;
    FuzzLog& operator=(const FuzzLog&) = delete;

    // Sets the logger up on this file (emptied first) with `config`'s other fields.
    void setUp(LogConfig config) {
        ::truncate(m_path.c_str(), 0);
        config.output = {LogOutput::Kind::file, m_path};
        check(logSetup(heapAllocator(), config).ok(), "the logger sets up on the fuzz log file");
    }

    // Tears the logger down and returns everything written since setUp.
    std::string tearDown() {
        logTeardown();
        std::string text;
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        char chunk[65536];
        for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
        ::close(fd);
        return text;
    }

private:
    std::string m_path;
};

// The target's one log file.
FuzzLog& fuzzLog();

// JSON lines, which carry any byte, from a small pool: enough for code that
// writes one record at a time, and cheap to set up for every input. The log
// writer's queue holds everything one input can write (a line dropped would
// fail the check of the records) and no more: the show's 8 MiB, made for
// every input, would take most of the target's time.
inline LogConfig jsonOneAtATime() {
    LogConfig config = defaultLogConfig;
    config.encoding = Encoding::json;
    config.poolSize = 2;
    config.overflowCount = 1;
    config.queueSize = 2 * 1024 * 1024;
    return config;
}

}  // namespace vemra::fuzz
