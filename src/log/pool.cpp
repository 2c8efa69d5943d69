// The process-wide logger: set-up and teardown, taking and giving back
// records, writing finished lines, and the logger's own standard-error messages.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include "base/file.hpp"
#include "base/stderr.hpp"
#include "log_internal.hpp"
#include "writer.hpp"

namespace vemra {
namespace {

// Written by logSetup/logTeardown, which run while no other thread logs; read
// by beginRecord on any thread. Acquire/release so a thread that sees the
// pointer also sees the pool it points at. A null pointer means no pool is in
// place, and every record begun then is inert.
std::atomic<LogPool*> g_pool{nullptr};
// Pools whose writer teardown had to leave behind, stuck in a write.
std::atomic<LogPool*> g_leftBehind{nullptr};

// Prints one of the logger's own messages; a failure to print is ignored,
// there is nowhere left to report it.
void printFailure(std::string_view before, Error error) noexcept {
    (void)StandardErrorLine{}.add(before).add("error.").add(name(error)).write();
}

// Whether the file's last byte, before `size`, is anything but a line feed.
// A file that cannot be read there is taken as whole.
bool endsInsideLine(int fd, off_t size) noexcept {
    if (size <= 0) return false;
    char last = '\n';
    ssize_t n;
    do {
        n = ::pread(fd, &last, 1, size - 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 && last != '\n';
}

// A line to standard output or error, written at once under the output lock.
void writeLine(LogPool& pool, const iovec* pieces, int count) noexcept {
    static constexpr char lineFeed = '\n';
    iovec remaining[5];
    int failure = 0;
    {
        const std::lock_guard guard{pool.outputLock};
        const std::size_t start = pool.insideLine ? 1 : 0;
        remaining[0] = {const_cast<char*>(&lineFeed), 1};
        std::copy(pieces, pieces + count, remaining + 1);
        std::size_t written = 0;
        if (writeAllPieces(pool.outputFd, remaining + 1 - start, count + static_cast<int>(start), &written)) {
            pool.insideLine = false;
        } else {
            failure = errno;
            // Torn when part of the line itself went out; still inside the
            // old fragment when not even its line feed did.
            pool.insideLine = written > start || (written == 0 && pool.insideLine);
        }
    }
    if (failure != 0) {
        printFailure("error: vlog: Failed to write log. Log will be dropped. Error was: ",
                     fileErrorName(FileCall::write, failure));
    }
}

// Everything set-up acquires, released in one place on every failure path
// and by teardown.
void releasePool(LogPool* pool, RecordState** table, std::uint64_t records, OverflowSet& overflow,
                 Allocator& allocator, std::uint64_t tableSlots, int fd) noexcept {
    for (std::uint64_t i = 0; i < records; ++i) destroyRecord(table[i]);
    for (std::uint16_t i = 0; i < overflow.available; ++i) {
        allocator.deallocate(overflow.stack[i], overflow.bufferSize, alignof(std::max_align_t));
    }
    if (overflow.stack != nullptr) {
        allocator.deallocate(overflow.stack, sizeof(char*) * overflow.capacity, alignof(char*));
    }
    overflow.stack = nullptr;
    overflow.available = 0;
    if (table != nullptr) allocator.deallocate(table, sizeof(RecordState*) * tableSlots, alignof(RecordState*));
    closeFd(fd);  // standard output and error stay open
    if (pool != nullptr) {
        LogWriter::destroy(pool->writer);
        const std::size_t size = sizeof(LogPool) + pool->prefixSize;
        pool->~LogPool();
        allocator.deallocate(pool, size, alignof(LogPool));
    }
}

}  // namespace

// Opens the log file for appending, creating it when missing. O_APPEND on
// both paths: a second writer of the same file (another player given the same
// path, a tool appending to it) then never has its lines overwritten, and a
// missing file is created without truncation for the same reason.
Result<OutputFile> openOutputFile(std::string_view path) noexcept {
    Result<Fd> opened = openPath(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_APPEND);
    bool created = false;
    if (!opened) {
        if (opened.error() != Error::FileNotFound) return opened.error();
        opened = openPath(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, 0666);
        if (!opened) return opened.error();
        created = true;
    }
    const int fd = opened.value().get();
    struct stat status{};
    if (::fstat(fd, &status) != 0) return fileErrorName(FileCall::stat, errno);
    // Lines would overwrite the disk or partition from its first byte.
    if (S_ISBLK(status.st_mode)) return Error::NotRegularFile;
    if (!created && ::lseek(fd, status.st_size, SEEK_SET) < 0) return fileErrorName(FileCall::seek, errno);
    OutputFile file;
    file.endsInsideLine = !created && endsInsideLine(fd, status.st_size);
    file.device = status.st_dev;
    file.inode = status.st_ino;
    file.fd = std::move(opened).value().take();
    return file;
}

char* OverflowSet::take() noexcept {
    {
        const std::lock_guard guard{lock};
        if (available > 0) return stack[--available];
    }
    if (strategy == OverflowStrategy::drop) return nullptr;
    return static_cast<char*>(allocator->allocate(bufferSize, alignof(std::max_align_t)));
}

void OverflowSet::giveBack(char* buffer) noexcept {
    {
        const std::lock_guard guard{lock};
        if (available < capacity) {
            stack[available++] = buffer;
            return;
        }
    }
    // Made on demand while the stack was empty: the stack keeps only what set-up made.
    allocator->deallocate(buffer, bufferSize, alignof(std::max_align_t));
}

std::size_t recordAllocationSize(const LogPool& pool) noexcept {
    constexpr std::size_t limit = std::numeric_limits<std::size_t>::max();
    const std::size_t fixedPart = sizeof(RecordState) + lineFormat(pool.config.encoding).headerAreaSize();
    if (pool.prefixSize > limit - fixedPart) return 0;
    const std::size_t withHeader = fixedPart + pool.prefixSize;
    if (pool.config.bufferSize > limit - withHeader) return 0;
    return withHeader + static_cast<std::size_t>(pool.config.bufferSize);
}

RecordState* createRecord(LogPool& pool) noexcept {
    const std::size_t size = recordAllocationSize(pool);
    if (size == 0) return nullptr;
    void* memory = pool.allocator->allocate(size, alignof(RecordState));
    if (memory == nullptr) return nullptr;
    auto* record = new (memory) RecordState{};
    record->pool = &pool;
    record->format = &lineFormat(pool.config.encoding);
    record->header = reinterpret_cast<char*>(record + 1);
    record->fixed = record->header + pool.prefixSize + record->format->headerAreaSize();
    record->current = record->fixed;
    record->fixedSize = static_cast<std::size_t>(pool.config.bufferSize);
    // The prefix and the opening of the header never change: written once here,
    // so emit only fills the time stamp and the level.
    if (pool.prefixSize != 0) std::memcpy(record->header, pool.prefix, pool.prefixSize);
    const std::string_view opening = pool.prefixSize != 0 ? record->format->timeStampOpeningAfterPrefix
                                                          : record->format->timeStampOpening;
    std::memcpy(record->header + pool.prefixSize, opening.data(), opening.size());
    return record;
}

void destroyRecord(RecordState* record) noexcept {
    if (record == nullptr) return;
    LogPool& pool = *record->pool;
    if (record->overflow != nullptr) pool.overflow.giveBack(record->overflow);
    const std::size_t size = recordAllocationSize(pool);
    record->~RecordState();
    pool.allocator->deallocate(record, size, alignof(RecordState));
}

void giveBackRecord(LogPool& pool, RecordState* record) noexcept {
    {
        const std::lock_guard guard{pool.poolLock};
        if (pool.available < pool.config.poolSize) {
            pool.recordTable[pool.available++] = record;
            return;
        }
    }
    // Every slot holds a record at rest: this one was made on demand.
    destroyRecord(record);
}

void deliverLine(LogPool& pool, const iovec* pieces, int count, std::uint64_t milliseconds) noexcept {
    if (pool.writer != nullptr) {
        pool.writer->handOver(pieces, count, milliseconds);
    } else {
        writeLine(pool, pieces, count);
    }
}

Status logSetup(Allocator& allocator, const LogConfig& config) {
    logTeardown();

    const std::size_t prefixSize = config.prefix ? config.prefix->size() : 0;
    OverflowSet overflow;  // built here, moved into the pool once it exists
    overflow.allocator = &allocator;
    overflow.bufferSize = static_cast<std::size_t>(config.overflowSize);
    const bool hasOverflow = config.overflowSize != 0 && config.overflowCount != 0;
    overflow.capacity = hasOverflow ? config.overflowCount : 0;
    overflow.strategy = hasOverflow ? config.overflowStrategy : OverflowStrategy::drop;

    RecordState** table = nullptr;
    LogPool* pool = nullptr;
    int fd = -1;  // held by set-up until the pool or the writer takes it
    OutputFile file;
    std::uint64_t records = 0;
    auto fail = [&](Error error) {
        releasePool(pool, table, records, overflow, allocator, config.poolSize, fd);
        return Status{error};
    };

    if (config.poolSize > std::numeric_limits<std::size_t>::max() / sizeof(RecordState*)) {
        return fail(Error::OutOfMemory);
    }
    if (config.poolSize != 0) {
        table = static_cast<RecordState**>(
            allocator.allocate(sizeof(RecordState*) * config.poolSize, alignof(RecordState*)));
        if (table == nullptr) return fail(Error::OutOfMemory);
    }

    if (overflow.capacity != 0) {
        overflow.stack = static_cast<char**>(allocator.allocate(sizeof(char*) * overflow.capacity, alignof(char*)));
        if (overflow.stack == nullptr) return fail(Error::OutOfMemory);
        while (overflow.available < overflow.capacity) {
            void* buffer = allocator.allocate(overflow.bufferSize, alignof(std::max_align_t));
            if (buffer == nullptr) return fail(Error::OutOfMemory);
            overflow.stack[overflow.available++] = static_cast<char*>(buffer);
        }
    }

    if (prefixSize > std::numeric_limits<std::size_t>::max() - sizeof(LogPool)) return fail(Error::OutOfMemory);
    void* poolMemory = allocator.allocate(sizeof(LogPool) + prefixSize, alignof(LogPool));
    if (poolMemory == nullptr) return fail(Error::OutOfMemory);
    pool = new (poolMemory) LogPool{};
    pool->prefixSize = prefixSize;

    switch (config.output.kind) {
        case LogOutput::Kind::standardOutput: fd = STDOUT_FILENO; break;
        case LogOutput::Kind::standardError: fd = STDERR_FILENO; break;
        case LogOutput::Kind::file: {
            Result<OutputFile> opened = openOutputFile(config.output.path);
            if (!opened) return fail(opened.error());
            file = opened.value();
            fd = file.fd;
            break;
        }
    }

    char* prefix = reinterpret_cast<char*>(pool + 1);
    if (prefixSize != 0) std::memcpy(prefix, config.prefix->data(), prefixSize);
    pool->config = config;
    if (config.prefix) pool->config.prefix = std::string_view{prefix, prefixSize};
    pool->config.output.path = {};  // the caller's path is not kept
    pool->allocator = &allocator;
    pool->prefix = prefix;
    if (config.output.kind != LogOutput::Kind::file) pool->outputFd = fd;
    pool->level = config.level;
    pool->poolStrategy = config.poolStrategy;
    pool->overflow.allocator = &allocator;
    pool->overflow.bufferSize = overflow.bufferSize;
    pool->overflow.capacity = overflow.capacity;
    pool->overflow.strategy = overflow.strategy;

    if (recordAllocationSize(*pool) == 0) return fail(Error::OutOfMemory);
    while (records < config.poolSize) {
        RecordState* record = createRecord(*pool);
        if (record == nullptr) return fail(Error::OutOfMemory);
        table[records++] = record;
    }

    // The buffers change hands last: until here the local set owned them.
    pool->overflow.stack = std::exchange(overflow.stack, nullptr);
    pool->overflow.available = std::exchange(overflow.available, 0);
    pool->recordTable = table;
    pool->available = records;
    if (config.output.kind == LogOutput::Kind::file) {
        Result<LogWriter*> writer = LogWriter::start(*pool, file, config.output.path);
        if (!writer) {
            releasePool(pool, table, records, pool->overflow, allocator, config.poolSize, fd);
            return writer.error();
        }
        pool->writer = writer.value();  // the descriptor is the writer's from here
    }
    g_pool.store(pool, std::memory_order_release);
    return {};
}

void logTeardown() noexcept {
    LogPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) return;
    // The pool stays in place while the writer drains: its last records
    // (lines lost) are taken from it.
    const bool writerEnded = pool->writer == nullptr || pool->writer->stop();
    g_pool.store(nullptr, std::memory_order_release);
    if (!writerEnded) {
        // Left behind with its writer, which may still use it when its write
        // returns: never freed, and kept reachable so that leak checkers
        // know it is kept on purpose.
        pool->nextLeftBehind = g_leftBehind.exchange(pool);
        return;
    }
    // Records destroyed first: one still holding an overflow buffer gives it
    // back to the set, which is freed after them.
    releasePool(pool, pool->recordTable, pool->available, pool->overflow, *pool->allocator, pool->config.poolSize,
                pool->outputFd);
}

bool logFlush(std::chrono::milliseconds limit) noexcept {
    LogPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr || pool->writer == nullptr) return true;
    return pool->writer->waitWritten(std::chrono::steady_clock::now() + limit);
}

std::uint64_t logLinesDropped() noexcept {
    LogPool* pool = g_pool.load(std::memory_order_acquire);
    return pool == nullptr || pool->writer == nullptr ? 0 : pool->writer->linesDropped();
}

void logHoldOutput(std::chrono::milliseconds limit) noexcept {
    LogPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) return;
    // A writer stuck in its write must not keep the process from ending.
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    if (pool->writer != nullptr) pool->writer->waitWritten(giveUp);
    while (!pool->outputLock.try_lock()) {
        if (std::chrono::steady_clock::now() >= giveUp) return;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
}

RecordState* takeRecord(Level level) noexcept {
    if (level > Level::fatal) return nullptr;
    LogPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr || pool->level > level) return nullptr;
    RecordState* record = nullptr;
    {
        const std::lock_guard guard{pool->poolLock};
        if (pool->available > 0) record = pool->recordTable[--pool->available];
    }
    if (record == nullptr) {
        if (pool->poolStrategy == PoolStrategy::inert) return nullptr;
        record = createRecord(*pool);
        if (record == nullptr) {
            printFailure(
                "error: vlog: logged pool is empty and we failed to dynamically allowcate a new loggger. "
                "Log will be dropped. Error was: ",
                Error::OutOfMemory);
            return nullptr;
        }
    }
    record->level = level;
    return record;
}

LogRecord beginRecord(Level level) noexcept { return LogRecord{takeRecord(level)}; }

}  // namespace vemra
