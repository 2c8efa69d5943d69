// A bare PC/SC client, apart from the player's card link: it shares only
// the reading of the reader list.

#include "testbed/pcsc_client.hpp"

#include <winscard.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "cardlink/cardlink.hpp"

namespace vemra::test {

PcscClient::PcscClient() {
    SCARDCONTEXT context = 0;
    m_contextStatus = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    m_context = std::intptr_t(context);
}

PcscClient::~PcscClient() {
    disconnect();
    if (m_contextStatus == SCARD_S_SUCCESS) SCardReleaseContext(SCARDCONTEXT(m_context));
}

std::vector<std::string> PcscClient::readers() const {
    DWORD size = 0;
    if (SCardListReaders(SCARDCONTEXT(m_context), nullptr, nullptr, &size) != SCARD_S_SUCCESS) return {};
    std::string names(size, '\0');
    if (SCardListReaders(SCARDCONTEXT(m_context), nullptr, names.data(), &size) != SCARD_S_SUCCESS) return {};
    names.resize(std::min<std::size_t>(size, names.size()));
    std::vector<std::string> result;
    std::size_t at = 0;
    while (const std::optional<std::string_view> name = nextReaderName(names, at)) {
        if (name->empty()) break;
        result.emplace_back(*name);
    }
    return result;
}

bool PcscClient::cardPresent(const std::string& reader) const {
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(SCARDCONTEXT(m_context), 0, &state, 1) != SCARD_S_SUCCESS) return false;
    return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
}

long PcscClient::connect(const std::string& reader) {
    disconnect();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const LONG status = SCardConnect(SCARDCONTEXT(m_context), reader.c_str(), SCARD_SHARE_SHARED,
                                     SCARD_PROTOCOL_T0, &card, &protocol);
    if (status == SCARD_S_SUCCESS) {
        m_card = std::intptr_t(card);
        m_connected = true;
    }
    return status;
}

Exchange PcscClient::transmit(const Bytes& command) {
    Exchange exchange;
    exchange.answer.resize(MAX_BUFFER_SIZE);
    DWORD length = DWORD(exchange.answer.size());  // preset: transmit overwrites it
    exchange.status = SCardTransmit(SCARDHANDLE(m_card), SCARD_PCI_T0, command.data(), DWORD(command.size()),
                                    nullptr, exchange.answer.data(), &length);
    exchange.answer.resize(exchange.status == SCARD_S_SUCCESS ? length : 0);
    return exchange;
}

void PcscClient::disconnect() {
    if (m_connected) SCardDisconnect(SCARDHANDLE(m_card), SCARD_LEAVE_CARD);
    m_connected = false;
}

std::string errorText(long status) { return pcsc_stringify_error(LONG(status)); }

}  // namespace vemra::test
