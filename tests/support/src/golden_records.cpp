// The log format's golden lines, written out by hand.

#include "testsupport/golden_records.hpp"

#include "records/records.hpp"

namespace vemra::test {
namespace {

// Each entry pairs the address of a record id with its expected text, which begins at @l: the
// lines carry no @ts. The raw strings need the delimiter g because a source such as (main.main)"
// contains the two characters that would end a plain raw string. Backslashes are literal here, so
// \"pcscd\" stands for the escaped quotes as they appear in the log. A long line is split into
// adjacent literals that the compiler joins with nothing between them, so the space between two
// fields has to be kept inside one of the pieces.
constexpr GoldenLine table[] = {
    {&records::logPathMissing, R"g(@l=ERROR @src="src/main:75:50 (main.main)" message="Log path missing.")g"},
    {&records::usage,
     R"g(@l=INFO @src="src/main:21:47 (main.usage)" usage="./vemra --log-path log_file_path --card-gfx-0 reader_name )g"
     R"g(--card-gfx-1 reader_name --card-gfx-2 reader_name --card-gfx-3 reader_name --card-msx reader_name )g"
     R"g([--card-msx-init --sample-1 pcm_u8_11025_path --sample-2 pcm_u8_11025_path --sample-3 pcm_u8_11025_path )g"
     R"g(--sample-4 pcm_u8_11025_path --sample-5 pcm_u8_11025_path]")g"},
    {&records::windowFailed,
     R"g(@l=ERROR @src="src/main:290:54 (main.main)" message="Window could not be opened." )g"
     R"g(reason="nonexistent not available")g"},
    {&records::screenMissing,
     R"g(@l=WARN @src="src/main:288:52 (main.main)" message="Screen not found. Opening on the first screen." )g"
     R"g(screen=2 screens="0: 1920x1080 at 0,0; 1: 1280x1024 at 1920,0")g"},
    {&records::readerSearch, R"g(@l=INFO @src="src/main:411:47 (main.cardSelect)" reader__name__search=GFX_0)g"},
    {&records::readerNext, R"g(@l=INFO @src="src/main:423:51 (main.cardSelect)" reader__next="Virtual PCD 00")g"},
    {&records::readerSelect, R"g(@l=INFO @src="src/main:425:55 (main.cardSelect)" reader__select=GFX_0)g"},
    {&records::cardConnecting,
     R"g(@l=INFO @src="src/main:438:47 (main.cardSelect)" Message="Connecting to card...")g"},
    {&records::cardConnectFailed,
     R"g(@l=INFO @src="src/main:440:51 (main.cardSelect)" Message="Connecting to card failed. Make sure that )g"
     R"g(\"pcscd\" (PCSC daemon) is running, and ensure the card is being detected by the reader, e.g., with )g"
     R"g(\"pcsc_scan -c\".")g"},
    {&records::readerNotFound,
     R"g(@l=ERROR @src="src/main:434:50 (main.cardSelect)" Message="Could not find the desired reader.")g"},
    {&records::gfxBlockRequest, R"g(@l=INFO @src="src/main:490:51 (main.jobGfx)" id=2 frame="17:1")g"},
    {&records::gfxExchange,
     R"g(@l=INFO @src="src/main:491:51 (main.jobGfx)" capdu__scanline="A0B10011FC" rapdu__scanline="E01C039000")g"},
    {&records::gfxTransmitFailed,
     R"g(@l=INFO @src="src/main:486:55 (main.jobGfx)" id=0 message="Failed to transceive. Stopping...")g"},
    {&records::gfxResponseInvalid,
     R"g(@l=INFO @src="src/main:493:55 (main.jobGfx)" id=2 message="Response is invalid. Stopping...")g"},
    {&records::displayPosition, R"g(@l=INFO @src="src/main:299:51 (main.main)" global="17:0")g"},
    {&records::halfFrameTaken, R"g(@l=INFO @src="src/main:347:63 (main.main)" id=1 frame="0:1 -> 2:1")g"},
    {&records::workerSkipped,
     R"g(@l=INFO @src="src/main:336:59 (main.main)" id=3 message="Worker stopped. Skipping its half-frames.")g"},
    {&records::msxBlockRequest, R"g(@l=INFO @src="src/main:562:51 (main.jobMsx)" id=msx message="256")g"},
    {&records::msxExchange,
     R"g(@l=INFO @src="src/main:563:51 (main.jobMsx)" sw="9D00" capdu__msx="A0CF010000" rapdu__msx="80819D00")g"},
    {&records::msxWriter,
     R"g(@l=INFO @src="src/main:574:55 (main.jobMsx)" audio=writer msx__length=256 writer__index=65536)g"},
    {&records::msxTransmitFailed,
     R"g(@l=INFO @src="src/main:555:55 (main.jobMsx)" id=msx message="Failed to transceive. Stopping...")g"},
    {&records::msxResponseInvalid,
     R"g(@l=INFO @src="src/main:565:55 (main.jobMsx)" id=msx message="Response is invalid. Stopping...")g"},
    {&records::cardReconnecting,
     R"g(@l=WARN @src="src/main:517:55 (main.reconnect)" id=1 message="Card lost. Reconnecting every second..." )g"
     R"g(reader="Vemra Card A 00 01" away__ms=60012)g"},
    {&records::cardBack, R"g(@l=INFO @src="src/main:531:55 (main.reconnect)" id=msx message="Card is back." away__ms=2417)g"},
    {&records::audioReader,
     R"g(@l=INFO @src="src/main:32:51 (main.audioCallback)" audio=reader frames=512 reader__index=1024)g"},
    {&records::audioUnavailable,
     R"g(@l=WARN @src="src/main:44:51 (main.audioInit)" message="Audio device could not be opened. )g"
     R"g(Playing without sound." reason="Audio target 'nonexistent' not available")g"},
    {&records::sampleNotRegularFile,
     R"g(@l=ERROR @src="src/main:142:58 (main.main)" message="Sample 3 is not a regular file." )g"
     R"g(path=samples/fifo)g"},
    {&records::sampleZeroUnused, R"g(@l=WARN @src="src/main:111:59 (main.main)" message="Sample 0 is not used!")g"},
    {&records::sampleMissing[0],
     R"g(@l=ERROR @src="src/main:114:58 (main.main)" message="Sample 1 missing when requesting MSX card init.")g"},
    {&records::sampleMissing[1],
     R"g(@l=ERROR @src="src/main:119:58 (main.main)" message="Sample 2 missing when requesting MSX card init.")g"},
    {&records::sampleMissing[2],
     R"g(@l=ERROR @src="src/main:124:58 (main.main)" message="Sample 3 missing when requesting MSX card init.")g"},
    {&records::sampleMissing[3],
     R"g(@l=ERROR @src="src/main:129:58 (main.main)" message="Sample 4 missing when requesting MSX card init.")g"},
    {&records::sampleMissing[4],
     R"g(@l=ERROR @src="src/main:134:58 (main.main)" message="Sample 5 missing when requesting MSX card init.")g"},
    {&records::sampleSizeInvalid[0],
     R"g(@l=ERROR @src="src/main:151:58 (main.main)" message="Sample 1 size invalud." expected=39168 actual=39167)g"},
    {&records::sampleSizeInvalid[1],
     R"g(@l=ERROR @src="src/main:155:58 (main.main)" message="Sample 2 size invalud." expected=39168 actual=0)g"},
    {&records::sampleSizeInvalid[2],
     R"g(@l=ERROR @src="src/main:159:58 (main.main)" message="Sample 3 size invalud." expected=39168 actual=65536)g"},
    {&records::sampleSizeInvalid[3],
     R"g(@l=ERROR @src="src/main:163:58 (main.main)" message="Sample 4 size invalud." expected=39168 actual=39169)g"},
    {&records::sampleSizeInvalid[4],
     R"g(@l=ERROR @src="src/main:167:58 (main.main)" message="Sample 5 size invalud." expected=39168 actual=1)g"},
    {&records::sampleLoading,
     R"g(@l=INFO @src="src/main:599:47 (main.msxLoad)" message="Sample Loading" sample__index=1 ins__load_a="A1" )g"
     R"g(ins__load_b="B1")g"},
    {&records::sampleSelectFailed,
     R"g(@l=INFO @src="src/main:607:51 (main.msxLoad)" message="Select failed" sw0="6A" sw1="82" )g"
     R"g(capdu="00A4040008F193571107B9051A" rapdu="6A82")g"},
    {&records::sampleChunkA,
     R"g(@l=INFO @src="src/main:649:55 (main.msxLoad)" message="Sample Loading A" sample_a__chunk__offset=0 )g"
     R"g(sample_a__chunk__length=255)g"},
    {&records::sampleLoadAFailed,
     R"g(@l=ERROR @src="src/main:660:54 (main.msxLoad)" message="Load A failed" sw0="6A" sw1="86" )g"
     R"g(capdu="A0A10000FF00" rapdu="6A86")g"},
    {&records::sampleChunkB,
     R"g(@l=INFO @src="src/main:681:55 (main.msxLoad)" message="Sample Loading B" sample_b__chunk__offset=6630 )g"
     R"g(sample_b__chunk__length=26)g"},
    {&records::sampleLoadBFailed,
     R"g(@l=ERROR @src="src/main:692:54 (main.msxLoad)" message="Load B failed" sw0="" sw1="90" )g"
     R"g(capdu="A0B1000001FF" rapdu="90")g"},
    {&records::playerStarted, R"g(@l=INFO @src="src/main:66:47 (main.main)" message="Player started." pid=4242)g"},
    {&records::logLinesLost,
     R"g(@l=WARN @src="src/main:1190:51 (main.vlogWriter)" message="Log lines lost: the log file did not take them." )g"
     R"g(lost__lines=1834 lost__from__ts=1766170000123 lost__to__ts=1766170009874)g"},
    {&records::logReplaced,
     R"g(@l=WARN @src="src/main:1196:51 (main.vlogWriter)" message="Log file was deleted or replaced. Writing on )g"
     R"g(at its path." path=/var/log/vemra.log)g"},
};

}  // namespace

// The span refers to the static table itself, so it stays valid after the call and follows the
// table's order. The array takes its length from its initialiser, so a new entry shows up here
// without a count to update.
std::span<const GoldenLine> goldenLines() { return table; }

// Looks the record up by address, not by content: a copy of a RecordId finds nothing, even with
// equal fields. Pass the object from the records namespace itself. The elements of an array such
// as sampleMissing have addresses of their own, so sampleMissing[0] and sampleMissing[1] lead to
// different lines.
std::string_view goldenLine(const RecordId& record) {
    // The search is linear and stops at the first match. If a record were entered twice, its
    // second line would still appear in goldenLines but could not be reached from here.
    for (const GoldenLine& golden : table)
        if (golden.record == &record) return golden.line;
    // An empty view means that the table has no line for this record. A caller comparing texts
    // should check for it, so that a missing entry is not taken for an expected empty line.
    return {};
}

// Cuts the source position out of the record's golden line, so that it is written down once, in
// the table. The result has no quotes around it, the form in which a parsed field value can be
// compared with it.
std::string_view goldenSrc(const RecordId& record) {
    const std::string_view line = goldenLine(record);
    // The key includes the opening quote, so adding its six characters to the place where it was
    // found leads straight to the first character of the value.
    constexpr std::string_view key = "@src=\"";
    const std::size_t begin = line.find(key);
    // This also covers a record without a golden line: goldenLine then gives an empty view, in
    // which the key is not found.
    if (begin == std::string_view::npos) return {};
    // The search starts behind the key, because from begin it would stop at the opening quote. A
    // space cannot serve as the end, since the value has one before the function name. For
    // readerSelect, begin is 8, the value starts at 14 and the closing quote is at 47.
    const std::size_t end = line.find('"', begin + key.size());
    // The length leaves out both the key and the closing quote: for readerSelect 47 - 8 - 6 = 33
    // characters, "src/main:425:55 (main.cardSelect)". The view points into the string literal in
    // the table, so it outlives the local variables here.
    return line.substr(begin + key.size(), end - begin - key.size());
}

}  // namespace vemra::test
