#pragma once
// The sample upload: with --card-msx-init the five sample files are read,
// checked and uploaded to the music card before playback starts.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "args/args.hpp"
#include "base/allocator.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cardlink/cardlink.hpp"

namespace vemra {

inline constexpr std::size_t sampleSize = 39168;           // raw u8 PCM, about 3.55 s at 11,025 Hz
inline constexpr std::size_t sampleFileLimit = 65536;      // anything longer is not read
inline constexpr std::size_t samplePartASize = 32512;      // uploaded first, then part B
inline constexpr std::size_t sampleChunkLimit = 255;

// Reads, checks and uploads samples 1 to 5 over `link`. `beforeFirstExchange`
// runs once, right before the first card exchange: the music worker shares
// the link and must be done with its own exchange by then.
Status msxInit(Allocator& allocator, const Options& options, CardLink& link,
               const std::function<void()>& beforeFirstExchange);

// Selects the music applet and uploads sample `n` (1 to 5), 39,168 bytes.
// Errors: the exchange's own (CardContextInvalid, CardNotPresent, SCardFailed,
// ResponseInvalid), SelectFailed, LoadFailed.
Status msxLoad(CardLink& link, std::uint8_t n, ByteView sample);

// Reads a whole file of at most `limit` bytes into `buffer` (which holds at
// least limit + 1 bytes). Errors: the open error name, FileTooBig, IsDir,
// InputOutput, Unexpected.
Result<std::size_t> readWholeFile(const char* path, MutableByteView buffer, std::size_t limit);

}  // namespace vemra
