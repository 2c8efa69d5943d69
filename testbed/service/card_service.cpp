// The private card service as a C++ fixture: cards-service started and
// stopped by process id.

#include "testbed/card_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vemra::test {
namespace {

using namespace std::chrono_literals;

// The player takes --card-gfx-0 to --card-gfx-3.
constexpr unsigned maxGraphicsCards = 4;

// A file that cannot be opened reads as empty text; pcscdProcess relies on this when there is no
// id file.
std::string readFile(const std::string& path) {
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Accepts any kind of file, so it serves for the socket as well as for the environment file.
bool exists(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// Polls every 10 ms and yields the exit code, or 128 plus the signal number, so 143 after SIGTERM.
// -1 means still running at the limit, -2 that the process cannot be waited for. Any result but -1
// means the pid is finished with and must not be used again. A limit of zero still checks once.
int waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR) return -2;  // not our child any more
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

// Starts the script and returns once its environment has been read. Failures do not throw: they
// leave a text in m_failure and m_started unset, and the destructor still cleans up whatever was
// made by then.
CardService::CardService(const CardServiceOptions& options) {
    // The process id keeps test processes running side by side apart. The variable set next points
    // the pcsc-lite client in this process to the socket, and the child inherits it.
    m_socket = "/tmp/vemra-card-service-" + std::to_string(::getpid()) + ".comm";
    ::setenv("PCSCLITE_CSOCK_NAME", m_socket.c_str(), 1);

    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char work[] = "/tmp/vemra-card-service.XXXXXX";
    if (::mkdtemp(work) == nullptr) {
        m_failure = "cannot make a temporary directory";
        return;
    }
    m_workDirectory = work;
    const std::string info = m_workDirectory + "/environment";
    const std::string log = m_workDirectory + "/service.log";

    std::vector<std::string> args{"/bin/bash", VEMRA_CARDS_SCRIPT, "--cards-bin", VEMRA_CARDS_BIN,
                                  "--socket", m_socket, "--timeout", std::to_string(options.timeoutSeconds),
                                  "--graphics", std::to_string(options.graphicsCards)};
    if (!options.musicCard) args.push_back("--no-music");
    if (!options.latency.empty()) args.insert(args.end(), {"--latency", options.latency});
    for (const std::string& card : options.cardOptions) args.insert(args.end(), {"--card", card});
    // The command publishes its environment and then lives as long as our pipe.
    args.insert(args.end(), {"--", "/bin/sh", "-c",
                             "env > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec cat > /dev/null", info});

    int pipeFds[2];
    // Close-on-exec matters for the write end: if the service inherited it, closing ours would
    // never bring the end of input that stops the command. The dup2 onto descriptor 0 gives a copy
    // without the flag, so the read end survives the exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        m_failure = "cannot make a pipe";
        return;
    }
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // Should the test die without cleaning up, the service still stops.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, and then no signal would come. A
        // changed parent id shows that case.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(pipeFds[0], 0);
        // Both output streams go to the log, whose text is added to the failure message if the
        // start fails.
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    // Holding this end open keeps the command alive; stop closes it.
    m_input = pipeFds[1];
    if (m_pid < 0) {
        m_failure = "cannot fork";
        return;
    }

    // Five seconds more than the limit passed as --timeout, so the script's own limit runs out
    // first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{options.timeoutSeconds + 5};
    // The command renames the finished file into place, so once it exists it is complete.
    while (!exists(info)) {
        // Serves both as the pause between checks and as the test for an early exit; -1 means the
        // service is still running.
        const int status = waitForExit(m_pid, 20ms);
        if (status != -1 || std::chrono::steady_clock::now() >= deadline) {
            // This process has already been collected, so stop must not wait for it or signal it.
            // After a mere timeout the id stays, and stop ends the service.
            if (status != -1) m_pid = -1;
            m_failure = "the card service did not start (status " + std::to_string(status) + "):\n" + readFile(log);
            return;
        }
    }
    std::istringstream lines{readFile(info)};
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first equals sign, so "A=b=c" becomes the name A and the value "b=c".
        const auto equals = line.find('=');
        if (equals != std::string::npos) m_environment.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    m_runDirectory = variable("VEMRA_CARDS_RUN_DIR");
    m_started = true;
}

// The service is stopped first because it writes to the log. rmdir removes only an empty
// directory, so a new file in the work directory must be added to this list.
CardService::~CardService() {
    stop();
    if (!m_workDirectory.empty()) {
        for (const char* name : {"/environment", "/environment.tmp", "/service.log"})
            ::unlink((m_workDirectory + name).c_str());
        ::rmdir(m_workDirectory.c_str());
    }
}

// Closing the pipe ends the command's input, which is the normal way to stop. SIGTERM follows only
// if the service is still running after 15 seconds, so a call can take about 30. Yields the status
// from waitForExit, or -1 when there is no process, as on a second call.
int CardService::stop() {
    if (m_input >= 0) {
        ::close(m_input);
        m_input = -1;
    }
    if (m_pid <= 0) return -1;
    int status = waitForExit(m_pid, 15s);
    if (status == -1) {
        ::kill(m_pid, SIGTERM);
        status = waitForExit(m_pid, 15s);
    }
    m_pid = -1;
    m_started = false;
    return status;
}

// Reads the id afresh on each call, since stopPcscd and startPcscd change it. Yields -1 when the
// service is not started or the id file is missing or empty.
pid_t CardService::pcscdProcess() const {
    if (!m_started) return -1;
    const std::string text = readFile(m_runDirectory + "/pcscd.pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
}

// Signals the service process, not pcscd itself, then waits until both the id file and the socket
// are gone. False after the limit does not take the request back.
bool CardService::stopPcscd(std::chrono::milliseconds limit) {
    if (!m_started || ::kill(m_pid, SIGUSR1) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The service removes the id file once pcscd has ended.
    while (pcscdProcess() > 0 || exists(m_socket)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The counterpart of stopPcscd: it waits for a process id and for the socket, because clients need
// the socket to connect.
bool CardService::startPcscd(std::chrono::milliseconds limit) {
    if (!m_started || ::kill(m_pid, SIGUSR2) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pcscdProcess() <= 0 || !exists(m_socket)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A name that is not set gives an empty string, which the reader functions take to mean that there
// is no such card.
std::string CardService::variable(const std::string& name) const {
    for (const auto& [key, value] : m_environment)
        if (key == name) return value;
    return {};
}

std::string CardService::graphicsReader(unsigned index) const {
    return variable("VEMRA_READER_GFX_" + std::to_string(index));
}

std::string CardService::musicReader() const { return variable("VEMRA_READER_MSX"); }

std::vector<std::string> CardService::readerOptions() const {
    std::vector<std::string> options = graphicsReaderOptions(maxGraphicsCards);
    if (std::string reader = musicReader(); !reader.empty()) options.insert(options.end(), {"--card-msx", std::move(reader)});
    return options;
}

// Yields pairs of option and reader name, numbered from 0. Asking for four when the service holds
// two gives --card-gfx-0 and --card-gfx-1 only.
std::vector<std::string> CardService::graphicsReaderOptions(unsigned graphicsCards) const {
    std::vector<std::string> options;
    for (unsigned i = 0; i < graphicsCards && i < maxGraphicsCards; ++i) {
        std::string reader = graphicsReader(i);
        if (reader.empty()) break;  // the service holds no more
        options.insert(options.end(), {"--card-gfx-" + std::to_string(i), std::move(reader)});
    }
    return options;
}

}  // namespace vemra::test
