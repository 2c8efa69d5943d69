// The virtual cards through the real private service: pcscd, the vpcd
// driver and vemra-cards, seen by a plain PC/SC client.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "testbed/card_service.hpp"
#include "testbed/graphics_applet.hpp"
#include "testbed/music_applet.hpp"
#include "testbed/pcsc_client.hpp"
#include "testsupport/build_tree.hpp"
#include "testsupport/files.hpp"

namespace {

using namespace vemra;
using vemra::test::Bytes;
using vemra::test::CardService;
using vemra::test::CardServiceOptions;
using vemra::test::PcscClient;

// Starts a private smart card service with a chosen set of virtual cards, talks to it as an
// ordinary PC/SC client and compares the raw answers with bytes computed locally by the applet
// code. The usual path is: cards() fills the options, CardService starts, started() is asserted,
// then a PcscClient connects to a reader, selects the applet and asks for blocks. A block request
// before the SELECT is not part of that path. The last two tests run the cards-service script as
// its own process and judge it by exit status and by whether the socket exists.
const Bytes selectGraphics{0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, 0x03, 0xB9, 0x05, 0x1A};
// Differs from the SELECT above in one byte, the fifth of the eight name bytes (07 instead of 03),
// so a card has to compare the whole name to tell the two apart.
const Bytes selectMusic{0x00, 0xA4, 0x04, 0x00, 0x08, 0xF1, 0x93, 0x57, 0x11, 0x07, 0xB9, 0x05, 0x1A};

// The half is added to the instruction byte and the frame goes high byte first into P1 P2: frame
// 1007 (0x03EF), half 1 becomes A0 B1 03 EF FC. The last byte asks for 252 data bytes; with two
// status bytes that makes the 254 expected further down.
Bytes graphicsBlock(std::uint16_t frame, std::uint8_t half) {
    return {0xA0, std::uint8_t(0xB0 + half), std::uint8_t(frame >> 8), std::uint8_t(frame), 0xFC};
}

// The counter also goes high byte first, so 0x0100 becomes A0 CF 01 00 00. A final length byte of
// 00 means 256 bytes in a short ISO 7816 command, not zero.
Bytes musicBlockRequest(std::uint16_t counter) {
    return {0xA0, 0xCF, std::uint8_t(counter >> 8), std::uint8_t(counter), 0x00};
}

enum class Music : bool { without, with };

// Does not clash with cards:: further down: a name before :: is looked up among namespaces and
// types, so function and namespace can share it. A music card is present unless Music::without is
// passed.
CardServiceOptions cards(unsigned graphics, Music music = Music::with, std::vector<std::string> options = {}) {
    CardServiceOptions result;
    result.graphicsCards = graphics;
    result.musicCard = music == Music::with;
    result.cardOptions = std::move(options);
    return result;
}

// Any failure of stat counts as absent, not just a missing file.
bool exists(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

TEST(CardService, ListsStableReadersWithCardsInTheAskedOnes) {
    CardService service{cards(2)};
    ASSERT_TRUE(service.started()) << service.failure();
    EXPECT_EQ(service.graphicsReader(0), "Vemra Card A 00 00");
    EXPECT_EQ(service.graphicsReader(1), "Vemra Card A 00 01");
    // Index 2 is past the two cards asked for and yields an empty name, even though the service
    // lists further readers without a card.
    EXPECT_EQ(service.graphicsReader(2), "");
    EXPECT_EQ(service.musicReader(), "Vemra Card C 00 00");

    PcscClient client;
    ASSERT_EQ(client.contextStatus(), 0) << vemra::test::errorText(client.contextStatus());
    const std::vector<std::string> expected{"Vemra Card A 00 00", "Vemra Card A 00 01", "Vemra Card B 00 00",
                                            "Vemra Card B 00 01", "Vemra Card C 00 00", "Vemra Card C 00 01"};
    EXPECT_EQ(client.readers(), expected);
    // The first entry spells out std::pair, which fixes the element type for the entries in bare
    // braces.
    for (const auto& [reader, present] : {std::pair{"Vemra Card A 00 00", true}, {"Vemra Card A 00 01", true},
                                          {"Vemra Card B 00 00", false}, {"Vemra Card C 00 00", true},
                                          {"Vemra Card C 00 01", false}})
        EXPECT_EQ(client.cardPresent(reader), present) << reader;
    // An empty reader refuses the connection, as with no card inserted.
    EXPECT_NE(client.connect("Vemra Card B 00 00"), 0);
}

TEST(CardService, GraphicsCardAnswersSelectAndBlocksThroughPcscd) {
    CardService service{cards(4, Music::without)};
    ASSERT_TRUE(service.started()) << service.failure();
    PcscClient client;
    for (unsigned card = 0; card < 4; ++card) {
        ASSERT_EQ(client.connect(service.graphicsReader(card)), 0) << card;
        // A failed SELECT (6A82, not found) must not keep the card from accepting its own applet's
        // name right after.
        EXPECT_EQ(client.transmit(selectMusic).answer, (Bytes{0x6A, 0x82}));
        EXPECT_EQ(client.transmit(selectGraphics).answer, (Bytes{0x90, 0x00}));
        // Cards 0 to 3 are asked for frames 7, 1007, 2007 and 3007 with halves 0, 1, 0, 1, so no
        // two of them get the same request.
        const std::uint16_t frame = std::uint16_t(1000 * card + 7);
        const auto exchange = client.transmit(graphicsBlock(frame, std::uint8_t(card % 2)));
        ASSERT_EQ(exchange.status, 0) << vemra::test::errorText(exchange.status);
        const cards::HalfFrameCells expected = cards::halfFrame(frame, std::uint8_t(card % 2));
        Bytes wanted(expected.begin(), expected.end());
        wanted.insert(wanted.end(), {0x90, 0x00});
        EXPECT_EQ(exchange.answer, wanted) << "card " << card;
    }
}

TEST(CardService, MusicCardTakesLoadsAndAnswersBlocksThroughPcscd) {
    CardService service{cards(0)};
    ASSERT_TRUE(service.started()) << service.failure();
    PcscClient client;
    ASSERT_EQ(client.connect(service.musicReader()), 0);
    ASSERT_EQ(client.transmit(selectMusic).answer, (Bytes{0x90, 0x00}));

    // The kick's first 255 bytes replaced: block 0 must change accordingly.
    Bytes load{0xA0, 0xA1, 0x00, 0x00, 0xFF};
    // The 255 data bytes must match the length byte 0xFF in the header.
    load.insert(load.end(), 255, 0xF0);
    EXPECT_EQ(client.transmit(load).answer, (Bytes{0x90, 0x00}));
    // A load the card has to refuse with 6A86, wrong P1 P2. The local samples below are not
    // changed for it.
    Bytes outside{0xA0, 0xB1, 0x19, 0xE6, 0x1B};
    outside.insert(outside.end(), 0x1B, 0x00);
    EXPECT_EQ(client.transmit(outside).answer, (Bytes{0x6A, 0x86}));

    auto samples = std::make_unique<cards::SampleSet>(cards::builtInSamples());
    // The same change the card accepted, made to the local copy, so that both sides compute blocks
    // from equal samples.
    std::fill_n((*samples)[0].begin(), 255, 0xF0);
    // Covers the start, the low byte, the high byte alone and the largest counter.
    for (std::uint16_t counter : {0, 1, 0x0100, 0xFFFF}) {
        const auto exchange = client.transmit(musicBlockRequest(counter));
        ASSERT_EQ(exchange.status, 0) << vemra::test::errorText(exchange.status);
        const cards::MusicBlock expected = cards::musicBlock(*samples, counter);
        Bytes wanted(expected.begin(), expected.end());
        // Music blocks do not end in 90 00: the first status byte is 9D and the second depends on
        // the counter.
        wanted.insert(wanted.end(), {0x9D, cards::musicBlockSw2(counter)});
        EXPECT_EQ(exchange.answer, wanted) << "counter " << counter;
    }
}

TEST(CardService, PulledCardLeavesItsReaderEmptyWhileOthersGoOn) {
    // The number after @ counts block requests from 0 and leaves out the SELECT: block 0 is still
    // answered, and the second request meets the pulled card.
    CardService service{cards(2, Music::with, {"gfx0:drop@1"})};
    ASSERT_TRUE(service.started()) << service.failure();
    PcscClient pulled;
    ASSERT_EQ(pulled.connect(service.graphicsReader(0)), 0);
    ASSERT_EQ(pulled.transmit(selectGraphics).answer, (Bytes{0x90, 0x00}));
    EXPECT_EQ(pulled.transmit(graphicsBlock(0, 0)).answer.size(), 254u);
    // Debian 12's driver reports the exchange in flight as a success with
    // no answer bytes; the next one fails outright.
    const auto inFlight = pulled.transmit(graphicsBlock(1, 0));
    EXPECT_TRUE(inFlight.status != 0 || inFlight.answer.empty()) << inFlight.answer.size() << " bytes";
    // Waits at most 60 times 50 ms, about 3 s, for the failure to show as a status.
    for (int i = 0; i < 60 && pulled.transmit(graphicsBlock(2, 0)).status == 0; ++i) ::usleep(50'000);
    EXPECT_NE(pulled.transmit(graphicsBlock(2, 0)).status, 0);

    // pcscd notices the empty reader within its polling period.
    PcscClient probe;
    // A fresh client asks here, since the connection of the first one is already broken.
    for (int i = 0; i < 60 && probe.cardPresent(service.graphicsReader(0)); ++i) ::usleep(50'000);
    EXPECT_FALSE(probe.cardPresent(service.graphicsReader(0)));
    EXPECT_NE(probe.connect(service.graphicsReader(0)), 0);

    PcscClient other;
    ASSERT_EQ(other.connect(service.graphicsReader(1)), 0);
    EXPECT_EQ(other.transmit(selectGraphics).answer, (Bytes{0x90, 0x00}));
    EXPECT_EQ(other.transmit(graphicsBlock(0, 1)).answer.size(), 254u);
    // The graphics applet does not know the music instruction and answers 6D00.
    EXPECT_EQ(other.transmit(musicBlockRequest(0)).answer, (Bytes{0x6D, 0x00}));
}

TEST(CardService, FaultsAndFailingSelectReachTheClient) {
    // One string can carry several faults for a card, separated by commas.
    CardService service{cards(1, Music::with, {"gfx0:sw@1=6F00,short@2", "msx:select=6A82"})};
    ASSERT_TRUE(service.started()) << service.failure();
    PcscClient graphics;
    ASSERT_EQ(graphics.connect(service.graphicsReader(0)), 0);
    ASSERT_EQ(graphics.transmit(selectGraphics).answer, (Bytes{0x90, 0x00}));
    struct Case { std::size_t size; std::uint8_t sw1, sw2; };
    // Request 0 is normal, request 1 has its status replaced but keeps its full length, request 2
    // loses one byte and still ends in 90 00 (253 = 251 + 2), and request 3 shows that neither
    // fault lasts.
    for (const Case& c : {Case{254, 0x90, 0x00}, {254, 0x6F, 0x00}, {253, 0x90, 0x00}, {254, 0x90, 0x00}}) {
        const auto answer = graphics.transmit(graphicsBlock(3, 1)).answer;
        ASSERT_EQ(answer.size(), c.size);
        EXPECT_EQ(answer[answer.size() - 2], c.sw1);
        EXPECT_EQ(answer[answer.size() - 1], c.sw2);
    }
    PcscClient music;
    ASSERT_EQ(music.connect(service.musicReader()), 0);
    // Connecting succeeded above, so this fault shows up at the SELECT and not earlier.
    EXPECT_EQ(music.transmit(selectMusic).answer, (Bytes{0x6A, 0x82}));
}

TEST(CardService, StopsEverythingItStarted) {
    std::string runDirectory;
    std::string socket;
    {
        CardService service{cards(1, Music::without)};
        ASSERT_TRUE(service.started()) << service.failure();
        // Both paths are copied out, because they are checked after the service object is gone.
        runDirectory = service.runDirectory();
        socket = service.socketPath();
        EXPECT_TRUE(exists(socket));
        // Stopped explicitly to see its result; the destructor then runs on a service that has
        // already stopped.
        EXPECT_EQ(service.stop(), 0);
    }
    EXPECT_FALSE(exists(socket));
    EXPECT_FALSE(exists(runDirectory));
    // And a second service in the same process works on the same socket path.
    CardService again{cards(1, Music::without)};
    ASSERT_TRUE(again.started()) << again.failure();
    PcscClient client;
    ASSERT_EQ(client.connect(again.graphicsReader(0)), 0);
    EXPECT_EQ(client.transmit(selectGraphics).answer, (Bytes{0x90, 0x00}));
}

// Runs the service script directly: `command` after "--"; yields the exit status.
int runScript(const std::string& arguments) {
    // The arguments are pasted into a shell line, so callers must quote them for the shell. Error
    // output is dropped, as several calls fail on purpose.
    const std::string line = "/bin/bash " + test::sourceDir() + "/testbed/service/cards-service --build-dir " +
                             test::binaryDir() + " " + arguments + " 2>/dev/null";
    const int status = std::system(line.c_str());
    // A shell that did not exit normally, or could not be started, gives -1, which no expected
    // status equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CardServiceScript, PassesOnTheCommandsExitStatusAndRefusesBadOptions) {
    // The single quotes keep the outer shell from expanding the variable, so it is read inside the
    // command's environment. A missing socket would give 1 instead of 7.
    EXPECT_EQ(runScript("--graphics 1 --no-music -- sh -c 'test -S \"$PCSCLITE_CSOCK_NAME\" && exit 7'"), 7);
    // Status 2 stands for refused arguments here and in the next two calls, while a failed start
    // gives 1.
    EXPECT_EQ(runScript("--graphics 5 -- true"), 2);
    EXPECT_EQ(runScript("--card gfx9:drop@1 -- true"), 2);
    EXPECT_EQ(runScript("--graphics 1"), 2);
    // A card option vemra-cards rejects ends the start with a failure, not a hang.
    EXPECT_EQ(runScript("--graphics 1 --no-music --timeout 10 --card gfx0:unplug@1 -- true"), 1);
}

TEST(CardServiceScript, InterruptStopsTheCommandAndTheService) {
    const test::TempDir work{"vemra-card-interrupt"};
    ASSERT_FALSE(work.path().empty());
    const std::string marker = work.file("ready");
    const std::string socket = work.file("pcscd.comm");
    const std::string script = test::sourceDir() + "/testbed/service/cards-service";
    const std::string buildDir = test::binaryDir();
    const pid_t pid = ::fork();
    // The marker path becomes $0 of the inner shell, which creates the file and then turns into
    // sleep through exec. Status 127 is left for a failed execl.
    if (pid == 0) {
        ::execl("/bin/bash", "bash", script.c_str(), "--build-dir", buildDir.c_str(), "--socket", socket.c_str(),
                "--graphics", "1", "--no-music", "--", "/bin/sh", "-c", "touch \"$0\"; exec sleep 600",
                marker.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Up to 20 s (400 times 50 ms). The marker comes from the command itself, so once it exists
    // the service must already be up.
    for (int i = 0; i < 400 && !exists(marker); ++i) ::usleep(50'000);
    ASSERT_TRUE(exists(marker));
    EXPECT_TRUE(exists(socket));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // 143 is 128 + 15, the number of SIGTERM: the script caught the signal and exited by itself.
    // Had the signal killed it, this macro would yield 0.
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_FALSE(exists(socket));
}

}  // namespace
