// Telling the runs of a log apart, from the records each start of the player
// writes first.

#include "logtools/runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runs_of.hpp"
#include "testsupport/log_lines.hpp"

namespace vemra::logtools {
namespace {

using namespace vemra::test;

// The search is offered only a different reader and then gives up, so this is a start that ends in
// failure before any card is reached. All of its records share one time stamp.
std::string notFound(std::uint64_t ts, const std::string& reader) {
    return search(ts, reader) + line(ts, records::readerNext, {"Other Reader"}) +
           line(ts, records::readerNotFound, {std::string{records::readerNotFound.message}});
}

// Gets one step further than `notFound`: the wanted reader is found and selected, and connecting
// to its card then fails.
std::string connectFailed(std::uint64_t ts, const std::string& reader) {
    return search(ts, reader) + line(ts, records::readerSelect, {reader}) +
           line(ts, records::cardConnecting, {std::string{records::cardConnecting.message}}) +
           line(ts, records::cardConnectFailed, {std::string{records::cardConnectFailed.message}});
}

// Only the record that opens an upload. Used alone it stands for an upload that broke off;
// `wholeSampleUpload` puts the rest behind it.
std::string sampleUploadBegins(std::uint64_t ts) {
    return line(ts, records::sampleZeroUnused, {std::string{records::sampleZeroUnused.message}});
}

// Writes 1 + 5 * (1 + 128 + 27) = 781 records, all stamped `ts`. The case that uses it expects the
// search that follows a complete upload to stay in the same run.
std::string wholeSampleUpload(std::uint64_t ts) {
    std::string text = sampleUploadBegins(ts);
    for (unsigned n = 1; n <= 5; ++n) {
        text += line(ts, records::sampleLoading, {"Sample Loading", std::to_string(n), "A1", "B1"});
        for (unsigned chunk = 0; chunk < 128; ++chunk) {
            text += line(ts, records::sampleChunkA, {"Sample Loading A", std::to_string(chunk * 255), "255"});
            // B chunks accompany only the first 27 A chunks, so the last B offset is 26 * 255 =
            // 6630, while A goes on to 127 * 255 = 32385.
            if (chunk < 27)
                text += line(ts, records::sampleChunkB, {"Sample Loading B", std::to_string(chunk * 255), "255"});
        }
    }
    return text;
}

// A display with frames from `ts` on, 16 ms apart, from frame `first` on.
std::string frames(std::uint64_t ts, unsigned count, unsigned first = 0) {
    std::string text;
    // Frame numbers are kept to 16 bits: with `first` 65534 and `count` 4 they run 65534, 65535,
    // 0, 1.
    for (unsigned i = 0; i < count; ++i)
        text += display(ts + 16 * i, std::to_string((first + i) % 65536) + ":0");
    return text;
}

// The display stays at 0:0 however long it goes on, as in a run without cards, so the frame number
// cannot tell one such run from the next.
std::string emptyFrames(std::uint64_t ts, unsigned count) {
    std::string text;
    for (unsigned i = 0; i < count; ++i) text += display(ts + 16 * i, "0:0");
    return text;
}

// Reduces each run to its first time stamp, so a run split or joined wrongly shows up as an extra
// or a missing number.
std::vector<std::uint64_t> runStarts(const std::string& log) {
    std::vector<std::uint64_t> starts;
    for (const RunInfo& run : runsOf(log)) starts.push_back(run.firstTs);
    return starts;
}

TEST(Runs, BeginWhereAStartOfThePlayerBegins) {
    struct Case {
        const char* what;
        std::string log;
        std::vector<std::uint64_t> starts;
    };
    // Several cases come in pairs that differ in one detail. A search after a finished upload
    // stays in the run, but one after an upload that failed or broke off begins another. A frame
    // number that falls from 2 to 0 begins a run, but one that goes from 65535 to 0 does not.
    // Between the two runs without cards, only the pause from 132 to 5000 tells them apart. The
    // music card and four graphics cards make five searches, so a sixth must belong to a new
    // start.
    const Case cases[] = {
        {"two runs with cards", connected(100, "M") + connected(101, "G0") + frames(200, 3) +
                                    connected(5000, "M") + connected(5001, "G0") + frames(5100, 2),
         {100, 5000}},
        {"a reader not found, then a run", notFound(100, "G0") + connected(300, "G0") + frames(400, 2), {100, 300}},
        {"a connection failed, then a run", connectFailed(100, "G0") + connected(300, "G0") + frames(400, 2),
         {100, 300}},
        {"a search ended without a record, then a run", search(100, "G0") + connected(300, "G0"), {100, 300}},
        {"a search after the window opened", connected(100, "G0") + frames(200, 2) + notFound(300, "G0"),
         {100, 300}},
        {"a sixth search", connected(100, "M") + connected(101, "G0") + connected(102, "G1") + connected(103, "G2") +
                               connected(104, "G3") + notFound(105, "G0"),
         {100, 105}},
        {"the music worker between the graphics cards' searches",
         connected(100, "M") + musicBlock(101, 0) + connected(102, "G0") + musicBlock(102, 1) +
             connected(103, "G1") + frames(200, 2),
         {100}},
        {"a whole sample upload, then the graphics cards",
         connected(100, "M") + wholeSampleUpload(101) + connected(900, "G0") + frames(1000, 2), {100}},
        {"a sample upload that failed with a record",
         connected(100, "M") + sampleUploadBegins(101) +
             line(102, records::sampleSizeInvalid[1], {"Sample 2 size invalud.", "39168", "1"}) + connected(3000, "M"),
         {100, 3000}},
        {"a sample upload that ended without a record",
         connected(100, "M") + sampleUploadBegins(101) + connected(3000, "M") + frames(3100, 2), {100, 3000}},
        {"runs without cards", emptyFrames(100, 3) + emptyFrames(5000, 3), {100, 5000}},
        {"a run with cards, then one without", connected(100, "G0") + frames(200, 3) + emptyFrames(260, 3),
         {100, 260}},
        {"a failed start-up, then a run without cards", notFound(100, "G0") + emptyFrames(150, 2), {100, 150}},
        {"the frame number wraps", connected(100, "G0") + frames(200, 4, 65534), {100}},
    };
    for (const Case& c : cases) EXPECT_EQ(runStarts(c.log), c.starts) << c.what;
}

// Two players' lines, as they land in one log: in the order of their time
// stamps, the first player's first where they tie.
std::string interleaved(const std::string& first, const std::string& second) {
    std::vector<std::string> lines;
    for (const std::string* log : {&first, &second})
        for (std::size_t at = 0; at < log->size();) {
            // Each line keeps its newline, so the pieces can simply be joined again. Both logs
            // must end in a newline: without one, `find` gives npos, `feed + 1` wraps to 0 and the
            // scan starts over.
            const std::size_t feed = log->find('\n', at);
            lines.push_back(log->substr(at, feed + 1 - at));
            at = feed + 1;
        }
    // The first 17 characters are compared as text, which gives time order only while the stamps
    // in them have the same number of digits. The stable sort keeps tied lines in the order they
    // were pushed, which also preserves the order of one player's records within a millisecond.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::string& a, const std::string& b) { return a.compare(0, 17, b, 0, 17) < 0; });
    std::string log;
    for (const std::string& one : lines) log += one;
    return log;
}

// Reads of 512 bytes every 46 ms from `ts` on, from the song's start.
std::string reads(std::uint64_t ts, unsigned count) {
    std::string text;
    // Every player's offsets start at 0, so two interleaved players make them jump: the first
    // reads at 3072 at 476 ms, the second at 0 at 520 ms, and the first at 3584 at 522 ms.
    for (unsigned i = 0; i < count; ++i) text += audioRead(ts + 46 * i, 512 * i);
    return text;
}

// Each player's own first record begins its run; a run into which a second
// player writes is said to be mixed, and the one before it to have gone on.
TEST(Runs, EachPlayerBeginsItsRunAndASecondPlayerInItIsSaid) {
    // The three vectors run in parallel, with one entry for each expected run.
    struct Case {
        const char* what;
        std::string log;
        std::vector<std::uint64_t> starts;
        std::vector<bool> mixed;
        std::vector<bool> wroteOn;
    };
    // The 60 frames last from 200 to 1144, so a player that starts at 500 falls in the middle of
    // them.
    const std::string first = playerStarted(100, 11) + connected(101, "G0") + frames(200, 60);
    // Where lines are missing, the frame number still has to fit the time. After the lost lines,
    // frame 113 at 2000 is about 1800 / 16 frames on from frame 0 at 200; after the torn line,
    // frame 4 at 264 leaves room for frame 3 at 248. Neither begins a run. The replaced log opens
    // at frame 300 with no start record before it, and its lines still form a run.
    const Case cases[] = {
        {"one player after the other", first + playerStarted(2000, 12) + connected(2001, "G0") + frames(2100, 5),
         {100, 2000}, {false, false}, {false, false}},
        {"a second player starts while the first shows frames",
         interleaved(first, playerStarted(500, 12) + connected(501, "G1") + frames(1150, 5)), {100, 500},
         {false, true}, {true, false}},
        {"two players without graphics cards, told apart by their reads",
         interleaved(playerStarted(100, 11) + emptyFrames(200, 60) + reads(200, 20),
                     playerStarted(500, 12) + emptyFrames(520, 30) + reads(520, 10)),
         {100, 500}, {false, true}, {true, false}},
        {"a second player whose search comes after the first one's display",
         interleaved(playerStarted(100, 11) + emptyFrames(200, 60), playerStarted(500, 12) + connected(600, "G0")),
         {100, 500}, {false, true}, {true, false}},
        {"lines lost, and the frames go on further on",
         playerStarted(100, 11) + frames(200, 10) + linesLost(2000, 300, 361, 1999) + frames(2000, 5, 113), {100},
         {false}, {false}},
        {"a torn line among the frames", playerStarted(100, 11) + frames(200, 3) + frames(264, 3, 4), {100}, {false},
         {false}},
        {"a log that took another's place begins mid-show",
         logReplaced(100, "vemra.log") + handOver(101, 0, "299:1 -> 300:0") + frames(116, 5, 300) +
             playerStarted(5000, 12) + frames(5100, 2),
         {100, 5000}, {false, false}, {false, false}},
        {"a player with its pid after one without", connected(100, "G0") + frames(200, 3) + playerStarted(1000, 12) +
                                                        connected(1001, "G0") + frames(1100, 3),
         {100, 1000}, {false, false}, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<RunInfo> runs = runsOf(c.log);
        std::vector<std::uint64_t> starts;
        std::vector<bool> mixed, wroteOn;
        for (const RunInfo& run : runs) {
            starts.push_back(run.firstTs);
            mixed.push_back(run.mixed);
            wroteOn.push_back(run.wroteOn);
        }
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(mixed, c.mixed);
        EXPECT_EQ(wroteOn, c.wroteOn);
    }

    // Takes the second case by its index, so a case inserted before it would change what is
    // checked here.
    const std::vector<RunInfo> runs = runsOf(cases[1].log);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].pid, 11u);
    EXPECT_EQ(runs[1].pid, 12u);
    const std::string table = describeRuns(runs, &runs[1]);
    // Equal positions mean the phrase occurs at most once, but they are also equal when it is
    // absent, as both are npos. The next check rules that out and wants the phrase at the end of
    // its row.
    EXPECT_EQ(table.find("two players"), table.rfind("two players")) << table;
    EXPECT_NE(table.find("  two players\n"), std::string::npos) << table;
}

TEST(Runs, KnowTheirLinesAndPlaceInTheFile) {
    // The foreign line before the first record and the torn line after the last one both count
    // towards this run, so the runs adjoin and no byte of the file falls between them.
    const std::string first = "garbage before\n" + connected(100, "G0") + frames(200, 3) +
                              handOver(201, 0, "0:0 -> 0:1") + gfxServed(202, 0, "0:1") + "@ts=17180000\n";
    const std::string second = connected(5000, "M") + musicBlock(5001, 0) + connected(5002, "G0") +
                               connected(5003, "G1") + gfxServed(5101, 1, "0:1") + frames(5100, 2);
    const std::vector<RunInfo> runs = runsOf(first + second);
    ASSERT_EQ(runs.size(), 2u);

    EXPECT_EQ(runs[0].number, 1u);
    EXPECT_EQ(runs[0].begin, 0u);
    EXPECT_EQ(runs[0].end, first.size());
    EXPECT_EQ(runs[0].lines.records, 9u);
    EXPECT_EQ(runs[0].lines.foreign, 1u);
    EXPECT_EQ(runs[0].lines.torn, 1u);
    EXPECT_EQ(runs[0].frames, 3u);
    EXPECT_EQ(runs[0].graphicsCards, 1u);
    EXPECT_FALSE(runs[0].musicCard);
    // The latest stamp, not that of the last line: the frames end at 200 + 2 * 16 = 232, while the
    // records written after them carry 201 and 202.
    EXPECT_EQ(runs[0].lastTs, 232u);

    EXPECT_EQ(runs[1].begin, first.size());
    EXPECT_EQ(runs[1].end, first.size() + second.size());
    EXPECT_EQ(runs[1].lines.records, 18u);
    EXPECT_EQ(runs[1].lines.skipped(), 0u);
    EXPECT_EQ(runs[1].graphicsCards, 2u);
    EXPECT_TRUE(runs[1].musicCard);
    // From the first search at 5000 to the second frame at 5116.
    EXPECT_DOUBLE_EQ(runs[1].durationSeconds(), 0.116);

    // Here 0 picks the last run and other numbers count from 1. A number beyond the list, or an
    // empty list, gives a null pointer; otherwise the result points into `runs`, which must
    // outlive it.
    EXPECT_EQ(chooseRun(runs, 0), &runs[1]);
    EXPECT_EQ(chooseRun(runs, 1), &runs[0]);
    EXPECT_EQ(chooseRun(runs, 3), nullptr);
    EXPECT_EQ(chooseRun({}, 0), nullptr);
}

TEST(Runs, TableBeyondAScreenfulSaysWhatItLeftOut) {
    std::string log;
    // Each run is two frames at 0:0, and nearly five seconds of silence separate it from the next.
    for (unsigned i = 0; i < 40; ++i) log += emptyFrames(100 + 5000 * i, 2);
    const std::vector<RunInfo> runs = runsOf(log);
    ASSERT_EQ(runs.size(), 40u);
    // One line is taken off for the table's heading.
    const auto rows = [](const std::string& table) { return std::count(table.begin(), table.end(), '\n') - 1; };

    const std::string all = describeRuns(runs, &runs.back(), RunList::all);
    EXPECT_EQ(rows(all), 40);
    // The first five, the chosen one among those left out, the last ten.
    const std::string some = describeRuns(runs, &runs[20], RunList::screenful);
    // Run 21 is chosen. Runs 1 to 5 are listed, 6 to 20 become a note of 15, then comes run 21, 22
    // to 30 become a note of 9, and 31 to 40 are listed: 18 rows that account for all 40 runs.
    EXPECT_EQ(rows(some), 5 + 1 + 1 + 1 + 10);
    EXPECT_NE(some.find("... 15 runs not listed (--runs lists every one)"), std::string::npos) << some;
    EXPECT_NE(some.find("... 9 runs not listed"), std::string::npos) << some;
    // The star marks the chosen run, shown by its number counted from 1, so index 20 reads 21.
    EXPECT_NE(some.find("*   21"), std::string::npos) << some;
}

}  // namespace
}  // namespace vemra::logtools
