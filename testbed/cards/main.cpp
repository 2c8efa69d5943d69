// vemra-cards: virtual graphics and music cards for the vpcd reader driver.
// One thread per card; the main thread waits for SIGINT, SIGTERM or SIGHUP
// and then stops every card.

#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/stderr.hpp"
#include "program/program.hpp"
#include "testbed/card_server.hpp"

namespace {

using namespace vemra;
using namespace vemra::cards;

// Turns the command line into a list of virtual cards and runs them until a stop signal arrives.
// Parsing finishes before a thread starts, so --host and --trace apply to the cards named before
// them as well. Each card then gets its own thread, which works on that card's entry and on the
// shared options by reference, so both must outlive the joins at the end of main.
constexpr std::string_view usage =
    "usage: vemra-cards [--host ADDRESS] [--trace] (--graphics CARD | --music CARD)...\n"
    "  CARD is PORT[:OPTION[,OPTION...]], one virtual card on the vpcd reader at PORT.\n"
    "  options: latency=D   wait D before every block answer (a real card: about 25ms)\n"
    "           sw@N=XXXX   answer block N with status word XXXX\n"
    "           short@N     answer block N one data byte short\n"
    "           stall@N=D   answer block N only after D more\n"
    "           drop@N      drop the connection at block N; the card stays out\n"
    "           out@N=D     the same, and the card is pushed back in D later\n"
    "           select=XXXX answer every SELECT with XXXX\n"
    "  D is a whole number with ms (default), us or s; N counts block requests from 0.\n";

// One card as its thread sees it: the behaviour built from the parsed options, and the control
// through which the main thread asks it to stop.
struct Card {
    explicit Card(CardConfig config) : behaviour{std::move(config)} {}
    CardBehaviour behaviour;
    CardControl control;
};

// Prints the reason and then the usage text, and yields exit status 2 for main to return.
int fail(const std::string& message) {
    StandardErrorLine{"vemra-cards: "}.add(message).write();
    (void)writeAll(STDERR_FILENO, usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ServeOptions serve;
    std::deque<Card> cards;  // stable addresses: the threads hold references
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Arguments are handled from left to right, so --help and --version act only when they are
        // reached; a bad option before them still ends with status 2.
        if (arg == "--help" || arg == "-h") {
            writeAll(1, usage);
            return 0;
        }
        if (arg == "--version") {
            program::printVersion();
            return 0;
        }
        if (arg == "--trace") {
            serve.trace = true;
            continue;
        }
        if (arg != "--graphics" && arg != "--music" && arg != "--host") return fail("unknown option " + std::string(arg));
        if (i + 1 >= argc) return fail(std::string(arg) + " needs a value");
        // Takes the next argument as the value whatever it looks like, and moves i past it so the
        // loop does not read it as an option.
        const char* value = argv[++i];
        if (arg == "--host") {
            serve.host = value;
            continue;
        }
        std::string problem;
        auto config = parseCardConfig(arg == "--music" ? AppletKind::music : AppletKind::graphics, value, problem);
        if (!config) return fail(std::string(arg) + " " + value + ": " + problem);
        cards.emplace_back(std::move(config.value()));
    }
    if (cards.empty()) return fail("no card given");

    // Only the main thread takes the stop signals; the card threads inherit
    // the mask, so sigwait below sees every one of them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, signal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<std::thread> threads;
    threads.reserve(cards.size());
    for (Card& card : cards)
        threads.emplace_back([&card, &serve] { serveCard(card.behaviour, card.control, serve); });

    int received = 0;
    sigwait(&stopSignals, &received);
    // Every card is asked to stop before the first join, so waiting for one thread does not delay
    // the request to the next.
    for (Card& card : cards) requestStop(card.control);
    for (std::thread& thread : threads) thread.join();
    return 0;
}
