// Runs the built player with command lines that end before any window or card
// is touched, and compares standard output, standard error and exit status.
// An empty argument vector cannot be passed through exec on current Linux
// kernels (they supply an empty program name), so that case is left to the
// parser's own tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "records/records.hpp"
#include "testsupport/build_tree.hpp"
#include "testsupport/error_catalogue.hpp"
#include "testsupport/files.hpp"
#include "testsupport/golden_records.hpp"
#include "testsupport/run_process.hpp"

namespace vemra {
namespace {

using test::goldenSrc;

namespace fs = std::filesystem;
using test::ProcessResult;
using test::runProcess;
using test::printsTheDocumentedError;

const std::string player = test::binaryDir() + "/vemra";

const std::string usageTail =
    " --log-path log_file_path --card-gfx-0 reader_name --card-gfx-1 reader_name --card-gfx-2 reader_name"
    " --card-gfx-3 reader_name --card-msx reader_name [--card-msx-init --sample-1 pcm_u8_11025_path"
    " --sample-2 pcm_u8_11025_path --sample-3 pcm_u8_11025_path --sample-4 pcm_u8_11025_path"
    " --sample-5 pcm_u8_11025_path]";

// Time stamps differ between runs; every other byte is compared.
std::string withoutTimeStamps(const std::string& text) {
    return std::regex_replace(text, std::regex{"@ts=[0-9]{13} "}, "@ts=T ");
}

std::string missingLogPathOutput(const std::string& programName) {
    return "@ts=T @l=ERROR @src=\"" + std::string{goldenSrc(records::logPathMissing)} + "\" message=\"Log path missing.\"\n"
           "@ts=T @l=INFO @src=\"" + std::string{goldenSrc(records::usage)} + "\" usage=\"" + programName + usageTail + "\"\n";
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        directory = fs::temp_directory_path() / ("vemra-cli-" + std::to_string(::getpid()));
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }
    fs::path directory;
};

TEST_F(Cli, EndsBeforeAnyWindowWithExactOutput) {
    struct Case {
        std::vector<std::string> arguments;
        std::string standardOutput;
        std::string standardError;
        std::string_view documented;  // the failure in the error catalogue's words
    };
    const std::string missingDirectory = (directory / "missing" / "log.txt").string();
    const std::string logDirectory = directory.string();
    const Case cases[] = {
        {{player}, missingLogPathOutput(player), "error: ArgMissing\n", "--log-path"},
        {{"./player", "--card-msx", "R", "pos"}, missingLogPathOutput("./player"), "error: ArgMissing\n", "--log-path"},
        {{player, "--", "--log-path", "x"}, missingLogPathOutput(player), "error: ArgMissing\n", "--log-path"},
        {{player, "-h"}, "",
         "The option -h does not exist\nShort command line options are not supported.\nerror: ArgProcessFailed\n",
         "the command line cannot be parsed"},
        {{player, "--help"}, "", "The option help does not exist\nerror: ArgProcessFailed\n",
         "the command line cannot be parsed"},
        {{player, "--log-path"}, "", "Missing argument for option --log-path\nerror: ArgProcessFailed\n",
         "the command line cannot be parsed"},
        {{player, "--x", "-q", "--card-msx-init=maybe", "--log-path=l"}, "",
         "The option x does not exist\nThe option -q does not exist\n"
         "Short command line options are not supported.\n"
         "Invalid value 'maybe' for option --card-msx-init\nerror: ArgProcessFailed\n",
         "the command line cannot be parsed"},
        {{player, "--log-path="}, "", "error: FileNotFound\n", "does not exist"},
        {{player, "--log-path", missingDirectory}, "", "error: FileNotFound\n", "a directory on it, does not exist"},
        {{player, "--log-path", logDirectory}, "", "error: IsDir\n", "the path names a directory"},
    };
    for (const Case& c : cases) {
        const ProcessResult run = runProcess(player, c.arguments);
        const std::string shown = c.arguments.back();
        EXPECT_EQ(run.exitStatus, 1) << shown;
        EXPECT_EQ(withoutTimeStamps(run.standardOutput), c.standardOutput) << shown;
        EXPECT_EQ(run.standardError, c.standardError) << shown;
        EXPECT_TRUE(printsTheDocumentedError(run.standardError, c.documented)) << shown;
    }
    EXPECT_FALSE(fs::exists(missingDirectory));
}

// Standard output closed at the reading end: the lines are lost, but the
// process is not killed by SIGPIPE; the logger says so and the run ends
// normally with its own error.
TEST(CliOutput, BrokenStandardOutputIsReportedNotFatal) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
    std::FILE* err = std::tmpfile();
    test::ChildSetup setup;
    setup.arguments = {player};
    setup.standard = {0, pipeEnds[1], ::fileno(err)};
    test::ChildProcess child{player, setup};
    ::close(pipeEnds[1]);
    EXPECT_EQ(child.waitForExit(std::chrono::minutes{1}), 1) << "128 + n: ended by signal n";
    const std::string vlogLine = "error: vlog: Failed to write log. Log will be dropped. Error was: error.BrokenPipe\n";
    EXPECT_EQ(test::readWhole(err), vlogLine + vlogLine + "error: ArgMissing\n");
    std::fclose(err);
}

// The manual's diagnostics name only errors the catalogue has: a renamed or
// retired error must not stay in the page a crew reads.
TEST(CliManual, DiagnosticsNameOnlyErrorsOfTheCatalogue) {
    const std::string page = test::readFile(test::sourceDir() + "/src/app/vemra.1");
    const std::size_t from = page.find(".SH DIAGNOSTICS");
    ASSERT_NE(from, std::string::npos);
    const std::string section = page.substr(from, page.find("\n.SH ", from + 1) - from);
    std::size_t named = 0;
    std::istringstream lines{section};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(".B") || line.find("error: ") == std::string::npos) continue;
        // The words after the request (.B, .BR), font changes taken out.
        line = std::regex_replace(line.substr(line.find(' ')), std::regex{R"(\\f[BRI])"}, " ");
        const std::regex word{"[A-Z][A-Za-z]+"};
        for (auto it = std::sregex_iterator(line.begin(), line.end(), word); it != std::sregex_iterator(); ++it) {
            ++named;
            const std::string name = it->str();
            EXPECT_TRUE(std::any_of(std::begin(test::errorCatalogue), std::end(test::errorCatalogue),
                                    [&](const test::DocumentedError& error) { return error.name == name; }))
                << name << " is in the manual but not in the catalogue";
        }
    }
    EXPECT_GE(named, 10u) << "the diagnostics were not found where they are looked for";
}

}  // namespace
}  // namespace vemra
