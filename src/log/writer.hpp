#pragma once
// The log file's writer thread: the lines every other thread hands over,
// waiting in a bounded queue, and the one thread that puts them in the file.

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/allocator.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "log_internal.hpp"

namespace vemra {

// A thread that logs hands its finished line over (copied into the queue,
// under a lock that no write ever holds) and goes on; when the queue has no
// room, the line is dropped and counted. The writer takes the lines out in
// the order they were handed over, writes runs of whole lines, and once the
// file takes lines again after some were dropped, writes a record that says
// how many and over which time, where they would have been.
//
// A write that fails (a full disk) is tried again every retryInterval with
// the bytes that did not get out, so a line is never left torn in the file
// by a failure that passes. Once a second the writer also checks that the
// path still names the file it writes; a file deleted or replaced is opened
// again at the path and the log goes on there.
class LogWriter {
public:
    static constexpr auto retryInterval = std::chrono::milliseconds{100};
    static constexpr auto checkInterval = std::chrono::seconds{1};
    // The logger's failure messages on standard error: at most one every
    // sayInterval, each with the count since the one before.
    static constexpr auto sayInterval = std::chrono::seconds{20};

    // Takes `file` (its descriptor is the writer's from here on, closed by
    // destroy) and starts the thread. Errors: OutOfMemory, and those of
    // starting a thread.
    static Result<LogWriter*> start(LogPool& pool, const OutputFile& file, std::string_view path) noexcept;
    // After stop() returned true: frees everything, closes the file.
    static void destroy(LogWriter* writer) noexcept;

    // Any thread: queues the line, or drops and counts it when it does not
    // fit. The writer's own records go to its own lines instead.
    void handOver(const iovec* pieces, int count, std::uint64_t milliseconds) noexcept;

    std::uint64_t linesDropped() noexcept;

    // Waits until the lines handed over so far are written, or `giveUp`;
    // false when some were not, or were dropped.
    bool waitWritten(std::chrono::steady_clock::time_point giveUp) noexcept;

    // The main thread, at teardown: the writer writes what is waiting and
    // ends. True once it has been joined. False when it did not end within
    // logDrainLimit: it is then left behind, its lines counted as lost, and
    // it and its memory must never be touched again.
    bool stop() noexcept;

private:
    // One entry of the queue, `size` bytes follow: a line, or the marker of
    // lines dropped where they would have been, a DroppedSpan.
    enum class EntryKind : std::uint32_t { line, dropped };
    struct Entry {
        std::uint32_t size;
        EntryKind kind;
    };
    struct DroppedSpan {
        std::uint64_t lines = 0;
        std::uint64_t fromMilliseconds = 0;  // the lines' own time stamps
        std::uint64_t toMilliseconds = 0;
    };
    // The queue as the writer found it.
    struct Snapshot {
        std::uint64_t tail;
        std::uint64_t head;
        bool stopping;
        bool abandoned;
    };
    // Where the pieces of the writer's one allocation are.
    struct Layout {
        std::size_t total = 0;
        char* queue = nullptr;
        std::size_t queueSize = 0;
        char* own = nullptr;
        std::size_t ownSize = 0;
        char* path = nullptr;  // NUL-terminated
        std::size_t pathSize = 0;
    };
    // Whether the failure messages keep their pace (one every sayInterval)
    // or, at exit, say whatever is still unsaid.
    enum class Pace : std::uint8_t { kept, atExit };
    enum class Ending : std::uint8_t { joined, leftBehind };

    LogWriter(LogPool& pool, const OutputFile& file, Layout layout) noexcept;

    static void run(LogWriter& writer) noexcept;
    void drain() noexcept;
    void leave() noexcept;
    Snapshot waitForWork(std::chrono::steady_clock::time_point nextCheck) noexcept;
    bool hasWork(const Snapshot& found) const noexcept;
    void writeSome(const Snapshot& found) noexcept;
    void takeMarkers(std::uint64_t& tail, std::uint64_t head) noexcept;
    bool advanceTail(std::uint64_t tail) noexcept;  // false once left behind
    void recordDropped(const DroppedSpan& dropped) noexcept;
    void appendOwn(const iovec* pieces, int count) noexcept;
    void checkPath() noexcept;
    void reopen() noexcept;
    void say(std::chrono::steady_clock::time_point now, Pace pace) noexcept;
    void sayAtExit(std::uint64_t left, Ending ending) noexcept;
    std::uint64_t linesLeft() noexcept;

    void put(std::uint64_t at, const void* bytes, std::size_t size) noexcept;
    void get(std::uint64_t at, void* bytes, std::size_t size) const noexcept;
    int piecesAt(std::uint64_t at, std::size_t size, iovec* out) noexcept;

    LogPool& m_pool;
    const std::size_t m_allocationSize;
    WorkerThread m_thread;  // the main thread's: started, joined or left behind

    // The queue: the bytes at positions tail .. head (counted from set-up,
    // taken modulo its size) are the entries waiting. Guarded by m_lock,
    // which a thread that logs holds only to copy its line in and which no
    // write ever holds.
    std::mutex m_lock;
    std::condition_variable m_work;      // the writer sleeps on it
    std::condition_variable m_progress;  // started, lines written, ended
    char* const m_queue;
    const std::size_t m_queueSize;
    std::uint64_t m_head = 0;            // advanced by the threads that log
    std::uint64_t m_tail = 0;            // advanced by the writer once lines are out
    DroppedSpan m_dropped;               // dropped since the last marker
    std::uint64_t m_droppedTotal = 0;
    bool m_writerAsleep = false;         // a line handed over wakes it only then
    bool m_running = false;
    bool m_stopping = false;
    bool m_done = false;                 // the writer has ended
    bool m_abandoned = false;            // teardown left it behind

    // The writer thread's alone; teardown reads them only after the join.
    int m_fd;
    dev_t m_device;
    ino_t m_inode;
    const std::string_view m_path;
    // Lines of the writer's own (its records, a line feed after a torn
    // line), written before the queue's next entry.
    char* const m_own;
    const std::size_t m_ownSize;
    std::size_t m_ownUsed = 0;
    std::size_t m_ownWritten = 0;
    std::size_t m_resume = 0;            // bytes of the entry at the tail already in the file
    bool m_failing = false;
    Error m_error = Error::Unexpected;   // the last failed write's
    std::chrono::steady_clock::time_point m_retryAt{};
    // What standard error has not been told yet.
    bool m_failureUnsaid = false;
    bool m_replacedUnsaid = false;
    bool m_reopenFailureUnsaid = false;
    std::optional<Error> m_reopenFailure;  // why the path could not be opened, while it cannot
    std::uint64_t m_droppedSaid = 0;
    std::optional<std::chrono::steady_clock::time_point> m_saidAt;
    std::atomic<bool> m_everFailed{false};  // read by teardown even when left behind
};

}  // namespace vemra
