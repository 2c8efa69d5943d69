#include "base/stderr.hpp"

#include <cerrno>
#include <unistd.h>

namespace vemra {

std::mutex& standardErrorLock() noexcept {
    static std::mutex lock;
    return lock;
}

bool writeAll(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool writeStandardError(std::string_view text) noexcept {
    const std::lock_guard guard{standardErrorLock()};
    return writeAll(STDERR_FILENO, text);
}

}  // namespace vemra
