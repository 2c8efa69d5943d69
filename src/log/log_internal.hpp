#pragma once
// What the record encoder and the pool share; nothing outside src/log/ sees it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <sys/types.h>

#include "base/allocator.hpp"
#include "log/log.hpp"

namespace vemra {

inline constexpr std::size_t timeStampPlaces = 13;
inline constexpr std::size_t longestLevelName = 5;  // ERROR

// Extra bytes each byte costs inside a quoted value (0 when copied unchanged).
using EscapeCosts = std::array<std::uint8_t, 256>;

// How an encoding lays out a line, so that the encoder and the pool follow
// one table instead of asking which encoding they write.
//
//   header: timeStampOpening, 13 places, levelOpening, the level, levelClosing
//   field:  keyOpening, the key, keyClosing, the value, separator
//   end:    the last field's separator becomes lastSeparatorBecomes, and a
//           line feed follows when lineFeedAfter
struct LineFormat {
    std::string_view timeStampOpening;
    std::string_view timeStampOpeningAfterPrefix;  // behind a prefix, which opens a JSON object itself
    std::string_view levelOpening;
    std::string_view levelClosing;
    std::string_view keyOpening;
    std::string_view keyClosing;
    char separator;
    char lastSeparatorBecomes;
    bool lineFeedAfter;
    bool textAlwaysQuoted;     // otherwise a text is bare unless a byte needs quotes
    const EscapeCosts* escapeCosts;

    // The header area's size: room for the longest level.
    constexpr std::size_t headerAreaSize() const noexcept {
        return timeStampOpening.size() + timeStampPlaces + levelOpening.size() + longestLevelName +
               levelClosing.size();
    }
    // One field's size around a key of `keySize` bytes, its value not counted.
    constexpr std::size_t fieldFrameSize(std::size_t keySize) const noexcept {
        return keyOpening.size() + keySize + keyClosing.size() + 1;
    }
};

// Inside a quoted logfmt value only the double quote and the line feed change.
inline constexpr EscapeCosts logfmtEscapeCosts = [] {
    EscapeCosts table{};
    table['"'] = 1;
    table['\n'] = 1;
    return table;
}();

// Inside a JSON string: control bytes as \u00XX, the short escapes as two bytes.
inline constexpr EscapeCosts jsonEscapeCosts = [] {
    EscapeCosts table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 5;
    for (int c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) table[c] = 1;
    return table;
}();

// @ts=1718000000123 @l=INFO key=value key="a value"
inline constexpr LineFormat logfmtLine{"@ts=", "@ts=", " @l=", " ", "", "=", ' ', '\n', false, false,
                                       &logfmtEscapeCosts};
// {"@ts":1718000000123,"@l":"INFO","key":"a value"}
inline constexpr LineFormat jsonLine{"{\"@ts\":", " \"@ts\":", ",\"@l\":\"", "\",", "\"", "\":", ',', '}', true, true,
                                     &jsonEscapeCosts};
static_assert(logfmtLine.headerAreaSize() == 27 && jsonLine.headerAreaSize() == 34);

constexpr const LineFormat& lineFormat(Encoding encoding) noexcept {
    return encoding == Encoding::json ? jsonLine : logfmtLine;
}

// The shared stack of overflow buffers. Its lock guards one pop or one push,
// never a copy of body bytes.
struct OverflowSet {
    std::mutex lock;
    char** stack = nullptr;      // `capacity` slots; buffers at rest in 0 .. available-1
    std::uint16_t capacity = 0;
    std::uint16_t available = 0;
    std::size_t bufferSize = 0;
    OverflowStrategy strategy = OverflowStrategy::drop;
    Allocator* allocator = nullptr;

    // nullptr when none is at rest and none may (or can) be made.
    char* take() noexcept;
    void giveBack(char* buffer) noexcept;
};

class LogWriter;

struct LogPool {
    LogConfig config;             // config.prefix points at `prefix` below, not at the caller's bytes
    Allocator* allocator = nullptr;
    RecordState** recordTable = nullptr;  // poolSize slots used as a stack
    std::uint64_t available = 0;          // guarded by poolLock
    std::mutex poolLock;
    OverflowSet overflow;
    int outputFd = -1;                    // standard output or error; a log file's is the writer's
    // Held from the first to the last write of one line (of a run of whole
    // lines, by the writer), so that logHoldOutput can end the output there.
    std::mutex outputLock;
    // Guarded by outputLock: the output ends inside a line, torn by a failed
    // write. The next line then starts with a line feed of its own, so the
    // fragment cannot swallow it.
    bool insideLine = false;
    // The log file's writer thread and the lines waiting for it; null for
    // standard output and error. Set by logSetup before the pool is put in
    // place, used by every thread that logs, destroyed by logTeardown.
    LogWriter* writer = nullptr;
    LogPool* nextLeftBehind = nullptr;    // among the pools teardown left behind
    Level level = Level::info;
    PoolStrategy poolStrategy = PoolStrategy::create;
    const char* prefix = nullptr;         // lives in the same allocation as the pool
    std::size_t prefixSize = 0;
};

// One pooled record. The object, its header area and its fixed buffer are one
// allocation, made when the record is created and freed when it is destroyed.
struct RecordState {
    LogPool* pool = nullptr;
    char* header = nullptr;       // prefix, then the header area
    char* fixed = nullptr;
    char* overflow = nullptr;     // borrowed from pool->overflow only while needed
    char* current = nullptr;      // fixed or overflow
    std::size_t position = 0;     // bytes used in `current`
    std::size_t fixedSize = 0;
    const LineFormat* format = &logfmtLine;
    Level level = Level::none;
    const RecordId* id = nullptr;  // the catalogue entry it was begun from, if any
    // Where recordKeysChecked: the length of the entry's keys asked for so
    // far, their separating spaces included. Counted per request, not per
    // field written, since a field without room is rightly left out.
    std::size_t keysAsked = 0;
};

// A record at `level` from the pool in place, made anew when the pool is empty
// and may grow; nullptr where beginRecord hands out an inert record.
RecordState* takeRecord(Level level) noexcept;

// Size of one record's single allocation; 0 when it would not fit a size_t.
std::size_t recordAllocationSize(const LogPool& pool) noexcept;
RecordState* createRecord(LogPool& pool) noexcept;
void destroyRecord(RecordState* record) noexcept;

// The last steps of emit: the line's pieces go to the writer, or out under
// the output lock for standard output and error; the record goes back to
// the pool. `milliseconds` is the line's time stamp.
void deliverLine(LogPool& pool, const struct iovec* pieces, int count, std::uint64_t milliseconds) noexcept;
void giveBackRecord(LogPool& pool, RecordState* record) noexcept;

// The log file, opened for appending (created when missing), and what the
// writer needs to know of it.
struct OutputFile {
    int fd = -1;                  // owned by whoever took the OutputFile
    bool endsInsideLine = false;  // its last byte is not a line feed
    dev_t device = 0;
    ino_t inode = 0;
};
// Errors: those of opening the path, NotRegularFile (a block device), and
// the stat or seek error's name.
Result<OutputFile> openOutputFile(std::string_view path) noexcept;

// Renders the header for `now` into `record`; returns its length (prefix included).
std::size_t fillHeader(RecordState& record, std::uint64_t milliseconds) noexcept;

}  // namespace vemra
