#pragma once
// A logger writing into a file in a private temporary directory, read back
// line by line.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/allocator.hpp"
#include "log/log.hpp"
#include "testsupport/files.hpp"

namespace vemra::test {

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));  // an unterminated tail shows up as its own entry
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline int openDescriptorCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

// Every test starts and ends with no pool in place.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override { logTeardown(); }

    LogConfig fileConfig(LogConfig config = defaultLogConfig) {
        config.output = {LogOutput::Kind::file, m_logPath};
        return config;
    }
    void setUpFile(LogConfig config = defaultLogConfig, Allocator& allocator = heapAllocator()) {
        m_config = fileConfig(config);
        ASSERT_TRUE(logSetup(allocator, m_config).ok());
    }
    // What the file holds once the writer has written every line handed over.
    std::string written() const {
        (void)logFlush(std::chrono::seconds{10});
        return readFile(m_logPath);
    }
    std::vector<std::string> lines() const { return splitLines(written()); }

    TempDir m_dir{"vemra-log"};
    std::string m_logPath = m_dir.file("vemra.log");
    LogConfig m_config;
};

}  // namespace vemra::test
