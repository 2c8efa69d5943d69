#pragma once
// A private temporary directory and a logger writing into a file inside it,
// read back line by line.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/allocator.hpp"
#include "log/log.hpp"

namespace vemra::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = ::testing::TempDir() + "vemra-log-XXXXXX";
        m_path = ::mkdtemp(pattern.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;  // a leftover temporary directory fails no test
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const noexcept { return m_path; }
    std::string file(std::string_view name) const { return m_path + "/" + std::string{name}; }

private:
    std::string m_path;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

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
    std::string written() const { return readFile(m_logPath); }
    std::vector<std::string> lines() const { return splitLines(written()); }

    TempDir m_dir;
    std::string m_logPath = m_dir.file("vemra.log");
    LogConfig m_config;
};

}  // namespace vemra::test
