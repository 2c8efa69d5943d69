// The log file's writer thread: the queue the threads that log hand their
// lines to, the writes, the file's replacement, and the failure messages.

#include "writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "base/file.hpp"
#include "base/stderr.hpp"

namespace vemra {
namespace {

using Clock = std::chrono::steady_clock;

// The writer thread's own writer, so that the records it logs itself (lines
// lost, file replaced) go to its own lines and not into the queue it drains.
thread_local LogWriter* t_writerThread = nullptr;

// Room for this many of the longest lines among the writer's own: a line
// the old file took only part of, a line feed, and the record of a new file.
constexpr std::size_t ownLines = 3;

// The most a line can take: prefix, header, fixed and overflow buffer, and a
// separate line feed.
std::size_t longestLine(const LogPool& pool) noexcept {
    return pool.prefixSize + lineFormat(pool.config.encoding).headerAreaSize() +
           static_cast<std::size_t>(pool.config.bufferSize) + pool.overflow.bufferSize + 1;
}

bool addWithoutOverflow(std::size_t& total, std::size_t more) noexcept {
    if (more > std::numeric_limits<std::size_t>::max() - total) return false;
    total += more;
    return true;
}

}  // namespace

LogWriter::LogWriter(LogPool& pool, const OutputFile& file, Layout layout) noexcept
    : m_pool{pool},
      m_allocationSize{layout.total},
      m_queue{layout.queue},
      m_queueSize{layout.queueSize},
      m_fd{file.fd},
      m_device{file.device},
      m_inode{file.inode},
      m_path{layout.path, layout.pathSize},
      m_own{layout.own},
      m_ownSize{layout.ownSize} {}

Result<LogWriter*> LogWriter::start(LogPool& pool, const OutputFile& file, std::string_view path) noexcept {
    // One allocation: the writer, its queue, its own lines, the path.
    Layout layout;
    std::size_t ownSize = 0;
    if (pool.config.queueSize > std::numeric_limits<std::size_t>::max() ||
        !addWithoutOverflow(ownSize, longestLine(pool)) || ownSize > std::numeric_limits<std::size_t>::max() / ownLines)
        return Error::OutOfMemory;
    layout.queueSize = static_cast<std::size_t>(pool.config.queueSize);
    layout.ownSize = ownSize * ownLines;
    layout.pathSize = path.size();
    layout.total = sizeof(LogWriter);
    if (!addWithoutOverflow(layout.total, layout.queueSize) || !addWithoutOverflow(layout.total, layout.ownSize) ||
        !addWithoutOverflow(layout.total, layout.pathSize + 1))
        return Error::OutOfMemory;
    void* memory = pool.allocator->allocate(layout.total, alignof(LogWriter));
    if (memory == nullptr) return Error::OutOfMemory;
    char* bytes = static_cast<char*>(memory) + sizeof(LogWriter);
    layout.queue = bytes;
    layout.own = layout.queue + layout.queueSize;
    layout.path = layout.own + layout.ownSize;
    if (!path.empty()) std::memcpy(layout.path, path.data(), path.size());
    layout.path[path.size()] = '\0';  // for stat(2)

    auto* writer = new (memory) LogWriter{pool, file, layout};
    // The last line an earlier writer left unfinished must not swallow our first.
    if (file.endsInsideLine) writer->m_own[writer->m_ownUsed++] = '\n';
    Result<WorkerThread> started = startWorkerThread<run>(*pool.allocator, *writer);
    if (!started) {
        writer->~LogWriter();
        pool.allocator->deallocate(memory, layout.total, alignof(LogWriter));
        return started.error();
    }
    writer->m_thread = std::move(started).value();
    // Running before set-up returns: nothing of its start is still under way
    // (its start-up data given back) when the caller goes on.
    std::unique_lock lock{writer->m_lock};
    writer->m_progress.wait(lock, [&] { return writer->m_running; });
    return writer;
}

void LogWriter::destroy(LogWriter* writer) noexcept {
    if (writer == nullptr) return;
    Allocator& allocator = *writer->m_pool.allocator;
    const std::size_t size = writer->m_allocationSize;
    closeFd(writer->m_fd);
    writer->~LogWriter();
    allocator.deallocate(writer, size, alignof(LogWriter));
}

// --- The threads that log ---------------------------------------------------

void LogWriter::handOver(const iovec* pieces, int count, std::uint64_t milliseconds) noexcept {
    if (t_writerThread == this) {
        appendOwn(pieces, count);
        return;
    }
    std::size_t size = 0;
    for (int i = 0; i < count; ++i) size += pieces[i].iov_len;
    bool wake = false;
    {
        const std::lock_guard guard{m_lock};
        const std::uint64_t free = m_queueSize - (m_head - m_tail);
        const std::uint64_t marker = m_dropped.lines != 0 ? sizeof(Entry) + sizeof(DroppedSpan) : 0;
        if (size > std::numeric_limits<std::uint32_t>::max() || sizeof(Entry) + size + marker > free) {
            if (m_dropped.lines++ == 0) m_dropped.fromMilliseconds = m_dropped.toMilliseconds = milliseconds;
            // Threads complete lines in their own order: the span covers them all.
            m_dropped.fromMilliseconds = std::min(m_dropped.fromMilliseconds, milliseconds);
            m_dropped.toMilliseconds = std::max(m_dropped.toMilliseconds, milliseconds);
            ++m_droppedTotal;
            return;
        }
        if (marker != 0) {
            const Entry entry{sizeof(DroppedSpan), EntryKind::dropped};
            put(m_head, &entry, sizeof entry);
            put(m_head + sizeof entry, &m_dropped, sizeof m_dropped);
            m_head += marker;
            m_dropped = {};
        }
        const Entry entry{static_cast<std::uint32_t>(size), EntryKind::line};
        put(m_head, &entry, sizeof entry);
        std::uint64_t at = m_head + sizeof entry;
        for (int i = 0; i < count; ++i) {
            put(at, pieces[i].iov_base, pieces[i].iov_len);
            at += pieces[i].iov_len;
        }
        m_head = at;
        wake = m_writerAsleep;
    }
    if (wake) m_work.notify_one();
}

std::uint64_t LogWriter::linesDropped() noexcept {
    const std::lock_guard guard{m_lock};
    return m_droppedTotal;
}

bool LogWriter::waitWritten(Clock::time_point giveUp) noexcept {
    std::unique_lock lock{m_lock};
    const std::uint64_t handedOver = m_head;
    const bool written = m_progress.wait_until(lock, giveUp, [&] { return m_tail >= handedOver || m_done; });
    return written && m_tail >= handedOver && m_dropped.lines == 0;
}

// --- The main thread at teardown ---------------------------------------------

bool LogWriter::stop() noexcept {
    std::unique_lock lock{m_lock};
    m_stopping = true;
    m_work.notify_one();
    if (m_progress.wait_for(lock, logDrainLimit, [&] { return m_done; })) {
        lock.unlock();
        m_thread.join();
        sayAtExit(linesLeft(), Ending::joined);
        return true;
    }
    // Stuck in a write that the system does not let go: the process must
    // not wait for it. From here the writer touches nothing but its flag.
    m_abandoned = true;
    lock.unlock();
    m_thread.detach();
    sayAtExit(linesLeft(), Ending::leftBehind);
    return false;
}

std::uint64_t LogWriter::linesLeft() noexcept {
    const std::lock_guard guard{m_lock};
    std::uint64_t lines = 0;
    for (std::uint64_t at = m_tail; at != m_head;) {
        Entry entry{};
        get(at, &entry, sizeof entry);
        lines += entry.kind == EntryKind::line;
        at += sizeof entry + entry.size;
    }
    return lines;
}

// --- The writer thread -------------------------------------------------------

void LogWriter::run(LogWriter& writer) noexcept {
    t_writerThread = &writer;
    {
        const std::lock_guard guard{writer.m_lock};
        writer.m_running = true;
    }
    writer.m_progress.notify_all();
    auto nextCheck = Clock::now() + checkInterval;
    for (;;) {
        const Snapshot found = writer.waitForWork(nextCheck);
        if (found.abandoned) return writer.leave();
        if (found.stopping) break;
        const auto now = Clock::now();
        if (now >= nextCheck) {
            writer.checkPath();
            writer.say(now, Pace::kept);
            nextCheck = now + checkInterval;
        }
        if (writer.hasWork(found) && (!writer.m_failing || now >= writer.m_retryAt)) writer.writeSome(found);
    }
    writer.drain();
}

// Everything handed over goes out, unless the file refuses it; then the
// lines that were dropped without a marker after them get their record.
void LogWriter::drain() noexcept {
    for (;;) {
        const Snapshot found = waitForWork(Clock::now());
        if (found.abandoned) return leave();
        if (!hasWork(found)) {
            DroppedSpan dropped;
            {
                const std::lock_guard guard{m_lock};
                dropped = std::exchange(m_dropped, DroppedSpan{});
            }
            if (dropped.lines == 0) break;
            recordDropped(dropped);
            continue;
        }
        writeSome(found);
        if (m_failing) break;
    }
    {
        const std::lock_guard guard{m_lock};
        m_done = true;
    }
    m_progress.notify_all();
}

// Left behind by teardown: the file is closed (so that its file system can
// go), nothing else is touched.
void LogWriter::leave() noexcept { closeFd(m_fd); }

LogWriter::Snapshot LogWriter::waitForWork(Clock::time_point nextCheck) noexcept {
    std::unique_lock lock{m_lock};
    for (;;) {
        if (m_stopping || m_abandoned) break;
        const auto now = Clock::now();
        if (now >= nextCheck) break;
        auto wakeAt = nextCheck;
        if (m_head != m_tail || m_ownWritten < m_ownUsed) {
            if (!m_failing || now >= m_retryAt) break;
            wakeAt = std::min(wakeAt, m_retryAt);
        }
        m_writerAsleep = true;
        m_work.wait_until(lock, wakeAt);
        m_writerAsleep = false;
    }
    return {m_tail, m_head, m_stopping, m_abandoned};
}

bool LogWriter::hasWork(const Snapshot& found) const noexcept {
    return m_ownWritten < m_ownUsed || found.tail != found.head;
}

bool LogWriter::advanceTail(std::uint64_t tail) noexcept {
    {
        const std::lock_guard guard{m_lock};
        if (m_abandoned) return false;
        m_tail = tail;
    }
    m_progress.notify_all();
    return true;
}

// Markers at the tail become records among the writer's own lines, which go
// out before the next entry: where the dropped lines would have been.
void LogWriter::takeMarkers(std::uint64_t& tail, std::uint64_t head) noexcept {
    while (tail != head && m_ownUsed == 0) {
        Entry entry{};
        get(tail, &entry, sizeof entry);
        if (entry.kind != EntryKind::dropped) return;
        DroppedSpan dropped;
        get(tail + sizeof entry, &dropped, sizeof dropped);
        tail += sizeof entry + entry.size;
        if (!advanceTail(tail)) return;
        recordDropped(dropped);
    }
}

void LogWriter::recordDropped(const DroppedSpan& dropped) noexcept {
    const RecordId* id = m_pool.config.writerRecords.linesLost;
    if (id == nullptr) return;
    beginRecord(*id)
        .addMessage()
        .addInt("lost__lines", dropped.lines)
        .addInt("lost__from__ts", dropped.fromMilliseconds)
        .addInt("lost__to__ts", dropped.toMilliseconds)
        .emit();
}

// Writes the writer's own lines and a run of whole entries from the tail in
// one call, and keeps count of what got out: a line the file took only part
// of goes on from where it stopped, at the next try.
void LogWriter::writeSome(const Snapshot& found) noexcept {
    std::uint64_t tail = found.tail;
    takeMarkers(tail, found.head);
    constexpr int mostPieces = 64;
    iovec pieces[mostPieces];
    int count = 0;
    if (m_ownWritten < m_ownUsed) pieces[count++] = {m_own + m_ownWritten, m_ownUsed - m_ownWritten};
    struct Line {
        std::uint64_t end;  // where the next entry begins
        std::size_t bytes;  // still to be written
    };
    Line lines[mostPieces];
    int lineCount = 0;
    std::size_t skip = m_resume;
    for (std::uint64_t at = tail; at != found.head && count + 2 <= mostPieces;) {
        Entry entry{};
        get(at, &entry, sizeof entry);
        if (entry.kind == EntryKind::dropped) break;  // its record first, at the next write
        count += piecesAt(at + sizeof entry + skip, entry.size - skip, pieces + count);
        at += sizeof entry + entry.size;
        lines[lineCount++] = {at, entry.size - skip};
        skip = 0;
    }
    if (count == 0) return;

    std::size_t written = 0;
    int failure = 0;
    {
        const std::lock_guard output{m_pool.outputLock};
        if (!writeAllPieces(m_fd, pieces, count, &written)) failure = errno;
    }
    const std::size_t fromOwn = std::min(written, m_ownUsed - m_ownWritten);
    m_ownWritten += fromOwn;
    written -= fromOwn;
    if (m_ownWritten == m_ownUsed) m_ownWritten = m_ownUsed = 0;
    for (int i = 0; i < lineCount; ++i) {
        if (written < lines[i].bytes) {
            m_resume += written;
            break;
        }
        written -= lines[i].bytes;
        tail = lines[i].end;
        m_resume = 0;
    }
    if (!advanceTail(tail)) return;

    if (failure == 0) {
        m_failing = false;
        return;
    }
    if (!m_failing) m_failureUnsaid = true;  // a new run of failures
    m_failing = true;
    m_everFailed.store(true, std::memory_order_relaxed);
    m_error = fileErrorName(FileCall::write, failure);
    m_retryAt = Clock::now() + retryInterval;
    say(Clock::now(), Pace::kept);
}

void LogWriter::appendOwn(const iovec* pieces, int count) noexcept {
    std::size_t size = 0;
    for (int i = 0; i < count; ++i) size += pieces[i].iov_len;
    if (size > m_ownSize - m_ownUsed) return;  // cannot happen: room for the most it ever holds
    for (int i = 0; i < count; ++i) {
        std::memcpy(m_own + m_ownUsed, pieces[i].iov_base, pieces[i].iov_len);
        m_ownUsed += pieces[i].iov_len;
    }
}

// --- The file at the path ----------------------------------------------------

void LogWriter::checkPath() noexcept {
    struct stat atPath{};
    if (::stat(m_path.data(), &atPath) == 0) {
        if (atPath.st_dev == m_device && atPath.st_ino == m_inode) return;
    } else if (errno != ENOENT) {
        return;  // cannot tell (a directory on the way no longer searchable): write on as before
    }
    reopen();
}

// Opens the path as set-up did and writes on there, the record of the
// replacement first; what the old file did not take goes whole into the new.
void LogWriter::reopen() noexcept {
    Result<OutputFile> opened = openOutputFile(m_path);
    if (!opened) {
        // Said once for as long as the path stays unusable; the old file
        // still takes the lines meanwhile.
        if (m_reopenFailure != opened.error()) m_reopenFailureUnsaid = true;
        m_reopenFailure = opened.error();
        return;
    }
    m_reopenFailure.reset();
    m_reopenFailureUnsaid = false;
    const OutputFile& file = opened.value();
    {
        const std::lock_guard output{m_pool.outputLock};
        closeFd(m_fd);
        m_fd = file.fd;
    }
    m_device = file.device;
    m_inode = file.inode;

    // Keep the own lines from the start of the one the old file took part of.
    std::size_t keep = m_ownWritten;
    while (keep > 0 && m_own[keep - 1] != '\n') --keep;
    std::memmove(m_own, m_own + keep, m_ownUsed - keep);
    m_ownUsed -= keep;
    m_ownWritten = 0;
    const std::size_t kept = m_ownUsed;
    if (file.endsInsideLine) m_own[m_ownUsed++] = '\n';
    if (const RecordId* id = m_pool.config.writerRecords.replaced) {
        beginRecord(*id).addMessage().addString("path", m_path).emit();
    }
    std::rotate(m_own, m_own + kept, m_own + m_ownUsed);
    m_resume = 0;
    m_failing = false;  // a new file: try it at once
    m_replacedUnsaid = true;
}

// --- Standard error ----------------------------------------------------------

// Never waits on standard error: a message that cannot go out now stays
// unsaid and is tried again at the next check.
void LogWriter::say(Clock::time_point now, Pace pace) noexcept {
    if (m_replacedUnsaid) {
        m_replacedUnsaid =
            !StandardErrorLine{"error: vlog: Log file was deleted or replaced. Writing on at its path."}
                 .writeWithoutWaiting();
    }
    if (m_reopenFailureUnsaid) {
        m_reopenFailureUnsaid = !StandardErrorLine{"error: vlog: Log file was deleted or replaced, and its path "
                                                   "cannot be opened: writing on into the old file. Error was: error."}
                                     .add(name(m_reopenFailure.value_or(Error::Unexpected)))
                                     .writeWithoutWaiting();
    }
    if (pace == Pace::kept && m_saidAt && now - *m_saidAt < sayInterval) return;
    if (m_failureUnsaid) {
        m_failureUnsaid = !StandardErrorLine{"error: vlog: Failed to write log. Log will be dropped. Error was: error."}
                               .add(name(m_error))
                               .writeWithoutWaiting();
        if (!m_failureUnsaid) m_saidAt = now;
        if (pace == Pace::kept) return;
    }
    std::uint64_t dropped = 0;
    {
        const std::lock_guard guard{m_lock};
        dropped = m_droppedTotal;
    }
    if (dropped > m_droppedSaid && pace == Pace::kept &&
        StandardErrorLine{"error: vlog: Log lines lost so far: "}.addDecimal(dropped).add(".").writeWithoutWaiting()) {
        m_droppedSaid = dropped;
        m_saidAt = now;
    }
}

void LogWriter::sayAtExit(std::uint64_t left, Ending ending) noexcept {
    // Left behind, the writer's own state is not ours to read.
    if (ending == Ending::joined) say(Clock::now(), Pace::atExit);
    std::uint64_t lost = left;
    {
        const std::lock_guard guard{m_lock};
        lost += m_droppedTotal;
    }
    if (left != 0) {
        (void)StandardErrorLine{"error: vlog: The log file did not take the last "}
            .addDecimal(left)
            .add(" lines before exit: they are lost.")
            .writeWithoutWaiting();
    }
    if (lost != 0 || m_everFailed.load(std::memory_order_relaxed)) {
        (void)StandardErrorLine{"error: vlog: Log lines lost in all: "}.addDecimal(lost).add(".").writeWithoutWaiting();
    }
}

// --- The queue's bytes -------------------------------------------------------

void LogWriter::put(std::uint64_t at, const void* bytes, std::size_t size) noexcept {
    if (size == 0) return;
    const std::size_t offset = static_cast<std::size_t>(at % m_queueSize);
    const std::size_t first = std::min(size, m_queueSize - offset);
    std::memcpy(m_queue + offset, bytes, first);
    std::memcpy(m_queue, static_cast<const char*>(bytes) + first, size - first);
}

void LogWriter::get(std::uint64_t at, void* bytes, std::size_t size) const noexcept {
    const std::size_t offset = static_cast<std::size_t>(at % m_queueSize);
    const std::size_t first = std::min(size, m_queueSize - offset);
    std::memcpy(bytes, m_queue + offset, first);
    std::memcpy(static_cast<char*>(bytes) + first, m_queue, size - first);
}

int LogWriter::piecesAt(std::uint64_t at, std::size_t size, iovec* out) noexcept {
    const std::size_t offset = static_cast<std::size_t>(at % m_queueSize);
    const std::size_t first = std::min(size, m_queueSize - offset);
    out[0] = {m_queue + offset, first};
    if (first == size) return 1;
    out[1] = {m_queue, size - first};
    return 2;
}

}  // namespace vemra
