// A loop-mounted ext4 image that a test can freeze and thaw.

#include "testsupport/freezable_file_system.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "testsupport/run_process.hpp"

namespace vemra::test {
namespace {

// The command's exit status; -1 when it could not be run.
int shell(const std::string& command) { return runProcess("/bin/sh", {"sh", "-c", command}).exitStatus; }

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

FreezableFileSystem::FreezableFileSystem(std::filesystem::path at)
    : m_image{at.string() + ".img"}, m_mountPoint{std::move(at)} {
    if (::geteuid() != 0) {
        m_failure = "mounting a loop device and freezing it need root";
        return;
    }
    if (shell("command -v mkfs.ext4 && command -v fsfreeze && command -v losetup") != 0) {
        m_failure = "mkfs.ext4, fsfreeze or losetup is missing";
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(m_mountPoint, ignored);
    if (shell("truncate -s 32M " + quoted(m_image) + " && mkfs.ext4 -q -F " + quoted(m_image) + " >/dev/null 2>&1 && " +
              "mount -o loop " + quoted(m_image) + " " + quoted(m_mountPoint)) != 0) {
        m_failure = "cannot mount an ext4 image on a loop device here";
        return;
    }
    m_mounted = true;
}

FreezableFileSystem::~FreezableFileSystem() {
    thaw();
    // Lazily: a descriptor still open there (a writer left behind) keeps
    // the loop device until it is closed; the mount point goes now.
    if (m_mounted) ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove(m_image, ignored);
}

bool FreezableFileSystem::freeze() {
    if (!m_mounted || m_watchdog > 0) return false;
    // Started in a session of its own: it outlives this process.
    const std::string watchdog = runProcess("/bin/sh", {"sh", "-c",
                                                        "setsid sh -c 'sleep 60; fsfreeze -u " + m_mountPoint.string() +
                                                            "' </dev/null >/dev/null 2>&1 & echo $!"})
                                     .standardOutput;
    m_watchdog = static_cast<pid_t>(std::stol(watchdog.empty() ? "-1" : watchdog));
    if (shell("fsfreeze -f " + quoted(m_mountPoint)) == 0) return true;
    thaw();
    return false;
}

void FreezableFileSystem::thaw() {
    if (m_watchdog <= 0) return;
    (void)shell("fsfreeze -u " + quoted(m_mountPoint));
    ::kill(m_watchdog, SIGKILL);
    m_watchdog = -1;
}

}  // namespace vemra::test
