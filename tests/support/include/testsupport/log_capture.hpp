#pragma once
// Sets the logger up on a temporary file for the lifetime of the object, so a
// test can read back the lines its code wrote, with time stamps blanked.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "log/log.hpp"

namespace vemra::test {

class LogCapture {
public:
    LogCapture() {
        static int serial = 0;
        m_path = std::filesystem::temp_directory_path() /
                 ("vemra-log-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".log");
        std::filesystem::remove(m_path);
        m_pathText = m_path.string();
        m_ready = logSetup(heapAllocator(), fileLogConfig(m_pathText)).ok();
    }
    ~LogCapture() {
        logTeardown();
        std::filesystem::remove(m_path);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool ready() const { return m_ready; }

    // Every line so far, without its line feed, "@ts=<13 digits> " dropped.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        (void)logFlush(std::chrono::seconds{10});  // the log's writer has written what was handed over
        std::ifstream file{m_path};
        constexpr std::size_t stampSize = 4 + 13 + 1;  // "@ts=", the digits, the space
        for (std::string line; std::getline(file, line);) {
            if (line.starts_with("@ts=") && line.size() > stampSize && line[stampSize - 1] == ' ')
                line.erase(0, stampSize);
            out.push_back(std::move(line));
        }
        return out;
    }

    // The lines that contain `needle`.
    std::vector<std::string> linesWith(const std::string& needle) const {
        std::vector<std::string> out;
        for (std::string& line : lines())
            if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
        return out;
    }

private:
    std::filesystem::path m_path;
    std::string m_pathText;
    bool m_ready = false;
};

}  // namespace vemra::test
