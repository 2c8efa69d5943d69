#pragma once
// What the record encoder and the pool share; nothing outside src/log/ sees it.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/allocator.hpp"
#include "log/log.hpp"

namespace vemra {

inline constexpr std::size_t logfmtHeaderSize = 27;  // "@ts=" 13 places " @l=" ERROR " "
inline constexpr std::size_t jsonHeaderSize = 34;    // {"@ts": 13 places ,"@l":"ERROR",
inline constexpr std::size_t timeStampPlaces = 13;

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

struct LogPool {
    LogConfig config;             // config.prefix points at `prefix` below, not at the caller's bytes
    Allocator* allocator = nullptr;
    RecordState** recordTable = nullptr;  // poolSize slots used as a stack
    std::uint64_t available = 0;          // guarded by poolLock
    std::mutex poolLock;
    OverflowSet overflow;
    int outputFd = -1;
    std::mutex outputLock;                // held from the first to the last write of one line
    // Guarded by outputLock: the output ends inside a line, torn by a failed
    // write or left so by an earlier writer of the file. The next line then
    // starts with a line feed of its own, so the fragment cannot swallow it.
    bool insideLine = false;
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
    Encoding kind = Encoding::logfmt;
    Level level = Level::none;
};

// Size of one record's single allocation; 0 when it would not fit a size_t.
std::size_t recordAllocationSize(const LogPool& pool) noexcept;
RecordState* createRecord(LogPool& pool) noexcept;
void destroyRecord(RecordState* record) noexcept;

// The last steps of emit: the line's pieces go out under the output lock, the
// record goes back to the pool.
void writeLine(LogPool& pool, const struct iovec* pieces, int count) noexcept;
void giveBackRecord(LogPool& pool, RecordState* record) noexcept;

// Renders the header for `now` into `record`; returns its length (prefix included).
std::size_t fillHeader(RecordState& record, std::uint64_t milliseconds) noexcept;

}  // namespace vemra
