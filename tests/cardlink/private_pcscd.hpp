#pragma once
// A private pcscd with virtual readers, and minimal cards to put in them.
//
// pcscd is started through systemd-socket-activate on a socket of our own,
// so a pcscd the user runs is never touched; this process reaches ours by
// PCSCLITE_CSOCK_NAME, which pcsc-lite reads once: set it before the first
// PC/SC call. Each reader entry of the vpcd driver opens two slots, "NAME
// nn 00" and "NAME nn 01", listening on TCP ports P and P + 1; a card is a
// client of that port speaking vpcd's framing (two-byte big-endian length,
// then the payload; one-byte payloads are power and ATR requests).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vemra::testing {

using Bytes = std::vector<std::uint8_t>;

// A port that nobody listens on now, with its neighbour free too; another
// program can still take it before pcscd does, which shows as a failed start.
inline std::uint16_t freePortPair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        const std::uint16_t port = ntohs(address.sin_port);
        const int neighbour = ::socket(AF_INET, SOCK_STREAM, 0);
        address.sin_port = htons(static_cast<std::uint16_t>(port + 1));
        const bool pairFree =
            port < 65535 && ::bind(neighbour, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(neighbour);
        ::close(probe);
        if (pairFree) return port;
    }
    return 0;
}

// One card in one slot: answers power and ATR requests, and every command
// APDU with whatever `answer` makes of it.
class VirtualCard {
public:
    using Answer = std::function<Bytes(const Bytes& command)>;

    VirtualCard(std::uint16_t port, Answer answer) : m_answer{std::move(answer)} {
        m_thread = std::thread{[this, port] { serve(port); }};
    }
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;
    ~VirtualCard() {
        m_stop = true;
        const int fd = m_fd.load();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        m_thread.join();
        if (fd >= 0) ::close(fd);
    }

private:
    // T=0 only, so the connect's one preferred protocol is on offer.
    static constexpr std::uint8_t atr[] = {0x3B, 0x02, 0x14, 0x50};

    void serve(std::uint16_t port) {
        // The driver listens once pcscd has loaded it: knock until it does.
        while (!m_stop) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                m_fd = fd;
                break;
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
        for (Bytes message; !m_stop && receive(message);) {
            if (message.size() == 1) {
                if (message[0] == 0x04 && !send(Bytes(std::begin(atr), std::end(atr)))) return;
                continue;  // power on, off and reset need no answer
            }
            if (!send(m_answer(message))) return;
        }
    }

    bool readExactly(std::uint8_t* into, std::size_t count) {
        while (count > 0) {
            const ssize_t n = ::read(m_fd, into, count);
            if (n <= 0) return false;
            // The driver sends length and payload in two writes: acknowledge
            // at once, or each exchange waits out a delayed ACK.
            int one = 1;
            ::setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            into += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool receive(Bytes& message) {
        std::uint8_t header[2];
        if (!readExactly(header, 2)) return false;
        message.resize(static_cast<std::size_t>(header[0] << 8 | header[1]));
        return readExactly(message.data(), message.size());
    }
    bool send(const Bytes& payload) {
        Bytes framed{static_cast<std::uint8_t>(payload.size() >> 8),
                     static_cast<std::uint8_t>(payload.size())};
        framed.insert(framed.end(), payload.begin(), payload.end());
        return ::send(m_fd, framed.data(), framed.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(framed.size());
    }

    Answer m_answer;
    std::atomic<int> m_fd{-1};      // the serving thread sets it, the destructor shuts it down
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// pcscd with `entries` vpcd reader entries (two slots each), in a directory
// of its own. Stops what it started, by process id, when destroyed.
class PrivatePcscd {
public:
    explicit PrivatePcscd(int entries) {
        char pattern[] = "/tmp/vemra-pcscd-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        m_directory = pattern;
        const std::string config = m_directory + "/reader.conf.d";
        ::mkdir(config.c_str(), 0700);
        std::ofstream readers{config + "/vemra"};
        for (int entry = 0; entry < entries; ++entry) {
            // The driver keeps its state in statics: entries sharing one
            // loaded copy stall each other and never see their cards.
            const std::string driver = m_directory + "/libifdvpcd-" + std::to_string(entry) + ".so";
            std::ofstream{driver, std::ios::binary}
                << std::ifstream{"/usr/lib/pcsc/drivers/serial/libifdvpcd.so", std::ios::binary}.rdbuf();
            const std::uint16_t port = freePortPair();
            m_slotPorts.push_back(port);
            m_slotPorts.push_back(static_cast<std::uint16_t>(port + 1));
            readers << "FRIENDLYNAME \"Vemra Reader " << static_cast<char>('A' + entry) << "\"\n"
                    << "DEVICENAME /dev/null:" << port << "\n"
                    << "LIBPATH " << driver << "\n"
                    << "CHANNELID " << port << "\n\n";
        }
        readers.close();

        m_socket = m_directory + "/pcscd.comm";
        m_output = m_directory + "/pcscd.out";

        // The service starts when its first client connects. pcscd writes
        // its pid file under /run/pcscd and removes it on the way out: in a
        // mount namespace of its own it cannot clobber the one of a pcscd
        // the user runs. Without namespaces (not permitted here) it runs as is.
        const std::string serve = "exec systemd-socket-activate -l \"$0\" /usr/sbin/pcscd -f -c \"$1\"";
        std::vector<std::string> arguments{"sh", "-c", serve, m_socket, config};
        if (run({"unshare", "-m", "--propagation", "private", "true"}) == 0) {
            arguments = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                         "if [ -d /run/pcscd ]; then "
                         "mount -t tmpfs -o size=64k vemra-pcscd /run/pcscd || exit 1; fi; " + serve,
                         m_socket, config};
        }
        m_pid = spawn(arguments, m_output);
        // Do not let a client knock before the socket exists: it would fall
        // back to a missing service and fail.
        for (int wait = 0; wait < 250 && ::access(m_socket.c_str(), F_OK) != 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;
    ~PrivatePcscd() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            for (int wait = 0; wait < 250; ++wait) {
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds{20});
            }
            if (m_pid > 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
        if (!m_directory.empty()) std::system(("rm -rf '" + m_directory + "'").c_str());
    }

    bool started() const { return m_pid > 0 && ::access(m_socket.c_str(), F_OK) == 0; }
    const std::string& socket() const { return m_socket; }
    std::uint16_t slotPort(std::size_t slot) const { return m_slotPorts.at(slot); }
    std::size_t slotCount() const { return m_slotPorts.size(); }
    // What pcscd said, for a failure report.
    std::string output() const {
        std::ifstream in{m_output};
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // Starts `arguments` with standard output and error going to `output`.
    static pid_t spawn(std::vector<std::string> arguments, const std::string& output) {
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // Runs `arguments` to the end; its exit status, or -1.
    static int run(std::vector<std::string> arguments) {
        const pid_t pid = spawn(std::move(arguments), "/dev/null");
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    std::string m_directory;
    std::string m_socket;
    std::string m_output;
    std::vector<std::uint16_t> m_slotPorts;
    pid_t m_pid = -1;
};

}  // namespace vemra::testing
