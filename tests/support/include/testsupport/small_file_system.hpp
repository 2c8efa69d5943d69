#pragma once
// A file system of a few kilobytes or megabytes (a tmpfs), for the length of
// one test: what a full disk does to what is written there. Mounting needs
// root; without it the test says why it cannot run.
//
//   SmallFileSystem small{directory / "small", "64k"};
//   if (!small.mounted()) GTEST_SKIP() << small.failure();

#include <filesystem>
#include <string>

namespace vemra::test {

class SmallFileSystem {
public:
    SmallFileSystem(std::filesystem::path at, const std::string& size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const noexcept { return m_mounted; }
    const std::string& failure() const noexcept { return m_failure; }

private:
    std::filesystem::path m_at;
    bool m_mounted = false;
    std::string m_failure;
};

}  // namespace vemra::test
