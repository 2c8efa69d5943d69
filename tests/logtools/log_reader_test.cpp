// The log reader: which lines are records, what their values read as, and
// what a walk through a log counts.

#include "logtools/log_reader.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "base/stderr.hpp"
#include "testsupport/log_lines.hpp"

namespace vemra::logtools {
namespace {

using namespace vemra::test;

// parseLine takes a line without its line feed, while the helpers that build lines end them with
// one. Meant for text of a single line: a feed further in would stay.
std::string withoutFeed(const std::string& line) { return line.substr(0, line.size() - 1); }

// These three keep this order because constants in one file are initialised from top to bottom,
// and frameText is made from frameLine.
const std::string frameLine = display(1718000000123, "17:0");
const std::string frameText = withoutFeed(frameLine);
// 560 characters end inside the exchange's line, before its feed, so the text is one torn line.
const std::string exchangeText = gfxExchange(1718000000124, 3, 1, filled(0xE0)).substr(0, 560);  // cut short

TEST(LogLine, TellsRecordsFromTornAndForeignLines) {
    struct Case {
        std::string line;
        LineKind kind;
    };
    // The two ways to fail differ in what can be recognised. A line with a whole header but an
    // @src that belongs to no known record is foreign; one with a known @src and the wrong keys is
    // torn. The raw strings need the delimiter l because the text itself holds )", which would end
    // a plain one.
    const Case cases[] = {
        {frameText, LineKind::record},
        {withoutFeed(line(1718000000123, records::cardConnectFailed,
                          {std::string{records::cardConnectFailed.message}})),
         LineKind::record},
        {"", LineKind::foreign},
        {"Dec 16 07:27:57 host pcscd[12]: something", LineKind::foreign},
        {R"l(@ts=1718000000123 @l=INFO @src="src/main:1:1 (main.elsewhere)" global="17:0")l", LineKind::foreign},
        // Cut short, and cut short with the next line written on after it.
        {frameText.substr(0, frameText.size() - 4), LineKind::torn},
        {exchangeText, LineKind::torn},
        {exchangeText + frameText, LineKind::torn},
        {exchangeText.substr(0, 100) + "\"" + frameText, LineKind::torn},
        // A damaged header.
        {"@ts=171800000012 @l=INFO" + frameText.substr(25), LineKind::torn},
        {"@ts=1718000000123 @l=NOTICE" + frameText.substr(25), LineKind::torn},
        {"@ts=1718000000123 @l=INFO global=\"17:0\"", LineKind::torn},
        // Not the keys of the record, in its order.
        {R"l(@ts=1718000000123 @l=INFO @src="src/main:490:51 (main.jobGfx)" frame="17:1" id=2)l", LineKind::torn},
        {R"l(@ts=1718000000123 @l=INFO @src="src/main:490:51 (main.jobGfx)" id=2)l", LineKind::torn},
        {R"l(@ts=1718000000123 @l=INFO @src="src/main:490:51 (main.jobGfx)" id=2 frame="17:1" x=1)l", LineKind::torn},
        // Malformed values and separators.
        {R"l(@ts=1718000000123 @l=INFO @src="src/main:490:51 (main.jobGfx)" id=2" frame="17:1")l", LineKind::torn},
        {R"l(@ts=1718000000123 @l=INFO @src="src/main:490:51 (main.jobGfx)" id=2 frame="17:1)l", LineKind::torn},
        {frameText + " ", LineKind::torn},
        {R"l(@ts=1718000000123 @l=INFO @src="src/main:490:51 (main.jobGfx)"  id=2 frame="17:1")l", LineKind::torn},
    };
    for (const Case& c : cases) {
        Record record;
        EXPECT_EQ(parseLine(c.line, record), c.kind) << c.line;
    }
}

TEST(LogLine, KeepsValuesAsWritten) {
    Record record;
    ASSERT_EQ(parseLine(frameText, record), LineKind::record);
    EXPECT_EQ(record.ts, 1718000000123u);
    EXPECT_EQ(record.level, Level::info);
    EXPECT_TRUE(record.is(records::displayPosition));
    EXPECT_EQ(record.value("global"), "17:0");
    // display() was given no such field; asking for it gives empty text, not an error.
    EXPECT_EQ(record.value("frame"), "");

    const std::string failed = withoutFeed(line(5, records::readerNotFound, {"say \"no\"\nplease"}));
    // The same Record is filled again. The level going from info to error shows that the second
    // parse replaces what the first left.
    ASSERT_EQ(parseLine(failed, record), LineKind::record) << failed;
    EXPECT_EQ(record.level, Level::error);
    // The raw string shows a backslash and an n, not a line feed: value() gives the text as it
    // stands in the log, and unescape() turns it back into the message.
    EXPECT_EQ(record.value("Message"), R"l(say \"no\"\nplease)l");
    EXPECT_EQ(unescape(record.value("Message")), "say \"no\"\nplease");
    // Backslashes other than these two escapes stand for themselves.
    EXPECT_EQ(unescape(R"l(C:\dir\x \" \n)l"), "C:\\dir\\x \" \n");
}

TEST(LogValues, ReadOnlyWhatTheLoggerWrites) {
    EXPECT_EQ(parseNumber("0"), 0u);
    EXPECT_EQ(parseNumber("18446744073709551615"), UINT64_MAX);
    // Refused are empty text, a leading zero, signs, trailing or leading characters, and 2^64, one
    // more than fits.
    for (const char* bad : {"", "01", "-1", "+1", "1a", " 1", "18446744073709551616"})
        EXPECT_FALSE(parseNumber(bad)) << bad;

    // The frame has to fit 16 bits and the half is 0 or 1, so 65535:1 is the largest value
    // accepted. The extra parentheses keep the macro from splitting its arguments at the comma
    // inside the braces.
    EXPECT_EQ(parseHalfFrame("65535:1"), (HalfFrame{65535, 1}));
    for (const char* bad : {"65536:0", "1:2", "1", "1:", ":1", "1:0 ", "1;0"}) EXPECT_FALSE(parseHalfFrame(bad)) << bad;

    const auto handed = parseHandOver("0:1 -> 2:1");
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->taken, (HalfFrame{0, 1}));
    EXPECT_EQ(handed->next, (HalfFrame{2, 1}));
    for (const char* bad : {"0:1 ->2:1", "0:1 -> 2:1 ", "0:1", "0:1 -> ", "0:1 => 2:1"})
        EXPECT_FALSE(parseHandOver(bad)) << bad;

    std::array<std::uint8_t, 2> bytes{};
    // decodeHex returns how many bytes it wrote, and takes either case of letters. Empty text is a
    // success with 0 bytes, not a failure; an odd number of digits, a character that is no hex
    // digit and more bytes than the buffer holds all fail.
    EXPECT_EQ(decodeHex("9d00", bytes), 2u);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 2>{0x9D, 0x00}));
    EXPECT_EQ(decodeHex("", bytes), 0u);
    for (const char* bad : {"9D0", "9G00", "9D0000"}) EXPECT_FALSE(decodeHex(bad, bytes)) << bad;
}

TEST(LogWalk, CountsEveryLineAndVisitsRecordsInOrder) {
    // Six lines: two display records, pcscd's line and the empty one as foreign, the shortened
    // exchange and the unfinished last line as torn. That gives the 2, 2 and 2 expected below.
    const std::string log = frameLine + "pcscd says hello\n" + exchangeText + "\n\n" + display(1718000000140, "18:0") +
                            frameText.substr(0, 30);  // the last line has no line feed yet
    LineCounts counts;
    std::vector<std::pair<std::uint64_t, std::size_t>> seen;
    walkText(log, counts, [&](const Record& record, std::size_t offset) { seen.emplace_back(record.ts, offset); });
    EXPECT_EQ(counts.records, 2u);
    EXPECT_EQ(counts.torn, 2u);
    EXPECT_EQ(counts.foreign, 2u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::uint64_t, std::size_t>{1718000000123, 0}));
    EXPECT_EQ(seen[1].first, 1718000000140u);
    // An offset is the byte position where the record's line starts in the whole text, so skipped
    // lines count towards it.
    EXPECT_EQ(log.substr(seen[1].second, 4), "@ts=");
}

TEST(LogWalk, LinesEndingInCarriageReturnLineFeedAreRecordsToo) {
    std::string crlf;
    // Rewrites each line feed as a carriage return and line feed. The walk has to drop the
    // carriage return, since a character left over after the last value makes a line torn.
    for (std::size_t at = 0, feed; (feed = frameLine.find('\n', at)) != std::string::npos; at = feed + 1)
        crlf += frameLine.substr(at, feed - at) + "\r\n";
    LineCounts counts;
    std::size_t visited = 0;
    walkText(crlf + crlf, counts, [&](const Record& record, std::size_t) {
        EXPECT_EQ(record.value("global"), "17:0");
        ++visited;
    });
    EXPECT_EQ(visited, 2u);
    EXPECT_EQ(counts.skipped(), 0u);
}

// Over several pieces of the reading buffer, with two lines longer than
// one piece, and a last line without its line feed.
std::string severalPieces() {
    std::string text;
    // Each exchange is one record with its own time stamp, so record i has index i in the lists of
    // records. The fill value wraps round after 256 exchanges.
    for (unsigned i = 0; i < 6000; ++i) {
        text += gfxExchange(1718000000000 + i, std::uint16_t(i), 0, filled(std::uint8_t(i)));
        // 3 << 19 is 1,572,864 characters, one foreign line of 1.5 MiB. The line after exchange
        // 3000 has 5 << 18, or 1,310,720, digits behind "@ts=" and counts as torn, as does the
        // shortened last line: 2 torn and 1 foreign in all.
        if (i == 1000) text += std::string(std::size_t{3} << 19, 'x') + "\n";
        if (i == 3000) text += "@ts=" + std::string(std::size_t{5} << 18, '7') + "\n";
    }
    return text + frameText.substr(0, 40);
}

using Seen = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // time stamp, offset

Seen walked(LogFile& log, LineCounts& counts) {
    Seen seen;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has one to give. After a failed walk the caller gets the records seen so far.
    EXPECT_TRUE(log.walk(counts, [&](const Record& r, std::uint64_t offset) { seen.emplace_back(r.ts, offset); }));
    return seen;
}

TEST(LogFile, ReadInPiecesSeesWhatTheWholeTextHolds) {
    const std::string text = severalPieces();
    // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's.
    char path[] = "/tmp/vemra-logfile-test.XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    // Opened before the name is removed: the open file stays readable, and nothing is left in /tmp
    // if a later check ends the test.
    Result<LogFile> file = LogFile::open(path);
    ::unlink(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file.value().size(), text.size());

    Seen inMemory, fromFile;
    LineCounts memoryCounts, fileCounts;
    // The walk over the text in memory is the yardstick: reading in pieces must give the same time
    // stamps at the same offsets.
    walkText(text, memoryCounts, [&](const Record& r, std::size_t offset) { inMemory.emplace_back(r.ts, offset); });
    ASSERT_TRUE(file.value().walk(fileCounts, [&](const Record& r, std::uint64_t offset) {
        fromFile.emplace_back(r.ts, offset);
    }));
    EXPECT_EQ(fromFile, inMemory);
    EXPECT_EQ(fileCounts.records, memoryCounts.records);
    EXPECT_EQ(fileCounts.torn, 2u);
    EXPECT_EQ(fileCounts.foreign, 1u);
    EXPECT_EQ(memoryCounts.torn, 2u);
    EXPECT_EQ(memoryCounts.foreign, 1u);

    // A part of the file, from one line start to another.
    const auto [firstTs, begin] = inMemory[2000];
    // The end is exclusive. The line of record 4000 starts there and is not visited, which leaves
    // records 2000 to 3999. The torn line after record 3000 lies within that part, the foreign one
    // after record 1000 does not.
    const std::uint64_t end = inMemory[4000].second;
    LineCounts partCounts;
    Seen part;
    ASSERT_TRUE(file.value().walk(begin, end, partCounts,
                                  [&](const Record& r, std::uint64_t offset) { part.emplace_back(r.ts, offset); },
                                  [](std::uint64_t) {}));
    EXPECT_EQ(part, Seen(inMemory.begin() + 2000, inMemory.begin() + 4000));
    EXPECT_EQ(partCounts.torn, 1u);
    EXPECT_EQ(part.front().first, firstTs);
}

// A log through a pipe, as `<(ssh show cat vemra.log)` gives it: read as it
// comes for one walk, copied for many; either way what the file holds.
TEST(LogFile, APipeReadsAsTheFileDoes) {
    const std::string text = severalPieces();
    LineCounts textCounts;
    Seen inText;
    walkText(text, textCounts, [&](const Record& r, std::size_t offset) { inText.emplace_back(r.ts, offset); });

    // A writer left without its reader ends on EPIPE, not the test.
    std::signal(SIGPIPE, SIG_IGN);
    for (const Walks walks : {Walks::one, Walks::many}) {
        SCOPED_TRACE(walks == Walks::one ? "one walk" : "many walks");
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        // The text is far larger than a pipe holds, so writing it on this thread would block for
        // ever with nobody reading. Closing the write end is what lets the reader see the end of
        // the log.
        std::thread writer{[&] {
            writeAll(ends[1], text);  // as fast as it is read: a pipe holds 64 KiB
            ::close(ends[1]);
        }};
        // Opening /dev/fd/N gives the log a descriptor of its own, so the test can close its read
        // end at once. If the open fails, no reader remains and the writer stops instead of
        // waiting.
        Result<LogFile> log = LogFile::open("/dev/fd/" + std::to_string(ends[0]), walks);
        ::close(ends[0]);
        // Joined before the ASSERT below can return, since destroying a thread that is still
        // joinable ends the whole program.
        if (!log) writer.join();
        ASSERT_TRUE(log) << name(log.error());

        LineCounts counts;
        EXPECT_EQ(walked(log.value(), counts), inText);
        EXPECT_EQ(counts.records, textCounts.records);
        EXPECT_EQ(counts.torn, 2u);
        EXPECT_EQ(counts.foreign, 1u);
        EXPECT_EQ(log.value().size(), text.size());
        writer.join();

        LineCounts again;
        if (walks == Walks::one) {
            // What came through the pipe is gone after one walk. A second walk has to say so with
            // an error, not succeed with an empty log.
            const Status second = log.value().walk(again, [](const Record&, std::uint64_t) {});
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error(), Error::Unseekable);
        } else {
            // With Walks::many the copy can be read again from its start and gives the same
            // records.
            EXPECT_EQ(walked(log.value(), again), inText);
        }
    }
}

}  // namespace
}  // namespace vemra::logtools
