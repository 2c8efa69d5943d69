#pragma once
// Lines on standard error. Every line the program writes there (parser
// messages, card-link failures, the logger's own failures, the final
// "error: {s}" line) is gathered piece by piece and written whole under the
// process-wide standard-error lock, so lines from different threads never
// interleave.
//
//   StandardErrorLine{}.add("error(tolix): SCardCancel failed: reason=").addHex(result).add(".").write();
//
// A line keeps views of the texts it is given: they must outlive write(),
// which one chained expression guarantees.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <sys/uio.h>

namespace vemra {

std::mutex& standardErrorLock() noexcept;

class StandardErrorLine {
public:
    // More pieces than any line of the program has; further ones are dropped.
    static constexpr std::size_t maxPieces = 16;

    explicit StandardErrorLine(std::string_view start = {}) noexcept { add(start); }
    // Pieces may point into the line itself (its digits): it stays where it is.
    StandardErrorLine(const StandardErrorLine&) = delete;
    StandardErrorLine& operator=(const StandardErrorLine&) = delete;

    StandardErrorLine& add(std::string_view text) noexcept;
    // Upper-case, no prefix, no leading zeros: 0x8010000C prints as 8010000C.
    StandardErrorLine& addHex(std::uint64_t value) noexcept { return addDigits(value, 16); }
    StandardErrorLine& addDecimal(std::uint64_t value) noexcept { return addDigits(value, 10); }

    // Ends the line with a line feed and writes it under the lock, retrying
    // interrupted and partial writes. False when a write failed: the rest of
    // the line is then dropped.
    bool write() noexcept;

    // As write(), for a thread that must never be held up by standard error
    // (a pipe nobody reads, a stopped terminal, another thread inside a
    // line): writes only when the lock is free at once and the descriptor
    // takes a line now. False when the line was not written; nothing of it
    // then went out, unless the descriptor took part of it and then failed.
    bool writeWithoutWaiting() noexcept;

private:
    void endLine() noexcept;
    StandardErrorLine& addDigits(std::uint64_t value, unsigned base) noexcept;

    std::array<iovec, maxPieces + 1> m_pieces;  // one more for the line feed
    std::size_t m_count = 0;
    std::array<char, 4 * 20> m_digits;          // room for four numbers
    std::size_t m_digitsUsed = 0;
};

// Writes `text` completely to `fd` (no lock), retrying interrupted and partial
// writes. False on the first failed write; errno then tells why.
bool writeAll(int fd, std::string_view text) noexcept;

// Writes every piece completely to `fd` (no lock), in order, retrying
// interrupted and partial writes; the pieces are used up. False on the first
// failed write; errno then tells why. `written`, when given, receives the
// number of bytes that did reach `fd`, on success and on failure.
bool writeAllPieces(int fd, iovec* pieces, int count, std::size_t* written = nullptr) noexcept;

}  // namespace vemra
