// Start-up failures of the main routine over scripted cards: what was started
// is stopped again, every allocation is given back, and no window opens.

#include "app/main_routine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/music_applet.hpp"
#include "testsupport/error_catalogue.hpp"
#include "testsupport/failing_allocator.hpp"
#include "testsupport/scripted_pcsc.hpp"

namespace vemra {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::CardAnswer;
using test::FailingAllocator;
using test::ScriptedCard;
using test::ScriptedPcsc;
using test::printsTheDocumentedError;

// Every command succeeds, so a run can fail only through the readers and options its case names.
// The second byte of the command, its instruction, picks the answer, so a command must hold at
// least two bytes.
CardAnswer answerEverything(ByteView command) {
    if (command[1] == 0xA4) return {0, {0x90, 0x00}};
    // A music block request gets musicAnswerSize bytes: musicBlockSize samples of 0x80, then the
    // status word 9D 00 written over the fill, at offsets musicBlockSize and musicBlockSize + 1.
    if (command[1] == 0xCF) {
        Bytes block(musicAnswerSize, 0x80);
        block[musicBlockSize] = 0x9D;
        block[musicBlockSize + 1] = 0x00;
        return {0, block};
    }
    return {0, {0x90, 0x00}};
}

struct Run {
    Error error;
    std::vector<std::string> log;
};

TEST(MainRoutine, StartUpFailuresUndoWhatWasStarted) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;  // after --log-path
        Error error;
        std::string_view documented;  // the failure in the error catalogue's words
        std::size_t selects;  // SELECTs the cards saw, in all
    };
    // The SELECT counts pin the order of start-up, music card first and then the graphics cards by
    // number. In the first case Msx, G0 and G1 are selected, "Nope" ends the run, and G3 is never
    // reached: 3. When the music reader fails, G0 sees nothing: 0. The missing samples end the run
    // after Msx but before G0: 1.
    const Case cases[] = {
        {"graphics card 2 missing",
         {"--card-msx", "Msx", "--card-gfx-0", "G0", "--card-gfx-1", "G1", "--card-gfx-2", "Nope", "--card-gfx-3", "G3"},
         Error::CardSelectFailed, "a named reader was not found", 3},
        {"graphics card in an empty reader", {"--card-gfx-0", "G0", "--card-gfx-1", "Empty"}, Error::CardSelectFailed,
         "a graphics card failed to connect", 1},
        {"music reader missing", {"--card-msx", "Nope", "--card-gfx-0", "G0"}, Error::CardSelectFailed,
         "a named reader was not found", 0},
        {"music card in an empty reader", {"--card-msx", "Empty", "--card-gfx-0", "G0"}, Error::SCardFailed,
         "a PC/SC call failed", 0},
        {"sample option missing", {"--card-msx", "Msx", "--card-msx-init", "--card-gfx-0", "G0"}, Error::ArgMissing,
         "a sample option --card-msx-init needs", 1},
    };
    // The process id keeps test processes running at the same time off each other's log.
    const fs::path logPath = fs::temp_directory_path() / ("vemra-main-" + std::to_string(::getpid()) + ".log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the search for "global=" below could match text left by an earlier case.
        fs::remove(logPath);
        ScriptedPcsc cards;
        std::vector<ScriptedCard*> all;
        // The cards' addresses are kept while further readers are added and are read after the
        // run. "Nope" is in no list, which makes it the missing reader.
        for (const char* reader : {"Msx", "G0", "G1", "G3"}) all.push_back(&cards.add(reader, answerEverything));
        cards.addEmptyReader("Empty");

        std::vector<std::string> arguments{"vemra", "--log-path", logPath.string()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::vector<const char*> argv;
        // These pointers point into the strings of `arguments`, which must not change or go away
        // until the run returns.
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());

        FailingAllocator allocator;
        const Status outcome = runMainRoutine(allocator, argv, cards);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_TRUE(printsTheDocumentedError(outcome.error(), c.documented));
        EXPECT_EQ(allocator.live(), 0);  // links, logger and command line all given back

        std::size_t selects = 0, halfFrameRequests = 0;
        for (const ScriptedCard* card : all) {
            for (const Bytes& command : card->commands()) {
                // Each comparison adds 0 or 1. B0 and B1 request the top and bottom half of a
                // frame.
                selects += command[1] == 0xA4;
                halfFrameRequests += command[1] == 0xB0 || command[1] == 0xB1;
            }
        }
        EXPECT_EQ(selects, c.selects);
        EXPECT_EQ(halfFrameRequests, 0u) << "a graphics worker was released before the window opened";

        std::ifstream file{logPath};
        const std::string log{std::istreambuf_iterator<char>{file}, {}};
        EXPECT_EQ(log.find("global="), std::string::npos) << "the window opened";
    }
    fs::remove(logPath);
}

}  // namespace
}  // namespace vemra
