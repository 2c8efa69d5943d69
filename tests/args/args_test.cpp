// The command line: every mistake's message in order, and what each option
// takes.

#include "args/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/captured_fd.hpp"
#include "testsupport/failing_allocator.hpp"

namespace vemra {
namespace {

using test::CapturedFd;
using test::FailingAllocator;

// Runs parseCommandLine on small argument lists and checks the returned Options or error together
// with the text written to standard error. The tests go through parse(), which captures descriptor
// 2 around the call and hands back both in one Parsed. Table rows are independent, as each gets a
// fresh capture and result. The last two tests pass their own allocator, to count live regions or
// to make allocation fail.
struct Parsed {
    Result<Options> result;
    std::string standardError;
};

Parsed parse(std::vector<const char*> arguments, Allocator& allocator = heapAllocator()) {
    // The capture has to start before the parser runs, and its text is read while the capture
    // object still exists.
    CapturedFd standardError{2};
    Result<Options> result = parseCommandLine(allocator, arguments);
    return {std::move(result), standardError.text()};
}

std::vector<std::string> positionalsOf(const Options& options) {
    return {options.positionals.begin(), options.positionals.end()};
}

TEST(ParseCommandLine, FaultyArgumentsWriteEveryMessageInOrderAndFail) {
    struct Case {
        std::vector<const char*> arguments;
        std::string messages;
    };
    // Parsing goes on after a mistake, so a row with several lists them in argument order: -x,
    // then --nope, then --card-gfx-0 with nothing after it. In a group such as -ab each letter
    // gets a line, and the closing line comes once. Unknown long names are printed without dashes
    // or the =value part.
    const Case cases[] = {
        {{"vemra", "--foo=bar"}, "The option foo does not exist\n"},
        {{"vemra", "--help"}, "The option help does not exist\n"},
        {{"vemra", "--Log-Path=x"}, "The option Log-Path does not exist\n"},
        {{"vemra", "--=x"}, "The option  does not exist\n"},
        {{"vemra", "-h"}, "The option -h does not exist\nShort command line options are not supported.\n"},
        {{"vemra", "-ab"},
         "The option -a does not exist\nThe option -b does not exist\n"
         "Short command line options are not supported.\n"},
        {{"vemra", "--log-path"}, "Missing argument for option --log-path\n"},
        {{"vemra", "--card-msx", "--"}, "Missing argument for option --card-msx\n"},
        {{"vemra", "--card-msx-init=maybe"}, "Invalid value 'maybe' for option --card-msx-init\n"},
        {{"vemra", "--card-msx-init=1"}, "Invalid value '1' for option --card-msx-init\n"},
        // The "--" consumed as the missing value does not end option parsing.
        {{"vemra", "--log-path", "--", "--bad"},
         "Missing argument for option --log-path\nThe option bad does not exist\n"},
        {{"vemra", "-x", "--nope", "--card-gfx-0"},
         "The option -x does not exist\nShort command line options are not supported.\n"
         "The option nope does not exist\nMissing argument for option --card-gfx-0\n"},
        {{}, "Failed to get executable name from the argument list!\n"},
    };
    for (const Case& c : cases) {
        Parsed parsed = parse(c.arguments);
        ASSERT_FALSE(parsed.result.ok()) << c.messages;
        EXPECT_EQ(parsed.result.error(), Error::ArgProcessFailed);
        EXPECT_EQ(parsed.standardError, c.messages);
    }
}

TEST(ParseCommandLine, TextOptionsTakeInlineOrNextValueAndLaterWins) {
    // The first = splits name from value, so the log path is a=b. An option without = takes the
    // next argument even if it looks like an option: --sample-3 takes --sample-1, so sample[1]
    // stays unset.
    Parsed parsed = parse({"./player", "--log-path=a=b", "--card-gfx-0=A", "--card-gfx-0=B", "--card-msx",
                           "-reader-", "--sample-3", "--sample-1", "--card-gfx-2="});
    ASSERT_TRUE(parsed.result.ok()) << parsed.standardError;
    const Options& options = parsed.result.value();
    EXPECT_EQ(parsed.standardError, "");
    EXPECT_EQ(options.programName, "./player");
    EXPECT_EQ(options.logPath, "a=b");
    EXPECT_EQ(options.cardGfx[0], "B");
    EXPECT_FALSE(options.cardGfx[1].has_value());
    ASSERT_TRUE(options.cardGfx[2].has_value());  // present but empty
    EXPECT_EQ(options.cardGfx[2], "");
    EXPECT_EQ(options.cardMsx, "-reader-");  // a value may look like an option
    EXPECT_EQ(options.sample[3], "--sample-1");
    EXPECT_FALSE(options.sample[1].has_value());
    EXPECT_FALSE(options.cardMsxInit);
}

TEST(ParseCommandLine, LogPathAsValueOfAnotherOption) {
    // --log-path takes --card-msx as its text, so R has no option left to belong to and becomes a
    // positional.
    Parsed parsed = parse({"vemra", "--log-path", "--card-msx", "R"});
    ASSERT_TRUE(parsed.result.ok());
    EXPECT_EQ(parsed.result.value().logPath, "--card-msx");
    EXPECT_FALSE(parsed.result.value().cardMsx.has_value());
    EXPECT_EQ(positionalsOf(parsed.result.value()), std::vector<std::string>{"R"});
}

TEST(ParseCommandLine, CardMsxInitBooleanWords) {
    struct Case { std::vector<const char*> arguments; bool flag; };
    // Upper and lower case both match, as full words or first letters; the bare flag and an empty
    // value mean true. The last two rows repeat the flag to show that the later one wins in both
    // directions.
    const Case cases[] = {
        {{"v", "--card-msx-init"}, true},
        {{"v", "--card-msx-init="}, true},
        {{"v", "--card-msx-init=YES"}, true},
        {{"v", "--card-msx-init=T"}, true},
        {{"v", "--card-msx-init=y"}, true},
        {{"v", "--card-msx-init=TrUe"}, true},
        {{"v", "--card-msx-init=No"}, false},
        {{"v", "--card-msx-init=n"}, false},
        {{"v", "--card-msx-init=F"}, false},
        {{"v", "--card-msx-init=false"}, false},
        {{"v", "--card-msx-init", "--card-msx-init=false"}, false},
        {{"v", "--card-msx-init=no", "--card-msx-init"}, true},
    };
    for (const Case& c : cases) {
        Parsed parsed = parse(c.arguments);
        ASSERT_TRUE(parsed.result.ok()) << c.arguments.back();
        EXPECT_EQ(parsed.result.value().cardMsxInit, c.flag) << c.arguments.back();
    }
}

TEST(ParseCommandLine, PositionalsInOrderAndAfterDoubleDash) {
    struct Case {
        std::vector<const char*> arguments;
        std::vector<std::string> positionals;
        bool hasLogPath;
    };
    // A lone - is a positional, and a positional does not end option parsing: in the second row
    // --log-path still takes x after a. The first -- is dropped and what follows is positional, so
    // the fourth row keeps the second -- as text.
    const Case cases[] = {
        {{"v", "--card-msx-init", "yes"}, {"yes"}, false},  // the flag never takes a value
        {{"v", "-", "a", "--log-path", "x", "b"}, {"-", "a", "b"}, true},
        {{"v", "--", "--log-path", "x", "-h"}, {"--log-path", "x", "-h"}, false},
        {{"v", "--log-path=x", "--", "--", "-"}, {"--", "-"}, true},
        {{"v"}, {}, false},
    };
    for (const Case& c : cases) {
        Parsed parsed = parse(c.arguments);
        ASSERT_TRUE(parsed.result.ok()) << parsed.standardError;
        EXPECT_EQ(positionalsOf(parsed.result.value()), c.positionals);
        EXPECT_EQ(parsed.result.value().logPath.has_value(), c.hasLogPath);
        EXPECT_EQ(parsed.standardError, "");
    }
}

TEST(ParseCommandLine, TextsAreCopiesReleasedWithTheOptions) {
    std::string path = "log.txt";
    std::vector<const char*> arguments{"vemra", "--log-path", path.c_str(), "pos"};
    // Declared outside the block so that it outlives the Options and can still report its count
    // afterwards.
    FailingAllocator allocator;
    {
        Parsed parsed = parse(arguments, allocator);
        ASSERT_TRUE(parsed.result.ok());
        path[0] = 'X';  // the caller's argument changes; the parsed copy does not
        // Ownership of the region moves with the value, so the count is still 1 below and reaches
        // 0 once the block ends.
        Options moved = std::move(parsed.result).value();
        EXPECT_EQ(moved.logPath, "log.txt");
        EXPECT_EQ(positionalsOf(moved), std::vector<std::string>{"pos"});
        EXPECT_EQ(allocator.live(), 1);  // one region for every text
    }
    EXPECT_EQ(allocator.live(), 0);
}

TEST(ParseCommandLine, NoMemoryFailsWithoutMessage) {
    // The error equals the one for a bad argument, so only the empty standard error tells the two
    // apart; not even --bad gets its message.
    FailingAllocator allocator{0};
    Parsed parsed = parse({"vemra", "--log-path", "x", "--bad"}, allocator);
    ASSERT_FALSE(parsed.result.ok());
    EXPECT_EQ(parsed.result.error(), Error::ArgProcessFailed);
    EXPECT_EQ(parsed.standardError, "");
}

}  // namespace
}  // namespace vemra
