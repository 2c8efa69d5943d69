#pragma once
// A program run as a child process of a test or benchmark, with exactly the
// argument vector, environment, standard descriptors and file-size limit
// asked for: the one way the tests start a program.
// A child still running when its owner goes is killed, and it is killed too
// should the test process die first.
//
//   ChildSetup setup;
//   setup.arguments = {player, "--log-path", log};
//   setup.standard = {devNull, output.get(), -1};   // standard error closed
//   ChildProcess child{player, setup};
//   int status = child.waitForExit(15s);             // 128 + n after signal n

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testbed/card_service.hpp"

extern char** environ;

namespace vemra::test {

// Environment changes: a value sets the variable, nothing removes it.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment, "NAME=value" a variable, with `changes` made.
inline std::vector<std::string> environmentWith(const Environment& changes) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable{*entry};
        const std::string_view name = variable.substr(0, variable.find('='));
        if (std::none_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == name; }))
            environment.emplace_back(variable);
    }
    for (const auto& [name, value] : changes)
        if (value) environment.push_back(name + "=" + *value);
    return environment;
}

struct ChildSetup {
    std::vector<std::string> arguments;  // the argument vector, program name first (may be empty)
    Environment environment;             // changes to the test's own environment
    // Descriptors 0, 1 and 2 of the child: a descriptor of the test's, or -1
    // to leave it closed.
    std::array<int, 3> standard{0, 1, 2};
    int descriptor3 = -1;                 // when not -1, a descriptor of the test's that becomes the child's 3
    std::optional<rlim_t> fileSizeLimit;  // RLIMIT_FSIZE in bytes, soft and hard
    std::string workingDirectory;         // empty: the test's
};

class ChildProcess {
public:
    ChildProcess(const std::string& program, const ChildSetup& setup) {
        // Everything the child needs is made before fork(): between fork and
        // exec a child of a threaded process may only make system calls.
        std::vector<std::string> environment = environmentWith(setup.environment);
        std::vector<std::string> arguments = setup.arguments;
        std::vector<char*> argv, envp;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (std::string& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const std::array<int, 4> inherited{setup.standard[0], setup.standard[1], setup.standard[2],
                                           setup.descriptor3};
        const rlimit limit{setup.fileSizeLimit.value_or(0), setup.fileSizeLimit.value_or(0)};
        const bool limited = setup.fileSizeLimit.has_value();
        const char* directory = setup.workingDirectory.empty() ? nullptr : setup.workingDirectory.c_str();
        const pid_t parent = ::getpid();

        m_pid = ::fork();
        if (m_pid != 0) return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // Moved above 3 first, so that no source is overwritten by another's dup2.
        std::array<int, 4> moved{-1, -1, -1, -1};
        for (int fd = 0; fd < 4; ++fd)
            if (inherited[fd] >= 0) moved[fd] = ::fcntl(inherited[fd], F_DUPFD, 4);
        for (int fd = 0; fd < 4; ++fd) {
            if (moved[fd] < 0) {
                if (fd < 3) ::close(fd);  // a closed standard descriptor was asked for
            } else {
                ::dup2(moved[fd], fd);
                ::close(moved[fd]);
            }
        }
        if (limited && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
        if (directory != nullptr && ::chdir(directory) != 0) ::_exit(127);
        // A program name without "/" is looked up in PATH.
        ::execvpe(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }

    ~ChildProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            test::waitForExit(m_pid, std::chrono::seconds{10});
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0 || m_exitStatus >= 0; }
    pid_t pid() const { return m_pid; }

    bool running() {
        if (m_pid <= 0) return false;
        const int status = test::waitForExit(m_pid, std::chrono::milliseconds{0});
        if (status == -1) return true;
        m_exitStatus = status;
        m_pid = -1;
        return false;
    }

    void signal(int number) {
        if (m_pid > 0) ::kill(m_pid, number);
    }

    // The exit status; 128 + n after signal n; -1 when it had to be killed
    // because it did not end within `limit`.
    int waitForExit(std::chrono::milliseconds limit) {
        if (m_pid <= 0) return m_exitStatus;
        m_exitStatus = test::waitForExit(m_pid, limit);
        if (m_exitStatus == -1) {
            ::kill(m_pid, SIGKILL);
            test::waitForExit(m_pid, std::chrono::seconds{10});
        }
        m_pid = -1;
        return m_exitStatus;
    }

private:
    pid_t m_pid = -1;
    int m_exitStatus = -1;
};

}  // namespace vemra::test
