// vemra-pcsc-probe: a small PC/SC client for scripts and debugging.
//   vemra-pcsc-probe list
//   vemra-pcsc-probe wait [--timeout-ms MS] READER...   card present in each
//   vemra-pcsc-probe send READER APDU_HEX...             T=0, one line per answer

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cardlink/pcsc.hpp"
#include "program/program.hpp"

namespace {

using namespace std::chrono_literals;
using vemra::OwnedContext;

// Lists readers, waits for cards or sends APDUs, one command per run, with main choosing by the
// first argument and the argument count. Each command opens its own system-scope context through
// this function, and wait opens a new one every round. The exit status carries the result to
// scripts: 0 for success, 1 when the service, the card or the time limit failed, 2 for bad usage
// or an APDU that is not hex.
OwnedContext establish() { return OwnedContext{vemra::systemPcsc(), vemra::pcsc::scopeSystem}; }

// "vemra-pcsc-probe: WHAT: " and pcsc-lite's words for `code`; exit status 1.
int failed(const char* what, vemra::PcscResult code) {
    const std::string_view text = vemra::pcscErrorText(code);
    // The text is a string_view, which need not end in a zero byte, so its length goes along as
    // the precision.
    std::fprintf(stderr, "vemra-pcsc-probe: %s: %.*s\n", what, int(text.size()), text.data());
    return 1;
}

// A card that is there and answers its reader.
bool ready(const vemra::ReaderStatus& reader) { return reader.cardPresent && !reader.mute; }

// Prints one line per reader, its name and state separated by a tab. States are matched to names
// by index, so both lists must keep the same order.
int list() {
    const OwnedContext context = establish();
    if (!context) return failed("no PC/SC service", context.result());
    const std::vector<std::string> readers = vemra::readerNames(context).names;
    const vemra::ReaderStates states = vemra::readerStates(context, readers);
    for (std::size_t i = 0; i < readers.size(); ++i)
        std::printf("%s\t%s\n", readers[i].c_str(), ready(states.readers[i]) ? "card" : "empty");
    return 0;
}

// Succeeds only when a single round finds all the readers ready at once. The deadline is tested
// before each round, so a timeout of zero fails without asking the service.
int wait(std::vector<std::string> readers, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh context each round: the service may still be starting.
        const OwnedContext context = establish();
        if (context) {
            const std::vector<vemra::ReaderStatus> states = vemra::readerStates(context, readers).readers;
            if (std::all_of(states.begin(), states.end(), ready)) return 0;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "vemra-pcsc-probe: no card in every reader after %lld ms\n", (long long)timeout.count());
    return 1;
}

// Appends one byte per pair of digits: "00A4" adds 0x00 and 0xA4. An odd length fails, and so does
// a pair that strtoul does not consume to its end, such as "0G". Empty text succeeds and adds
// nothing, which is why send tests for an empty command itself.
bool parseHex(std::string_view text, std::vector<std::uint8_t>& bytes) {
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        unsigned long value = std::strtoul(pair, &end, 16);
        if (end != pair + 2) return false;
        bytes.push_back(std::uint8_t(value));
    }
    return true;
}

// Sends the APDUs in order over one shared connection. Each is parsed just before it is sent, so a
// malformed third one is reported after the first two have reached the card and their answers were
// printed.
int send(const std::string& reader, int count, char** apdus) {
    const OwnedContext context = establish();
    if (!context) return failed("no PC/SC service", context.result());
    const vemra::OwnedCard card{context, reader, vemra::pcsc::shareShared};
    if (!card) return failed("connect", card.result());
    for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> command;
        if (!parseHex(apdus[i], command) || command.empty()) {
            std::fprintf(stderr, "vemra-pcsc-probe: not an APDU in hex: %s\n", apdus[i]);
            return 2;
        }
        std::uint8_t buffer[vemra::pcsc::maxBufferSize];
        const vemra::PcscAnswer answer = card.transmit(command, buffer);
        if (answer.result != vemra::pcsc::success) return failed("transmit", answer.result);
        for (const std::uint8_t byte : answer.bytes) std::printf("%02X", byte);
        std::printf("\n");
    }
    return 0;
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
        // Index of the first reader name: 2, or 4 when the timeout option and its value come
        // first. "wait --timeout-ms 500" has four arguments, so no reader is left and the usage is
        // shown.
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
