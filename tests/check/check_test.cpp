// vemra-check's reasoning without any card: the verdict arithmetic, near
// misses of reader names, what the player would ignore on a command line,
// sample files, the log path against the player's own opening, the verdict
// drawn from hand-made card results, and outside bytes in both reports.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/allocator.hpp"
#include "base/file.hpp"
#include "check/check.hpp"
#include "log/log.hpp"
#include "protocol/show.hpp"
#include "testsupport/build_tree.hpp"
#include "testsupport/captured_fd.hpp"
#include "testsupport/files.hpp"

namespace vemra::check {
namespace {

namespace fs = std::filesystem;

// A frame takes two blocks, so cards sharing the work give cards / (2 x (median + 0.35 ms)) frames
// a second, held at the show's own rate. One card at 25 ms: 1 / (2 x 0.02535) = 19.724. Four at 25
// ms would reach 78.9 and are cut to the cap.
TEST(CheckVerdictArithmetic, FrameRate) {
    struct Case {
        unsigned cards;
        double medianSeconds;
        double fps;
    };
    // Each block costs its round trip and the player's 0.35 ms hand-over.
    constexpr double cap = showFramesPerSecond;
    // The two ends matter as much as the middle: a median of 0 leaves just the hand-over, and its
    // thousands of frames are capped, while no cards at all must give 0 rather than the cap.
    for (auto [cards, median, fps] : {Case{4, 0.025, cap}, {1, 0.025, 19.724}, {2, 0.020, 49.140},
                                      {4, 0.040, 49.566}, {3, 0.030, 49.423}, {4, 0.0, cap}, {0, 0.025, 0}})
        EXPECT_NEAR(predictedFrameRate(cards, median), fps, 0.001) << cards << " cards at " << median << " s";
}

// Playback eats 11,025 bytes a second and a block brings 256. A music card that is slower than
// that lives off the blocks it delivered before playback began, which is when the first half-frame
// shows, one graphics round trip after the start.
TEST(CheckVerdictArithmetic, SoundAgainstPlayback) {
    struct Case {
        double musicMedian, graphicsMedian;
        double bytesPerSecond;
        bool keepsUp;
        double secondsUntilDry;  // checked only when it does not keep up
    };
    // The dry times are the lead in bytes divided by the shortfall per second. At 25 ms the card
    // brings 10,240 bytes, 785 too few; in 60 ms it finishes two whole blocks, so 512 / 785 =
    // 0.652 s. At 40 ms, 500 ms hold 12 whole blocks (the half-done 13th does not count) and the
    // shortfall is 4,625.
    const Case cases[] = {
        {0.020, 0.020, 12800, true, 0},
        {256.0 / 11025, 0, 11025, true, 0},                // exactly playback's pace is enough
        {0.025, 0, 10240, false, 0},                       // no graphics card: playback starts at once
        {0.025, 0.060, 10240, false, 512.0 / 785},         // two blocks ahead when the first half-frame shows
        {0.040, 0.500, 6400, false, 256.0 * 12 / 4625},
        {0.025, 0.020, 10240, false, 0},                   // faster graphics: no block ahead
    };
    for (const Case& c : cases) {
        const SoundForecast forecast = forecastSound(c.musicMedian, c.graphicsMedian);
        EXPECT_NEAR(forecast.bytesPerSecond, c.bytesPerSecond, 1e-6) << c.musicMedian;
        EXPECT_EQ(forecast.keepsUp, c.keepsUp) << c.musicMedian;
        // When the card keeps up there is no dry moment, so the 0 in those rows is a filler and is
        // not compared.
        if (!c.keepsUp) {
            EXPECT_NEAR(forecast.secondsUntilDry, c.secondsUntilDry, 1e-9) << c.musicMedian;
        }
    }
}

// Minimum, median, 95th percentile and maximum, in that order in the expected values. An even
// count takes the mean of the two middle values: 1, 2, 3, 4 gives 2.5.
TEST(CheckVerdictArithmetic, RoundTripFigures) {
    struct Case {
        std::vector<double> ms;
        RoundTrips expected;
    };
    // Filled from 20 down to 1, so that figures read off without sorting first would come out
    // wrong.
    std::vector<double> oneToTwenty;
    for (int i = 20; i >= 1; --i) oneToTwenty.push_back(i);
    const Case cases[] = {
        {{7}, {7, 7, 7, 7}},
        {{5, 1, 3, 2, 4}, {1, 3, 5, 5}},
        {{4, 1, 3, 2}, {1, 2.5, 4, 4}},
        {oneToTwenty, {1, 10.5, 19, 20}},  // the 95th percentile is the 19th of 20, not the largest
    };
    // Exact comparison is fine here: the inputs are small whole numbers and the medians at worst
    // halves, which a double holds without rounding.
    for (const Case& c : cases) {
        const RoundTrips trips = summarise(c.ms);
        EXPECT_EQ(trips.minMs, c.expected.minMs);
        EXPECT_EQ(trips.medianMs, c.expected.medianMs);
        EXPECT_EQ(trips.p95Ms, c.expected.p95Ms);
        EXPECT_EQ(trips.maxMs, c.expected.maxMs);
    }
}

// A wrong guess would send the user to the wrong reader, so a suggestion must be clear-cut: a tie
// between two readers, a name too far off and an empty name, which is part of any string, give
// none.
TEST(CheckReaderNames, NearMisses) {
    const std::vector<std::string> readers{"Vemra Card A 00 00", "Vemra Card A 00 01", "ACS ACR39U 00 00"};
    struct Case {
        std::string wanted;
        std::vector<std::string> wordsAfter;
        std::string reader;  // empty: no near miss
        std::string how;
    };
    // Two swapped neighbours count as one mistake: "Crad" for "Card" is one, and "ACR93U 00 0" is
    // two, the swap and the missing last 0. In the first row the words after the value decide
    // between the two Vemra readers, which "Vemra" alone could not.
    const Case cases[] = {
        {"Vemra", {"Card", "A", "00", "01"}, "Vemra Card A 00 01", "quotes"},
        {"vemra card a 00 00", {}, "Vemra Card A 00 00", "letter case"},
        {"Vemra  Card A 00 00 ", {}, "Vemra Card A 00 00", "spaces"},
        {"VEMRA  CARD A 00 00", {}, "Vemra Card A 00 00", "letter case and spaces"},
        {"ACR39U", {}, "ACS ACR39U 00 00", "only part"},
        {"ACS ACR39U 00 00 (1)", {}, "ACS ACR39U 00 00", "holds it"},
        {"Vemra Crad A 00 00", {}, "Vemra Card A 00 00", "one typing mistake"},
        {"ACS ACR93U 00 0", {}, "ACS ACR39U 00 00", "two typing mistakes"},
        {"Vemra Card A 00 02", {}, "", ""},  // as near to 00 00 as to 00 01: no guess
        {"Vemra Card Z 99 99", {}, "", ""},
        {"Gemalto", {}, "", ""},
        {"", {}, "", ""},
    };
    for (const Case& c : cases) {
        const auto near = findNearMiss(c.wanted, c.wordsAfter, readers);
        // The message after the check reads near->reader although near should be empty; gtest
        // evaluates it only when the check fails, and then there is a reader to show.
        if (c.reader.empty()) {
            EXPECT_FALSE(near) << c.wanted << " -> " << near->reader;
            continue;
        }
        ASSERT_TRUE(near) << c.wanted;
        EXPECT_EQ(near->reader, c.reader) << c.wanted;
        // The explanation is matched by a fragment, so its wording may change as long as it still
        // names the kind of mistake.
        EXPECT_NE(near->how.find(c.how), std::string::npos) << c.wanted << ": " << near->how;
    }
}

// Finds the words left over once an option has taken its one value, which is what an unquoted
// reader name leaves behind. They are grouped under the option they follow, and a group ends at
// the next option.
TEST(CheckPlayerCommandLine, WordsThePlayerDropsAfterAValue) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<WordsAfter> expected;
    };
    // A lone "-" is a word like others, not an option, and "--card-gfx-0=Vemra" has its value
    // already, so the very next word is left over. A stray word after an unknown option is not
    // reported here, since no known value precedes it.
    const Case cases[] = {
        {{"vc", "--card-gfx-0", "Vemra", "Card", "A", "--card-msx", "M"}, {{"--card-gfx-0", {"Card", "A"}}}},
        {{"vc", "--card-gfx-0=Vemra", "Card", "-", "--card-msx-init", "x"}, {{"--card-gfx-0", {"Card", "-"}}}},
        {{"vc", "--card-msx-init", "yes", "--sample-1", "a", "b"}, {{"--sample-1", {"b"}}}},  // a flag takes no value
        {{"vc", "--card-gfx-0", "--card-gfx-1", "R", "S"}, {{"--card-gfx-0", {"R", "S"}}}},  // a value may start with --
        {{"vc", "--card-gfx-0", "A", "--", "B"}, {}},            // after "--" everything is positional
        {{"vc", "--bogus", "B", "--card-gfx-0", "A"}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<WordsAfter> found = wordsAfterValues(c.arguments);
        // The sizes must agree before the loop below indexes both lists, hence the fatal check.
        ASSERT_EQ(found.size(), c.expected.size()) << c.arguments[1];
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].option, c.expected[i].option);
            EXPECT_EQ(found[i].words, c.expected[i].words);
        }
    }
}

// Puts the program name in front, as main would get it, so callers list just the options.
// arguments[1] in the message is therefore the caller's first argument, and callers must pass at
// least one.
CheckRequest readLine(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "vemra-check");
    CommandLineOutcome outcome = readCheckCommandLine(arguments);
    EXPECT_TRUE(outcome.request) << arguments[1];
    // A function that returns a value cannot use gtest's ASSERT macros, so a refused line is
    // recorded as a failure above and an empty request goes back, letting the caller's loop carry
    // on without reading an absent one.
    return outcome.request ? *outcome.request : CheckRequest{};
}

// True when one finding of exactly this severity holds the part in its what or its fix. The same
// words under another severity do not count, so a problem that was toned down to a warning fails
// the test.
bool hasFinding(const std::vector<Finding>& findings, Severity severity, const std::string& part) {
    for (const Finding& f : findings)
        if (f.severity == severity && (f.what + " / " + f.fix).find(part) != std::string::npos) return true;
    return false;
}

// Follows a line from the parser to the plan. Graphics cards count from 0 up to the first gap:
// cards 0, 2 and 3 give one used card, card 1 alone gives none. Samples are uploaded only with a
// music card and --card-msx-init together.
TEST(CheckPlayerCommandLine, WhatThePlayerWouldSilentlyDo) {
    struct Case {
        std::vector<const char*> arguments;
        unsigned graphicsUsed;
        bool uploads;
        Severity severity;
        std::string finding;  // empty: no problem or warning at all
    };
    // The second --card-msx-init row sets the flag to no and expects neither an upload nor a
    // complaint. An upload with some samples left out still counts as an upload; the missing ones
    // are listed by number as a problem.
    const Case cases[] = {
        {{"--log-path", "l", "--card-gfx-0", "A", "--card-gfx-1", "B", "--card-msx", "M"}, 2, false,
         Severity::problem, ""},
        {{"--card-gfx-1", "B"}, 0, false, Severity::problem, "uses no graphics card at all"},
        {{"--card-gfx-0", "A", "--card-gfx-2", "C", "--card-gfx-3", "D"}, 1, false, Severity::problem,
         "--card-gfx-2 --card-gfx-3 are named but --card-gfx-1 is not"},
        {{"--card-gfx-0", "Vemra", "Card", "A"}, 1, false, Severity::warning, "ignores \"Card A\""},
        {{"--card-msx", "M", "--sample-1", "s1"}, 0, false, Severity::problem, "without --card-msx-init"},
        {{"--card-msx-init", "--sample-1", "s1"}, 0, false, Severity::problem, "without --card-msx"},
        {{"--card-msx", "M", "--card-msx-init", "--sample-1", "a", "--sample-2", "b", "--sample-4", "d"}, 0, true,
         Severity::problem, "--sample-3 --sample-5 are missing"},
        {{"--card-msx", "M", "--card-msx-init", "--sample-2", "b"}, 0, true, Severity::problem,
         "--sample-1 --sample-3 --sample-4 --sample-5 are missing"},
        {{"--card-msx", "M", "--card-msx-init=no", "--card-gfx-0", "A"}, 1, false, Severity::problem, ""},
        {{"--card-gfx-0", "A"}, 1, false, Severity::note, "--log-path is not given"},
        {{"--card-gfx-0", "A", "--card-msx", "A"}, 1, false, Severity::problem,
         "--card-gfx-0 and --card-msx name the same reader"},
        {{"--blocks", "7", "--json", "--card-gfx-0", "A", "stray"}, 1, false, Severity::warning, "\"stray\""},
    };
    for (const Case& c : cases) {
        const CheckRequest request = readLine(c.arguments);
        const PlayerPlan& plan = request.plan;
        EXPECT_EQ(plan.graphicsCardsUsed, c.graphicsUsed) << c.arguments[0];
        EXPECT_EQ(plan.uploadsSamples, c.uploads) << c.arguments[0];
        // Without an expected finding the plan may still hold notes, such as the one on the
        // missing --log-path, but nothing graver.
        if (c.finding.empty()) {
            for (const Finding& f : plan.findings)
                EXPECT_EQ(f.severity, Severity::note) << c.arguments[0] << ": " << f.what;
        } else {
            EXPECT_TRUE(hasFinding(plan.findings, c.severity, c.finding)) << c.arguments[0];
        }
    }
    // The same options as in the table's last row, with --blocks in its "=" form and --json at the
    // end, so that neither the spelling nor the position matters.
    const CheckRequest own = readLine({"--blocks=7", "--card-gfx-0", "A", "--json"});
    EXPECT_EQ(own.blocks, 7u);
    EXPECT_TRUE(own.json);
    EXPECT_TRUE(own.plan.findings.size() == 1);  // --log-path only: --json is not a stray word
}

// A refused command line gives no request and exit status 2, and its message goes to standard
// error. Mistakes in the player's options and in the check's own --blocks must look alike to the
// user.
TEST(CheckPlayerCommandLine, MistakesAreUsageErrorsInOurOwnWords) {
    struct Case {
        std::vector<const char*> arguments;
        std::string message;
    };
    // These lines carry the program name themselves, since they do not go through readLine. The
    // messages start at the colon because the name before it is that of the running test binary,
    // not "vemra-check".
    const Case cases[] = {
        {{"vemra-check", "--card-gfx-0"}, ": Missing argument for option --card-gfx-0\n"},
        {{"vemra-check", "--frobnicate", "-q"}, ": The option frobnicate does not exist\n"},
        {{"vemra-check", "--card-msx-init=maybe"}, ": Invalid value 'maybe' for option --card-msx-init\n"},
        {{"vemra-check", "--blocks", "0"}, ": --blocks takes a whole number from 1 to 65536, not '0'\n"},
        {{"vemra-check", "--blocks"}, ": option '--blocks' needs a value\n"},
    };
    for (const Case& c : cases) {
        // Standard error is redirected just around the call and put back before the text is
        // examined, so the captured text holds what the parser wrote and nothing from the checks.
        test::CapturedFd error{STDERR_FILENO};
        const CommandLineOutcome outcome = readCheckCommandLine(c.arguments);
        error.restore();
        EXPECT_FALSE(outcome.request);
        EXPECT_EQ(outcome.exitStatus, 2);
        const std::string text = error.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        // Every line is ours: "PROGRAM: ...", none bare from the player's parser.
        for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
            EXPECT_EQ(text.compare(at, std::strlen(program_invocation_short_name), program_invocation_short_name), 0)
                << text;
    }
}

class CheckSampleFiles : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running. With an empty directory the paths
    // below would be relative, and the files would land wherever the test was started.
    void SetUp() override { ASSERT_FALSE(directory.empty()); }
    // Creates a file of exactly this size and returns its path, so a table row can make its own
    // file while the table is being built. The stream is a temporary: it is flushed and closed at
    // the end of its statement, before the path is handed out and the size looked at.
    std::string file(const std::string& name, std::size_t size) {
        std::ofstream{directory / name, std::ios::binary} << std::string(size, '\x80');
        return (directory / name).string();
    }
    // Must stay declared before directory, which is initialised from it; members are initialised
    // in the order of their declaration.
    const test::TempDir scratch{"vemra-check"};
    const fs::path directory = scratch.path();
};

TEST_F(CheckSampleFiles, OnlyExactlySizedRegularReadableFilesPass) {
    const std::string fifo = (directory / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Two seconds of 44.1 kHz mono 8-bit sound as a WAV file: a header, then the bytes.
    const std::string wave = (directory / "sound.wav").string();
    // The four size bytes include a NUL, so their length is given explicitly; as a plain literal
    // the string would end before it. "RIFF", the size and "WAVEfmt " make 16 bytes, and the
    // filling brings the file to 88,244.
    ASSERT_TRUE(test::writeFile(wave, "RIFF" + std::string("\x4c\x58\x01\x00", 4) + "WAVEfmt " + std::string(88'244 - 16, '\x80')));
    struct Case {
        std::string path;
        std::string problem;  // empty: fine
    };
    // One byte too few and one too many pin the size down exactly. The messages group digits by
    // thousands, and the WAV file gets an extra hint besides its length.
    const Case cases[] = {
        {file("right.pcm", 39168), ""},
        {file("short.pcm", 39167), "39,167 bytes long, not 39,168"},
        {file("long.pcm", 39169), "39,169 bytes long"},
        {file("huge.pcm", 700000), "is 700,000 bytes long, not 39,168"},
        {wave, "is 88,244 bytes long, not 39,168 (a WAV file"},
        {file("empty.pcm", 0), "0 bytes long"},
        {(directory / "missing.pcm").string(), "does not exist"},
        {directory.string(), "is a directory"},
        {fifo, "not a regular file"},  // and no wait for a writer that never comes
    };
    for (const Case& c : cases) {
        const std::string problem = sampleFileProblem(c.path);
        // A good file must give an entirely empty answer; a bad one need only contain the expected
        // part.
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "") << c.path;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.path << ": " << problem;
        }
    }
}

// A plan of the given cards, all used, with the run's results for them.
struct Fixture {
    PlayerPlan plan;
    CheckRun run;
    // Keeps three lists in step: card i of the plan has its reader and its result at index i of
    // the run. The reader name is numbered from the list's size before the card joins, so the
    // first is "Reader 0" and names never repeat. The plan's entry must be pushed first, because
    // the run's reader copies its name.
    void add(std::string option, bool graphics, CardResult result) {
        if (graphics) ++plan.graphicsCardsUsed;
        plan.cards.push_back({std::move(option), "Reader " + std::to_string(plan.cards.size()), graphics,
                              0, true, {}});
        run.readers.push_back({plan.cards.back().reader, true, false, "3B"});
        run.cards.push_back(std::move(result));
    }
};

// A card that answered every request in the same time, so its median, its slowest block and its
// 95th percentile are all ms.
CardResult answered(double ms, std::size_t blocks = 4) {
    CardResult result;
    result.state = CardState::ok;
    result.roundTripsMs.assign(blocks, ms);
    return result;
}

// Each path is looked at by the check first, then opened by the player's
// own logger: both must name the same error, and the look alone must leave
// nothing behind.
TEST(CheckLogPath, NamesTheErrorThePlayerWouldStopWith) {
    const test::TempDir scratch{"vemra-check-log"};
    const fs::path d = scratch.path();
    ASSERT_FALSE(d.empty());
    ASSERT_TRUE(test::writeFile(d / "old.log", "a line\n"));
    ASSERT_TRUE(test::writeFile(d / "file", ""));
    // Written first and made read-only on the next line; the other way round the writing itself
    // would be refused.
    ASSERT_TRUE(test::writeFile(d / "read-only.log", ""));
    ::chmod((d / "read-only.log").c_str(), 0444);
    fs::create_directory(d / "folder");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    // Binding a Unix socket to a path creates a socket file there, the one kind of entry here that
    // open cannot open at all.
    const Fd socketFd{::socket(AF_UNIX, SOCK_STREAM, 0)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the field is copied, and the structure was zeroed above, so the
    // path stays terminated.
    std::strncpy(address.sun_path, (d / "socket").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A relative target is resolved from the link's own directory, not the working directory:
    // opening this link for writing creates by-link.log in the scratch directory. The next link
    // points into a directory that does not exist, so nothing can be created through it.
    fs::create_symlink("by-link.log", d / "dangling-near");
    fs::create_symlink(d / "missing" / "x.log", d / "dangling-far");
    // A link to itself never resolves, and the system gives up with its own error for that.
    fs::create_symlink(d / "loop", d / "loop");
    const bool root = ::geteuid() == 0;  // root may write where the mode bits say no

    struct Case {
        std::string path;
        std::string_view error;  // empty: the player opens it
    };
    // A trailing slash asks for a directory, so "new-folder/" is refused as one although nothing
    // of that name exists. The last path, 5,000 characters, is longer than Linux accepts. A plain
    // file used as a directory gives NotDir, a missing one FileNotFound.
    const Case cases[] = {
        {d / "old.log", ""},
        {d / "new.log", ""},        // the player creates it; the check must not
        {d / "dangling-near", ""},  // the player creates the link's target
        {"/dev/null", ""},
        {d / "read-only.log", root ? "" : "AccessDenied"},
        {d / "folder", "IsDir"},
        {d / "folder/", "IsDir"},
        {d / "new-folder/", "IsDir"},
        {d / "missing" / "x.log", "FileNotFound"},
        {d / "dangling-far", "FileNotFound"},
        {"", "FileNotFound"},
        {d / "file" / "x.log", "NotDir"},
        {d / "fifo", "Unseekable"},
        {d / "socket", "NoDevice"},
        {d / "loop", "SymLinkLoop"},
        {std::string(5000, 'a'), "NameTooLong"},
    };
    for (const Case& c : cases) {
        // The look must come before the opening: the player creates a missing file, and after that
        // the check would be judging an existing one.
        const Status looked = logPathStatus(c.path);
        EXPECT_EQ(looked ? "" : name(looked.error()), c.error) << c.path;
        EXPECT_FALSE(fs::exists(d / "new.log") || fs::exists(d / "by-link.log")) << c.path;

        test::CapturedFd error{STDERR_FILENO};  // the logger's own failure lines
        // The real logger serves as the reference, so the expected names are tested against both
        // sides, and a change in how the player opens its log shows up here. It is torn down in
        // each round, after a failed setup too, before the next path is tried.
        const Status opened = logSetup(heapAllocator(), fileLogConfig(c.path));
        logTeardown();
        error.restore();
        EXPECT_EQ(opened ? "" : name(opened.error()), c.error) << "the player's own opening of " << c.path;
        // Removing a file that is not there is no error, so this works for the refused paths as
        // well. Taking away by-link.log leaves its link dangling again.
        fs::remove(d / "new.log");  // what the player created, so that the next look starts clean
        fs::remove(d / "by-link.log");
    }

    // A plan with no cards and just a bad log path: the path alone must be enough to spoil the
    // verdict. The text explains the error, while the JSON report carries the bare name.
    Fixture fixture;
    fixture.plan.logPath = (d / "folder").string();
    const Verdict verdict = judge(fixture.plan, fixture.run);
    EXPECT_FALSE(verdict.playsFully);
    EXPECT_TRUE(hasFinding(verdict.findings, Severity::problem,
                           "is a directory: the player would stop at once with \"error: IsDir\""));
    CheckRequest request;
    request.plan = fixture.plan;
    const auto json = nlohmann::json::parse(jsonReport(request, fixture.run, verdict));
    EXPECT_EQ(json["log_path"]["error"], "IsDir");
}

// Each result is judged as the only graphics card of an otherwise sound plan. What was set in the
// result picks the words: a PC/SC code, a status word, an answer length, or none of these, which
// reads as no answer at all.
TEST(CheckVerdict, EveryCardFailureIsNamedWithWhatToDo) {
    CardResult held;
    held.state = CardState::connectFailed;
    held.pcscCode = long(0x8010000B);
    CardResult empty;
    empty.state = CardState::noCard;
    // This one and its copy below differ in a single flag. With it the advice can say which applet
    // the card holds; without it the user is just told to check the card.
    CardResult musicCardInGraphicsReader;
    musicCardInGraphicsReader.state = CardState::selectFailed;
    musicCardInGraphicsReader.statusWord = 0x6A82;
    musicCardInGraphicsReader.holdsOtherApplet = true;
    CardResult refused = musicCardInGraphicsReader;
    refused.holdsOtherApplet = false;
    CardResult badStatus;
    badStatus.state = CardState::blockFailed;
    badStatus.failedBlock = 3;
    badStatus.statusWord = 0x6F00;
    CardResult shortAnswer;
    shortAnswer.state = CardState::blockFailed;
    shortAnswer.failedBlock = 1;
    shortAnswer.answerLength = 253;
    CardResult silent;
    silent.state = CardState::blockFailed;
    silent.failedBlock = 3;
    CardResult pulled;
    pulled.state = CardState::blockFailed;
    pulled.pcscCode = long(0x80100069);
    CardResult stalled;
    stalled.state = CardState::stalled;
    stalled.failedBlock = 7;
    // The copy keeps failedBlock at 7, but a card that stalled in SELECT never got as far as a
    // block, so the words must name SELECT and leave the number out.
    CardResult stalledAtSelect = stalled;
    stalledAtSelect.stalledIn = Exchange::select;
    CardResult vanished;
    vanished.state = CardState::connectFailed;
    vanished.pcscCode = long(0x80100017);

    struct Case {
        CardResult result;
        std::string what, fix;
    };
    const Case cases[] = {
        {held, "another program holds this card", "end that program"},
        {empty, "no card in this reader", "insert the card"},
        {musicCardInGraphicsReader, "refused SELECT of the graphics applet with status 6A82",
         "this card holds the music applet"},
        {refused, "status 6A82", "check that a Vemra graphics card is in this reader"},
        {badStatus, "block request 3 was answered with status 6F00, not 9000", "insert it again"},
        {shortAnswer, "block request 1 was answered with 253 bytes, not 254", "clean its contacts"},
        {silent, "block request 3 got no answer at all", "insert it again"},
        {pulled, "taken out of the reader (SCARD_W_REMOVED_CARD, 80100069)", "insert it"},
        {stalled, "did not answer block request 7 within 5 s; the player would wait for it as long as it takes, "
                  "the picture standing still", "clean its contacts"},
        {stalledAtSelect, "did not answer SELECT within 5 s", "clean its contacts"},
        {vanished, "the reader vanished (unplugged, or its driver failed) (SCARD_E_READER_UNAVAILABLE, 80100017)", "pcsc_scan"},
    };
    // The card's failure must be the first finding, ahead of others the judge may add. There is
    // also no frame rate: with a used card out of action, a number would promise a picture that
    // never comes.
    for (const Case& c : cases) {
        Fixture fixture;
        fixture.add("--card-gfx-0", true, c.result);
        const Verdict verdict = judge(fixture.plan, fixture.run);
        EXPECT_FALSE(verdict.playsFully) << c.what;
        EXPECT_FALSE(verdict.frameRate) << c.what;
        ASSERT_FALSE(verdict.findings.empty()) << c.what;
        EXPECT_NE(verdict.findings[0].what.find(c.what), std::string::npos) << verdict.findings[0].what;
        EXPECT_NE(verdict.findings[0].fix.find(c.fix), std::string::npos) << verdict.findings[0].fix;
    }
}

// Runs the arithmetic through the whole verdict. Both halves must hold, though a show with music
// alone can play fully too.
TEST(CheckVerdict, PlaysFullyOnlyWhenPictureAndSoundKeepUp) {
    struct Case {
        std::vector<double> graphicsMs;
        double musicMs;  // 0: no music card
        bool playsFully;
        std::string finding;
    };
    // Four cards with one at 40 ms give 4 / (2 x 40.35 ms) = 49.6 fps, however fast the others
    // are. At 25 ms three cards reach 59.2 fps and four 78.9, hence the advice to use 4; at 50 ms
    // four stop at 39.7. Music at 23 ms brings about 11,130 bytes a second, just over playback's
    // 11,025.
    const Case cases[] = {
        {{25, 25, 25, 25}, 20, true, ""},
        {{25, 25, 25, 40}, 20, false, "49.6 fps, not 62"},             // the slowest card sets the pace
        {{25}, 0, false, "use 4 graphics cards"},
        {{50}, 0, false, "even four graphics cards would not reach 62 fps"},
        {{10}, 25, false, "runs dry within the first second"},
        {{}, 40, false, "delivers 6,400 bytes a second"},
        {{}, 23, true, ""},
    };
    for (const Case& c : cases) {
        Fixture fixture;
        // The card's number is taken from the plan's size before it is added, giving --card-gfx-0,
        // --card-gfx-1 and so on without a gap.
        for (double ms : c.graphicsMs) fixture.add("--card-gfx-" + std::to_string(fixture.plan.cards.size()), true, answered(ms));
        if (c.musicMs > 0) fixture.add("--card-msx", false, answered(c.musicMs));
        const Verdict verdict = judge(fixture.plan, fixture.run);
        EXPECT_EQ(verdict.playsFully, c.playsFully) << c.finding;
        if (!c.finding.empty()) {
            EXPECT_TRUE(hasFinding(verdict.findings, Severity::problem, c.finding)) << c.finding;
        }
    }
}

// One slow block is what the audience sees or hears, even from a card fast
// enough on the whole: 50 blocks of 20 ms with one stall among them.
TEST(CheckVerdict, AStallIsAProblemWithWhatTheAudienceWouldNotice) {
    // One slow block among 50 leaves the median at 20 ms, so the frame rate and the sound's pace
    // still pass and the stall alone decides the verdict.
    const auto stalling = [](std::size_t at, double ms) {
        CardResult result = answered(20, 50);
        result.roundTripsMs[at] = ms;
        return result;
    };
    struct Case {
        const char* what;
        CardResult graphics;
        CardResult music;
        std::string finding;  // empty: plays fully
    };
    // For the sound the lead at the moment of the stall counts. After 40 blocks the card has
    // delivered 10,240 bytes, 929 ms of sound, in 800 ms; playback began at 20 ms and has used
    // 780, which leaves 149. For the picture, a block of 240 ms passes without a finding and one
    // of 3,026 ms does not.
    const Case cases[] = {
        {"steady", answered(20, 50), answered(20, 50), ""},
        {"graphics 3 s", stalling(30, 3026), answered(20, 50), "the picture would freeze for up to 3.0 s"},
        {"graphics under a freeze", stalling(30, 240), answered(20, 50), ""},
        {"music 1 s early", answered(20, 50), stalling(10, 1000), "the sound would drop out about 0."},
        // 40 blocks in, the card has built 149 ms of lead: 100 ms pass unheard.
        {"music 100 ms late", answered(20, 50), stalling(40, 100), ""},
        {"music 300 ms late", answered(20, 50), stalling(40, 300), "longer than the 149 ms of sound"},
    };
    for (const Case& c : cases) {
        Fixture fixture;
        for (unsigned i = 0; i < 4; ++i) fixture.add("--card-gfx-" + std::to_string(i), true, answered(20, 50));
        // Replaces the result of the second graphics card in place, so the lists stay aligned. One
        // stalling card among four is enough to hold up the picture.
        fixture.run.cards[1] = c.graphics;
        fixture.add("--card-msx", false, c.music);
        const Verdict verdict = judge(fixture.plan, fixture.run);
        EXPECT_EQ(verdict.playsFully, c.finding.empty()) << c.what;
        if (!c.finding.empty()) {
            EXPECT_TRUE(hasFinding(verdict.findings, Severity::problem, c.finding)) << c.what;
        }
    }
}

// Walks the blocks in order, comparing when each one arrives with when the sound delivered so far
// ends. The round trips are in milliseconds, the start of playback in seconds.
TEST(CheckVerdictArithmetic, DropoutAlongTheMeasuredBlocks) {
    std::vector<double> trips(50, 20.0);
    EXPECT_FALSE(firstDropout(trips, 0.020)) << "12,800 bytes a second never runs out";
    EXPECT_FALSE(firstDropout(trips, 0)) << "the start-up's first block is no dropout";
    // Block 0 arrives at 20 ms and lasts 23.2 ms, to 43.2; block 1 now arrives at 80. The gap of
    // some 37 ms is tolerated.
    trips[1] = 60;
    EXPECT_FALSE(firstDropout(trips, 0.020)) << "40 ms short of sound at the start is a click, not a break";
    // Restored, so that the stall at block 10 is the one irregular block left.
    trips[1] = 20;
    trips[10] = 1000;
    const auto dropout = firstDropout(trips, 0.020);
    ASSERT_TRUE(dropout);
    EXPECT_EQ(dropout->block, 10u);
    // Ten blocks (2,560 bytes) delivered by 200 ms, 180 ms of them played: 52 ms left.
    EXPECT_NEAR(dropout->leadMs, 2560 / 11.025 - 180, 0.01);
    // The dropout is timed at the moment the sound runs out, not when the late block arrives: 20
    // ms plus 232 ms of delivered sound, about 0.252 s, though block 10 comes at 1.2 s.
    EXPECT_NEAR(dropout->atSeconds, 0.020 + 2560 / 11025.0, 1e-9);
}

// The name given and the words after it are put together and compared with the readers present.
// The fix must show the whole option with the name in quotes, ready to be typed.
TEST(CheckVerdict, AMissingReaderPointsToTheNearMiss) {
    Fixture fixture;
    CardResult missing;
    missing.state = CardState::readerMissing;
    fixture.add("--card-gfx-0", true, missing);
    fixture.plan.cards[0].reader = "Vemra";
    fixture.plan.cards[0].wordsAfter = {"Card", "A", "00", "00"};
    // Replaces the listing that add() made, which held the invented "Reader 0" rather than a name
    // close to the one asked for.
    fixture.run.readers = {{"Vemra Card A 00 00", true, false, "3B"}};
    const Verdict verdict = judge(fixture.plan, fixture.run);
    ASSERT_FALSE(verdict.findings.empty());
    EXPECT_NE(verdict.findings[0].fix.find("--card-gfx-0 \"Vemra Card A 00 00\""), std::string::npos)
        << verdict.findings[0].fix;
}

// Reader names come from the driver and paths from the command line: any
// byte. The text report shows each one escaped, none raw, and the JSON
// report stays valid JSON.
TEST(CheckReport, OutsideBytesAreEscapedInTextAndValidInJson) {
    using namespace std::string_literals;
    const std::string reader = "Vemra\x1b[2J\xff"s;
    // The s suffix keeps the whole string, NUL included; built from a plain literal it would end
    // after "Lecteur".
    const std::string listed = "Lecteur\0\x9b\xc3\xa0 puce"s;  // a NUL, a C1 byte alone, then "à puce"
    const std::string path = "/nonexistent/\xff\x07.pcm"s;
    CheckRequest request;
    CardResult missing;
    missing.state = CardState::readerMissing;
    Fixture fixture;
    fixture.add("--card-gfx-0", true, missing);
    fixture.plan.cards[0].reader = reader;
    fixture.plan.samples = {{1, path}};
    fixture.run.readers = {{listed, true, false, "3B"}};
    // The plan is copied into the request, so this has to come after the reader and the sample
    // were changed above.
    request.plan = fixture.plan;
    const Verdict verdict = judge(fixture.plan, fixture.run);

    // With highlighting off, an ESC byte in the report could come only from the reader's name,
    // which the character check below relies on.
    const std::string text = textReport(request, fixture.run, verdict, Highlighting::off);
    for (const std::string expected : {"Vemra\\x1b[2J\\xff", "Lecteur\\x00\\x9b\xc3\xa0 puce",
                                       "/nonexistent/\\xff\\x07.pcm"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // Apart from the one "à", plain printable ASCII in lines.
    std::string rest = text;
    rest.erase(rest.find("\xc3\xa0"), 2);
    // The listed name appears once in the report, so with that "à" erased no other may remain.
    EXPECT_EQ(rest.find("\xc3\xa0"), std::string::npos);
    // A byte of 0x80 or more fails on either kind of char: as a signed one it is negative and
    // below 0x20, as an unsigned one it is above 0x7F. DEL is refused as well.
    for (const char c : rest) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c) << "\n" << text;

    // Parsing without exceptions returns a discarded value for bad JSON, so the check on the next
    // line can stop the test before the fields are read.
    const auto json = nlohmann::json::parse(jsonReport(request, fixture.run, verdict), nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    // JSON text must be UTF-8, so a byte that is not part of a valid sequence becomes U+FFFD. ESC,
    // NUL and BEL are valid characters and come back unchanged after parsing, as does the "à".
    EXPECT_EQ(json["cards"][0]["reader"], "Vemra\x1b[2J\xef\xbf\xbd");  // U+FFFD for the byte FF
    EXPECT_EQ(json["readers"][0]["name"], "Lecteur\0\xef\xbf\xbd\xc3\xa0 puce"s);
    EXPECT_EQ(json["samples"][0]["path"], "/nonexistent/\xef\xbf\xbd\x07.pcm");
}

// Every result the PC/SC headers define has its own words, found by the code
// the player prints.
TEST(CheckPcscWords, EveryResultTheHeadersDefineHasWords) {
    // Reads the installed header, so a result code that a newer PC/SC adds makes this test fail
    // until it has words of its own.
    const std::string header = test::readFile("/usr/include/PCSC/pcsclite.h");
    ASSERT_FALSE(header.empty());
    // The leading newline ties a match to the start of a line. A match stops before its own line's
    // end, so the next define still finds its newline.
    const std::regex define{R"(\n#define (SCARD_[SFEWP]_\w+)\s+\(\(LONG\)0x([0-9A-Fa-f]{8})\))"};
    std::size_t defined = 0;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), define); it != std::sregex_iterator(); ++it) {
        ++defined;
        const long code = std::stol((*it)[2].str(), nullptr, 16);
        const PcscWords words = pcscWords(code);
        // The prefix tells a known code from the fallback, whose name is "PC/SC error".
        EXPECT_TRUE(words.name.starts_with("SCARD_")) << (*it)[1];
        // Compared as eight hex digits, because the same code can be held as a positive long or,
        // widened with its sign, as a negative one.
        EXPECT_EQ(pcscHex(words.code), pcscHex(code)) << (*it)[1];
        EXPECT_FALSE(words.what.empty() || words.todo.empty()) << (*it)[1];
    }
    // Without this the loop would pass on a header in which the pattern matches nothing.
    EXPECT_GT(defined, 50u);
    EXPECT_EQ(pcscWords(0x8010001D).name, "SCARD_E_NO_SERVICE");
    EXPECT_EQ(pcscWords(long(std::int32_t(0x80100013))).name, "SCARD_F_COMM_ERROR") << "a LONG widened with its sign";
    EXPECT_EQ(pcscHex(0x8010001D), "8010001D");
    EXPECT_EQ(pcscWords(0x80100099).name, "PC/SC error");
}

// The README's table of the player's reasons says what the program says.
TEST(CheckPcscWords, TheReadmesTableIsTheProgramsWords) {
    // Rebuilds the table as Markdown from the words the program prints, leaving out rows not
    // marked for the README, in the order of the program's table.
    std::string expected = "| `reason=` | PC/SC's name | What it means | What to do |\n|---|---|---|---|\n";
    for (const PcscWords& words : pcscWordTable())
        if (words.inReadme)
            expected += "| `" + pcscHex(words.code) + "` | `" + std::string{words.name} + "` | " +
                        std::string{words.what} + " | " + std::string{words.todo} + " |\n";
    const std::string readme = test::readFile(test::sourceDir() + "/README.md");
    const std::size_t at = readme.find("| `reason=` |");
    ASSERT_NE(at, std::string::npos);
    // The table ends at the first blank line. The + 1 below takes in the first of the two
    // newlines, which the last expected row also ends with; the comparison is exact to the byte,
    // spaces included.
    const std::size_t end = readme.find("\n\n", at);
    EXPECT_EQ(readme.substr(at, end + 1 - at), expected) << "paste this table into the README";
    EXPECT_NE(expected.find("80100013"), std::string::npos) << "the reason a stopped pcscd gives";
}

}  // namespace
}  // namespace vemra::check
