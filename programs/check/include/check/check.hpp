#pragma once
// vemra-check: whether the readers and cards named on the player's command
// line will play, before the audience hears it. The command line is read
// with the player's own parser; the cards are measured through PC/SC, one
// thread each; the verdict is worked out from the measurements alone.
//
//   Result<CheckRequest> request = readCheckCommandLine(arguments);   // own options out, then the player's
//   CheckRun run = probeCards(request.value().plan, blocks,          // listing, connect, SELECT, timed blocks
//                             systemPcsc(), answerTimeLimit);
//   Verdict verdict = judge(request.value().plan, run);                // what will play, what to fix

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cardlink/pcsc.hpp"
#include "protocol/show.hpp"

namespace vemra::check {

// --- Figures of the player the verdict rests on -------------------------------

inline constexpr unsigned defaultBlocks = 50;
inline constexpr unsigned maxBlocks = 65536;   // one whole turn of the music card's counter
// How long a card may leave one request (connect, SELECT or a block)
// unanswered before it is reported as stalled and left behind. A card at the
// player's pace answers within milliseconds, a slow contact card within a
// few hundred; the player itself would wait for it as long as it takes.
inline constexpr std::chrono::seconds answerTimeLimit{5};

// --- The verdict arithmetic ----------------------------------------------------

struct RoundTrips {
    double minMs = 0;
    double medianMs = 0;
    double p95Ms = 0;
    double maxMs = 0;
};
// Nearest-rank percentiles of `ms`, which must not be empty.
RoundTrips summarise(std::vector<double> ms);

// What the player adds to each graphics block's round trip: a worker asks
// for its next block only once the frame loop has taken the last one and
// woken it, which the check's back-to-back requests do not pay. Measured
// against the real player on virtual cards (check_prediction_bench): 0.14
// to 0.54 ms a block, 0.33 ms on average.
inline constexpr double handOverSeconds = 0.00035;

// The frame rate the player would reach with `cards` graphics cards whose
// slowest one takes `slowestMedianSeconds` a block, hand-over included.
double predictedFrameRate(unsigned cards, double slowestMedianSeconds);

// What the music card keeps up with, and when the song buffer runs dry.
struct SoundForecast {
    double bytesPerSecond = 0;
    bool keepsUp = false;
    double secondsUntilDry = 0;  // meaningful only when it does not keep up
};
// `graphicsMedianSeconds` is the slowest used graphics card's median, or 0
// without graphics cards (playback then starts at once).
SoundForecast forecastSound(double musicMedianSeconds, double graphicsMedianSeconds);

// Where the song runs out when the music card answers as it did in the
// check: its blocks, in the order measured, delivered from the show's start,
// and playback from the first painted half-frame (after
// `graphicsMedianSeconds`) eating 11,025 bytes a second.
struct Dropout {
    std::size_t block = 0;     // the block that came too late, counted from 0
    double blockMs = 0;        // its round trip
    double leadMs = 0;         // the sound the song held when it was asked for
    double atSeconds = 0;      // into the show, when the song ran out
};
// The first moment playback has gone dropoutMs past the end of the song
// delivered so far (a shorter gap is heard as a click, if at all); nothing
// when the song never runs out so far during the measured blocks.
std::optional<Dropout> firstDropout(std::span<const double> musicTripsMs, double graphicsMedianSeconds);

// --- The player's command line ---------------------------------------------------

struct NamedCard {
    std::string option;   // "--card-gfx-0" ... "--card-msx"
    std::string reader;
    bool graphics = true;
    unsigned index = 0;   // graphics card number; 0 for the music card
    bool usedByPlayer = true;
    std::vector<std::string> wordsAfter;  // what followed its value unquoted, ignored by the player
};

enum class Severity { problem, warning, note };

struct Finding {
    Severity severity = Severity::problem;
    std::string what;
    std::string fix;  // empty when there is nothing to do
};

struct SampleFile {
    unsigned number = 0;  // 1 ... 5
    std::string path;
};

// What the player would do with one command line, before any card is asked.
struct PlayerPlan {
    std::vector<NamedCard> cards;      // graphics cards in number order, then the music card
    unsigned graphicsCardsUsed = 0;
    bool uploadsSamples = false;       // --card-msx-init together with --card-msx
    std::vector<SampleFile> samples;   // --sample-1 ... --sample-5 as given
    std::optional<std::string> logPath;  // --log-path as given
    std::vector<Finding> findings;     // from the command line alone

    bool namesMusicCard() const noexcept {
        return !cards.empty() && !cards.back().graphics;  // the music card comes last
    }
};

// vemra-check's own choices, then the player's plan.
struct CheckRequest {
    unsigned blocks = defaultBlocks;
    bool json = false;
    bool sound = true;  // the sound device is checked (not with --no-sound)
    PlayerPlan plan;
    bool listOnly() const { return plan.cards.empty(); }
};

// Either a request, or the exit status of a program that is done (after
// --help, --version or a usage error, each already written).
struct CommandLineOutcome {
    std::optional<CheckRequest> request;
    int exitStatus = 0;
};
// `arguments` holds the program name first. vemra-check's own options are
// taken out before the player's parser sees the rest; the player's parser
// messages come back as usage errors.
CommandLineOutcome readCheckCommandLine(std::span<const char* const> arguments);

// The words of `arguments` (program name first) that the player would drop
// after each reader option's value, by option, the last occurrence winning.
struct WordsAfter {
    std::string option;
    std::vector<std::string> words;
};
std::vector<WordsAfter> wordsAfterValues(std::span<const std::string> arguments);

// A reader name that nearly matches `wanted`, and how it differs; nothing
// when no reader comes close. `wordsAfter` are the unquoted words that
// followed the name on the command line.
struct NearMiss {
    std::string reader;
    std::string how;
};
std::optional<NearMiss> findNearMiss(std::string_view wanted, std::span<const std::string> wordsAfter,
                                     std::span<const std::string> readers);

// --- Sample files ---------------------------------------------------------------

// Empty when the file is what the player uploads: present, regular,
// readable, exactly 39,168 bytes; otherwise what is wrong with it.
std::string sampleFileProblem(const std::string& path);

// --- The log file ----------------------------------------------------------------

// Whether the player could open `path` as its log (appending; created when
// missing), and if not, the error name it would stop with ("error: IsDir").
// Looks only: nothing is opened, created or changed.
Status logPathStatus(std::string_view path);

// --- Numbers as the reports write them ------------------------------------------

// `value` with `decimals` places after the point, thousands apart:
// "11,025.0".
std::string fixed(double value, int decimals);
// A count, thousands apart: "39,168".
std::string grouped(std::uint64_t value);
// A status word as four upper-case hex digits.
std::string hex4(std::uint16_t word);

// --- PC/SC in plain words ----------------------------------------------------------

struct PcscWords {
    long code = 0;
    std::string_view name;  // "SCARD_E_NO_SERVICE"
    std::string_view what;  // a sentence
    std::string_view todo;  // what to do about it
    bool inReadme = false;  // a reason the player prints in a show: in the README's table
};
// Every result the PC/SC headers define, in the order of their codes.
std::span<const PcscWords> pcscWordTable() noexcept;
// The table's words for `code`, or general ones for a code it lacks.
PcscWords pcscWords(long code);
// "8010001D": upper-case hexadecimal, as the player prints PC/SC results.
std::string pcscHex(long code);

// --- What the cards answered ---------------------------------------------------------

struct ReaderState {
    std::string name;
    bool cardPresent = false;
    bool inUse = false;   // another program is connected to its card
    std::string atrHex;   // empty without a card
};

enum class CardState {
    notChecked,     // the service could not be reached
    readerMissing,  // no reader of that name
    noCard,         // the reader is empty
    connectFailed,  // see pcscCode
    selectFailed,   // exchange failed (pcscCode) or refused (statusWord)
    blockFailed,    // a block request failed or was answered wrongly
    stalled,        // no answer within answerTimeLimit (stalledIn, failedBlock)
    ok,
};

// What a card was asked when it stopped answering.
enum class Exchange { connect, select, block };

struct CardResult {
    CardState state = CardState::notChecked;
    long pcscCode = 0;                 // the failed PC/SC call's result, when one failed
    std::optional<std::uint16_t> statusWord;   // a refused SELECT or block
    bool holdsOtherApplet = false;     // SELECT refused, but the other Vemra applet is there
    Exchange stalledIn = Exchange::block;  // with CardState::stalled
    std::size_t failedBlock = 0;       // counted from 0; also the block a card stalled at
    std::size_t answerLength = 0;      // of the failed block's answer
    std::string atrHex;
    std::vector<double> roundTripsMs;  // the blocks answered well, in order
};

// The audio output the player would play through.
struct SoundDevice {
    bool opens = false;
    std::string text;  // its name when it opens ("pulseaudio: ..."), or why it does not
};
// Opens the output device as the player opens it (the same library, rate,
// format and period), plays nothing, and closes it again.
SoundDevice checkSoundDevice();

struct CheckRun {
    long serviceCode = 0;              // establishing a context or listing; 0 when it worked
    std::optional<SoundDevice> soundDevice;  // when a music card is named and --no-sound is not given
    std::vector<ReaderState> readers;
    std::vector<CardResult> cards;     // one per plan card, same order
    // Stalled cards whose threads are still inside PC/SC, waiting for an
    // answer that may never come: the process must end without waiting for
    // them, or for the library's exit handlers to run under them.
    unsigned abandonedThreads = 0;
};

// Lists the readers; with cards in `plan`, checks each in its own thread,
// all at once: connect exclusively, SELECT, `blocks` timed block requests. A
// card that leaves one request unanswered for `answerLimit` (the program:
// answerTimeLimit) is reported as stalled; the others go on. `pcsc` must
// outlive every card thread, also one left behind stalled.
CheckRun probeCards(const PlayerPlan& plan, unsigned blocks, Pcsc& pcsc, std::chrono::milliseconds answerLimit);

// --- The verdict -------------------------------------------------------------------

struct Verdict {
    std::vector<std::optional<RoundTrips>> cardTrips;  // per plan card, when measured
    std::optional<double> frameRate;          // predicted, when every used graphics card answered
    std::optional<SoundForecast> sound;       // when the music card answered
    std::vector<std::pair<SampleFile, std::string>> sampleProblems;  // only files with a problem
    Status logPath;                           // logPathStatus of the plan's --log-path, when given
    std::vector<Finding> findings;            // the plan's, then what the cards showed
    bool playsFully = false;
};

Verdict judge(const PlayerPlan& plan, const CheckRun& run);

// --- Output --------------------------------------------------------------------------

// Colour in the text report: only on a terminal, never with NO_COLOR set.
enum class Highlighting { off, on };
// The table, the verdict and what to fix, for people.
std::string textReport(const CheckRequest& request, const CheckRun& run, const Verdict& verdict,
                       Highlighting highlighting);
// The same facts as one JSON object, for scripts.
std::string jsonReport(const CheckRequest& request, const CheckRun& run, const Verdict& verdict);

}  // namespace vemra::check
