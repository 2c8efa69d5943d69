#pragma once
// A private X server (Xvfb) with a screen of a chosen size and, unless asked
// otherwise, a small window manager (evilwm), for the length of one test or
// benchmark: fullscreen works differently with a window manager and without
// one (a show machine started for the player alone), and the picture's scale
// depends on the screen's size, so neither can be left to whatever DISPLAY
// is. Both are stopped by process id when the object goes.
//
//   PrivateDisplay display{1920, 1080};                     // with evilwm
//   PrivateDisplay bare{1920, 1080, WindowManager::none};   // the X server alone
//   ASSERT_TRUE(display.started()) << display.failure();
//   run the player with DISPLAY=display.name() ...

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testbed/card_service.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/run_process.hpp"

namespace vemra::test {

enum class WindowManager { evilwm, none };

class PrivateDisplay {
public:
    PrivateDisplay(int width, int height, WindowManager manager = WindowManager::evilwm) {
        // One display starts at a time, machine-wide, until its window manager
        // holds the screen: with two started at the same moment by tests side
        // by side, evilwm has been seen to end at once ("evilwm did not take
        // the screen"). Held only while starting; the lock goes with the file.
        const StartingAlone alone;
        int pipe[2];
        if (::pipe(pipe) != 0) {
            m_failure = "no pipe";
            return;
        }
        // Xvfb picks a free display number itself and writes it to the pipe
        // once it accepts clients: no race with other servers on the machine.
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        ChildSetup server;
        server.arguments = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
        server.descriptor3 = pipe[1];
        startQuietly(m_server, server);
        ::close(pipe[1]);
        const std::string number = readLine(pipe[0], std::chrono::seconds{20});
        ::close(pipe[0]);
        if (!m_server->started() || number.empty()) {
            m_failure = "Xvfb did not start";
            return;
        }
        m_name = ":" + number;
        if (manager == WindowManager::none) {
            m_started = true;
            return;
        }
        // "fixed" is built into the X server: no font package needed.
        ChildSetup windowManager;
        windowManager.arguments = {"evilwm", "-fn", "fixed"};
        windowManager.environment = {{"DISPLAY", m_name}};
        startQuietly(m_windowManager, windowManager);
        if (!m_windowManager->started()) {
            m_failure = "evilwm did not start";
            return;
        }
        // A client that starts before the window manager has taken the screen
        // believes there is none, and handles fullscreen without it.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds{20};
        while (run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= giveUp || !m_windowManager->running()) {
                m_failure = "evilwm did not take the screen";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
        m_started = true;
    }

    ~PrivateDisplay() {
        stop(m_windowManager);
        stop(m_server);
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool started() const noexcept { return m_started; }
    const std::string& failure() const noexcept { return m_failure; }
    // The display name for DISPLAY, ":N".
    const std::string& name() const noexcept { return m_name; }
    // The X server's process, whose CPU time a benchmark may count.
    pid_t server() const noexcept { return m_server ? m_server->pid() : -1; }

    // Runs a shell command on this display; its standard output.
    std::string run(const std::string& command) const { return commandOutput(onDisplay(m_name, command)); }

private:
    struct StartingAlone {
        int fd = ::open("/tmp/vemra-private-display.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        StartingAlone() {
            if (fd >= 0) ::flock(fd, LOCK_EX);
        }
        ~StartingAlone() {
            if (fd >= 0) ::close(fd);
        }
        StartingAlone(const StartingAlone&) = delete;
        StartingAlone& operator=(const StartingAlone&) = delete;
    };

    // The first line written to `fd` within `limit`, without its line feed.
    static std::string readLine(int fd, std::chrono::milliseconds limit) {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {};
            char c = 0;
            if (::read(fd, &c, 1) != 1) return {};
            if (c == '\n') return line;
            line += c;
        }
    }

    // Starts `setup.arguments[0]` with its standard descriptors on /dev/null.
    static void startQuietly(std::optional<ChildProcess>& program, ChildSetup& setup) {
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        setup.standard = {devNull, devNull, devNull};
        program.emplace(setup.arguments[0], setup);
        if (devNull >= 0) ::close(devNull);
    }

    // Asks the program to end, and kills it when it does not within 10 s.
    static void stop(std::optional<ChildProcess>& program) {
        if (!program) return;
        program->signal(SIGTERM);
        program->waitForExit(std::chrono::seconds{10});
    }

    std::optional<ChildProcess> m_server;
    std::optional<ChildProcess> m_windowManager;
    bool m_started = false;
    std::string m_failure;
    std::string m_name;
};

}  // namespace vemra::test
