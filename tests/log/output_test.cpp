// Where lines go: standard output, standard error and the log file, with the
// file's opening rules, its error names, failed writes, and many writers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.hpp"
#include "testsupport/captured_fd.hpp"

namespace vemra {
namespace {

using test::CapturedFd;
using test::LogTest;
using test::readFile;
using test::splitLines;

class OutputTest : public LogTest {};

TEST_F(OutputTest, StandardOutputAndStandardErrorStayOpenAfterTeardown) {
    struct Case { LogOutput::Kind kind; int fd; };
    for (const Case c : {Case{LogOutput::Kind::standardOutput, 1}, Case{LogOutput::Kind::standardError, 2}}) {
        CapturedFd captured{c.fd};
        LogConfig config = defaultLogConfig;
        config.output.kind = c.kind;
        ASSERT_TRUE(logSetup(heapAllocator(), config).ok());
        beginRecord(Level::info).addString("id", "msx").emit();
        logTeardown();
        EXPECT_NE(::fcntl(c.fd, F_GETFD), -1) << c.fd;
        const auto lines = splitLines(captured.text());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(lines[0].size() - 7), " id=msx");
    }
}

TEST_F(OutputTest, ExistingFileIsAppendedToAcrossSetUps) {
    {
        std::ofstream{m_logPath} << "earlier run\n";
    }
    for (unsigned run = 0; run < 2; ++run) {
        setUpFile();
        beginRecord(Level::info).addInt("run", run).emit();
        logTeardown();
    }
    const auto lines = this->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 6), " run=0");
    EXPECT_EQ(lines[2].substr(lines[2].size() - 6), " run=1");
}

// Another writer appending to the same file between two lines keeps its
// bytes: lines are appended, not written at a position fixed at set-up.
TEST_F(OutputTest, SecondWriterOfTheFileLosesNothing) {
    for (const bool existed : {true, false}) {
        ::unlink(m_logPath.c_str());
        if (existed) std::ofstream{m_logPath} << "old\n";
        setUpFile();
        beginRecord(Level::info).addInt("n", 1u).emit();
        ASSERT_TRUE(logFlush(std::chrono::seconds{10}));
        {
            std::ofstream{m_logPath, std::ios::app} << "other writer\n";
        }
        beginRecord(Level::info).addInt("n", 2u).emit();
        logTeardown();
        auto lines = this->lines();
        if (existed) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), "old");
            lines.erase(lines.begin());
        }
        ASSERT_EQ(lines.size(), 3u) << existed;
        EXPECT_EQ(lines[1], "other writer");
        EXPECT_EQ(lines[2].substr(lines[2].size() - 4), " n=2");
    }
}

TEST_F(OutputTest, MissingFileIsCreatedWithModeLessUmask) {
    struct Case { mode_t umask; mode_t mode; };
    for (const Case c : {Case{022, 0644}, Case{0, 0666}, Case{077, 0600}}) {
        ::unlink(m_logPath.c_str());
        const mode_t saved = ::umask(c.umask);
        setUpFile();
        ::umask(saved);
        struct stat status{};
        ASSERT_EQ(::stat(m_logPath.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, c.mode) << std::oct << c.umask;
        logTeardown();
    }
}

TEST_F(OutputTest, PathLengthLimit) {
    // "./" steps keep every component short, so only the total length counts.
    const auto pathOfSize = [&](std::size_t size) {
        std::string path = m_dir.path().string() + "/";
        const std::string name = "x.log";
        while (path.size() + name.size() < size) path += (size - path.size() - name.size()) >= 2 ? "./" : "/";
        return path + name;
    };
    const std::string longest = pathOfSize(4095);
    ASSERT_EQ(longest.size(), 4095u);
    EXPECT_TRUE(logSetup(heapAllocator(), fileLogConfig(longest)).ok());
    logTeardown();
    EXPECT_EQ(::access(m_dir.file("x.log").c_str(), F_OK), 0);

    const std::string tooLong = pathOfSize(4096);
    ASSERT_EQ(tooLong.size(), 4096u);
    const Status status = logSetup(heapAllocator(), fileLogConfig(tooLong));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), Error::NameTooLong);
}

TEST_F(OutputTest, FileFailuresAreNamed) {
    const std::string regular = m_dir.file("regular");
    std::ofstream{regular} << "x";
    const std::string loop = m_dir.file("loop");
    ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
    ASSERT_EQ(::mkfifo(m_dir.file("fifo").c_str(), 0600), 0);
    struct Case { std::string path; Error error; };
    const Case cases[] = {
        {m_dir.path().string(), Error::IsDir},
        {m_dir.file("missing/vemra.log"), Error::FileNotFound},
        {"", Error::FileNotFound},
        {regular + "/vemra.log", Error::NotDir},
        {loop, Error::SymLinkLoop},
        {m_dir.file("fifo"), Error::Unseekable},  // opens read-write without blocking, cannot seek
        {std::string{"vemra\0.log", 10}, Error::InvalidArgument},
    };
    for (const Case& c : cases) {
        const Status status = logSetup(heapAllocator(), fileLogConfig(c.path));
        ASSERT_FALSE(status.ok()) << c.path;
        EXPECT_EQ(name(status.error()), name(c.error)) << c.path;
        EXPECT_TRUE(beginRecord(Level::error).inert()) << c.path;  // no pool in place
    }
}

TEST_F(OutputTest, FileWithoutWritePermissionIsAccessDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may open any file for writing";
    std::ofstream{m_logPath} << "x";
    ASSERT_EQ(::chmod(m_logPath.c_str(), 0444), 0);
    const Status status = logSetup(heapAllocator(), fileConfig());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), Error::AccessDenied);
}

// A file that never takes a line: the failure is said once, not once a
// line, and what never got out is counted at teardown.
TEST_F(OutputTest, FailedWriteIsSaidOnceAndLostLinesAtTeardown) {
    CapturedFd standardError{2};
    ASSERT_TRUE(logSetup(heapAllocator(), fileLogConfig("/dev/full")).ok());
    for (unsigned i = 0; i < 40; ++i) beginRecord(Level::info).addInt("n", i).emit();  // more than the pool holds
    logTeardown();
    EXPECT_EQ(standardError.text(),
              "error: vlog: Failed to write log. Log will be dropped. Error was: error.NoSpaceLeft\n"
              "error: vlog: The log file did not take the last 40 lines before exit: they are lost.\n"
              "error: vlog: Log lines lost in all: 40.\n");
}

// Lines longer than one piece, from many threads at once, each arrive whole.
TEST_F(OutputTest, LinesFromManyThreadsNeverInterleave) {
    // A queue that holds the whole burst (15 MB): this case is about whole
    // lines, not about the ones a burst beyond the queue drops.
    LogConfig config = defaultLogConfig;
    config.queueSize = 64 << 20;
    setUpFile(config);
    constexpr unsigned threads = 8;
    constexpr unsigned perThread = 300;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            const std::string payload(1000 + 1500 * t, static_cast<char>('a' + t));  // some spill into overflow
            for (unsigned i = 0; i < perThread; ++i) {
                beginRecord(Level::info).addInt("t", t).addInt("i", i).addString("p", payload).emit();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    const auto lines = this->lines();
    ASSERT_EQ(lines.size(), threads * perThread);
    std::vector<unsigned> next(threads, 0);
    for (const std::string& line : lines) {
        const std::size_t at = line.find(" t=");
        ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
        const unsigned t = line[at + 3] - '0';
        ASSERT_LT(t, threads);
        const std::string expectedTail = " t=" + std::to_string(t) + " i=" + std::to_string(next[t]++) + " p=" +
                                         std::string(1000 + 1500 * t, static_cast<char>('a' + t));
        EXPECT_EQ(line.substr(at), expectedTail);
        EXPECT_EQ(at, 25u);  // right after an INFO header: nothing of another line before it
    }
}

// An existing file whose last line was cut short by an earlier writer: the
// first record starts on a line of its own, and a whole file gets no empty line.
TEST_F(OutputTest, FirstRecordAfterATornFileStartsOnItsOwnLine) {
    struct Case { std::string before; std::vector<std::string> lines; };
    const Case cases[] = {
        {"", {"n=1"}},
        {"whole\n", {"whole", "n=1"}},
        {"@ts=1718000000123 @l=INFO @src=\"src/ma", {"@ts=1718000000123 @l=INFO @src=\"src/ma", "n=1"}},
    };
    for (const Case& c : cases) {
        std::ofstream{m_logPath, std::ios::trunc} << c.before;
        setUpFile();
        beginRecord(Level::info).addInt("n", 1u).emit();
        logTeardown();
        auto lines = this->lines();
        ASSERT_EQ(lines.size(), c.lines.size()) << c.before;
        lines.back() = lines.back().substr(lines.back().size() - 3);
        EXPECT_EQ(lines, c.lines) << c.before;
        EXPECT_EQ(written().back(), '\n');
    }
}

// A write that fails part-way leaves the start of a line behind (here a full
// non-blocking pipe). The next line that gets out starts with a line feed of
// its own, however many writes failed in between; lines after it need none.
TEST_F(OutputTest, LineAfterAFailedPartialWriteStartsOnItsOwnLine) {
    CapturedFd standardError{2};
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK), 0);
    // Two pages: the first line takes most of one, the second fills the
    // other and gets no further.
    ASSERT_EQ(::fcntl(pipeFds[1], F_SETPIPE_SZ, 8192), 8192);
    const int savedOutput = ::dup(1);
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[1]);
    ASSERT_TRUE(logSetup(heapAllocator(), defaultLogConfig).ok());

    std::string received;
    const auto drain = [&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    };
    const std::string payload(3000, 'p');
    beginRecord(Level::info).addString("a", payload).emit();            // fits
    beginRecord(Level::info).addString("b", payload + payload).emit();  // cut where the pipe is full
    beginRecord(Level::info).addString("c", "lost").emit();   // nothing gets out
    drain();
    beginRecord(Level::info).addString("d", "next").emit();
    beginRecord(Level::info).addString("e", "after").emit();
    drain();
    logTeardown();
    ::dup2(savedOutput, 1);
    ::close(savedOutput);
    ::close(pipeFds[0]);

    const auto lines = splitLines(received);
    ASSERT_EQ(lines.size(), 4u) << received.substr(0, 200);
    EXPECT_EQ(lines[0].substr(26), "a=" + payload);
    EXPECT_TRUE(lines[1].find(" b=ppp") != std::string::npos) << lines[1].substr(0, 60);
    EXPECT_LT(lines[1].size(), 2 * payload.size()) << "the second line was not cut";
    EXPECT_EQ(lines[2].substr(26), "d=next");
    EXPECT_EQ(lines[3].substr(26), "e=after");
    const std::string failure = "error: vlog: Failed to write log. Log will be dropped. Error was: error.WouldBlock\n";
    EXPECT_EQ(standardError.text(), failure + failure);
}

void ignoreSignal(int) {}

// A writer blocked on a full pipe is interrupted by signals (no SA_RESTART)
// and sees short writes; every line still arrives whole and in order.
TEST_F(OutputTest, InterruptedAndPartialWritesAreCompleted) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
    struct sigaction action{};
    action.sa_handler = ignoreSignal;
    struct sigaction saved{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

    const int savedOutput = ::dup(1);
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[1]);
    ASSERT_TRUE(logSetup(heapAllocator(), defaultLogConfig).ok());

    constexpr unsigned lineCount = 50;
    const std::string payload(15000, 'p');  // header, fixed and overflow pieces
    std::atomic<bool> done{false};
    std::thread writer{[&] {
        for (unsigned i = 0; i < lineCount; ++i) beginRecord(Level::info).addInt("i", i).addString("p", payload).emit();
        done = true;
    }};
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    std::string received;
    char buffer[1000];
    for (bool finished = false; !finished;) {
        finished = done;  // read before draining: whatever the writer wrote is in the pipe by then
        if (!finished) ::pthread_kill(writer.native_handle(), SIGUSR1);
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
        ::usleep(50);
    }
    writer.join();
    logTeardown();
    ::dup2(savedOutput, 1);
    ::close(savedOutput);
    ::close(pipeFds[0]);
    ::sigaction(SIGUSR1, &saved, nullptr);

    const auto lines = splitLines(received);
    ASSERT_EQ(lines.size(), lineCount);
    for (unsigned i = 0; i < lineCount; ++i) {
        EXPECT_EQ(lines[i].substr(26), "i=" + std::to_string(i) + " p=" + payload) << i;
    }
}

}  // namespace
}  // namespace vemra
