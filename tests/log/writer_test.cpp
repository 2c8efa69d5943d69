// The log file's writer thread: lines that wait for a file that does not
// take them, lines dropped past the queue and said in the file, a file that
// is frozen, deleted or replaced, and standard error that nobody reads.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.hpp"
#include "testsupport/captured_fd.hpp"
#include "testsupport/freezable_file_system.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using test::CapturedFd;
using test::LogTest;

// The writer's records as the catalogue words them, but names of our own.
constexpr RecordId linesLost{Level::warn, "lost", "message lost__lines lost__from__ts lost__to__ts", "Lines lost."};
constexpr RecordId replaced{Level::warn, "replaced", "message path", "Replaced."};

std::uint64_t wallMilliseconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The value of `key` in a logfmt line, unquoted; empty when it has none.
std::string valueOf(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    std::size_t start = at + key.size() + 2;
    const bool quoted = start < line.size() && line[start] == '"';
    start += quoted ? 1 : 0;
    const std::size_t end = line.find(quoted ? '"' : ' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Waits for `done`, checking every millisecond, for at most `limit`.
template <typename Condition>
bool waitFor(Condition done, std::chrono::milliseconds limit = 10s) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class WriterTest : public LogTest {
protected:
    static LogConfig withRecords(std::uint64_t queueSize = defaultQueueSize) {
        LogConfig config = defaultLogConfig;
        config.queueSize = queueSize;
        config.writerRecords = {&linesLost, &replaced};
        return config;
    }
};

// SIGXFSZ ignored, as the player does: a write past the limit fails instead.
class FileSizeLimit {
public:
    FileSizeLimit() {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &m_savedAction);
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
    }
    ~FileSizeLimit() {
        lift();
        ::sigaction(SIGXFSZ, &m_savedAction, nullptr);
    }
    void set(rlim_t bytes) {
        const rlimit limit{bytes, m_saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &m_saved); }

private:
    rlimit m_saved{};
    struct sigaction m_savedAction{};
};

// A file that stops taking lines in the middle of one (a file-size limit,
// as a full disk does) and takes them again later: the lines that fit the
// queue wait and come out whole, in order, the line that was cut included;
// those past the queue are dropped, and one record where they would have
// been says how many and when. Standard error hears of it once, and of the
// count at teardown.
TEST_F(WriterTest, LinesWaitForAFileThatIsFullAndThoseBeyondTheQueueAreSaid) {
    FileSizeLimit limit;
    CapturedFd standardError{2};
    constexpr std::uint64_t queueSize = 16 * 1024;
    setUpFile(withRecords(queueSize));
    const std::string payload(100, 'p');
    for (unsigned i = 0; i < 10; ++i) beginRecord(Level::info).addInt("before", i).emit();
    ASSERT_TRUE(logFlush(10s));
    limit.set(written().size() + 60);  // inside the next line

    const std::uint64_t from = wallMilliseconds();
    constexpr unsigned handedOver = 400;  // about 56 kB: far more than the queue
    for (unsigned i = 0; i < handedOver; ++i) beginRecord(Level::info).addInt("n", i).addString("p", payload).emit();
    const std::uint64_t to = wallMilliseconds();
    const std::string failure = "error: vlog: Failed to write log. Log will be dropped. Error was: error.FileTooBig\n";
    ASSERT_TRUE(waitFor([&] { return standardError.text() == failure; })) << standardError.text();
    limit.lift();
    EXPECT_FALSE(logFlush(10s));  // everything out that waited; some were dropped
    beginRecord(Level::info).addString("after", "room").emit();
    logTeardown();

    const auto lines = this->lines();
    ASSERT_GT(lines.size(), 12u);
    for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("@ts=")) << line;
    std::size_t at = 10;
    unsigned next = 0;
    for (; at < lines.size() && valueOf(lines[at], "n") == std::to_string(next); ++at, ++next)
        EXPECT_EQ(valueOf(lines[at], "p"), payload) << lines[at];
    // About as many as the queue holds went out; the rest were lost.
    EXPECT_GT(next, 50u);
    EXPECT_LT(next, handedOver);
    ASSERT_EQ(lines.size(), at + 2);
    const std::string& lost = lines[at];
    EXPECT_NE(lost.find(" @l=WARN @src=lost message=\"Lines lost.\" "), std::string::npos) << lost;
    EXPECT_EQ(valueOf(lost, "lost__lines"), std::to_string(handedOver - next));
    const std::uint64_t lostFrom = std::stoull(valueOf(lost, "lost__from__ts"));
    const std::uint64_t lostTo = std::stoull(valueOf(lost, "lost__to__ts"));
    EXPECT_LE(from, lostFrom);
    EXPECT_LE(lostFrom, lostTo);
    EXPECT_LE(lostTo, to);
    EXPECT_EQ(valueOf(lines.back(), "after"), "room");
    EXPECT_EQ(standardError.text(),
              failure + "error: vlog: Log lines lost in all: " + std::to_string(handedOver - next) + ".\n");
}

// A frozen file system holds the writer in its write for as long as it
// likes: the threads that log never wait for it, and teardown leaves it
// behind after its limit, saying how many lines were lost. Once thawed, the
// file holds only whole lines.
TEST_F(WriterTest, AFrozenFileHoldsUpNoThreadThatLogsNorTheTeardown) {
    test::FreezableFileSystem disk{m_dir.path() / "disk"};
    if (!disk.mounted()) GTEST_SKIP() << disk.failure();
    m_logPath = (disk.path() / "vemra.log").string();
    CapturedFd standardError{2};
    setUpFile(withRecords(64 * 1024));
    for (unsigned i = 0; i < 10; ++i) beginRecord(Level::info).addInt("before", i).emit();
    ASSERT_TRUE(logFlush(10s));
    ASSERT_TRUE(disk.freeze());

    constexpr unsigned threads = 4;
    constexpr unsigned perThread = 1000;  // 4000 lines of 230 bytes: far more than the queue
    const std::string payload(200, 'p');
    std::vector<std::thread> loggers;
    for (unsigned t = 0; t < threads; ++t)
        loggers.emplace_back([&, t] {
            for (unsigned i = 0; i < perThread; ++i)
                beginRecord(Level::info).addInt("t", t).addInt("i", i).addString("p", payload).emit();
        });
    for (std::thread& logger : loggers) logger.join();  // none waited for the disk, or this would not return
    logTeardown();
    const std::string said = standardError.text();
    disk.thaw();

    // All of them lost, as far as this process can tell: waiting at exit,
    // or dropped.
    const std::string left = "error: vlog: The log file did not take the last ";
    ASSERT_EQ(said.find(left), 0u) << said;
    const std::uint64_t waiting = std::stoull(said.substr(left.size()));
    EXPECT_GT(waiting, 0u);
    EXPECT_EQ(said, left + std::to_string(waiting) + " lines before exit: they are lost.\n" +
                        "error: vlog: Log lines lost in all: " + std::to_string(threads * perThread) + ".\n");
    const auto lines = test::splitLines(test::readFile(m_logPath));
    ASSERT_GE(lines.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(valueOf(lines[i], "before"), std::to_string(i));
}

// A log file deleted, or replaced by another file, under the writer: within
// seconds the file at the path is the log again, with the record that says
// so first (after what the other file held, on a line of its own), and
// standard error hears of it once.
TEST_F(WriterTest, ADeletedOrReplacedFileIsSaidAndTheLogGoesOnAtItsPath) {
    struct Case {
        std::string name;
        std::string replacement;  // what the file at the path holds; none: deleted
        bool deleted;
    };
    const Case cases[] = {
        {"deleted", "", true},
        {"replaced", "other\n", false},
        {"replaced by a file ending inside a line", "other", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(m_logPath.c_str());
        CapturedFd standardError{2};
        setUpFile(withRecords());
        beginRecord(Level::info).addString("to", "old").emit();
        ASSERT_TRUE(logFlush(10s));
        const std::string other = m_dir.file("other");
        ::unlink(m_logPath.c_str());
        if (!c.deleted) {
            std::ofstream{other} << c.replacement;
            ASSERT_EQ(::rename(other.c_str(), m_logPath.c_str()), 0);
        }
        unsigned handedOver = 0;
        ASSERT_TRUE(waitFor([&] {
            beginRecord(Level::info).addInt("n", handedOver++).emit();
            return test::readFile(m_logPath).find("Replaced.") != std::string::npos;
        }));
        beginRecord(Level::info).addString("to", "new").emit();
        logTeardown();

        const auto lines = this->lines();
        const std::size_t first = c.replacement.empty() ? 0 : 1;
        ASSERT_GE(lines.size(), first + 2);
        if (first != 0) {
            EXPECT_EQ(lines[0], "other");
        }
        EXPECT_NE(lines[first].find(" @l=WARN @src=replaced message=Replaced. path=" + m_logPath),
                  std::string::npos)
            << lines[first];
        // The lines after it follow on in order, none torn.
        for (std::size_t i = first + 1; i + 1 < lines.size(); ++i) {
            EXPECT_FALSE(valueOf(lines[i], "n").empty()) << lines[i];
            if (i > first + 1) {
                EXPECT_EQ(std::stoul(valueOf(lines[i], "n")), std::stoul(valueOf(lines[i - 1], "n")) + 1);
            }
        }
        EXPECT_EQ(valueOf(lines.back(), "to"), "new");
        EXPECT_EQ(standardError.text(), "error: vlog: Log file was deleted or replaced. Writing on at its path.\n");
    }
}

// Standard error on a pipe that is full and that nobody reads: the writer's
// failure messages are left unsaid rather than waited for, and neither the
// threads that log nor teardown are held up.
TEST_F(WriterTest, StandardErrorThatNobodyReadsHoldsUpNothing) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK), 0);
    while (::write(pipeFds[1], "f", 1) == 1) {
    }
    ::fcntl(pipeFds[1], F_SETFL, 0);  // blocking again, as a launcher's pipe is
    const int savedError = ::dup(2);
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[1]);

    ASSERT_TRUE(logSetup(heapAllocator(), fileLogConfig("/dev/full")).ok());
    for (unsigned i = 0; i < 100; ++i) beginRecord(Level::info).addInt("n", i).emit();
    logTeardown();
    ::dup2(savedError, 2);
    ::close(savedError);

    std::string received;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    EXPECT_EQ(received.find_first_not_of('f'), std::string::npos);
}

}  // namespace
}  // namespace vemra
