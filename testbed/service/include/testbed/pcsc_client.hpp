#pragma once
// A bare PC/SC client for the card tests and benchmarks: what another
// program sees of the virtual cards, through the PC/SC door but apart from
// the player's card link and its rules.

#include <cstdint>
#include <string>
#include <vector>

#include "cardlink/pcsc.hpp"

namespace vemra::test {

using Bytes = std::vector<std::uint8_t>;

struct Exchange {
    long status = 0;  // a PC/SC result code; 0 is success
    Bytes answer;
};

class PcscClient {
public:
    PcscClient();

    long contextStatus() const noexcept { return m_context.result(); }
    std::vector<std::string> readers() const;
    bool cardPresent(const std::string& reader) const;

    // Connects with T=0 only, as the player does; a PC/SC result code.
    long connect(const std::string& reader);
    Exchange transmit(const Bytes& command);
    void disconnect();

private:
    OwnedContext m_context;
    OwnedCard m_card;  // after the context: disconnected before it is released
};

std::string errorText(long status);

}  // namespace vemra::test
