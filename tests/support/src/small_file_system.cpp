// A small tmpfs for the length of one test.

#include "testsupport/small_file_system.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vemra::test {

// Mounts a size-limited tmpfs on construction and lazily detaches it on destruction; a failed
// mount leaves its reason in m_failure, and m_mounted keeps the destructor from unmounting
// something this object never mounted.
SmallFileSystem::SmallFileSystem(std::filesystem::path at, const std::string& size) : m_at{std::move(at)} {
    if (::geteuid() != 0) {
        m_failure = "mounting a tmpfs needs root";
        return;
    }
    // Dropped because a directory that is still missing makes the mount fail with its own message.
    std::error_code ignored;
    std::filesystem::create_directories(m_at, ignored);
    const std::string options = "size=" + size;
    if (::mount("vemra-itest", m_at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0) {
        m_failure = std::string{"cannot mount a tmpfs here: "} + std::strerror(errno);
        return;
    }
    m_mounted = true;
}

SmallFileSystem::~SmallFileSystem() {
    if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
}

}  // namespace vemra::test
