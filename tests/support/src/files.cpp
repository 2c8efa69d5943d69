// Temporary folders and whole files, for tests and benchmarks.

#include "testsupport/files.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vemra::test {

// mkdtemp replaces the X characters of the pattern in place. When it fails, m_path stays empty,
// which tells the destructor to remove nothing. With TMPDIR unset or empty, the prefix "log" gives
// /tmp/log-XXXXXX.
TempDir::TempDir(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string{base != nullptr && *base != '\0' ? base : "/tmp"} + "/" +
                          std::string{prefix} + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
}

TempDir::~TempDir() {
    if (m_path.empty()) return;
    std::error_code ignored;
    // With an error code passed, a failed removal is not thrown out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

}  // namespace vemra::test
