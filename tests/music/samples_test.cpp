// The sample upload over a scripted music card: every load command in order,
// and every refusal or bad file ending it.

#include "music/music.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/records.hpp"
#include "testsupport/golden_records.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scripted_pcsc.hpp"

namespace vemra {
namespace {

using test::goldenSrc;

namespace fs = std::filesystem;
using test::Bytes;
using test::CardAnswer;
using test::LogCapture;
using test::ScriptedCard;
using test::ScriptedPcsc;

// Runs msxInit against a card whose answers are scripted by each test, with real sample files in a
// temporary directory. The fixture writes five valid files and names them in options slots 1 to 5;
// run() then selects the card, uploads and releases the link, while the script sees each command
// and picks its answer. The upload checks the options first, then the files, then talks to the
// card, so the tests for the first two stages also expect that no command was sent. Tests that
// loop over cases build a fresh card set for each case, so command counts start from zero.
const Bytes statusOk{0x90, 0x00};
const Bytes selectCommand{musicAppletSelect.begin(), musicAppletSelect.end()};

// Byte i is i * 7 + seed cut to 8 bits, so samples with different small seeds differ at every
// offset and neighbouring chunks differ too. With seed 1, the chunks at offsets 0 and 255 start
// with 1 and 250, so a chunk taken from the wrong place shows up in a comparison.
Bytes sampleBytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

// Builds the load command a test expects: A0, the instruction, the offset with its high byte
// first, the length, then the data. The offset counts from the start of `part`, not of the file.
// `length` has to fit in one byte, and offset + length must stay within `part`, since copy_n
// checks no bounds. Offset 32385 becomes 7E 81.
Bytes loadCommand(std::uint8_t instruction, std::size_t offset, const Bytes& part, std::size_t length) {
    Bytes command(5 + length);
    command[0] = 0xA0;
    command[1] = instruction;
    command[2] = static_cast<std::uint8_t>(offset >> 8);
    command[3] = static_cast<std::uint8_t>(offset & 0xFF);
    command[4] = static_cast<std::uint8_t>(length);
    std::copy_n(part.begin() + static_cast<std::ptrdiff_t>(offset), length, command.begin() + 5);
    return command;
}

// Five sample files, options naming them, a music card and a log.
class SampleUpload : public ::testing::Test {
protected:
    // The process id in the directory name keeps test processes running side by side apart.
    // Samples are numbered from 1, so sample n is at samples[n - 1] and paths[n - 1] but at
    // options.sample[n]; slot 0 stays unset.
    void SetUp() override {
        ASSERT_TRUE(log.ready());
        directory = fs::temp_directory_path() / ("vemra-samples-" + std::to_string(::getpid()));
        fs::create_directories(directory);
        for (std::size_t n = 1; n <= 5; ++n) {
            samples.push_back(sampleBytes(sampleSize, static_cast<std::uint8_t>(n)));
            paths.push_back((directory / ("sample-" + std::to_string(n) + ".pcm")).string());
            writeFile(paths.back(), samples.back());
        }
        options.programName = "vemra";
        for (std::size_t n = 1; n <= 5; ++n) options.sample[n] = paths[n - 1];
    }
    void TearDown() override { fs::remove_all(directory); }

    // The temporary stream is closed at the end of the statement, so the bytes have left its
    // buffer when this returns. An existing file is replaced, which lets a test spoil a sample and
    // later put it back.
    static void writeFile(const std::string& path, const Bytes& bytes) {
        std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }

    // take() gives the link up as a raw pointer, so whoever calls this has to end it with
    // cardRelease, as run() does.
    CardLink& connect(ScriptedCard::Script script) {
        cards.add("Music", std::move(script));
        Result<OwnedCardLink> selected = cardSelect(heapAllocator(), "Music", cards);
        EXPECT_TRUE(selected.ok() && selected.value());
        link = selected.value().take();
        return *link;
    }

    // The link is released whether the upload succeeded or not, and the upload's own result is
    // returned. The callback only counts its calls, so a test can tell whether the upload got as
    // far as the card.
    Status run(ScriptedCard::Script script) {
        CardLink& music = connect(std::move(script));
        const Status outcome = msxInit(heapAllocator(), options, music, [this] { ++firstExchangeWaits; });
        EXPECT_TRUE(cardRelease(link).ok());
        return outcome;
    }

    LogCapture log;
    ScriptedPcsc cards;
    CardLink* link = nullptr;
    fs::path directory;
    std::vector<Bytes> samples;
    std::vector<std::string> paths;
    Options options;
    int firstExchangeWaits = 0;
};

TEST_F(SampleUpload, SendsEveryLoadCommandInOrder) {
    std::vector<Bytes> sent;
    ASSERT_TRUE(run([&](ByteView command) {
                    // The view does not own its bytes, so they are copied to be compared after the
                    // upload.
                    sent.emplace_back(command.begin(), command.end());
                    return CardAnswer{0, statusOk};
                }).ok());
    // The callback runs once for the whole upload, not once per sample.
    EXPECT_EQ(firstExchangeWaits, 1);

    // Per sample: SELECT, then A and B chunks alternating while B lasts, then A alone.
    std::vector<Bytes> expected;
    // Sample n is loaded with instructions A0 + n and B0 + n, so sample 1 uses A1 and B1, and
    // sample 5 uses A5 and B5.
    for (std::uint8_t n = 1; n <= 5; ++n) {
        const Bytes& sample = samples[n - 1];
        const Bytes partA(sample.begin(), sample.begin() + samplePartASize);
        const Bytes partB(sample.begin() + samplePartASize, sample.end());
        expected.push_back(selectCommand);
        // Part A is 32512 bytes: 127 chunks of 255 and a last one of 127, so 128 passes. Part B is
        // 6656 bytes: 26 chunks of 255 and a last one of 26, so it drops out after pass 27.
        for (std::size_t chunk = 0; chunk < 128; ++chunk) {
            const std::size_t offset = chunk * 255;
            expected.push_back(loadCommand(0xA0 + n, offset, partA, std::min<std::size_t>(255, partA.size() - offset)));
            if (offset < partB.size())
                expected.push_back(loadCommand(0xB0 + n, offset, partB, std::min<std::size_t>(255, partB.size() - offset)));
        }
    }
    // One SELECT, 128 A chunks and 27 B chunks make 156 commands per sample, 780 in all. The check
    // is fatal because fixed indexes into `sent` follow.
    ASSERT_EQ(sent.size(), 5u * 156u);
    EXPECT_EQ(sent, expected);

    // The edges, spelled out.
    EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 5), (Bytes{0xA0, 0xA1, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(Bytes(sent[2].begin(), sent[2].begin() + 5), (Bytes{0xA0, 0xB1, 0x00, 0x00, 0xFF}));
    // Index 5 is the first data byte after the header. The B command says offset 0, yet its data
    // starts at byte 32512 of the file, where part A ends.
    EXPECT_EQ(sent[2][5], samples[0][32512]);
    // The very last command is an A chunk, since B has long run out: offset 127 * 255 = 32385,
    // which is 7E 81, with 127 bytes left.
    const Bytes& lastA = sent[156 * 5 - 1];
    EXPECT_EQ(Bytes(lastA.begin(), lastA.begin() + 5), (Bytes{0xA0, 0xA5, 0x7E, 0x81, 0x7F}));
    EXPECT_EQ(lastA.size(), 5u + 127u);
    // Sample 5 starts at index 624 with its SELECT, so B chunk k is at 624 + 2 + 2k. For k = 26
    // the offset is 6630, or 19 E6, and 1A is the 26 bytes left.
    const Bytes& lastB = sent[156 * 4 + 54];  // pass 27 of sample 5: its last B chunk
    EXPECT_EQ(Bytes(lastB.begin(), lastB.begin() + 5), (Bytes{0xA0, 0xB5, 0x19, 0xE6, 0x1A}));
    EXPECT_EQ(lastB.back(), samples[4].back());

    // Each chunk writes its own record, 640 for part A and 135 for part B.
    EXPECT_EQ(log.linesWith("message=\"Sample Loading A\"").size(), 5u * 128u);
    EXPECT_EQ(log.linesWith("message=\"Sample Loading B\"").size(), 5u * 27u);
    EXPECT_EQ(log.linesWith("Sample 0 is not used!").size(), 1u);
    // The quote right after "Loading" keeps the chunk records, whose messages go on with A or B,
    // out of this count.
    const auto headers = log.linesWith("message=\"Sample Loading\" ");
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers[0], "@l=INFO @src=\"" + std::string{goldenSrc(records::sampleLoading)} + "\" message=\"Sample Loading\" "
                          "sample__index=1 ins__load_a=\"A1\" ins__load_b=\"B1\"");
    EXPECT_EQ(log.linesWith("sample_a__chunk__offset=32385")[0],
              "@l=INFO @src=\"" + std::string{goldenSrc(records::sampleChunkA)} + "\" message=\"Sample Loading A\" "
              "sample_a__chunk__offset=32385 sample_a__chunk__length=127");
}

TEST_F(SampleUpload, MissingSampleOptionStopsBeforeAnyFileOrCard) {
    // Slot 0 names a file that does not exist, and the result is still ArgMissing for sample 3.
    options.sample[0] = "never-opened";
    // Two samples are missing, but the single record below names sample 3 only: the check stops at
    // the first gap.
    options.sample[3].reset();
    options.sample[5].reset();
    std::vector<Bytes> sent;
    EXPECT_EQ(run([&](ByteView c) { sent.emplace_back(c.begin(), c.end()); return CardAnswer{0, statusOk}; }).error(),
              Error::ArgMissing);
    // Not even the SELECT went out, although run() had already selected the card and opened the
    // link.
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(firstExchangeWaits, 0);
    const auto lines = log.linesWith("(main.main)");  // not the link's own records
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "@l=ERROR @src=\"" + std::string{goldenSrc(records::sampleMissing[2])} + "\" "
                        "message=\"Sample 3 missing when requesting MSX card init.\"");
    EXPECT_EQ(log.linesWith("usage=\"vemra --log-path log_file_path").size(), 1u);
}

TEST_F(SampleUpload, BadFilesEndWithTheirErrorAndNothingSent) {
    enum class Kind { file, directory, missing, fifo, device };
    struct Case {
        std::size_t sample;     // 1 to 5
        Kind kind;
        std::size_t size;       // bytes written to a file
        Error error;
        std::string record;     // expected ERROR line, empty for none; PATH stands for the sample's path
    };
    // The sizes sit on both sides of two limits. One byte below or above 39168 is a length
    // mismatch; 65536 bytes are still read and reported as a mismatch, while 65537 give FileTooBig
    // and no ERROR record.
    const Case cases[] = {
        {1, Kind::file, sampleSize - 1, Error::SampleLengthMismatch,
         "@l=ERROR @src=\"" + std::string{goldenSrc(records::sampleSizeInvalid[0])} + "\" message=\"Sample 1 size invalud.\" expected=39168 actual=39167"},
        {4, Kind::file, sampleSize + 1, Error::SampleLengthMismatch,
         "@l=ERROR @src=\"" + std::string{goldenSrc(records::sampleSizeInvalid[3])} + "\" message=\"Sample 4 size invalud.\" expected=39168 actual=39169"},
        {2, Kind::file, 65536, Error::SampleLengthMismatch,
         "@l=ERROR @src=\"" + std::string{goldenSrc(records::sampleSizeInvalid[1])} + "\" message=\"Sample 2 size invalud.\" expected=39168 actual=65536"},
        {2, Kind::file, 65537, Error::FileTooBig, ""},
        {5, Kind::directory, 0, Error::IsDir, ""},
        {3, Kind::missing, 0, Error::FileNotFound, ""},
        // Opening a FIFO nobody writes to would wait for ever.
        {3, Kind::fifo, 0, Error::NotRegularFile,
         "@l=ERROR @src=\"" + std::string{goldenSrc(records::sampleNotRegularFile)} + "\" message=\"Sample 3 is not a regular file.\" path=PATH"},
        {1, Kind::device, 0, Error::NotRegularFile,
         "@l=ERROR @src=\"" + std::string{goldenSrc(records::sampleNotRegularFile)} + "\" message=\"Sample 1 is not a regular file.\" path=/dev/zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        // A new capture for each case keeps the ERROR lines of earlier cases out of the count
        // below.
        LogCapture caseLog;
        ScriptedPcsc caseCards;
        const ScriptedCard& card = caseCards.add("Music", [](ByteView) { return CardAnswer{0, statusOk}; });
        std::string path = (directory / ("case-" + std::to_string(c.sample))).string();
        // Two cases may share a sample number and so a path: the FIFO for sample 3 follows the
        // missing file. This has to come before the switch, while `path` still points into the
        // test directory and not at /dev/zero.
        fs::remove_all(path);
        switch (c.kind) {
            case Kind::file: writeFile(path, sampleBytes(c.size, 1)); break;
            case Kind::directory: fs::create_directory(path); break;
            case Kind::missing: break;
            case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Kind::device: path = "/dev/zero"; break;
        }
        Options caseOptions;
        caseOptions.programName = "vemra";
        for (std::size_t n = 1; n <= 5; ++n) caseOptions.sample[n] = paths[n - 1];
        caseOptions.sample[c.sample] = path;
        // Later samples also wrong: only the first is reported.
        if (c.sample < 5 && !c.record.empty()) {
            // Ten bytes make sample 5 wrong as well, so an upload that went on checking after the
            // first bad file would log a second ERROR line and fail the count.
            writeFile(paths[4], sampleBytes(10, 1));
        }

        CardLink* music = cardSelect(heapAllocator(), "Music", caseCards).value().take();
        int waits = 0;
        const Status outcome = msxInit(heapAllocator(), caseOptions, *music, [&] { ++waits; });
        ASSERT_TRUE(cardRelease(music).ok());
        // Puts sample 5 back for the next case, which counts on the other four files being valid.
        writeFile(paths[4], samples[4]);

        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(waits, 0);
        // This holds even when sample 5 is the bad one, so no sample is sent until all five files
        // have been read and checked.
        EXPECT_TRUE(card.commands().empty());
        const auto errors = caseLog.linesWith("@l=ERROR");
        if (c.record.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            std::string expected = c.record;
            // The path depends on the temporary directory, so it is filled in here. The /dev/zero
            // record has no placeholder and is compared as it stands.
            if (const std::size_t at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path);
            EXPECT_EQ(errors[0], expected);
        }
    }
}

// A card that fails during the upload, by an exchange or by a refusal, is
// asked about: reached again, it gets every sample again from the first;
// not reached, the upload ends with the failure.
TEST_F(SampleUpload, CardReachedAgainIsUploadedToFromTheFirstSample) {
    struct Case {
        std::string name;
        CardAnswer failure;  // the answer to the 200th command
        bool back;
        Error error;  // when not back
    };
    // In the failed exchange the first field carries the error and there are no answer bytes; in a
    // refusal the exchange itself works and the card answers 6A 86.
    const Case cases[] = {
        {"a refused load, the card back", {0, {0x6A, 0x86}}, true, Error::LoadFailed},
        {"a failed exchange, the card back", {pcsc::noService}, true, Error::SCardFailed},
        {"a refused load, the card not back", {0, {0x6A, 0x86}}, false, Error::LoadFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPcsc caseCards;
        std::vector<Bytes> sent;
        caseCards.add("Music", [&](ByteView command) {
            sent.emplace_back(command.begin(), command.end());
            // Command 200 is in sample 2, its A chunk at offset 21 * 255 = 5355. A restart at
            // sample 1 can therefore be told from one that resumes with the current sample. The
            // failure comes once, so the second round gets through.
            return sent.size() == 200 ? c.failure : CardAnswer{0, statusOk};
        });
        CardLink* music = cardSelect(heapAllocator(), "Music", caseCards).value().take();
        int asked = 0;
        // The last callback is asked after a failure whether the card is back; its answer decides
        // between a new round and giving up.
        const Status outcome = msxInit(heapAllocator(), options, *music, [] {}, [&] {
            ++asked;
            return c.back;
        });
        ASSERT_TRUE(cardRelease(music).ok());
        EXPECT_EQ(asked, 1);
        if (!c.back) {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error(), c.error);
            EXPECT_EQ(sent.size(), 200u);
            continue;
        }
        ASSERT_TRUE(outcome.ok());
        // The 200 commands up to the failure stay in the list, and a full round of 780 follows,
        // 980 in all.
        ASSERT_EQ(sent.size(), 200u + 5 * 156u);
        EXPECT_EQ(sent[200], selectCommand);
        EXPECT_EQ(Bytes(sent[201].begin(), sent[201].begin() + 5), (Bytes{0xA0, 0xA1, 0x00, 0x00, 0xFF}));
        EXPECT_EQ(sent.back().size(), 5u + 127u);  // sample 5's last part-A chunk
    }
}

TEST_F(SampleUpload, CardRefusalsEndTheUpload) {
    struct Case {
        std::string name;
        Bytes selectAnswer;
        Bytes loadAnswer;
        Error error;
        std::string record;  // the failure record, fields after "@src"
    };
    // Both status bytes have to match, so 90 01 is a refusal. A one-byte answer is logged in sw0
    // for SELECT but in sw1 for a load. Three bytes ending in 90 00 do not count as success
    // either: the exchange itself fails, with SCardFailed in place of LoadFailed.
    const Case cases[] = {
        {"select refused", {0x6A, 0x82}, statusOk, Error::SelectFailed,
         "message=\"Select failed\" sw0=\"6A\" sw1=\"82\" capdu=\"00A4040008F1935711"
         "07B9051A\" rapdu=\"6A82\""},
        {"select one byte", {0x90}, statusOk, Error::SelectFailed,
         "message=\"Select failed\" sw0=\"90\" sw1=\"\" capdu=\"00A4040008F193571107B9051A\" rapdu=\"90\""},
        {"select 90 01", {0x90, 0x01}, statusOk, Error::SelectFailed,
         "message=\"Select failed\" sw0=\"90\" sw1=\"01\" capdu=\"00A4040008F193571107B9051A\" rapdu=\"9001\""},
        {"load refused", statusOk, {0x6A, 0x86}, Error::LoadFailed, "message=\"Load A failed\" sw0=\"6A\" sw1=\"86\""},
        {"load one byte", statusOk, {0x90}, Error::LoadFailed, "message=\"Load A failed\" sw0=\"\" sw1=\"90\""},
        {"load empty", statusOk, {}, Error::LoadFailed, "message=\"Load A failed\" sw0=\"\" sw1=\"\""},
        {"load too long", statusOk, {0x00, 0x90, 0x00}, Error::SCardFailed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture caseLog;
        ScriptedPcsc caseCards;
        int exchanges = 0;
        caseCards.add("Music", [&](ByteView command) {
            ++exchanges;
            // Byte 1 is the instruction, and A4 is SELECT, so one script can refuse either step.
            return CardAnswer{0, command[1] == 0xA4 ? c.selectAnswer : c.loadAnswer};
        });
        CardLink* music = cardSelect(heapAllocator(), "Music", caseCards).value().take();
        const Status outcome = msxInit(heapAllocator(), options, *music, [] {});
        ASSERT_TRUE(cardRelease(music).ok());
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), c.error);
        // A refused SELECT is the only exchange. Otherwise the SELECT passes and the first A chunk
        // is the second and last one.
        EXPECT_EQ(exchanges, c.error == Error::SelectFailed ? 1 : 2);  // nothing after the failure
        if (!c.record.empty()) {
            const auto failures = caseLog.linesWith(c.record);
            EXPECT_EQ(failures.size(), 1u) << c.record;
        }
    }
}

}  // namespace
}  // namespace vemra
