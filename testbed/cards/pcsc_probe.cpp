// vemra-pcsc-probe: a small PC/SC client for scripts and debugging.
//   vemra-pcsc-probe list
//   vemra-pcsc-probe wait [--timeout-ms MS] READER...   card present in each
//   vemra-pcsc-probe send READER APDU_HEX...             T=0, one line per answer

#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cardlink/cardlink.hpp"
#include "program/program.hpp"

namespace {

using namespace std::chrono_literals;

class Context {
public:
    Context() { m_status = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context); }
    ~Context() { if (m_status == SCARD_S_SUCCESS) SCardReleaseContext(m_context); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    bool ok() const { return m_status == SCARD_S_SUCCESS; }
    LONG status() const { return m_status; }
    SCARDCONTEXT get() const { return m_context; }
private:
    SCARDCONTEXT m_context = 0;
    LONG m_status = SCARD_E_NO_SERVICE;
};

std::vector<std::string> listReaders(const Context& context) {
    DWORD size = 0;
    if (SCardListReaders(context.get(), nullptr, nullptr, &size) != SCARD_S_SUCCESS) return {};
    std::string names(size, '\0');
    if (SCardListReaders(context.get(), nullptr, names.data(), &size) != SCARD_S_SUCCESS) return {};
    names.resize(std::min<std::size_t>(size, names.size()));
    std::vector<std::string> readers;
    std::size_t at = 0;
    while (const std::optional<std::string_view> name = vemra::nextReaderName(names, at)) {
        if (name->empty()) break;
        readers.emplace_back(*name);
    }
    return readers;
}

bool present(const Context& context, const std::string& reader) {
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(context.get(), 0, &state, 1) != SCARD_S_SUCCESS) return false;
    return (state.dwEventState & SCARD_STATE_PRESENT) && !(state.dwEventState & SCARD_STATE_MUTE);
}

int list() {
    Context context;
    if (!context.ok()) {
        std::fprintf(stderr, "vemra-pcsc-probe: no PC/SC service: %s\n", pcsc_stringify_error(context.status()));
        return 1;
    }
    for (const std::string& reader : listReaders(context))
        std::printf("%s\t%s\n", reader.c_str(), present(context, reader) ? "card" : "empty");
    return 0;
}

int wait(std::vector<std::string> readers, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh context each round: the service may still be starting.
        Context context;
        bool all = context.ok();
        for (const std::string& reader : readers) all = all && present(context, reader);
        if (all) return 0;
        std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "vemra-pcsc-probe: no card in every reader after %lld ms\n", (long long)timeout.count());
    return 1;
}

bool parseHex(std::string_view text, std::vector<BYTE>& bytes) {
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        unsigned long value = std::strtoul(pair, &end, 16);
        if (end != pair + 2) return false;
        bytes.push_back(BYTE(value));
    }
    return true;
}

int send(const std::string& reader, int count, char** apdus) {
    Context context;
    if (!context.ok()) {
        std::fprintf(stderr, "vemra-pcsc-probe: no PC/SC service: %s\n", pcsc_stringify_error(context.status()));
        return 1;
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG status = SCardConnect(context.get(), reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &card, &protocol);
    if (status != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "vemra-pcsc-probe: connect: %s\n", pcsc_stringify_error(status));
        return 1;
    }
    int result = 0;
    for (int i = 0; i < count; ++i) {
        std::vector<BYTE> command;
        if (!parseHex(apdus[i], command) || command.empty()) {
            std::fprintf(stderr, "vemra-pcsc-probe: not an APDU in hex: %s\n", apdus[i]);
            result = 2;
            break;
        }
        BYTE answer[MAX_BUFFER_SIZE];
        DWORD length = sizeof answer;  // preset every time: transmit overwrites it
        status = SCardTransmit(card, SCARD_PCI_T0, command.data(), DWORD(command.size()), nullptr, answer, &length);
        if (status != SCARD_S_SUCCESS) {
            std::fprintf(stderr, "vemra-pcsc-probe: transmit: %s\n", pcsc_stringify_error(status));
            result = 1;
            break;
        }
        for (DWORD b = 0; b < length; ++b) std::printf("%02X", answer[b]);
        std::printf("\n");
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return result;
}

constexpr const char* usageText =
    "usage: vemra-pcsc-probe list\n"
    "       vemra-pcsc-probe wait [--timeout-ms MS] READER...\n"
    "       vemra-pcsc-probe send READER APDU_HEX...\n"
    "       vemra-pcsc-probe --help | --version\n";

int usage() {
    std::fputs(usageText, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "--help" && argc == 2) return std::fputs(usageText, stdout) >= 0 ? 0 : 1;
    if (command == "--version" && argc == 2) {
        vemra::program::printVersion();
        return 0;
    }
    if (command == "list" && argc == 2) return list();
    if (command == "send" && argc >= 4) return send(argv[2], argc - 3, argv + 3);
    if (command == "wait") {
        std::chrono::milliseconds timeout = 20s;
        int first = 2;
        if (argc > 3 && std::string_view(argv[2]) == "--timeout-ms") {
            timeout = std::chrono::milliseconds{std::atol(argv[3])};
            first = 4;
        }
        if (first >= argc) return usage();
        return wait(std::vector<std::string>(argv + first, argv + argc), timeout);
    }
    return usage();
}
