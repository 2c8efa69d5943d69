// Following a log file like tail -F, record by record into the latest run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "watch/watch.hpp"

namespace vemra::watch {
namespace {

// No record is this long: a longer "line" is no record and is dropped
// rather than held.
constexpr std::size_t longestLine = std::size_t{1} << 20;

constexpr std::string_view waitingForTheLog = "waiting for the log to appear";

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
        const bool truncated = ::fstat(m_fd.get(), &open) == 0 && std::uint64_t(open.st_size) < m_offset;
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
        Result<Fd> opened = openPath(m_path, O_RDONLY | O_CLOEXEC);
        if (!opened) return;
        m_fd = std::move(opened).value();
        m_inode = named.st_ino;
        if (m_note == waitingForTheLog) m_note.clear();
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::pread(m_fd.get(), chunk, sizeof chunk, off_t(m_offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        m_offset += std::uint64_t(n);
        m_partial.append(chunk, std::size_t(n));
        const std::size_t lastFeed = m_partial.rfind('\n');
        if (lastFeed != std::string::npos) {
            take(std::string_view{m_partial}.substr(0, lastFeed + 1));
            m_partial.erase(0, lastFeed + 1);
        } else if (m_partial.size() > longestLine) {
            m_partial.clear();
        }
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
    });
}

WatchStatus Watcher::status(std::uint64_t nowMs) {
    WatchStatus status;
    if (m_run) status = m_run->status(nowMs);
    status.runNumber = m_runs;
    status.note = m_note;
    return status;
}

void Watcher::acknowledge() {
    if (m_run) m_run->acknowledge();
    m_note.clear();
}

}  // namespace vemra::watch
