#pragma once
// A private PC/SC service with virtual cards for the length of one test (or
// benchmark): runs testbed/service/cards-service, waits until the cards are in their
// readers, and stops exactly the processes it started when it goes away.
//
//   vemra::test::CardServiceOptions options;
//   options.graphicsCards = 2;
//   options.cardOptions = {"gfx1:drop@3"};
//   vemra::test::CardService service{options};
//   ASSERT_TRUE(service.started()) << service.failure();
//   connect to service.graphicsReader(0) through pcsc-lite ...
//   or run the player with service.readerOptions()
//
// pcsc-lite reads PCSCLITE_CSOCK_NAME once per process, so every service of
// one process uses the same socket path and the constructor sets the
// variable; child processes inherit it. Run one service at a time per process.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vemra::test {

// waitpid with a deadline: the exit status (128 + the signal for a process
// ended by one), -1 while it still runs, -2 when it is not our child.
int waitForExit(pid_t pid, std::chrono::milliseconds limit);

struct CardServiceOptions {
    unsigned graphicsCards = 4;              // readers GFX_0 .. GFX_{n-1}
    bool musicCard = true;                   // reader MSX
    std::string latency{};                   // every block answer, e.g. "25ms"; empty: none
    std::vector<std::string> cardOptions{};  // "gfx1:drop@3", "msx:sw@2=6F00,stall@5=1s", ...
    unsigned timeoutSeconds = 30;
};

class CardService {
public:
    explicit CardService(const CardServiceOptions& options = {});
    ~CardService();
    CardService(const CardService&) = delete;
    CardService& operator=(const CardService&) = delete;

    bool started() const noexcept { return m_started; }
    // Why the service did not start, with the tail of its own messages.
    const std::string& failure() const noexcept { return m_failure; }

    const std::string& socketPath() const noexcept { return m_socket; }
    // Empty when that card was not asked for.
    std::string graphicsReader(unsigned index) const;
    std::string musicReader() const;
    // The player's options naming the readers of every card here, as a crew
    // would type them: --card-gfx-0 READER ... --card-gfx-{n-1} READER, then
    // --card-msx READER when the service holds the music card.
    std::vector<std::string> readerOptions() const;
    // Only the first `graphicsCards` graphics cards, without the music card.
    std::vector<std::string> graphicsReaderOptions(unsigned graphicsCards) const;
    // pcscd.log and cards.log live here while the service runs.
    const std::string& runDirectory() const noexcept { return m_runDirectory; }
    // The service's own pcscd, for tests that stop or kill it mid-run; -1
    // when it is not known.
    pid_t pcscdProcess() const;

    // Stops the service's pcscd, as a crew would, and waits until it is gone
    // with its socket; true when it is. The cards wait for it to come back.
    bool stopPcscd(std::chrono::milliseconds limit = std::chrono::seconds{10});
    // Starts pcscd again on the same socket and waits until it is there; true
    // when it is. The cards reach it on their own soon after.
    bool startPcscd(std::chrono::milliseconds limit = std::chrono::seconds{10});

    // Stops the service now (the destructor does it otherwise); the exit
    // status of the service script, or -1.
    int stop();

private:
    std::string variable(const std::string& name) const;

    pid_t m_pid = -1;
    int m_input = -1;  // the service runs until this pipe closes
    bool m_started = false;
    std::string m_failure;
    std::string m_socket;
    std::string m_workDirectory;
    std::string m_runDirectory;
    std::vector<std::pair<std::string, std::string>> m_environment;
};

}  // namespace vemra::test
