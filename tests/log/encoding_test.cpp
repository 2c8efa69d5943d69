// Line encodings: every field rendering and escape rule in logfmt and JSON,
// the header, and the room rules of the fixed and overflow buffers.

#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "log_fixture.hpp"

namespace vemra {
namespace {

using test::LogTest;

// Reads the realtime clock and rounds down to whole milliseconds, the unit of the time stamps it
// is compared with: 5 s and 999,999,999 ns give 5999, not 6000. The 64-bit cast comes before the
// multiplication, so the product does not depend on the width of time_t.
std::uint64_t wallClockMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

// What parseLine cuts out of a line. In JSON the body still carries the closing brace, so expected
// bodies go through withTerminator before they are compared.
struct Header {
    std::uint64_t timeStamp = 0;
    std::string level;
    std::string body;  // everything after the header, line feed removed
};

// Splits a line into header and body, failing the test when the header is
// not the one the encoding prescribes.
Header parseLine(const std::string& line, Encoding encoding) {
    Header header;
    const bool json = encoding == Encoding::json;
    const std::string open = json ? R"({"@ts":)" : "@ts=";
    const std::string middle = json ? R"(,"@l":")" : " @l=";
    // The checks here are EXPECTs, as a function that returns a value cannot use ASSERT. Parsing
    // therefore goes on after a mismatch, and one malformed line can report several failures.
    EXPECT_EQ(line.substr(0, open.size()), open) << line;
    // The stamp has no padding to look for: a millisecond count has 13 digits from 2001 until
    // 2286, so a fixed width finds the end of it.
    const std::string digits = line.substr(open.size(), 13);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
    header.timeStamp = std::stoull(digits);
    EXPECT_EQ(line.substr(open.size() + 13, middle.size()), middle) << line;
    const std::size_t levelStart = open.size() + 13 + middle.size();
    // The level text differs in length, so its end is searched for: the closing quote in JSON, the
    // separating space in logfmt. The body then starts after two characters (quote and comma) or
    // after one.
    const std::size_t levelEnd = line.find(json ? '"' : ' ', levelStart);
    header.level = line.substr(levelStart, levelEnd - levelStart);
    const std::size_t bodyStart = levelEnd + (json ? 2 : 1);
    if (json) {
        EXPECT_EQ(line.substr(levelEnd, 2), "\",") << line;
    }
    header.body = line.substr(bodyStart);
    return header;
}

// Closes an expected body as the encoding does. The last field's separator becomes the brace in
// JSON; in logfmt nothing is added, because there the line feed takes its place and is already
// gone from the parsed line.
std::string withTerminator(std::string_view field, Encoding encoding) {
    return std::string{field} + (encoding == Encoding::json ? "}" : "");
}

// One field and its expected text in both encodings, without separator or closing brace. The
// expectations are views, so they must refer to string literals or other storage that outlives the
// table.
struct FieldCase {
    const char* what;
    std::function<void(LogRecord&)> add;
    std::string_view logfmt;
    std::string_view json;
};

const std::uint8_t statusOk[] = {0x90, 0x00};
const std::uint8_t lineFeedByte[] = {0x0A};

// Built on the first call and shared afterwards. The test writes one line per entry in table order
// and finds the expectation for a line by its index, so the order must stay the same between
// calls.
const std::vector<FieldCase>& fieldCases() {
    using namespace std::string_view_literals;
    static const std::vector<FieldCase> cases{
        {"plain text", [](LogRecord& r) { r.addString("k", "msx"); }, "k=msx", R"("k":"msx")"},
        {"text with a space", [](LogRecord& r) { r.addString("k", "Select failed"); }, R"(k="Select failed")",
         R"("k":"Select failed")"},
        {"text with = only", [](LogRecord& r) { r.addString("k", "a=b"); }, R"(k="a=b")", R"("k":"a=b")"},
        {"text with a tab only", [](LogRecord& r) { r.addString("k", "a\tb"); }, "k=a\tb", R"("k":"a\tb")"},
        {"quote and line feed", [](LogRecord& r) { r.addString("k", "a\"b\nc"); }, R"(k="a\"b\nc")",
         R"("k":"a\"b\nc")"},
        {"backslash", [](LogRecord& r) { r.addString("k", R"(a\b)"); }, R"(k=a\b)", R"("k":"a\\b")"},
        {"backslash inside quotes", [](LogRecord& r) { r.addString("k", R"(a \b)"); }, R"(k="a \b")",
         R"("k":"a \\b")"},
        {"control bytes", [](LogRecord& r) { r.addString("k", "\b\f\r\x1b\x01\x1f"); }, "k=\b\f\r\x1b\x01\x1f",
         R"("k":"\b\f\r\u001b\u0001\u001f")"},
        {"NUL byte", [](LogRecord& r) { r.addString("k", "a\0b"sv); }, "k=a\0b"sv, R"("k":"a\u0000b")"},
        {"DEL and high bytes", [](LogRecord& r) { r.addString("k", "\x7f\xc3\xa9\xff"); }, "k=\x7f\xc3\xa9\xff",
         "\"k\":\"\x7f\xc3\xa9\xff\""},
        {"log path message", [](LogRecord& r) { r.addString("message", "Log path missing."); },
         R"(message="Log path missing.")", R"("message":"Log path missing.")"},
        {"empty text", [](LogRecord& r) { r.addString("k", ""); }, "k=", R"("k":"")"},
        {"absent text", [](LogRecord& r) { r.addString("k", std::nullopt); }, "k=null", R"("k":null)"},
        {"integer 0", [](LogRecord& r) { r.addInt("k", 0u); }, "k=0", R"("k":0)"},
        {"integer 256", [](LogRecord& r) { r.addInt("k", 256u); }, "k=256", R"("k":256)"},
        {"integer max", [](LogRecord& r) { r.addInt("k", std::numeric_limits<std::uint64_t>::max()); },
         "k=18446744073709551615", R"("k":18446744073709551615)"},
        {"hex empty", [](LogRecord& r) { r.addHex("k", {}); }, R"(k="")", R"("k":"")"},
        {"hex 90 00", [](LogRecord& r) { r.addHex("k", statusOk); }, R"(k="9000")", R"("k":"9000")"},
        {"hex line feed", [](LogRecord& r) { r.addHex("k", lineFeedByte); }, R"(k="0A")", R"("k":"0A")"},
        {"fmt two numbers", [](LogRecord& r) { r.addFmt("frame", "{}:{}", 17u, 1u); }, R"(frame="17:1")",
         R"("frame":"17:1")"},
        {"fmt arrow", [](LogRecord& r) { r.addFmt("k", "{}:{} -> {}:{}", 3u, 0u, 7u, 1u); }, R"(k="3:0 -> 7:1")",
         R"("k":"3:0 -> 7:1")"},
        {"fmt bytes as hex", [](LogRecord& r) { r.addFmt("sw", "{X}{X}", std::uint8_t{0x9D}, std::uint8_t{0x0A}); },
         R"(sw="9D0A")", R"("sw":"9D0A")"},
        {"fmt text escaped", [](LogRecord& r) { r.addFmt("k", "<{}>", "a\"b\\"); }, R"(k="<a\"b\>")",
         R"("k":"<a\"b\\>")"},
        {"fmt literal braces, missing argument", [](LogRecord& r) { r.addFmt("k", "{a} {}"); }, R"(k="{a} {}")",
         R"("k":"{a} {}")"},
        {"fmt no placeholders", [](LogRecord& r) { r.addFmt("k", "plain"); }, R"(k="plain")", R"("k":"plain")"},
        {"key written as given", [](LogRecord& r) { r.addInt("Key with space", 1u); }, "Key with space=1",
         R"("Key with space":1)"},
        {"graphics record",
         [](LogRecord& r) {
             // Three kinds of field in one record: text quoted for its space, a bare integer and a
             // formatted value. This entry also checks the separators between fields, a space or a
             // comma.
             r.addString("@src", "src/main:490:51 (main.jobGfx)").addInt("id", 2u).addFmt("frame", "{}:{}", 17u, 1u);
         },
         R"x(@src="src/main:490:51 (main.jobGfx)" id=2 frame="17:1")x",
         R"x("@src":"src/main:490:51 (main.jobGfx)","id":2,"frame":"17:1")x"},
    };
    return cases;
}

class EncodingTest : public LogTest, public ::testing::WithParamInterface<Encoding> {
protected:
    Encoding encoding() const { return GetParam(); }
    // Hands out a fresh copy of the defaults with just the encoding changed, so a test can adjust
    // its sizes or level without affecting another test.
    LogConfig config() const {
        LogConfig config = defaultLogConfig;
        config.encoding = encoding();
        return config;
    }
};

TEST_P(EncodingTest, RendersEveryFieldKind) {
    setUpFile(config());
    for (const FieldCase& c : fieldCases()) {
        LogRecord record = beginRecord(Level::info);
        c.add(record);
        record.emit();
    }
    logTeardown();
    // The this-> is needed: the new variable is already in scope in its own initializer and hides
    // the fixture's function of the same name.
    const auto lines = this->lines();
    ASSERT_EQ(lines.size(), fieldCases().size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const FieldCase& c = fieldCases()[i];
        const auto expected = encoding() == Encoding::json ? c.json : c.logfmt;
        EXPECT_EQ(parseLine(lines[i], encoding()).body, withTerminator(expected, encoding())) << c.what;
    }
    EXPECT_EQ(written().back(), '\n');
}

TEST_P(EncodingTest, HeaderHasThirteenPlacesAndTheLevelText) {
    LogConfig everyLevel = config();
    // The minimum level is lowered so that the debug record is written too; otherwise the line
    // count below would not match the cases.
    everyLevel.level = Level::debug;
    setUpFile(everyLevel);
    struct Case { Level level; std::string_view text; std::size_t logfmtSize, jsonSize; };
    const Case cases[] = {{Level::debug, "DEBUG", 27, 34}, {Level::info, "INFO", 26, 33},
                          {Level::warn, "WARN", 26, 33},   {Level::error, "ERROR", 27, 34},
                          {Level::fatal, "FATAL", 27, 34}};
    // The two clock readings enclose the five records, so each stamp must lie between them, ends
    // included. The sizes in the table are sums of the header's parts: for DEBUG in logfmt 4 + 13
    // + 4 + 5 + 1 = 27, in JSON 7 + 13 + 7 + 5 + 2 = 34.
    const std::uint64_t before = wallClockMilliseconds();
    for (const Case& c : cases) beginRecord(c.level).addInt("n", 1u).emit();
    const std::uint64_t after = wallClockMilliseconds();
    const auto lines = this->lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Header header = parseLine(lines[i], encoding());
        EXPECT_EQ(header.level, cases[i].text);
        EXPECT_GE(header.timeStamp, before);
        EXPECT_LE(header.timeStamp, after);
        const std::size_t headerSize = lines[i].size() - header.body.size();
        EXPECT_EQ(headerSize, encoding() == Encoding::json ? cases[i].jsonSize : cases[i].logfmtSize) << cases[i].text;
    }
}

TEST_P(EncodingTest, TimeStampIsTakenAtEmit) {
    setUpFile(config());
    LogRecord record = beginRecord(Level::info);
    record.addInt("n", 1u);
    // Read after the record was begun and filled. A stamp taken at either of those steps would be
    // no later than this value and would fail the check, while one taken after the 30 ms sleep
    // passes with 5 ms to spare.
    const std::uint64_t begun = wallClockMilliseconds();
    ::usleep(30'000);
    record.emit();
    EXPECT_GE(parseLine(lines().at(0), encoding()).timeStamp, begun + 25);
}

TEST_P(EncodingTest, PrefixStartsEveryLine) {
    LogConfig prefixed = config();
    const bool json = encoding() == Encoding::json;
    const std::string prefix = json ? R"({"app":"vemra",)" : "vemra: ";
    prefixed.prefix = prefix;
    setUpFile(prefixed);
    beginRecord(Level::warn).addInt("n", 7u).emit();
    const auto lines = this->lines();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix);
    const std::string rest = lines[0].substr(prefix.size());
    // JSON: the prefix opens the object, the header's brace becomes a space.
    EXPECT_EQ(rest.substr(0, json ? 7 : 4), json ? R"( "@ts":)" : "@ts=");
    // For JSON the space is swapped back for a brace, so that parseLine can check the rest as an
    // ordinary line.
    EXPECT_EQ(parseLine(json ? "{" + rest.substr(1) : rest, encoding()).body, withTerminator(json ? R"("n":7)" : "n=7", encoding()));
}

TEST_P(EncodingTest, RecordWithoutFieldsWritesNothing) {
    LogConfig tiny = config();
    // With 16 bytes and no overflow the 64-character value cannot fit in either encoding. The
    // second record thus ends up as empty as the first, and not even its header may reach the
    // file.
    tiny.bufferSize = 16;
    tiny.overflowSize = 0;
    setUpFile(tiny);
    beginRecord(Level::info).emit();
    beginRecord(Level::error).addString("k", std::string(64, 'x')).emit();  // its only field is left out
    EXPECT_EQ(written(), "");
}

TEST_P(EncodingTest, FieldPastTheBodyLimitIsLeftOutWhole) {
    setUpFile(config());
    const bool json = encoding() == Encoding::json;
    const std::size_t fieldOverhead = json ? 7 : 3;  // "k":"" and a comma, or k= and a space
    // The separator counts towards the limit of 20480 bytes, so the longest value is 20473
    // characters in JSON and 20477 in logfmt.
    const std::size_t fitsExactly = 20480 - fieldOverhead;
    struct Case { std::size_t valueSize; bool written; };
    for (const Case c : {Case{fitsExactly, true}, Case{fitsExactly + 1, false}}) {
        beginRecord(Level::info).addString("k", std::string(c.valueSize, 'v')).emit();
        // The search cannot be misled by the line already in the file: the second value is one
        // character longer than the first, so the earlier run of v is too short to match.
        const std::string text = written();
        EXPECT_EQ(text.find(std::string(c.valueSize, 'v')) != std::string::npos, c.written) << c.valueSize;
    }
    // Once the body is close to full, a long field is left out and a later
    // short one still fits; the line stays well formed.
    beginRecord(Level::info)
        .addString("first", "1")
        .addHex("big", std::vector<std::uint8_t>(9000, 0xAB))
        .addString("k", std::string(4000, 'w'))
        .addInt("last", 9u)
        .emit();
    const auto lines = this->lines();
    ASSERT_EQ(lines.size(), 2u);  // the record over the limit wrote no line at all
    const std::string body = parseLine(lines[1], encoding()).body;
    // The run of B only marks the place of the hex digits and is replaced below by 9000 times AB.
    // In logfmt the first two fields take 8 + 18007 = 18015 bytes; the 4003 of the next would pass
    // 20480, but the 7 of the last still fit.
    const std::string expected = json ? R"("first":"1","big":")" + std::string(18000, 'B') + R"(","last":9})"
                                      : R"(first=1 big=")" + std::string(18000, 'B') + R"(" last=9)";
    std::string hex;
    for (int i = 0; i < 9000; ++i) hex += "AB";
    std::string expectedBody = expected;
    expectedBody.replace(expectedBody.find(std::string(18000, 'B')), 18000, hex);
    EXPECT_EQ(body, expectedBody);
}

// The same record rendered through every fixed-buffer size, so that each
// field, escape pair and the closing brace land on the boundary between the
// fixed and the overflow buffer, and on the end of either: the line never changes.
TEST_P(EncodingTest, LineIsIdenticalWhereverTheBufferBoundaryFalls) {
    const std::uint8_t apdu[] = {0x80, 0x10, 0x00, 0x01, 0xFE};
    const auto emitRecord = [&] {
        beginRecord(Level::info)
            .addString("@src", "src/main:490:51 (main.jobGfx)")
            .addString("m", "q\"\n\\x\x1b")
            .addHex("capdu", apdu)
            .addFmt("frame", "{}:{}", 17u, 1u)
            .addInt("n", 12345u);
    };
    setUpFile(config());
    emitRecord();
    const std::string reference = parseLine(lines().at(0), encoding()).body;
    // In the buffers the body ends with the last separator, which the line
    // shows as "}" in JSON and drops for the line feed in logfmt.
    const std::size_t bodySize = reference.size() + (encoding() == Encoding::json ? 0 : 1);

    std::size_t runs = 0;
    // Runs from a body entirely in the overflow buffer to one that fits the fixed buffer with a
    // byte to spare. For a body of 100 bytes and a fixed size of 30 the tight overflow buffer has
    // 70; from a fixed size of 99 on it stays at 1, never 0. That makes 102 sizes and 204 runs.
    for (std::size_t fixedSize = 0; fixedSize <= bodySize + 1; ++fixedSize) {
        // A roomy overflow buffer, and one the body fills to its very last byte.
        for (const std::size_t overflowSize : {std::size_t{4096}, bodySize - std::min(fixedSize, bodySize - 1)}) {
            LogConfig split = config();
            split.bufferSize = fixedSize;
            split.overflowSize = overflowSize;
            split.overflowCount = 1;
            split.overflowStrategy = OverflowStrategy::drop;
            setUpFile(split);
            emitRecord();
            ++runs;
        }
    }
    logTeardown();
    const auto lines = this->lines();
    // The runs add their lines to the same file, after the reference line, which is why one more
    // is expected and the comparison starts at index 1.
    ASSERT_EQ(lines.size(), runs + 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(parseLine(lines[i], encoding()).body, reference) << "run " << i;
    }
    for (const std::string& line : lines) EXPECT_FALSE(line.empty());  // no line feed written twice
}

TEST_P(EncodingTest, FullOverflowBufferLeavesFieldOutAndLaterShorterFieldFits) {
    LogConfig small = config();
    // Both buffers together hold 64 bytes. In logfmt the fields need 43, 23 and 4: the second
    // would reach 66 and is left out, while the third ends at 47. In JSON they need 47, 27 and 6,
    // with the same outcome.
    small.bufferSize = 32;
    small.overflowSize = 32;
    small.overflowCount = 1;
    setUpFile(small);
    beginRecord(Level::info)
        .addString("a", std::string(40, 'a'))  // spills into the overflow buffer
        .addString("b", std::string(20, 'b'))  // would pass its end
        .addInt("c", 1u)
        .emit();
    const bool json = encoding() == Encoding::json;
    const std::string expected = json ? "\"a\":\"" + std::string(40, 'a') + "\",\"c\":1}"
                                      : "a=" + std::string(40, 'a') + " c=1";
    EXPECT_EQ(parseLine(lines().at(0), encoding()).body, expected);
}

TEST_P(EncodingTest, LevelsBelowTheMinimumAreInert) {
    LogConfig warnAndUp = config();
    warnAndUp.level = Level::warn;
    setUpFile(warnAndUp);
    struct Case { Level level; bool written; };
    // Besides the levels under the minimum, Level::none and a value cast from 7 must be inert as
    // well. Adding a field to an inert record and emitting it is allowed and writes nothing, so
    // callers need not test the level first.
    for (const Case c : {Case{Level::debug, false}, {Level::info, false}, {Level::warn, true}, {Level::error, true},
                         {Level::fatal, true}, {Level::none, false}, {static_cast<Level>(7), false}}) {
        LogRecord record = beginRecord(c.level);
        EXPECT_EQ(record.inert(), !c.written) << static_cast<int>(c.level);
        record.addInt("level", static_cast<unsigned>(c.level)).emit();
    }
    const auto lines = this->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(parseLine(lines[0], encoding()).level, "WARN");
    EXPECT_EQ(parseLine(lines[2], encoding()).level, "FATAL");
}

// Runs each TEST_P above once per encoding. The names end up in the test names, so they must be
// unique and contain only characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(BothEncodings, EncodingTest, ::testing::Values(Encoding::logfmt, Encoding::json),
                         [](const auto& info) { return info.param == Encoding::json ? "Json" : "Logfmt"; });

}  // namespace
}  // namespace vemra
