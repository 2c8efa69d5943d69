// Following a log file like tail -F, record by record into the latest run.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "watch/watch.hpp"

namespace vemra::watch {
namespace {

// No record is this long: a longer "line" is no record and is dropped
// rather than held.
constexpr std::size_t longestLine = std::size_t{1} << 20;

// A pipe read at most this much a look: a writer faster than the watch
// must not keep the view from being drawn.
constexpr std::size_t pipeBytesPerPoll = std::size_t{16} << 20;

constexpr std::string_view waitingForTheLog = "waiting for the log to appear";
constexpr std::string_view waitingForThePlayer = "waiting for the player: nothing writes to the pipe";
constexpr std::string_view logDiskFull =
    "the log's disk is full: the player goes on, but its lines are lost until there is room";

}  // namespace

void Watcher::reopen() {
    m_fd = Fd{};
    m_offset = 0;
    m_partial.clear();
    m_splitter = logtools::RunSplitter{};
    m_run.reset();
}

void Watcher::poll() {
    struct stat named {};
    const bool exists = ::stat(m_path.c_str(), &named) == 0;
    if (m_fd) {
        struct stat open {};
        const bool replaced = !exists || named.st_ino != m_inode;
        // A pipe has no size to be truncated to.
        const bool truncated =
            m_regular && ::fstat(m_fd.get(), &open) == 0 && std::uint64_t(open.st_size) < m_offset;
        if (replaced && exists) {
            reopen();
            m_note = "the log was replaced: reading the new one from its start";
        } else if (truncated) {
            reopen();
            m_note = "the log was truncated: reading it from its start";
        }
    }
    if (!m_fd) {
        if (!exists) {
            if (!m_run) m_note = std::string{waitingForTheLog};
            return;
        }
        // Without O_NONBLOCK a FIFO's open waits for a writer, and the watch
        // would show nothing until the player came.
        Result<Fd> opened = openPath(m_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (!opened) return;
        m_fd = std::move(opened).value();
        m_inode = named.st_ino;
        m_regular = S_ISREG(named.st_mode);
        if (m_note == waitingForTheLog) m_note.clear();
    }
    char chunk[65536];
    for (std::size_t taken = 0;;) {
        // A pipe cannot be read at an offset: it is read as it comes.
        const ssize_t n = m_regular ? ::pread(m_fd.get(), chunk, sizeof chunk, off_t(m_offset))
                                    : ::read(m_fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (!m_regular) {
            // End of data on a pipe: nobody writes to it (yet, or any more);
            // a FIFO's next writer is read through the same descriptor.
            // Nothing new (EAGAIN): a writer has it open.
            const bool writer = n > 0 || (n < 0 && errno == EAGAIN);
            if (!writer && m_note.empty()) m_note = std::string{waitingForThePlayer};
            if (writer && m_note == waitingForThePlayer) m_note.clear();
        }
        if (n <= 0) break;  // the end of the file, or nothing new in the pipe (EAGAIN)
        m_offset += std::uint64_t(n);
        m_partial.append(chunk, std::size_t(n));
        const std::size_t lastFeed = m_partial.rfind('\n');
        if (lastFeed != std::string::npos) {
            take(std::string_view{m_partial}.substr(0, lastFeed + 1));
            m_partial.erase(0, lastFeed + 1);
        } else if (m_partial.size() > longestLine) {
            m_partial.clear();
        }
        if (!m_regular && (taken += std::size_t(n)) >= pipeBytesPerPoll) return;
    }
    m_caughtUp = true;
}

void Watcher::take(std::string_view lines) {
    logtools::LineCounts counts;
    logtools::walkText(lines, counts, [&](const logtools::Record& record, std::size_t) {
        if (m_splitter.begins(record)) {
            // The runs read while catching up at the start are no news.
            if (m_run && m_caughtUp) m_note = "a new run began in the log: watching it";
            m_run.emplace(record.ts);
            ++m_runs;
        }
        m_run->add(record);
        if (m_splitter.mixed()) m_run->mixed();
    });
}

WatchStatus Watcher::status(std::uint64_t nowMs) {
    WatchStatus status;
    if (m_run) status = m_run->status(nowMs);
    status.runNumber = m_runs;
    status.note = m_note;
    // A silent log on a full disk is a player that goes on without its log,
    // not one that hangs: the one thing the crew can do something about.
    struct statvfs disk {};
    if (m_run && m_regular && m_fd && nowMs > m_run->lastTs() + logSilenceAlarmMs &&
        ::fstatvfs(m_fd.get(), &disk) == 0 && disk.f_bavail == 0)
        status.note = (status.note.empty() ? "" : status.note + "; ") + std::string{logDiskFull};
    return status;
}

void Watcher::acknowledge() {
    if (m_run) m_run->acknowledge();
    m_note.clear();
}

}  // namespace vemra::watch
