// One connection to the vpcd reader driver, speaking its small protocol.

#include "testbed/vpcd_link.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vemra::cards {
namespace {

// The driver writes the length and the payload separately: without
// re-arming quick acknowledgement after every read, the second write waits
// for our delayed ACK and every exchange stalls about 40 ms.
void quickAck(int fd) noexcept {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

Error socketError(int error) noexcept {
    switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
    case ENETUNREACH:
    case EHOSTUNREACH: return Error::ConnectionResetByPeer;
    case ENOMEM:
    case ENOBUFS: return Error::SystemResources;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    default: return Error::InputOutput;
    }
}

Status readExactly(int fd, std::uint8_t* data, std::size_t size) noexcept {
    while (size > 0) {
        ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return socketError(errno);
        if (got == 0) return Error::ConnectionResetByPeer;
        quickAck(fd);
        data += got;
        size -= std::size_t(got);
    }
    return {};
}

}  // namespace

Result<VpcdLink> VpcdLink::connect(const char* host, std::uint16_t port) noexcept {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) return Error::InvalidArgument;
    VpcdLink link{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!link.isOpen()) return socketError(errno);
    int one = 1;
    ::setsockopt(link.m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    while (::connect(link.m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return socketError(errno);
    }
    quickAck(link.m_fd);
    return link;
}

Result<std::size_t> VpcdLink::receive(MutableByteView buffer) noexcept {
    std::uint8_t header[2];
    if (auto status = readExactly(m_fd, header, sizeof header); !status) return status.error();
    const std::size_t length = std::size_t(header[0]) << 8 | header[1];
    if (length <= buffer.size()) {
        if (auto status = readExactly(m_fd, buffer.data(), length); !status) return status.error();
        return length;
    }
    // Keep the stream in step even when a message does not fit.
    std::size_t left = length;
    while (left > 0) {
        std::size_t part = std::min(left, buffer.size());
        if (auto status = readExactly(m_fd, buffer.data(), part); !status) return status.error();
        left -= part;
    }
    return Error::InvalidArgument;
}

Status VpcdLink::awaitMessage(std::chrono::milliseconds limit) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd watched{.fd = m_fd, .events = POLLIN, .revents = 0};
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&watched, 1, static_cast<int>(std::max(left, std::chrono::milliseconds{0}).count()));
        if (ready > 0) return {};
        if (ready == 0) return Error::WouldBlock;
        if (errno != EINTR) return socketError(errno);
    }
}

Status VpcdLink::send(ByteView payload) noexcept {
    // Our answers are at most 258 bytes; the bound keeps the frame on the stack.
    constexpr std::size_t maxPayload = 1024;
    if (payload.size() > maxPayload) return Error::InvalidArgument;
    // Length and payload in one write, so the driver never waits on a
    // half-sent message.
    std::uint8_t frame[2 + maxPayload];
    frame[0] = static_cast<std::uint8_t>(payload.size() >> 8);
    frame[1] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), frame + 2);
    std::size_t size = payload.size() + 2;
    const std::uint8_t* data = frame;
    while (size > 0) {
        ssize_t sent = ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return socketError(errno);
        data += sent;
        size -= std::size_t(sent);
    }
    return {};
}

void VpcdLink::close() noexcept {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

}  // namespace vemra::cards
