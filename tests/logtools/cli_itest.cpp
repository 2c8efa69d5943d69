// vemra-replay and vemra-stats as programs: their command lines (and
// vemra-watch's, read by the same helper), exit statuses and messages, what
// they skip, and what they hand to ffmpeg, gnuplot and lnav, on small
// hand-made logs.

#include <gtest/gtest.h>


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program/version.hpp"
#include "protocol/picture.hpp"
#include "testsupport/build_tree.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/files.hpp"
#include "testsupport/log_lines.hpp"
#include "testsupport/run_process.hpp"
#include "testsupport/small_file_system.hpp"

namespace vemra {
namespace {

namespace fs = std::filesystem;
using namespace vemra::test;

// Each path is used twice in a run, as the program to start and as argv[0]. The programs' messages
// still begin with the bare name: the refusal in ReplayKeepsWhatExistsUnlessForced is compared
// whole and starts "vemra-replay: ".
const std::string replayProgram = test::binaryDir() + "/vemra-replay";
const std::string statsProgram = test::binaryDir() + "/vemra-stats";
const std::string watchProgram = test::binaryDir() + "/vemra-watch";

using test::readFile;

// GoogleTest builds a new fixture object for each TEST_F, so every test here has a scratch folder
// of its own and names such as vemra.log can be reused from test to test.
class LogTools : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running. With an empty directory, the
    // paths built from it would be relative and land in the working folder.
    void SetUp() override { ASSERT_FALSE(directory.empty()); }

    // The stream is a temporary that closes at the end of its statement, so the content is flushed
    // before the path is returned and a program started next reads all of it. A file already there
    // under that name is replaced.
    std::string write(const std::string& name, const std::string& content) {
        std::ofstream{directory / name, std::ios::binary} << content;
        return (directory / name).string();
    }

    // Must stay above directory, which is initialised from it: members are built in the order they
    // are declared.
    const test::TempDir scratch{"vemra-logtools"};
    const fs::path directory = scratch.path();
};

// Two runs; the second, with a torn line and a foreign one among its records,
// paints two frames and plays one read.
std::string twoRuns() {
    // Two positions 16 ms apart, 1100 and 1116, give the frame rate that the stats test expects
    // for run 1: 1000 / 16 = 62.5 fps.
    const std::string first = connected(1000, "G0") + display(1100, "0:0") + display(1116, "1:0");
    // This run starts at 5000 and its last record is at 5120, hence the 0.120 s in the message for
    // --from 0.2. The torn line stops inside its @src value, yet ends in a line feed, so the
    // foreign line after it is counted on its own. Changing a record here shifts the counts, times
    // and pixels expected by several tests below.
    return first + connected(5000, "G0") + display(5100, "0:0") + gfxExchange(5101, 0, 0, filled(0xE0)) +
           gfxExchange(5102, 0, 1, filled(0x1C)) + handOver(5103, 0, "0:0 -> 0:1") +
           "@ts=0000000005104 @l=INFO @src=\"src/m\n" + "pcscd: unrelated\n" + handOver(5104, 0, "0:1 -> 1:0") +
           display(5116, "1:0") + musicBlock(5117, 0) + musicBlock(5118, 1) + audioRead(5120, 0);
}

TEST_F(LogTools, HelpVersionAndCommandLineMistakes) {
    const std::string log = write("vemra.log", twoRuns());
    // An empty outputBegins or errorHas checks nothing, since every string starts with and
    // contains the empty one; it does not demand silence. Status 2 stands for a mistake in the
    // command line, and those rows must also point to --help.
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        int status;
        std::string outputBegins;  // standard output
        std::string errorHas;      // standard error
    };
    // Some rows differ in one detail only. 1921 fails for being odd, 320x240 for a width under 360
    // although its height is in range, and '-xy' is reported by its first unknown letter. The row
    // with a raw escape byte expects it spelled out as \x1b, so that a message cannot send control
    // codes to the terminal.
    const Case cases[] = {
        {replayProgram, {"--help"}, 0, "Usage: vemra-replay [OPTION]... LOG\n", ""},
        {statsProgram, {"--help"}, 0, "Usage: vemra-stats [OPTION]... LOG\n", ""},
        {replayProgram, {"--version"}, 0, "vemra-replay " + std::string{version} + "\n", ""},
        {statsProgram, {"--version"}, 0, "vemra-stats " + std::string{version} + "\n", ""},
        {replayProgram, {}, 2, "", "vemra-replay: no LOG given\n"},
        {statsProgram, {log, log}, 2, "", "vemra-stats: more than one LOG given\n"},
        {statsProgram, {"--bogus", log}, 2, "", "vemra-stats: unknown option '--bogus'\n"},
        {replayProgram, {"-x", log}, 2, "", "vemra-replay: unknown option '-x'\n"},
        {replayProgram, {"-xy", log}, 2, "", "vemra-replay: unknown option '-x'\n"},
        {statsProgram, {"--json=1", log}, 2, "", "vemra-stats: unknown option '--json=1'\n"},
        {replayProgram, {log, "--frames"}, 2, "", "vemra-replay: option '--frames' needs a value\n"},
        {replayProgram, {"--scale", "0", log}, 2, "", "--scale takes a whole number from 1 to 16, not '0'"},
        {replayProgram, {"--size", "1921x1080", log}, 2, "", "--size takes WIDTHxHEIGHT, even numbers"},
        {replayProgram, {"--size", "320x240", log}, 2, "", "from 360x170 to 8192x8192, such as 1920x1080, not '320"},
        {replayProgram, {"--size", "1920x", log}, 2, "", "--size takes WIDTHxHEIGHT"},
        {replayProgram, {"--size", "1920x1080", "--scale", "2", log}, 2, "", "--scale and --size do not go together"},
        {replayProgram, {"--rate", "0", log}, 2, "", "--rate takes a whole number from 1 to 240, not '0'"},
        {replayProgram, {"--from", "-1", log}, 2, "", "--from takes seconds from the run's start, such as 90 or 12.5"},
        {replayProgram, {"--to", "1e3", log}, 2, "", "--to takes seconds from the run's start"},
        {replayProgram, {"--from", "5", "--to", "4.5", log}, 2, "", "--to must come after --from"},
        {replayProgram, {"--from", "0.2", "--video", (directory / "never.mp4").string(), log}, 1, "  run  start",
         "vemra-replay: run 2 lasts 0.120 s: nothing to replay from 0.200 s on\n"},
        {statsProgram, {"--run", "two", log}, 2, "", "--run takes a whole number"},
        {statsProgram, {(directory / "absent.log").string()}, 1, "", "absent.log': FileNotFound\n"},
        {statsProgram, {directory.string()}, 1, "", "': IsDir\n"},
        {replayProgram, {"--run", "3", "--frames", (directory / "never").string(), log}, 1, "  run  start",
         "vemra-replay: no run 3 in '" + log + "': it holds 2\n"},
        {statsProgram, {write("foreign.log", "just\nsome text\n")}, 1, "", "no run of the player in"},
        // vemra-watch takes no --run or --runs, and its LOG may be left out.
        {watchProgram, {"--help"}, 0, "Usage: vemra-watch [--json | --once] [LOG]\n", ""},
        {watchProgram, {"--version"}, 0, "vemra-watch " + std::string{version} + "\n", ""},
        {watchProgram, {"--once"}, 1, "run 2 ", ""},  // vemra.log, in the scratch folder
        {watchProgram, {"--once", (directory / "absent.log").string()}, 1, "", "absent.log'\n"},
        {watchProgram, {"--json", "--once", log}, 1, R"({"run_seen":true,)", ""},
        {watchProgram, {"--once", log, log}, 2, "", "vemra-watch: more than one LOG given\n"},
        {watchProgram, {"--run", "1", "--once", log}, 2, "", "vemra-watch: unknown option '--run'\n"},
        {watchProgram, {"--once=yes", log}, 2, "", "vemra-watch: unknown option '--once=yes'\n"},
        {watchProgram, {"--once", "--\x1b[2J", log}, 2, "", "vemra-watch: unknown option '--\\x1b[2J'\n"},
    };
    for (const Case& c : cases) {
        // runProcess is given the whole argv, so the program's own name has to come first, ahead
        // of the arguments of the case.
        std::vector<std::string> argv{c.program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // In the scratch folder: a LOG left out is looked for there.
        const ProcessResult result = runProcess(c.program, argv, directory.string());
        // Names the failing row by program and first argument. The empty check is needed because
        // front() on an empty vector is undefined, and one row passes no arguments.
        SCOPED_TRACE(c.program + " " + (c.arguments.empty() ? "" : c.arguments.front()));
        EXPECT_EQ(result.exitStatus, c.status) << result.standardError;
        EXPECT_TRUE(result.standardOutput.starts_with(c.outputBegins)) << result.standardOutput;
        EXPECT_NE(result.standardError.find(c.errorHas), std::string::npos) << result.standardError;
        if (c.status == 2) {
            EXPECT_NE(result.standardError.find("--help"), std::string::npos);
        }
    }
    // Two rows name outputs but ask for a time past the run's end or for a run the log does not
    // hold. Both must fail before a folder or a video is created.
    EXPECT_FALSE(fs::exists(directory / "never"));
    EXPECT_FALSE(fs::exists(directory / "never.mp4"));
}

// Each round runs the same command twice: first without --force, when the old file must survive
// and nothing else may appear, then with it, when the old file must be replaced.
TEST_F(LogTools, ReplayKeepsWhatExistsUnlessForced) {
    const std::string log = write("vemra.log", twoRuns());
    struct Case {
        // For --frames the output is a folder while the file in the way is a picture inside it, so
        // output and existing differ. The message must name that picture, not the folder.
        std::string option, output, existing;  // the file that exists already
    };
    const Case cases[] = {
        {"--sound", "s.wav", "s.wav"},
        {"--video", "v.mkv", "v.mkv"},
        {"--frames", "f", "f/frame-00000000.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // Makes the folder f for the --frames case. For the other two the parent is the scratch
        // folder itself, which exists, and the call does nothing.
        fs::create_directories((directory / c.existing).parent_path());
        const std::string existing = write(c.existing, "the only copy");
        const std::string output = (directory / c.output).string();
        const std::string other = (directory / "other.wav").string();
        std::vector<std::string> argv{replayProgram, c.option, output, log};
        // Adds a second output that nothing stands in the way of, to show that one refusal holds
        // back all of them. The --sound case already uses that option, so there other.wav is never
        // asked for.
        if (c.option != "--sound") argv.insert(argv.begin() + 1, {"--sound", other});

        const ProcessResult refused = runProcess(replayProgram, argv);
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_EQ(refused.standardError, "vemra-replay: '" + existing + "' exists; --force overwrites it\n");
        EXPECT_EQ(readFile(existing), "the only copy");
        EXPECT_FALSE(fs::exists(other)) << "nothing is made when one output is refused";

        // Goes in right after argv[0], ahead of the options and the log; the rest of the refused
        // command is repeated unchanged.
        argv.insert(argv.begin() + 1, "--force");
        const ProcessResult forced = runProcess(replayProgram, argv);
        EXPECT_EQ(forced.exitStatus, 0) << forced.standardError;
        EXPECT_NE(readFile(existing), "the only copy");
        // The forced run may have made other.wav. Left in place, it would break the next round's
        // check that a refused run makes nothing.
        fs::remove(other);
    }
}

TEST_F(LogTools, ALogFedThroughAPipeReadsAsTheFileDoes) {
    const std::string log = write("vemra.log", twoRuns());
    const ProcessResult fromFile = runProcess(statsProgram, {statsProgram, log});
    ASSERT_EQ(fromFile.exitStatus, 0) << fromFile.standardError;
    // With sh -c, the words after the script become $0 and $1, here the program and the log, so
    // neither path has to be quoted into the script. The pipeline's exit status is that of its
    // last command, vemra-stats.
    const ProcessResult piped =
        runProcess("/bin/sh", {"sh", "-c", "cat \"$1\" | \"$0\" /dev/stdin", statsProgram, log});
    EXPECT_EQ(piped.exitStatus, 0) << piped.standardError;
    // Whole outputs are compared, so the report must not depend on the name the log was opened
    // under.
    EXPECT_EQ(piped.standardOutput, fromFile.standardOutput);
}

TEST(LogToolsManPages, RenderCleanlyAndNameEveryOption) {
    const std::pair<std::string, std::string> pages[] = {
        {replayProgram, test::sourceDir() + "/programs/replay/vemra-replay.1"},
        {statsProgram, test::sourceDir() + "/programs/stats/vemra-stats.1"},
    };
    for (const auto& [program, page] : pages) {
        // -z drops the rendered page and -ww turns on every groff warning, so whatever still comes
        // out is a complaint about the page.
        EXPECT_EQ(commandOutput("groff -man -Tutf8 -ww -z '" + page + "' 2>&1"), "") << page;
        const std::string text = readFile(page);
        const std::string help = runProcess(program, {program, "--help"}).standardOutput;
        // Walks the help text from one "  --" to the next. The four characters are skipped and the
        // name runs to the next space or line end: "  --size WIDTHxHEIGHT" gives "size". If no end
        // is found, at becomes npos and the next search ends the loop.
        for (std::size_t at = 0; (at = help.find("  --", at)) != std::string::npos;) {
            const std::size_t end = help.find_first_of(" \n", at + 4);
            const std::string option = help.substr(at + 4, end - at - 4);
            // Man page sources write an option's dashes as \-, so --size is looked for as
            // \-\-size.
            EXPECT_NE(text.find("\\-\\-" + option), std::string::npos) << page << " does not describe --" << option;
            at = end;
        }
    }
}

TEST_F(LogTools, StatsSkipAndCountWhatIsNotARecordAndKeepTheRest) {
    const std::string log = write("vemra.log", twoRuns());
    const ProcessResult result = runProcess(statsProgram, {statsProgram, "--json", log});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // Skipped lines are reported in the counts only; they give no warning on standard error and
    // leave the exit status at 0.
    EXPECT_EQ(result.standardError, "");
    const auto json = nlohmann::json::parse(result.standardOutput);
    // Has to be fatal: the lines below index into runs, and reading a missing element of a const
    // json value is undefined.
    ASSERT_EQ(json["runs"].size(), 2u);
    EXPECT_EQ(json["runs"][0]["frames"], 2);
    // No --run was given, so the last run is the one reported. The line counts below cover the
    // whole file, both runs together.
    EXPECT_EQ(json["run"], 2);
    // More than the thirteen helper calls in twoRuns(), because some helpers write more than one
    // record.
    EXPECT_EQ(json["lines"]["records"], 17);
    EXPECT_EQ(json["lines"]["torn"], 1);
    EXPECT_EQ(json["lines"]["foreign"], 1);
    EXPECT_EQ(json["frames"]["count"], 2);
    EXPECT_EQ(json["music_card"]["reads"], 1);
    EXPECT_EQ(json["start"], "1970-01-01T00:00:05.000Z");

    const ProcessResult first = runProcess(statsProgram, {statsProgram, "--run", "1", log});
    ASSERT_EQ(first.exitStatus, 0) << first.standardError;
    // The star marks the chosen run in the list of runs, here run 1, which started at 1000 ms.
    EXPECT_NE(first.standardOutput.find("*    1  1970-01-01T00:00:01.000Z"), std::string::npos) << first.standardOutput;
    // Two frames leave a single interval of 16 ms, so the mean and the 1 % low are the same 62.5
    // fps.
    EXPECT_NE(first.standardOutput.find("frames: 2, 62.5 fps mean, 62.5 fps 1 % low"), std::string::npos)
        << first.standardOutput;
}

TEST_F(LogTools, ReplayHandsFfmpegEveryFrameAndByteExactly) {
    const std::string log = write("vemra.log", twoRuns());
    const fs::path frames = directory / "frames";
    const fs::path sound = directory / "sound.wav";
    const ProcessResult result =
        runProcess(replayProgram, {replayProgram, "--frames", frames.string(), "--sound", sound.string(), log});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    EXPECT_NE(result.standardOutput.find("run 2: 2 frames in " + frames.string() + "; 0.05 s of sound in " +
                                         sound.string() + "; 2 lines skipped (1 torn, 1 foreign)"),
              std::string::npos)
        << result.standardOutput;

    // Both frames show the two halves (the second painted nothing new), black below.
    std::string expected;
    // Builds one frame as ffmpeg's rgb24 output lays it out: three bytes a pixel, row by row from
    // the top. Rows 0 to 69 take the colour of 0xE0, rows 70 to 139 that of 0x1C, and the rest
    // stay black.
    for (int y = 0; y < pictureHeight; ++y) {
        const CellRgb colour = y < 70 ? cellRgb(0xE0) : y < 140 ? cellRgb(0x1C) : CellRgb{};
        for (int x = 0; x < pictureWidth; ++x) expected += {char(colour.r), char(colour.g), char(colour.b)};
    }
    EXPECT_TRUE(fs::exists(frames / "frame-00000000.png"));
    // The pattern matches the eight-digit file names and reads them in sequence from 0, so the
    // pictures come back as one run of bytes, frame after frame.
    const std::string decoded = commandOutput("ffmpeg -v error -i '" + (frames / "frame-%08d.png").string() +
                                              "' -f rawvideo -pix_fmt rgb24 -");
    // Comparing with two frames in a row also catches a missing or an extra picture. EXPECT_TRUE
    // around == keeps a failure from printing all those bytes; the size is shown instead.
    EXPECT_TRUE(decoded == expected + expected) << decoded.size() << " bytes";

    std::string heard;
    // The sound must be the two music blocks in order, ramp(0) then ramp(1), with nothing before,
    // between or after them.
    for (const std::uint8_t k : {0, 1}) {
        const auto block = ramp(k);
        heard.append(block.begin(), block.end());
    }
    EXPECT_TRUE(commandOutput("ffmpeg -v error -i '" + sound.string() + "' -f u8 -") == heard);
    // ffprobe prints the fields in its own order, not in the order asked for: codec, rate, then
    // channels.
    EXPECT_EQ(commandOutput("ffprobe -v error -show_entries stream=sample_rate,channels,codec_name -of csv=p=0 '" +
                            sound.string() + "'"),
              "pcm_u8,11025,1\n");
}

TEST_F(LogTools, StatsPlotThroughGnuplot) {
    const std::string log = write("vemra.log", twoRuns());
    const fs::path plots = directory / "plots";
    const ProcessResult result = runProcess(statsProgram, {statsProgram, "--plots", plots.string(), log});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    for (const char* name : {"frame-rate.png", "round-trips.png", "song-lead.png"}) {
        // Every PNG file begins with these eight bytes. The size check below rules out a picture
        // that is valid but all but empty.
        const std::string png = readFile(plots / name);
        EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << name;
        EXPECT_GT(png.size(), 5000u) << name;
    }
}

// Output names are names: never an option, a format pattern or code for
// the helper programs, whatever they hold.
TEST_F(LogTools, OutputNamesReachTheFilesThemselves) {
    const std::string log = write("vemra.log", twoRuns());
    struct Case {
        std::string name;
    };
    // Each name is a trap for one reader: a leading dash for option parsers, -version for ffmpeg
    // in particular, %d for its file name patterns, quotes for a shell or a gnuplot string, and a
    // line feed for a script read line by line.
    const Case cases[] = {{"-x"}, {"-version"}, {"100%d done"}, {"it's \"quoted\""}, {"two\nlines"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path place = directory / "names";
        fs::create_directories(place);
        // The names are passed relative, with place as the working folder. An absolute path would
        // begin with a slash and hide the leading dash that the first two cases are about.
        const ProcessResult replay = runProcess(
            replayProgram, {replayProgram, "--frames", c.name + ".d", "--sound", c.name + ".wav", "--video",
                            c.name + ".mp4", log},
            place.string());
        EXPECT_EQ(replay.exitStatus, 0) << replay.standardError;
        EXPECT_TRUE(fs::exists(place / (c.name + ".d") / "frame-00000001.png"));
        // A plain WAV header takes 44 bytes, so anything larger holds samples too.
        EXPECT_GT(fs::file_size(place / (c.name + ".wav")), 44u);
        EXPECT_GT(fs::file_size(place / (c.name + ".mp4")), 0u);

        // The folder's name carries a gnuplot command on a line of its own. Were the name pasted
        // into a script unescaped, gnuplot would run it and leave gnuplot-ran in place, its
        // working folder.
        const ProcessResult stats =
            runProcess(statsProgram, {statsProgram, "--plots", c.name + "\nsystem(\"touch gnuplot-ran\")", log},
                       place.string());
        EXPECT_EQ(stats.exitStatus, 0) << stats.standardError;
        EXPECT_TRUE(fs::exists(place / (c.name + "\nsystem(\"touch gnuplot-ran\")") / "frame-rate.png"));
        EXPECT_FALSE(fs::exists(place / "gnuplot-ran"));
        // Every round starts with an empty folder, so a file found there was made by that round.
        fs::remove_all(place);
    }
}

// A full disk, and an output that cannot be written, are failures with their reason.
TEST_F(LogTools, OutputsThatDoNotFitAreFailures) {
    std::string big = connected(1000, "G0") + display(1100, "0:0") + display(1116, "1:0") + musicBlock(1117, 0);
    // Eight reads of 10,000 make 80,000 bytes of sound, more than the 65,536 of the 64k file
    // system mounted below.
    for (unsigned i = 0; i < 8; ++i) big += audioRead(1120 + i, 0, 10'000);
    const std::string log = write("vemra.log", big);

    // Writes to /dev/full fail as on a full disk. The shell is there only to redirect standard
    // output to it.
    const ProcessResult toFull =
        runProcess("/bin/sh", {"sh", "-c", "\"$0\" \"$1\" > /dev/full", statsProgram, log});
    EXPECT_EQ(toFull.exitStatus, 1);
    EXPECT_NE(toFull.standardError.find("cannot write to standard output"), std::string::npos) << toFull.standardError;

    const fs::path small = directory / "small";
    const SmallFileSystem mounted{small, "64k"};
    // Mounting may not be possible where the tests run. The /dev/full check comes first so that it
    // is made even then.
    if (!mounted.mounted()) GTEST_SKIP() << mounted.failure();

    const ProcessResult sound = runProcess(replayProgram, {replayProgram, "--sound", (small / "s.wav").string(), log});
    EXPECT_EQ(sound.exitStatus, 1) << sound.standardOutput;
    EXPECT_NE(sound.standardError, "");
    // "of sound in" belongs to the summary of a successful replay; a failed one must not claim to
    // have written its sound.
    EXPECT_EQ(sound.standardOutput.find("of sound in"), std::string::npos) << sound.standardOutput;

    // Fill what is left, then ask for plots there.
    std::ofstream{small / "filler", std::ios::binary} << std::string(80'000, 'x');
    // The filler's 80,000 bytes are more than the file system holds, so no room is left for the
    // plots whatever the failed replay left behind.
    const ProcessResult plots = runProcess(statsProgram, {statsProgram, "--plots", (small / "p").string(), log});
    EXPECT_EQ(plots.exitStatus, 1);
    EXPECT_NE(plots.standardError, "") << plots.standardOutput;
}

TEST_F(LogTools, LnavReadsTimesLevelsAndFields) {
    // lnav looks for formats in formats/<name>/ below a configuration folder; -I names that folder
    // in the command further down.
    const fs::path formats = directory / "lnav" / "formats" / "vemra";
    fs::create_directories(formats);
    fs::copy_file(test::sourceDir() + "/programs/lnav/vemra.json", formats / "vemra.json");
    const std::string log =
        write("vemra.log", connected(1718000000123, "Vemra Card A 00 00") +
                               line(1718000000200, records::sampleZeroUnused, {"Sample 0 is not used!"}) +
                               line(1718000000300, records::readerNotFound, {"Could not find the desired reader."}) +
                               audioRead(1718000000456, 1024));
    // The leading semicolon tells lnav that this is SQL. The filter leaves out the connection,
    // which is at level info and has no reader index, and keeps the other three records. Only
    // single quotes are used, as the query is put between double quotes for the shell.
    const std::string query =
        ";SELECT log_time, log_level, src, jget(logfmt2json(log_body), '/reader__index') AS at FROM vemra_log "
        "WHERE log_level != 'info' OR at IS NOT NULL";
    // HOME points into the scratch folder so that the user's own lnav settings play no part, and
    // TZ=UTC fixes the times printed. The relative -I lnav relies on the cd before it.
    const std::string out = commandOutput("cd '" + directory.string() + "' && HOME='" + directory.string() +
                                          "' TZ=UTC lnav -n -I lnav -c \"" + query + "\" -c ':write-csv-to -' '" +
                                          log + "' 2>&1");
    // 1718000000200 ms is 06:13:20.200 on 10 June 2024 in UTC. The 1024 in the last row is the
    // index handed to audioRead, found again through the format's fields.
    EXPECT_EQ(out,
              "log_time,log_level,src,at\n"
              "2024-06-10 06:13:20.200,warning,src/main:111:59 (main.main),<NULL>\n"
              "2024-06-10 06:13:20.300,error,src/main:434:50 (main.cardSelect),<NULL>\n"
              "2024-06-10 06:13:20.456,info,src/main:32:51 (main.audioCallback),1024\n");
}

}  // namespace
}  // namespace vemra
