#pragma once
// The process-wide standard-error lock. Every line the program writes to
// standard error (parser messages, card-link failures, the logger's own
// failures, the final "error: {s}" line) is written whole under it, so lines
// from different threads never interleave.

#include <mutex>
#include <string_view>

namespace vemra {

std::mutex& standardErrorLock() noexcept;

// Writes `text` completely to descriptor 2 under the lock, retrying
// interrupted and partial writes. False when a write failed; the rest of the
// text is then dropped.
bool writeStandardError(std::string_view text) noexcept;

// Writes `text` completely to `fd` (no lock), retrying interrupted and partial
// writes. False on the first failed write; errno then tells why.
bool writeAll(int fd, std::string_view text) noexcept;

}  // namespace vemra
