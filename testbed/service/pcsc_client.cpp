// A bare PC/SC client through the door, apart from the player's card link:
// it shares only the door's reading of the reader list and its exchange.

#include "testbed/pcsc_client.hpp"

#include <string_view>

namespace vemra::test {

PcscClient::PcscClient() : m_context{systemPcsc(), pcsc::scopeSystem} {}

std::vector<std::string> PcscClient::readers() const { return readerNames(m_context).names; }

bool PcscClient::cardPresent(const std::string& reader) const {
    return readerStates(m_context, {&reader, 1}).readers.front().cardPresent;
}

long PcscClient::connect(const std::string& reader) {
    disconnect();
    m_card = OwnedCard{m_context, reader, pcsc::shareShared};
    return m_card.result();
}

Exchange PcscClient::transmit(const Bytes& command) {
    Exchange exchange;
    exchange.answer.resize(pcsc::maxBufferSize);
    const PcscAnswer answer = m_card.transmit(command, exchange.answer);
    exchange.status = answer.result;
    exchange.answer.resize(answer.bytes.size());
    return exchange;
}

void PcscClient::disconnect() { m_card.reset(); }

std::string errorText(long status) { return std::string{pcscErrorText(status)}; }

}  // namespace vemra::test
