#pragma once
// A small ext4 file system on a loop device for the length of one test, that
// can be frozen (fsfreeze): every write to it then waits until it is thawed,
// as on a hung network share or a dying USB disk. Needs root, loop devices,
// mkfs.ext4 and fsfreeze; without them the test says why it cannot run. A
// watchdog outside the test process thaws it after a minute, so that a test
// that dies while it is frozen leaves no process stuck for good.
//
//   FreezableFileSystem disk{directory / "disk"};
//   if (!disk.mounted()) GTEST_SKIP() << disk.failure();
//   ASSERT_TRUE(disk.freeze());  ...  disk.thaw();
//
// The test itself must write nothing there while it is frozen.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vemra::test {

class FreezableFileSystem {
public:
    explicit FreezableFileSystem(std::filesystem::path at);
    ~FreezableFileSystem();
    FreezableFileSystem(const FreezableFileSystem&) = delete;
    FreezableFileSystem& operator=(const FreezableFileSystem&) = delete;

    bool mounted() const noexcept { return m_mounted; }
    const std::string& failure() const noexcept { return m_failure; }
    const std::filesystem::path& path() const noexcept { return m_mountPoint; }

    bool freeze();
    void thaw();

private:
    std::filesystem::path m_image;
    std::filesystem::path m_mountPoint;
    bool m_mounted = false;
    pid_t m_watchdog = -1;  // while frozen
    std::string m_failure;
};

}  // namespace vemra::test
