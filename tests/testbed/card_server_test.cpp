// The card server against a fake vpcd driver on the loopback: a connection
// the driver never speaks on does not hold the card for good.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "testbed/card_server.hpp"
#include "testbed/vpcd_link.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vemra;
using namespace vemra::cards;
using Bytes = std::vector<std::uint8_t>;

// Only guards against a card that never acts: the events below come within
// milliseconds when the card works.
constexpr auto guard = 10s;

// The driver's side of the reader slot: it listens, the card connects.
class FakeDriver {
public:
    FakeDriver() : m_listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)} {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        auto* any = reinterpret_cast<sockaddr*>(&address);
        if (::bind(m_listener.get(), any, size) != 0 || ::listen(m_listener.get(), 8) != 0 ||
            ::getsockname(m_listener.get(), any, &size) != 0)
            m_listener.reset();
        m_port = ntohs(address.sin_port);
    }
    bool listening() const noexcept { return bool(m_listener); }
    std::uint16_t port() const noexcept { return m_port; }

    // The card's next connection; empty when none came in time. Reads on it
    // fail after the guard rather than hang the test.
    Fd accept() const {
        pollfd waiting{.fd = m_listener.get(), .events = POLLIN, .revents = 0};
        if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds{guard}.count())) != 1) return Fd{};
        Fd connection{::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        const timeval limit{.tv_sec = std::chrono::seconds{guard}.count(), .tv_usec = 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return connection;
    }

private:
    Fd m_listener;
    std::uint16_t m_port = 0;
};

// True once the card has closed its end of `connection`.
bool closedByCard(const Fd& connection) {
    std::uint8_t byte = 0;
    return ::read(connection.get(), &byte, 1) == 0;
}

// One message to the card in the driver's framing, and the card's answer.
Bytes ask(const Fd& connection, const Bytes& message) {
    Bytes frame{std::uint8_t(message.size() >> 8), std::uint8_t(message.size())};
    frame.insert(frame.end(), message.begin(), message.end());
    if (::write(connection.get(), frame.data(), frame.size()) != ssize_t(frame.size())) return {};
    std::uint8_t header[2];
    if (::recv(connection.get(), header, sizeof header, MSG_WAITALL) != 2) return {};
    Bytes answer(std::size_t(header[0]) << 8 | header[1]);
    if (::recv(connection.get(), answer.data(), answer.size(), MSG_WAITALL) != ssize_t(answer.size())) return {};
    return answer;
}

CardConfig graphicsCardOn(std::uint16_t port) {
    CardConfig config;
    config.port = port;
    return config;
}

// A graphics card on the fake driver's slot, served on its own thread until
// the test ends.
class ServedCard {
public:
    ServedCard(std::uint16_t port, std::chrono::milliseconds firstMessageLimit)
        : m_behaviour{graphicsCardOn(port)}, m_options{.firstMessageLimit = firstMessageLimit} {
        m_thread = std::thread{[this] { serveCard(m_behaviour, m_control, m_options); }};
    }
    ~ServedCard() {
        stop();
        m_thread.join();
    }
    void stop() noexcept { requestStop(m_control); }

private:
    CardBehaviour m_behaviour;
    CardControl m_control;
    ServeOptions m_options;
    std::thread m_thread;
};

const Bytes atr{cardAtr.begin(), cardAtr.end()};

class CardServer : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(driver.listening()); }
    FakeDriver driver;
};

TEST_F(CardServer, LeavesAConnectionTheDriverNeverSpeaksOnAndConnectsAgain) {
    ServedCard card{driver.port(), 50ms};
    const Fd silent = driver.accept();
    ASSERT_TRUE(silent);
    EXPECT_TRUE(closedByCard(silent));
    const Fd next = driver.accept();
    ASSERT_TRUE(next);
    EXPECT_EQ(ask(next, {vpcdGetAtr}), atr);
}

TEST_F(CardServer, StopEndsTheWaitForTheDriversFirstMessage) {
    ServedCard card{driver.port(), 1h};
    const Fd silent = driver.accept();
    ASSERT_TRUE(silent);
    card.stop();
    EXPECT_TRUE(closedByCard(silent));
}

}  // namespace
