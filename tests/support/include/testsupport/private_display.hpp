#pragma once
// A private X server (Xvfb) with a screen of a chosen size and a small window
// manager (evilwm), for the length of one test or benchmark: fullscreen and
// its way back to the window need a window manager, and the picture's scale
// depends on the screen's size, so neither can be left to whatever DISPLAY
// is. Both are stopped by process id when the object goes.
//
//   PrivateDisplay display{1920, 1080};
//   ASSERT_TRUE(display.started()) << display.failure();
//   run the player with DISPLAY=display.name() ...

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testbed/card_service.hpp"
#include "testsupport/command_output.hpp"
#include "testsupport/spawn.hpp"

namespace vemra::test {

class PrivateDisplay {
public:
    PrivateDisplay(int width, int height) {
        int pipe[2];
        if (::pipe(pipe) != 0) {
            m_failure = "no pipe";
            return;
        }
        // Xvfb picks a free display number itself and writes it to the pipe
        // once it accepts clients: no race with other servers on the machine.
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        m_server = spawnProgram({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"}, {}, {}, {},
                                pipe[1]);
        ::close(pipe[1]);
        const std::string number = readLine(pipe[0], std::chrono::seconds{20});
        ::close(pipe[0]);
        if (m_server < 0 || number.empty()) {
            m_failure = "Xvfb did not start";
            return;
        }
        m_name = ":" + number;
        // "fixed" is built into the X server: no font package needed.
        m_windowManager = spawnProgram({"evilwm", "-fn", "fixed"}, {{"DISPLAY", m_name}}, {}, {});
        if (m_windowManager < 0) {
            m_failure = "evilwm did not start";
            return;
        }
        // A client that starts before the window manager has taken the screen
        // believes there is none, and handles fullscreen without it.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds{20};
        while (run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= giveUp || waitForExit(m_windowManager, {}) != -1) {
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
    pid_t server() const noexcept { return m_server; }

    // Runs a shell command on this display; its standard output.
    std::string run(const std::string& command) const { return commandOutput(onDisplay(m_name, command)); }

private:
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

    static void stop(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (waitForExit(pid, std::chrono::seconds{10}) == -1) {
            ::kill(pid, SIGKILL);
            waitForExit(pid, std::chrono::seconds{10});
        }
        pid = -1;
    }

    pid_t m_server = -1;
    pid_t m_windowManager = -1;
    bool m_started = false;
    std::string m_failure;
    std::string m_name;
};

}  // namespace vemra::test
