// Standard-error lines, written whole or not at all.

#include "base/stderr.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vemra {

// Built on the first call, which C++ makes safe between threads. The mutex is not recursive: a
// thread that holds it must not write a StandardErrorLine.
std::mutex& standardErrorLock() noexcept {
    static std::mutex lock;
    return lock;
}

bool writeAll(int fd, std::string_view text) noexcept {
    iovec piece{const_cast<char*>(text.data()), text.size()};
    return writeAllPieces(fd, &piece, 1);
}

bool writeAllPieces(int fd, iovec* pieces, int count, std::size_t* written) noexcept {
    std::size_t total = 0;
    const auto finish = [&](bool ok) {
        if (written != nullptr) *written = total;
        return ok;
    };
    // With nothing but empty pieces the call succeeds here without touching the descriptor.
    while (count > 0 && pieces->iov_len == 0) {
        ++pieces;
        --count;
    }
    while (count > 0) {
        const ssize_t result = ::writev(fd, pieces, count);
        if (result < 0) {
            if (errno == EINTR) continue;
            return finish(false);
        }
        auto done = static_cast<std::size_t>(result);
        total += done;
        // Drops the pieces that went out whole and trims the one cut short: with pieces of 5, 3
        // and 4 bytes and 6 written, the first goes and the second keeps its last 2 bytes.
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return finish(true);
}

// Stops at maxPieces, which leaves the array's last slot for endLine(). The const_cast only
// satisfies iovec; writev reads the bytes.
StandardErrorLine& StandardErrorLine::add(std::string_view text) noexcept {
    if (m_count < maxPieces && !text.empty()) m_pieces[m_count++] = {const_cast<char*>(text.data()), text.size()};
    return *this;
}

// Digits are filled from the back, lowest first: 0x2F puts F at index 19 and 2 at 18. The largest
// 64-bit value has 20 decimal digits, so they fit, and the do-while gives zero its one digit.
StandardErrorLine& StandardErrorLine::addDigits(std::uint64_t value, unsigned base) noexcept {
    std::array<char, 20> digits{};
    std::size_t count = 0;
    do {
        digits[digits.size() - ++count] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value != 0);
    // A number that does not fit is left out whole, never cut.
    if (count > m_digits.size() - m_digitsUsed) return *this;
    char* const start = m_digits.data() + m_digitsUsed;
    for (std::size_t i = 0; i < count; ++i) start[i] = digits[digits.size() - count + i];
    m_digitsUsed += count;
    return add({start, count});
}

// Runs once per line, since each call takes another slot.
void StandardErrorLine::endLine() noexcept {
    static constexpr char lineFeed = '\n';
    m_pieces[m_count++] = {const_cast<char*>(&lineFeed), 1};
}

bool StandardErrorLine::write() noexcept {
    endLine();
    const std::lock_guard guard{standardErrorLock()};
    return writeAllPieces(STDERR_FILENO, m_pieces.data(), static_cast<int>(m_count));
}

bool StandardErrorLine::writeWithoutWaiting() noexcept {
    endLine();
    const std::unique_lock guard{standardErrorLock(), std::try_to_lock};
    if (!guard.owns_lock()) return false;
    // A pipe that polls writable has a free page, and a line of at most a
    // page then goes in whole without waiting; a file always takes it.
    pollfd output{STDERR_FILENO, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&output, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // poll also returns 1 for an error or hang-up alone, hence the POLLOUT test.
    if (ready != 1 || (output.revents & POLLOUT) == 0) return false;
    return writeAllPieces(STDERR_FILENO, m_pieces.data(), static_cast<int>(m_count));
}

}  // namespace vemra
