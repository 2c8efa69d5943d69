// vemra-check as a program, where no smart-card service is needed: help,
// version, command-line mistakes, a service that is not running, and bytes
// from outside that are not text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program/version.hpp"
#include "testsupport/build_tree.hpp"
#include "testsupport/run_process.hpp"

namespace vemra {
namespace {

using namespace vemra::test;

// Starts the built program as a child process and judges it by its exit status and its two output
// streams. Status 0 goes with help and version, 1 with a run that finds no service, and 2 with a
// command-line mistake. The tests share only this path: each builds its own argument list, and the
// runs that must find no service get an environment of their own. JSON output is parsed before its
// fields are compared, while plain text is searched for fragments.
const std::string checkProgram = binaryDir() + "/vemra-check";

TEST(CheckProgram, HelpVersionAndMistakes) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string outputBegins;
        // Read only when status is 2; the other cases must leave standard error empty.
        std::string errorHas;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: vemra-check [OPTION]... [PLAYER OPTION]...\n", ""},
        {{"--card-gfx-0", "R", "--version"}, 0, "vemra-check " + std::string{version} + "\n", ""},
        {{"--blocks", "x"}, 2, "", "vemra-check: --blocks takes a whole number from 1 to 65536, not 'x'\n"},
        {{"-h"}, 2, "", "vemra-check: Short command line options are not supported.\n"},
        {{"--card-msx", "--"}, 2, "", "vemra-check: Missing argument for option --card-msx\n"},
    };
    for (const Case& c : cases) {
        // The program's path also goes in as argument 0, so the case's own arguments start at
        // index 1.
        std::vector<std::string> arguments{checkProgram};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult result = runProcess(checkProgram, arguments);
        // The failure label reads arguments[0], so a case needs at least one argument.
        EXPECT_EQ(result.exitStatus, c.status) << c.arguments[0];
        EXPECT_TRUE(result.standardOutput.starts_with(c.outputBegins)) << result.standardOutput;
        if (c.status == 2) {
            EXPECT_EQ(result.standardOutput, "") << "no usage record, no table";
            EXPECT_NE(result.standardError.find(c.errorHas), std::string::npos) << result.standardError;
            EXPECT_NE(result.standardError.find("try 'vemra-check --help'"), std::string::npos);
        } else {
            EXPECT_EQ(result.standardError, "");
        }
    }
}

// pcsc-lite reads the socket's name once per process: a child is pointed at
// a path where no service listens.
TEST(CheckProgram, AServiceThatIsNotRunningIsSaidInPlainWords) {
    // The path is joined without a separator, so it relies on TempDir() ending in one.
    const Environment noService{{"PCSCLITE_CSOCK_NAME", ::testing::TempDir() + "no-pcscd-here/pcscd.comm"}};
    const ProcessResult listing = runProcess(checkProgram, {checkProgram}, {}, noService);
    EXPECT_EQ(listing.exitStatus, 1);
    EXPECT_NE(listing.standardOutput.find("pcscd"), std::string::npos) << listing.standardOutput;
    EXPECT_NE(listing.standardOutput.find("8010001D"), std::string::npos) << listing.standardOutput;
    EXPECT_NE(listing.standardOutput.find("systemctl start pcscd"), std::string::npos) << listing.standardOutput;

    const ProcessResult check =
        runProcess(checkProgram, {checkProgram, "--json", "--card-gfx-0", "Vemra Card A 00 00"}, {}, noService);
    EXPECT_EQ(check.exitStatus, 1);
    // The last argument turns exceptions off: malformed output gives a discarded value, which the
    // next line reports together with the raw text. The assertion has to come before the lookups,
    // because operator[] on a const object requires the key to exist.
    const auto report = nlohmann::json::parse(check.standardOutput, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << check.standardOutput;
    EXPECT_EQ(report["service"]["reachable"], false);
    EXPECT_EQ(report["service"]["code"], "8010001D");
    EXPECT_EQ(report["service"]["name"], "SCARD_E_NO_SERVICE");
    // The card named on the command line still gets its entry in the report, although no exchange
    // with it was possible.
    EXPECT_EQ(report["cards"][0]["state"], "not checked");
    EXPECT_EQ(report["plays_fully"], false);
}

// Reader names and paths are bytes: one that is not UTF-8 used to end the
// JSON report in an uncaught exception (status 134), and a control character
// reached the terminal raw.
TEST(CheckProgram, AnyByteInValidOutputOut) {
    const Environment noService{{"PCSCLITE_CSOCK_NAME", ::testing::TempDir() + "no-pcscd-here/pcscd.comm"}};
    // FF and FE occur nowhere in valid UTF-8, and ESC [2J is the terminal sequence that clears the
    // screen. A hex escape takes in every hex digit that follows it, so each one here must be
    // followed by a character that is not one.
    const std::vector<std::string> playerOptions{"--card-gfx-0", "Card \xff\x1b[2J", "--sample-1", "/nowhere/\xfe.pcm"};

    std::vector<std::string> json{checkProgram, "--json"};
    json.insert(json.end(), playerOptions.begin(), playerOptions.end());
    const ProcessResult jsonRun = runProcess(checkProgram, json, {}, noService);
    EXPECT_EQ(jsonRun.exitStatus, 1) << jsonRun.standardError;
    const auto report = nlohmann::json::parse(jsonRun.standardOutput, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << jsonRun.standardOutput;
    // ESC comes back unchanged because it is valid in a JSON string once escaped, and parsing
    // undoes the escape; only the invalid byte is replaced.
    EXPECT_EQ(report["cards"][0]["reader"], "Card \xef\xbf\xbd\x1b[2J");  // U+FFFD for the byte FF
    EXPECT_EQ(report["samples"][0]["path"], "/nowhere/\xef\xbf\xbd.pcm");

    std::vector<std::string> text{checkProgram};
    text.insert(text.end(), playerOptions.begin(), playerOptions.end());
    const ProcessResult textRun = runProcess(checkProgram, text, {}, noService);
    EXPECT_EQ(textRun.exitStatus, 1) << textRun.standardError;
    // The text form keeps the byte's value: FF is printed as the four characters \xff, where JSON
    // puts the replacement character.
    EXPECT_NE(textRun.standardOutput.find("Card \\xff\\x1b[2J"), std::string::npos) << textRun.standardOutput;
    EXPECT_NE(textRun.standardOutput.find("/nowhere/\\xfe.pcm"), std::string::npos) << textRun.standardOutput;
    // find_first_of matches any single byte of the set, so npos means that none of the three was
    // printed. The two searches above show that the names were printed at all.
    EXPECT_EQ(textRun.standardOutput.find_first_of("\x1b\xff\xfe"), std::string::npos) << textRun.standardOutput;

    // ESC ]0; up to BEL sets a terminal's title. The rejected value is quoted on standard error,
    // so that stream needs the same escaping.
    const ProcessResult mistake = runProcess(checkProgram, {checkProgram, "--blocks", "\x1b]0;owned\x07"});
    EXPECT_EQ(mistake.exitStatus, 2);
    EXPECT_NE(mistake.standardError.find("not '\\x1b]0;owned\\x07'"), std::string::npos) << mistake.standardError;
}

}  // namespace
}  // namespace vemra
