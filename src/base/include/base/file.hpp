#pragma once
// Files by path, and the one table that names a failed file call's errno.

#include <cstddef>
#include <string_view>
#include <sys/types.h>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/owned.hpp"
#include "base/result.hpp"

namespace vemra {

// Standard input, output and error are never closed by their owner: they
// belong to the process, not to whoever looked them up.
void closeFd(int fd) noexcept;
using Fd = Owned<int, closeFd, -1>;

// The call that failed, for the error name of its errno: the same errno means
// different things to different calls (EINVAL is a bad argument to write(2)
// but an unseekable file to lseek(2)).
enum class FileCall : std::uint8_t { open, stat, seek, read, write };

Error fileErrorName(FileCall call, int errnoValue) noexcept;

// A path is at most this long, NUL excluded; longer ones are NameTooLong
// before the kernel sees them.
inline constexpr std::size_t maxPathSize = 4095;

// open(2) on `path`, relative to the current directory, retried when
// interrupted. Errors: NameTooLong (4096 bytes or more), InvalidArgument (a
// NUL byte inside, which would silently name another file), or the open
// error's name.
Result<Fd> openPath(std::string_view path, int flags, mode_t mode = 0) noexcept;

// Reads the whole regular file at `path`, of at most `limit` bytes, into
// `buffer` (which holds at least limit + 1 bytes); returns its size. Never
// waits for a writer. Errors: those of openPath, IsDir, NotRegularFile (a
// FIFO, socket or device), FileTooBig (longer than `limit`), and the read
// error's name.
Result<std::size_t> readWholeFile(std::string_view path, MutableByteView buffer, std::size_t limit) noexcept;

}  // namespace vemra
