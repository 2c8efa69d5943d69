#pragma once
// Files for tests and benchmarks: a temporary folder that goes away with its
// owner, and whole files read and written in one call.
//
//   TempDir directory{"vemra-log"};
//   writeFile(directory.file("in.log"), text);
//   EXPECT_EQ(readFile(directory.file("out.log")), expected);

#include <filesystem>
#include <string>
#include <string_view>

namespace vemra::test {

class TempDir {
public:
    // A new folder named `prefix`-XXXXXX under $TMPDIR (or /tmp); its path is
    // empty when it could not be made.
    explicit TempDir(std::string_view prefix);
    // Removes the folder and everything in it; a leftover fails nobody.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return m_path; }
    std::string file(std::string_view name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// A file's whole content; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Creates or empties `path` and writes `content`; false when that failed.
bool writeFile(const std::filesystem::path& path, std::string_view content);

}  // namespace vemra::test
