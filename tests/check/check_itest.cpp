// vemra-check against the private card service: cards at different
// latencies, an empty reader, a card held by another program, reader names
// that nearly match, every fault the virtual cards offer, and a card that
// stalls.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "check/check.hpp"
#include "protocol/music_applet.hpp"
#include "protocol/show.hpp"
#include "testbed/card_service.hpp"
#include "testbed/pcsc_client.hpp"
#include "testsupport/build_tree.hpp"
#include "testsupport/run_process.hpp"

namespace vemra {
namespace {

using namespace vemra::test;
using nlohmann::json;

const std::string checkProgram = binaryDir() + "/vemra-check";

struct CheckOutput {
    int status = -1;
    std::string text;
    json report;  // with --json
};

// The sound device the check opens: SDL's dummy output opens anywhere; a
// driver that does not exist stands for a machine without sound.
const Environment withSound{{"SDL_AUDIODRIVER", "dummy"}};

CheckOutput runCheck(std::vector<std::string> arguments, const Environment& environment = withSound) {
    arguments.insert(arguments.begin(), checkProgram);
    const ProcessResult result = runProcess(checkProgram, arguments, {}, environment);
    CheckOutput output{result.exitStatus, result.standardOutput, json::parse(result.standardOutput, nullptr, false)};
    EXPECT_EQ(result.standardError, "") << arguments[1];
    return output;
}

std::string findingsText(const json& report) {
    std::string text;
    for (const json& finding : report["findings"])
        text += finding["what"].get<std::string>() + " / " + finding["fix"].get<std::string>() + "\n";
    return text;
}

TEST(CheckWithCards, MeasuresEachCardAndPredictsThePlayer) {
    CardServiceOptions options;
    options.graphicsCards = 2;
    options.cardOptions = {"gfx0:latency=2ms", "gfx1:latency=30ms", "msx:latency=30ms"};
    CardService service{options};
    ASSERT_TRUE(service.started()) << service.failure();
    const std::string fast = service.graphicsReader(0), slow = service.graphicsReader(1),
                      music = service.musicReader();

    // Every reader, with or without its card; the spare one is always empty.
    const CheckOutput listing = runCheck({"--json"});
    EXPECT_EQ(listing.status, 0) << listing.text;
    ASSERT_EQ(listing.report["readers"].size(), 6u) << listing.text;
    for (const json& reader : listing.report["readers"]) {
        const bool expected = reader["name"] == fast || reader["name"] == slow || reader["name"] == music;
        EXPECT_EQ(reader["card_present"], expected) << reader.dump();
        EXPECT_EQ(reader["atr"], expected ? "3B 05 56 45 4D 52 41" : "") << reader.dump();
    }

    // 62 fps needs a block and its hand-over within 8.06 ms. The card takes 2 ms, but a busy
    // machine may stretch the round trip past that, and the verdict must
    // then follow what was measured.
    const CheckOutput alone = runCheck({"--json", "--blocks", "6", "--card-gfx-0", fast});
    EXPECT_EQ(alone.report["cards"][0]["state"], "ok");
    EXPECT_EQ(alone.report["cards"][0]["blocks_answered"], 6);
    const double median = alone.report["cards"][0]["round_trip_ms"]["median"].get<double>();
    EXPECT_GE(median, 2.0);
    const double aloneFps = alone.report["picture"]["fps"].get<double>();
    const double cycleMs = median + 1000 * check::handOverSeconds;
    EXPECT_NEAR(aloneFps, std::min(double(showFramesPerSecond), 1000 / (2 * cycleMs)), 0.05);
    const bool fullSpeed = cycleMs <= 1000 / (2.0 * showFramesPerSecond);
    EXPECT_EQ(alone.status, fullSpeed ? 0 : 1) << alone.text;
    EXPECT_EQ(alone.report["plays_fully"], fullSpeed);

    // One card at 30 ms a block: 1 / (2 x 30 ms) is under 17 fps.
    const CheckOutput slowPicture = runCheck({"--json", "--blocks", "6", "--card-gfx-0", slow});
    EXPECT_EQ(slowPicture.status, 1) << slowPicture.text;
    const double fps = slowPicture.report["picture"]["fps"].get<double>();
    EXPECT_GT(fps, 10.0);
    EXPECT_LE(fps, 1 / (2 * 0.030));
    EXPECT_NE(findingsText(slowPicture.report).find("fps, not 62"), std::string::npos);

    // A music card at 30 ms a block delivers at most 256 / 0.030 bytes a second.
    const CheckOutput slowSound = runCheck({"--json", "--blocks", "6", "--card-gfx-0", fast, "--card-msx", music});
    EXPECT_EQ(slowSound.status, 1) << slowSound.text;
    EXPECT_EQ(slowSound.report["sound"]["keeps_up"], false);
    EXPECT_LE(slowSound.report["sound"]["bytes_per_second"].get<double>(), musicBlockSize / 0.030);
    EXPECT_NE(findingsText(slowSound.report).find("runs dry"), std::string::npos);

    const CheckOutput empty = runCheck({"--card-gfx-0", "Vemra Card C 00 01"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.text.find("there is no card in this reader (SCARD_E_NO_SMARTCARD, 8010000C)"), std::string::npos)
        << empty.text;

    // An unquoted name: the player would look for "Vemra" and ignore the rest.
    const CheckOutput unquoted = runCheck({"--card-gfx-0", "Vemra", "Card", "A", "00", "00"});
    EXPECT_EQ(unquoted.status, 1);
    for (const std::string part : {"no reader has this name", "did you mean \"Vemra Card A 00 00\"",
                                   "--card-gfx-0 \"Vemra Card A 00 00\"", "The readers there are:",
                                   "the player ignores \"Card A 00 00\""})
        EXPECT_NE(unquoted.text.find(part), std::string::npos) << part << "\n" << unquoted.text;

    // A graphics card named after a gap is still measured, but the player would not use it.
    const CheckOutput gap = runCheck({"--json", "--blocks", "2", "--card-gfx-1", fast});
    EXPECT_EQ(gap.status, 1);
    EXPECT_EQ(gap.report["cards"][0]["state"], "ok");
    EXPECT_EQ(gap.report["cards"][0]["used_by_player"], false);
    EXPECT_TRUE(gap.report["picture"]["fps"].is_null());
    EXPECT_NE(findingsText(gap.report).find("uses no graphics card at all"), std::string::npos);

    // Another program (a player still running) holds the card: the check
    // connects exclusively, so it is told and the show is left alone.
    PcscClient player;
    ASSERT_EQ(player.connect(fast), 0);
    const CheckOutput held = runCheck({"--json", "--blocks", "2", "--card-gfx-0", fast});
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.report["cards"][0]["pcsc"]["name"], "SCARD_E_SHARING_VIOLATION") << held.text;
    EXPECT_NE(findingsText(held.report).find("a player still running"), std::string::npos);
    player.disconnect();
}

// A card that stops answering for far longer than the limit: it is reported
// as stalled where it stopped, the others are measured all the same, and the
// program ends (runProcess gives up after a minute, only as a guard).
TEST(CheckWithCards, AStalledCardIsReportedAndTheOthersMeasured) {
    CardServiceOptions options;
    options.graphicsCards = 2;
    options.cardOptions = {"gfx0:stall@3=600s"};
    CardService service{options};
    ASSERT_TRUE(service.started()) << service.failure();

    const CheckOutput output = runCheck({"--json", "--blocks", "8", "--card-gfx-0", service.graphicsReader(0),
                                         "--card-gfx-1", service.graphicsReader(1), "--card-msx",
                                         service.musicReader()});
    EXPECT_EQ(output.status, 1) << output.text;
    ASSERT_EQ(output.report["cards"].size(), 3u) << output.text;
    const json& stalled = output.report["cards"][0];
    EXPECT_EQ(stalled["state"], "stalled") << stalled.dump();
    EXPECT_EQ(stalled["stalled_at"], "block");
    EXPECT_EQ(stalled["failed_block"], 3);
    EXPECT_EQ(stalled["blocks_answered"], 3);
    for (const json& card : {output.report["cards"][1], output.report["cards"][2]}) {
        EXPECT_EQ(card["state"], "ok") << card.dump();
        EXPECT_EQ(card["blocks_answered"], 8) << card.dump();
    }
    EXPECT_TRUE(output.report["picture"]["fps"].is_null());
    EXPECT_FALSE(output.report["sound"].is_null());
    EXPECT_NE(findingsText(output.report).find("did not answer block request 3 within 5 s"), std::string::npos)
        << findingsText(output.report);
}

// Cards that answer every block but stall once, well within the time the
// check waits: the picture would freeze, the sound drop out.
TEST(CheckWithCards, CardsThatStallOnceWouldBeSeenAndHeard) {
    CardServiceOptions options;
    options.graphicsCards = 1;
    // Well under the 23.2 ms a music block may take: a busy machine that adds
    // a few milliseconds to every round trip must not make the card too slow
    // on the whole, which the check reports in place of a single drop-out.
    options.latency = "10ms";
    options.cardOptions = {"gfx0:stall@10=400ms", "msx:stall@10=1s"};
    CardService service{options};
    ASSERT_TRUE(service.started()) << service.failure();

    const CheckOutput output = runCheck({"--json", "--blocks", "20", "--card-gfx-0", service.graphicsReader(0),
                                         "--card-msx", service.musicReader()});
    EXPECT_EQ(output.status, 1) << output.text;
    EXPECT_EQ(output.report["cards"][0]["state"], "ok");
    EXPECT_EQ(output.report["cards"][1]["state"], "ok");
    // The stalls as measured; a busy machine may stretch them, and may make
    // an earlier music block the first the song cannot cover.
    EXPECT_GE(output.report["cards"][0]["round_trip_ms"]["max"].get<double>(), 400.0);
    EXPECT_GE(output.report["cards"][1]["round_trip_ms"]["max"].get<double>(), 1000.0);
    const std::string findings = findingsText(output.report);
    EXPECT_NE(findings.find("its slowest block took"), std::string::npos) << findings;
    EXPECT_NE(findings.find("the picture would freeze for up to "), std::string::npos) << findings;
    EXPECT_NE(findings.find("the sound would drop out about "), std::string::npos) << findings;
}

// The sound device is opened as the player opens it: none means a show
// without sound, unless that is the plan.
TEST(CheckWithCards, NoSoundDeviceIsAProblemUnlessNoSoundIsMeant) {
    CardServiceOptions options;
    options.graphicsCards = 0;
    CardService service{options};
    ASSERT_TRUE(service.started()) << service.failure();
    const std::vector<std::string> music{"--json", "--blocks", "5", "--card-msx", service.musicReader()};

    // The exit status also hangs on the card's timing, which a busy machine
    // can upset: the sound device's part is read from the findings.
    const CheckOutput fine = runCheck(music);
    EXPECT_EQ(findingsText(fine.report).find("no sound device"), std::string::npos) << fine.text;
    EXPECT_EQ(fine.report["sound_device"]["opens"], true) << fine.text;
    EXPECT_EQ(fine.report["sound_device"]["name"], "dummy") << fine.text;

    const Environment noDevice{{"SDL_AUDIODRIVER", "no-such-driver"}};
    const CheckOutput silent = runCheck(music, noDevice);
    EXPECT_EQ(silent.status, 1) << silent.text;
    EXPECT_EQ(silent.report["sound_device"]["opens"], false) << silent.text;
    EXPECT_NE(findingsText(silent.report).find("no sound device (Audio target 'no-such-driver' not available): the "
                                               "player would play without sound"),
              std::string::npos)
        << findingsText(silent.report);

    std::vector<std::string> meant = music;
    meant.push_back("--no-sound");
    const CheckOutput onPurpose = runCheck(meant, noDevice);
    EXPECT_EQ(findingsText(onPurpose.report).find("no sound device"), std::string::npos) << onPurpose.text;
    EXPECT_TRUE(onPurpose.report["sound_device"].is_null()) << onPurpose.text;
}

TEST(CheckWithCards, EveryFaultOfTheVirtualCards) {
    CardServiceOptions options;
    options.cardOptions = {"gfx0:select=6A82", "gfx1:sw@2=6F00", "gfx2:short@1", "gfx3:stall@1=300ms",
                           "msx:drop@2"};
    CardService service{options};
    ASSERT_TRUE(service.started()) << service.failure();

    const CheckOutput faults = runCheck({"--json", "--blocks", "5", "--card-gfx-0", service.graphicsReader(0),
                                         "--card-gfx-1", service.graphicsReader(1), "--card-gfx-2",
                                         service.graphicsReader(2), "--card-gfx-3", service.graphicsReader(3),
                                         "--card-msx", service.musicReader()});
    EXPECT_EQ(faults.status, 1) << faults.text;
    ASSERT_EQ(faults.report["cards"].size(), 5u) << faults.text;
    const json& cards = faults.report["cards"];
    struct Expected {
        std::string state;
        int blocksAnswered;
        std::string statusWord;  // empty: none
    };
    const Expected expected[] = {
        {"SELECT refused", 0, "6A82"},
        {"block failed", 2, "6F00"},
        {"block failed", 1, ""},
        {"ok", 5, ""},
        {"block failed", 2, ""},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(cards[i]["state"], expected[i].state) << cards[i].dump();
        EXPECT_EQ(cards[i]["blocks_answered"], expected[i].blocksAnswered) << cards[i].dump();
        EXPECT_EQ(cards[i].value("status_word", ""), expected[i].statusWord) << cards[i].dump();
    }
    EXPECT_EQ(cards[0]["holds_other_applet"], false);
    EXPECT_EQ(cards[2]["answer_length"], 253);
    EXPECT_GE(cards[3]["round_trip_ms"]["max"].get<double>(), 300.0);
    EXPECT_EQ(cards[4]["failed_block"], 2);
    EXPECT_TRUE(faults.report["picture"]["fps"].is_null());
    EXPECT_EQ(faults.report["plays_fully"], false);

    // The music card stays out of its reader after it was pulled, once the
    // service has noticed.
    const PcscClient observer;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds{5};
    while (observer.cardPresent(service.musicReader()) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    const CheckOutput pulled = runCheck({"--card-msx", service.musicReader()});
    EXPECT_EQ(pulled.status, 1);
    EXPECT_NE(pulled.text.find("no card in this reader"), std::string::npos) << pulled.text;

    // A graphics card given as the music card.
    const CheckOutput swapped = runCheck({"--json", "--card-msx", service.graphicsReader(3)});
    EXPECT_EQ(swapped.status, 1);
    EXPECT_EQ(swapped.report["cards"][0]["state"], "SELECT refused");
    EXPECT_EQ(swapped.report["cards"][0]["holds_other_applet"], true);
    EXPECT_NE(findingsText(swapped.report).find("this card holds the graphics applet"), std::string::npos);
}

}  // namespace
}  // namespace vemra
