#pragma once
// A bare PC/SC client for the card tests and benchmarks: what another
// program sees of the virtual cards, independent of the player's card link.

#include <cstdint>
#include <string>
#include <vector>

namespace vemra::test {

using Bytes = std::vector<std::uint8_t>;

struct Exchange {
    long status = 0;  // a PC/SC result code; 0 is success
    Bytes answer;
};

class PcscClient {
public:
    PcscClient();
    ~PcscClient();
    PcscClient(const PcscClient&) = delete;
    PcscClient& operator=(const PcscClient&) = delete;

    long contextStatus() const noexcept { return m_contextStatus; }
    std::vector<std::string> readers() const;
    bool cardPresent(const std::string& reader) const;

    // Connects with T=0 only, as the player does; a PC/SC result code.
    long connect(const std::string& reader);
    Exchange transmit(const Bytes& command);
    void disconnect();

private:
    long m_contextStatus;
    std::intptr_t m_context = 0;
    std::intptr_t m_card = 0;
    bool m_connected = false;
};

std::string errorText(long status);

}  // namespace vemra::test
