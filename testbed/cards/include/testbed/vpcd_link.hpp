#pragma once
// The card's side of the vsmartcard virtual reader driver (vpcd) in its
// normal mode: the driver listens on one TCP port per reader slot and the
// card connects to it. Every message is a 2-byte big-endian length and the
// payload; a 1-byte payload is a control message.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace vemra::cards {

inline constexpr std::uint8_t vpcdPowerOff = 0x00;
inline constexpr std::uint8_t vpcdPowerOn = 0x01;
inline constexpr std::uint8_t vpcdReset = 0x02;
inline constexpr std::uint8_t vpcdGetAtr = 0x04;

class VpcdLink {
public:
    VpcdLink() noexcept = default;
    explicit VpcdLink(int fd) noexcept : m_fd{fd} {}
    VpcdLink(VpcdLink&& other) noexcept : m_fd{std::exchange(other.m_fd, -1)} {}
    VpcdLink& operator=(VpcdLink&& other) noexcept {
        if (this != &other) { close(); m_fd = std::exchange(other.m_fd, -1); }
        return *this;
    }
    VpcdLink(const VpcdLink&) = delete;
    VpcdLink& operator=(const VpcdLink&) = delete;
    ~VpcdLink() { close(); }

    // One attempt to reach the driver at host:port. ConnectionResetByPeer
    // (nobody listening yet) is the expected failure while pcscd starts.
    static Result<VpcdLink> connect(const char* host, std::uint16_t port) noexcept;

    // One message into `buffer`; yields its length. ConnectionResetByPeer
    // when the driver closed the connection; a message longer than the
    // buffer is read whole and fails with InvalidArgument.
    Result<std::size_t> receive(MutableByteView buffer) noexcept;
    // Waits at most `limit` for something to receive: a message, or the end
    // of the connection (then receive says which). WouldBlock when nothing
    // came.
    Status awaitMessage(std::chrono::milliseconds limit) noexcept;
    Status send(ByteView payload) noexcept;

    int fd() const noexcept { return m_fd; }
    bool isOpen() const noexcept { return m_fd >= 0; }
    void close() noexcept;

private:
    int m_fd = -1;
};

}  // namespace vemra::cards
