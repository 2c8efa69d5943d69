#pragma once
// The record catalogue: every record the player writes, declared once.
//
// These texts are a fixed log format, not source positions. Log readers (the
// companion tools, the lnav format, people's own scripts) find records by
// their "@src" value and read their fields by key, so an "@src" value, a key
// or a fixed message never changes when code moves or is renamed. The player,
// the benchmarks and the log tools take them from here; the tests keep their
// own golden copy of every line, so a slip here cannot pass unnoticed.
//
//   beginRecord(records::gfxTransmitFailed)   // INFO, "@src" first
//       .addInt("id", job.id)
//       .addMessage()                          // "Failed to transceive. Stopping..."
//       .emit();
//
// A record writes its keys in the order given here: debug and sanitizer
// builds stop the process over a record that does not (log/log.hpp).

#include <array>
#include <string_view>

#include "log/log.hpp"

namespace vemra {
namespace records {

// --- Main routine -----------------------------------------------------------

// No --log-path: written to standard output, followed by the usage record.
inline constexpr RecordId logPathMissing{Level::error, "src/main:75:50 (main.main)", "message", "Log path missing."};
// The usage text: the program name as started, then the options (always quoted).
inline constexpr RecordId usage{
    Level::info, "src/main:21:47 (main.usage)", "usage",
    "{} --log-path log_file_path --card-gfx-0 reader_name --card-gfx-1 reader_name --card-gfx-2 reader_name"
    " --card-gfx-3 reader_name --card-msx reader_name [--card-msx-init --sample-1 pcm_u8_11025_path"
    " --sample-2 pcm_u8_11025_path --sample-3 pcm_u8_11025_path --sample-4 pcm_u8_11025_path"
    " --sample-5 pcm_u8_11025_path]",
    "usage"};

// The window could not be opened (no display among the reasons); "reason" is
// the platform's own text. The start-up ends.
inline constexpr RecordId windowFailed{Level::error, "src/main:290:54 (main.main)", "message reason",
                                       "Window could not be opened."};

// VEMRA_SCREEN names a screen that does not exist: "screen" is what it said,
// "screens" the screens there are ("0: 1920x1080 at 0,0; 1: ..."). The
// window opens on the first screen.
inline constexpr RecordId screenMissing{Level::warn, "src/main:288:52 (main.main)", "message screen screens",
                                        "Screen not found. Opening on the first screen."};

// --- Card link: the reader search and the connection (key "Message", capital M)

// The search for a reader begins; the wanted name.
inline constexpr RecordId readerSearch{Level::info, "src/main:411:47 (main.cardSelect)", "reader__name__search", ""};
// A reader of the list is looked at.
inline constexpr RecordId readerNext{Level::info, "src/main:423:51 (main.cardSelect)", "reader__next", ""};
// The reader of the wanted name is taken.
inline constexpr RecordId readerSelect{Level::info, "src/main:425:55 (main.cardSelect)", "reader__select", ""};
inline constexpr RecordId cardConnecting{Level::info, "src/main:438:47 (main.cardSelect)", "Message",
                                         "Connecting to card...", "Message"};
// The connect failed (its standard-error line says why).
inline constexpr RecordId cardConnectFailed{
    Level::info, "src/main:440:51 (main.cardSelect)", "Message",
    "Connecting to card failed. Make sure that \"pcscd\" (PCSC daemon) is running, and ensure the card is being "
    "detected by the reader, e.g., with \"pcsc_scan -c\".",
    "Message"};
// No reader of the wanted name.
inline constexpr RecordId readerNotFound{Level::error, "src/main:434:50 (main.cardSelect)", "Message",
                                         "Could not find the desired reader.", "Message"};

// --- Graphics workers ------------------------------------------------------

// A half-frame was asked of card `id` and answered: "frame" is "F:H".
inline constexpr RecordId gfxBlockRequest{Level::info, "src/main:490:51 (main.jobGfx)", "id frame", ""};
// The block request and the whole answer, status word included, in hex.
inline constexpr RecordId gfxExchange{Level::info, "src/main:491:51 (main.jobGfx)",
                                      "capdu__scanline rapdu__scanline", ""};
// The exchange failed; the worker stops.
inline constexpr RecordId gfxTransmitFailed{Level::info, "src/main:486:55 (main.jobGfx)", "id message",
                                            "Failed to transceive. Stopping..."};
// The answer is not 252 cells and 90 00; the worker stops.
inline constexpr RecordId gfxResponseInvalid{Level::info, "src/main:493:55 (main.jobGfx)", "id message",
                                             "Response is invalid. Stopping..."};

// --- Frame loop ------------------------------------------------------------

// A window frame begins; "global" is the display cursor "F:H".
inline constexpr RecordId displayPosition{Level::info, "src/main:299:51 (main.main)", "global", ""};
// The display took card `id`'s half-frame: "F:H -> F':H'", the next assignment after the arrow.
inline constexpr RecordId halfFrameTaken{Level::info, "src/main:347:63 (main.main)", "id frame", ""};
// Card `id`'s worker has stopped: its half-frames are skipped from now on (written once per card).
inline constexpr RecordId workerSkipped{Level::info, "src/main:336:59 (main.main)", "id message",
                                        "Worker stopped. Skipping its half-frames."};

// --- Music worker ----------------------------------------------------------

// A music block was asked for and answered; "message" is the block counter.
inline constexpr RecordId msxBlockRequest{Level::info, "src/main:562:51 (main.jobMsx)", "id message", "{}"};
// The status word, the block request and the whole answer, in hex.
inline constexpr RecordId msxExchange{Level::info, "src/main:563:51 (main.jobMsx)", "sw capdu__msx rapdu__msx", ""};
// A block is stored in the song at "writer__index".
inline constexpr RecordId msxWriter{Level::info, "src/main:574:55 (main.jobMsx)", "audio msx__length writer__index",
                                    ""};
// The exchange failed; the worker stops.
inline constexpr RecordId msxTransmitFailed{Level::info, "src/main:555:55 (main.jobMsx)", "id message",
                                            "Failed to transceive. Stopping..."};
// The answer is not 256 bytes and 9D xx; the worker stops.
inline constexpr RecordId msxResponseInvalid{Level::info, "src/main:565:55 (main.jobMsx)", "id message",
                                             "Response is invalid. Stopping..."};

// --- Reconnecting (VEMRA_RECONNECT=1) --------------------------------------

// Card `id` ("msx" for the music card) has failed and its worker tries every
// second to reach "reader" again. Written when the trying begins, and once a
// minute while it goes on; "away__ms" is how long the card has been away.
inline constexpr RecordId cardReconnecting{Level::warn, "src/main:517:55 (main.reconnect)", "id message reader away__ms",
                                           "Card lost. Reconnecting every second..."};
// Card `id` is back in the show after "away__ms" milliseconds away.
inline constexpr RecordId cardBack{Level::info, "src/main:531:55 (main.reconnect)", "id message away__ms",
                                   "Card is back."};

// --- Playback --------------------------------------------------------------

// The audio device was handed "frames" bytes of the song from "reader__index".
inline constexpr RecordId audioReader{Level::info, "src/main:32:51 (main.audioCallback)",
                                      "audio frames reader__index", ""};

// The audio device could not be set up or opened; "reason" is the platform's
// own text. The player goes on without sound.
inline constexpr RecordId audioUnavailable{Level::warn, "src/main:44:51 (main.audioInit)", "message reason",
                                           "Audio device could not be opened. Playing without sound."};

// --- Sample upload ---------------------------------------------------------

inline constexpr RecordId sampleZeroUnused{Level::warn, "src/main:111:59 (main.main)", "message",
                                           "Sample 0 is not used!"};
// Samples 1 to 5: the first option missing ends the start-up.
inline constexpr std::string_view sampleMissingMessage = "Sample {} missing when requesting MSX card init.";
inline constexpr std::array<RecordId, 5> sampleMissing{{
    {Level::error, "src/main:114:58 (main.main)", "message", sampleMissingMessage},
    {Level::error, "src/main:119:58 (main.main)", "message", sampleMissingMessage},
    {Level::error, "src/main:124:58 (main.main)", "message", sampleMissingMessage},
    {Level::error, "src/main:129:58 (main.main)", "message", sampleMissingMessage},
    {Level::error, "src/main:134:58 (main.main)", "message", sampleMissingMessage},
}};
// A sample path names a FIFO, a device or a socket: refused unread, which
// ends the start-up. "path" is the option's value.
inline constexpr RecordId sampleNotRegularFile{Level::error, "src/main:142:58 (main.main)", "message path",
                                               "Sample {} is not a regular file."};
// Samples 1 to 5: the first of the wrong size ends the start-up.
inline constexpr std::string_view sampleSizeInvalidMessage = "Sample {} size invalud.";
inline constexpr std::array<RecordId, 5> sampleSizeInvalid{{
    {Level::error, "src/main:151:58 (main.main)", "message expected actual", sampleSizeInvalidMessage},
    {Level::error, "src/main:155:58 (main.main)", "message expected actual", sampleSizeInvalidMessage},
    {Level::error, "src/main:159:58 (main.main)", "message expected actual", sampleSizeInvalidMessage},
    {Level::error, "src/main:163:58 (main.main)", "message expected actual", sampleSizeInvalidMessage},
    {Level::error, "src/main:167:58 (main.main)", "message expected actual", sampleSizeInvalidMessage},
}};
// The upload of one sample begins.
inline constexpr RecordId sampleLoading{Level::info, "src/main:599:47 (main.msxLoad)",
                                        "message sample__index ins__load_a ins__load_b", "Sample Loading"};
// The music applet refused the upload's SELECT.
inline constexpr RecordId sampleSelectFailed{Level::info, "src/main:607:51 (main.msxLoad)",
                                             "message sw0 sw1 capdu rapdu", "Select failed"};
// A chunk of part A (the first 32,512 bytes) is sent.
inline constexpr RecordId sampleChunkA{Level::info, "src/main:649:55 (main.msxLoad)",
                                       "message sample_a__chunk__offset sample_a__chunk__length", "Sample Loading A"};
inline constexpr RecordId sampleLoadAFailed{Level::error, "src/main:660:54 (main.msxLoad)",
                                            "message sw0 sw1 capdu rapdu", "Load A failed"};
// A chunk of part B (the remaining 6,656 bytes) is sent.
inline constexpr RecordId sampleChunkB{Level::info, "src/main:681:55 (main.msxLoad)",
                                       "message sample_b__chunk__offset sample_b__chunk__length", "Sample Loading B"};
inline constexpr RecordId sampleLoadBFailed{Level::error, "src/main:692:54 (main.msxLoad)",
                                            "message sw0 sw1 capdu rapdu", "Load B failed"};

// --- The run and its log -----------------------------------------------------

// The first record of a run in the log file: the player's process id, so that
// the runs of two players writing one log can be told apart.
inline constexpr RecordId playerStarted{Level::info, "src/main:66:47 (main.main)", "message pid", "Player started."};
// The log file did not take "lost__lines" lines (stalled, full or gone) from
// "lost__from__ts" to "lost__to__ts" (the lines' own @ts clock, milliseconds).
// Written by the log's writer as soon as the file takes lines again.
inline constexpr RecordId logLinesLost{Level::warn, "src/main:1190:51 (main.vlogWriter)",
                                       "message lost__lines lost__from__ts lost__to__ts",
                                       "Log lines lost: the log file did not take them."};
// The log file at "path" was deleted or replaced under the player; the first
// record in the file now at that path.
inline constexpr RecordId logReplaced{Level::warn, "src/main:1196:51 (main.vlogWriter)", "message path",
                                      "Log file was deleted or replaced. Writing on at its path."};

// Every record above, for readers that walk the catalogue.
inline constexpr std::array all{
    &logPathMissing,      &usage,              &windowFailed,         &screenMissing,
    &readerSearch,        &readerNext,         &readerSelect,         &cardConnecting,
    &cardConnectFailed,   &readerNotFound,
    &gfxBlockRequest,     &gfxExchange,        &gfxTransmitFailed,    &gfxResponseInvalid,
    &displayPosition,     &halfFrameTaken,     &workerSkipped,
    &msxBlockRequest,     &msxExchange,        &msxWriter,            &msxTransmitFailed,
    &msxResponseInvalid,  &cardReconnecting,   &cardBack,
    &audioReader,         &audioUnavailable,
    &sampleZeroUnused,    &sampleNotRegularFile,
    &sampleMissing[0],    &sampleMissing[1],   &sampleMissing[2],     &sampleMissing[3],
    &sampleMissing[4],
    &sampleSizeInvalid[0], &sampleSizeInvalid[1], &sampleSizeInvalid[2], &sampleSizeInvalid[3],
    &sampleSizeInvalid[4],
    &sampleLoading,       &sampleSelectFailed, &sampleChunkA,         &sampleLoadAFailed,
    &sampleChunkB,        &sampleLoadBFailed,
    &playerStarted,       &logLinesLost,       &logReplaced,
};

}  // namespace records
}  // namespace vemra
