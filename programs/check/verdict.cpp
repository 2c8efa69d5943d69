// The verdict: round-trip figures, the predicted frame rate, the music
// card's delivery against playback, near misses of reader names, sample
// files, and what to fix. Nothing here talks to a card.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/file.hpp"
#include "check/check.hpp"
#include "protocol/graphics_applet.hpp"
#include "protocol/music_applet.hpp"

namespace vemra::check {
namespace {

// Folds the 26 ASCII letters only, without asking the locale; other bytes, such as those of a
// UTF-8 letter, pass through unchanged and the length stays the same.
std::string lowerCase(std::string_view text) {
    std::string out{text};
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Runs of spaces and tabs as one space, none at either end.
std::string collapseSpaces(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t';
        // A tab is stored as a space, so looking for ' ' at the end of out catches mixed runs too.
        // The empty test drops leading blanks, and at most one trailing space is left for the pop
        // after the loop: "  A \t B " becomes "A B".
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Typing mistakes between two names: letters added, dropped, changed, or two
// neighbours swapped, each one mistake (optimal string alignment).
std::size_t typingDistance(std::string_view a, std::string_view b) {
    // d[i][j] holds the fewest mistakes between the first i bytes of a and the first j bytes of b.
    // The extra row and column stand for empty prefixes, so empty names need no special case.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Against an empty prefix the distance is the length of the other one: each letter was added
    // or dropped.
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // A swap goes back two rows and two columns, hence the guards on i and j. For "ab" and
            // "ba" the three plain edits give 2, while d[0][0] + 1 gives 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// Two mistakes at most, and fewer than a name's distinct parts: reader names
// differ from each other in a digit or two ("Vemra Card A 00 00" and
// "... 00 01"), so only the one nearest reader is offered.
constexpr std::size_t mostTypingMistakes = 2;

std::string quoted(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    result += text;
    result += '"';
    return result;
}

}  // namespace

// Needs at least one value, since front(), back() and the rank index have no answer for an empty
// list; judge tests for that before calling. The list is taken by value because it is sorted here,
// while firstDropout still needs the caller's trips in the order they were measured.
RoundTrips summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const std::size_t n = ms.size();
    // Nearest rank: the smallest value with at least p % of the values at or below it.
    const auto rank = [&](double percent) { return ms[std::size_t(std::ceil(percent / 100 * double(n))) - 1]; };
    RoundTrips trips;
    trips.minMs = ms.front();
    // An even count has no middle value, so the two around the middle are averaged: with 4 values,
    // indexes 1 and 2.
    trips.medianMs = n % 2 == 1 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    trips.p95Ms = rank(95);
    trips.maxMs = ms.back();
    return trips;
}

// A frame is two half-frames, which is where the 2 in the divisor comes from. Two cards whose
// round trip and hand-over take 20 ms together give 2 / (2 * 0.02) = 50 frames a second. The
// show's own rate is the ceiling, however fast the cards are.
double predictedFrameRate(unsigned cards, double slowestMedianSeconds) {
    if (cards == 0) return 0;
    // A median of zero is too fast to measure, so the ceiling is given without going through the
    // formula.
    if (slowestMedianSeconds <= 0) return showFramesPerSecond;
    // The frame loop takes the half-frames in picture order, so every card
    // waits for the slowest: N cards give N half-frames a slowest round trip
    // and hand-over.
    return std::min(double(showFramesPerSecond), cards / (2 * (slowestMedianSeconds + handOverSeconds)));
}

SoundForecast forecastSound(double musicMedianSeconds, double graphicsMedianSeconds) {
    SoundForecast forecast;
    const double blockBytes = musicBlockSize;
    // A zero median would divide by zero. Infinity counts as keeping up, so the early return below
    // also keeps the second division by this median from being reached with zero.
    forecast.bytesPerSecond = musicMedianSeconds > 0 ? blockBytes / musicMedianSeconds : INFINITY;
    // Delivery exactly as fast as playback counts as keeping up, which leaves a rate strictly
    // below playback, and so a divisor above zero, for the time until dry.
    forecast.keepsUp = forecast.bytesPerSecond >= songSampleRate;
    if (forecast.keepsUp) return forecast;
    // The song buffer starts empty. The music card gets a head start: its
    // worker is let go before the graphics start-up, and playback begins once
    // the first half-frame is painted, so the lead at the start is what the
    // music card delivers during one graphics round trip (none without
    // graphics cards: playback starts at once). From then on playback eats
    // the lead at 11,025 - d bytes a second, and once it has passed the card
    // it stays ahead for good: what follows is silence.
    const double lead =
        graphicsMedianSeconds > 0 ? blockBytes * std::floor(graphicsMedianSeconds / musicMedianSeconds) : 0;
    // Only whole blocks count towards the lead: a graphics trip of 50 ms and a music trip of 20 ms
    // give floor(2.5) = 2 blocks. A music trip longer than the graphics trip gives no lead, so the
    // sound is dry from the start. A lead of 2,000 bytes with delivery 1,000 bytes a second too
    // slow lasts 2 s.
    forecast.secondsUntilDry = lead / (songSampleRate - forecast.bytesPerSecond);
    return forecast;
}

// Replays the measured trips one after another on a clock that starts at the first music request,
// and compares the bytes delivered with the bytes playback has passed. Unlike forecastSound, which
// works from medians, it depends on the order of the trips: the same slow block can pass unheard
// late and cause a dropout early.
std::optional<Dropout> firstDropout(std::span<const double> musicTripsMs, double graphicsMedianSeconds) {
    // One sample is one byte, so the sample rate is also a byte rate: 11.025 bytes a millisecond.
    const double bytesPerMs = songSampleRate / 1000.0;
    const double playbackFromMs = graphicsMedianSeconds * 1000;
    // Playback starts after one graphics round trip; the clamp keeps the position at zero until
    // then. It runs on through a gap, so lost ground is carried into later blocks.
    const auto playedBy = [&](double ms) { return std::max(0.0, ms - playbackFromMs) * bytesPerMs; };
    double askedAtMs = 0;
    for (std::size_t block = 0; block < musicTripsMs.size(); ++block) {
        // What the song holds while this block is still on its way: the blocks before it, without
        // the block itself.
        const double delivered = double(musicBlockSize * block);
        const double landsAtMs = askedAtMs + musicTripsMs[block];
        // Tested at the moment the block lands, when the gap is at its longest. If 500 ms of sound
        // was delivered and playback stands at 650 ms, the gap of 150 ms exceeds dropoutMs and is
        // reported; at 590 ms the gap of 90 ms is let pass.
        if (playedBy(landsAtMs) - delivered > double(dropoutMs) * bytesPerMs) {
            // The sound still unplayed when the block was asked for; zero if playback had already
            // caught up by then.
            const double leadMs = std::max(0.0, delivered - playedBy(askedAtMs)) / bytesPerMs;
            // Playback reaches the end of the delivered sound at the first of these times. If a
            // shorter, tolerated gap had already left the song dry, the time of the request is
            // used instead.
            const double runsOutAtMs = std::max(playbackFromMs + delivered / bytesPerMs, askedAtMs);
            return Dropout{block, musicTripsMs[block], leadMs, runsOutAtMs / 1000};
        }
        // The next request goes out when this block has landed, with no pause in between.
        askedAtMs = landsAtMs;
    }
    return std::nullopt;
}

// Tries explanations from the surest to the loosest: a name split by the shell, then the tests in
// the table, then a count of typing mistakes. The first that fits decides the advice, and nothing
// is returned when none fits or when two readers are equally near.
std::optional<NearMiss> findNearMiss(std::string_view wanted, std::span<const std::string> wordsAfter,
                                     std::span<const std::string> readers) {
    if (!wordsAfter.empty()) {
        std::string joined{wanted};
        // Puts a split name together again: "Vemra" followed by the words "Card" and "A" becomes
        // "Vemra Card A". The shell does not keep how many spaces stood between the words, so both
        // sides are compared with their spaces collapsed.
        for (const std::string& word : wordsAfter) joined += " " + word;
        for (const std::string& reader : readers)
            if (collapseSpaces(joined) == collapseSpaces(reader))
                return NearMiss{reader, "the name was cut at its first space: put it in quotes"};
    }
    struct Test {
        // A plain function pointer is enough because the lambdas below capture nothing, and it
        // lets the table be constexpr.
        bool (*matches)(std::string_view wanted, std::string_view reader);
        const char* how;
    };
    // The order matters: a name that differs only in case would also pass the later, looser tests
    // and would then be explained less precisely.
    static constexpr Test tests[] = {
        {[](std::string_view w, std::string_view r) { return lowerCase(w) == lowerCase(r); },
         "differs only in letter case"},
        {[](std::string_view w, std::string_view r) { return collapseSpaces(w) == collapseSpaces(r); },
         "differs only in spaces"},
        {[](std::string_view w, std::string_view r) {
             return collapseSpaces(lowerCase(w)) == collapseSpaces(lowerCase(r));
         },
         "differs in letter case and spaces"},
        {[](std::string_view w, std::string_view r) {
             const std::string cw = collapseSpaces(lowerCase(w));
             // An empty string is found in every string, so without this test a blank name would
             // match the first reader in the list.
             return !cw.empty() && collapseSpaces(lowerCase(r)).find(cw) != std::string::npos;
         },
         "the name given is only part of it"},
        {[](std::string_view w, std::string_view r) {
             const std::string cr = collapseSpaces(lowerCase(r));
             // The same guard for the other direction: a blank reader name would be found inside
             // whatever name was given.
             return !cr.empty() && collapseSpaces(lowerCase(w)).find(cr) != std::string::npos;
         },
         "the name given holds it and more"},
    };
    // Tests on the outside, readers on the inside: a close match with the last reader wins over a
    // loose match with the first.
    for (const Test& test : tests)
        for (const std::string& reader : readers)
            if (test.matches(wanted, reader)) return NearMiss{reader, test.how};

    // Case and extra spaces are removed first, so they do not use up the two mistakes allowed.
    const std::string given = collapseSpaces(lowerCase(wanted));
    // Two changes can turn a name of one or two bytes into any other that short, so a match would
    // mean nothing.
    if (given.size() <= mostTypingMistakes) return std::nullopt;
    std::optional<NearMiss> nearest;
    // Starts one past the limit, so a reader three mistakes away cannot be taken as nearest and
    // needs no separate test.
    std::size_t nearestDistance = mostTypingMistakes + 1;
    bool tied = false;
    for (const std::string& reader : readers) {
        const std::size_t distance = typingDistance(given, collapseSpaces(lowerCase(reader)));
        if (distance > nearestDistance) continue;
        // Worked out before nearestDistance changes. Distances of 2, 2 and 1 set the tie at the
        // second reader and clear it at the third, which is then offered. The has_value test keeps
        // a first distance of 3, equal to the starting value, from counting as a tie.
        tied = distance == nearestDistance && nearest.has_value();
        if (distance < nearestDistance) {
            nearestDistance = distance;
            nearest = NearMiss{reader, distance == 1 ? "one typing mistake away" : "two typing mistakes away"};
        }
    }
    if (tied) return std::nullopt;  // two readers as near: guessing could name the wrong card
    return nearest;
}

namespace {

// A WAV file's header, which the samples must not have.
std::string waveHint(std::span<const std::uint8_t> start) {
    const auto at = [&](std::size_t i, std::string_view text) {
        // The length is tested before the bytes, so a start too short to hold the text gives false
        // and is not read past its end.
        return start.size() >= i + text.size() && std::equal(text.begin(), text.end(), start.begin() + long(i));
    };
    if (at(0, "RIFF") && at(8, "WAVE")) return " (a WAV file: a sample is raw bytes without a header; see vemra(1))";
    return {};
}

}  // namespace

// Gives an empty string when the file has the right size, otherwise a phrase to follow the path,
// as in "PATH does not exist". judge relies on both.
std::string sampleFileProblem(const std::string& path) {
    // The player's own read, so the same file fails here as there.
    std::vector<std::uint8_t> buffer(sampleFileLimit + 1);
    const Result<std::size_t> read = readWholeFile(path, buffer, sampleFileLimit);
    const std::string wantedSize = grouped(sampleSize);
    if (read) {
        if (read.value() == sampleSize) return {};
        return "is " + grouped(read.value()) + " bytes long, not " + wantedSize + waveHint(buffer);
    }
    switch (read.error()) {
        case Error::FileNotFound: return "does not exist";
        case Error::AccessDenied: return "cannot be read: permission denied";
        case Error::IsDir: return "is a directory";
        case Error::NotRegularFile: return "is not a regular file (a pipe, socket or device)";
        case Error::FileTooBig: {
            // The player stops reading past its limit; the size is the file's own.
            struct stat status {};
            // Asked for the message only. If the file cannot be looked up here, the wording below
            // names the limit instead of the size.
            if (::stat(path.c_str(), &status) == 0)
                return "is " + grouped(std::uint64_t(status.st_size)) + " bytes long, not " + wantedSize +
                       waveHint(buffer);
            return "is longer than " + grouped(sampleFileLimit) + " bytes, not " + wantedSize;
        }
        default: return "cannot be read: " + std::string{name(read.error())};
    }
}

namespace {

// Why the player cannot open its log there, in words.
std::string logPathProblem(Error error) {
    // The words fit the opening of a log and nothing else: NoDevice means a socket here, while the
    // sound check meets the same code for the sound output. Each phrase follows the quoted path in
    // judge's message.
    switch (error) {
        case Error::IsDir: return "is a directory";
        case Error::FileNotFound: return "is in a folder that does not exist";
        case Error::NotDir: return "goes through a file as if it were a folder";
        case Error::AccessDenied: return "cannot be written: permission denied";
        case Error::NotRegularFile: return "is a block device: the log would overwrite the disk";
        case Error::Unseekable: return "is a pipe";
        case Error::NoDevice: return "is a socket";
        case Error::NameTooLong: return "is too long a path";
        case Error::SymLinkLoop: return "goes round in symbolic links";
        case Error::FileBusy: return "is a program being run";
        default: return "cannot be opened";
    }
}

std::string withCode(const PcscWords& words, long code) {
    return std::string{words.what} + " (" + std::string{words.name} + ", " + pcscHex(code) + ")";
}

std::string appletName(const NamedCard& card) { return card.graphics ? "graphics" : "music"; }

// Written without a capital because it also follows a colon: judge appends it to its advice on
// freezes and dropouts, and cardFinding gives it alone.
constexpr std::string_view cleanAndReinsert =
    "take the card out, clean its contacts, insert it again and check once more; replace it if this comes back";

// What went wrong with one card, and what to do; nothing when it answered well.
std::optional<Finding> cardFinding(const NamedCard& card, const CardResult& result,
                                   std::span<const std::string> readerNames) {
    const std::string who = card.option + " " + quoted(card.reader) + ": ";
    switch (result.state) {
        // A card that was not checked gives no finding, so it does not count against the show by
        // itself.
        case CardState::ok:
        case CardState::notChecked: return std::nullopt;
        case CardState::readerMissing: {
            Finding finding{Severity::problem, who + "no reader has this name", {}};
            // With no near name and no readers at all the fix stays empty: there is nothing to
            // choose from, and judge reports the missing service or readers in a finding of its
            // own.
            if (const auto near = findNearMiss(card.reader, card.wordsAfter, readerNames))
                finding.fix = "did you mean " + quoted(near->reader) + "? (" + near->how + "); names are matched "
                              "exactly, and a name with spaces needs quotes: " + card.option + " " +
                              quoted(near->reader);
            else if (!readerNames.empty())
                finding.fix = "name one of the readers listed above, exactly, in quotes when it has spaces";
            return finding;
        }
        case CardState::noCard:
        case CardState::connectFailed: {
            // An empty reader is given the standard PC/SC code for a missing card, so both cases
            // can share one table of words.
            const long code = result.state == CardState::noCard ? pcsc::noSmartcard : result.pcscCode;
            const PcscWords words = pcscWords(code);
            return Finding{Severity::problem, who + withCode(words, code), std::string{words.todo}};
        }
        case CardState::selectFailed: {
            // Without a status word the card gave no verdict on SELECT; the exchange itself
            // failed, and the PC/SC code has to explain it. With one, the card answered and
            // refused.
            if (!result.statusWord) {
                const PcscWords words = pcscWords(result.pcscCode);
                return Finding{Severity::problem, who + "SELECT failed: " + withCode(words, result.pcscCode),
                               std::string{words.todo}};
            }
            Finding finding{Severity::problem,
                            who + "the card refused SELECT of the " + appletName(card) + " applet with status " +
                                hex4(*result.statusWord),
                            "check that a Vemra " + appletName(card) + " card is in this reader"};
            // Knowing that the other applet answered allows more exact advice, which replaces the
            // general one: change the card, or name this reader with the other option.
            if (result.holdsOtherApplet)
                finding.fix = "this card holds the " + std::string{card.graphics ? "music" : "graphics"} +
                              " applet: put a " + appletName(card) + " card in this reader, or name this reader "
                              "with " + (card.graphics ? "--card-msx" : "a --card-gfx option");
            return finding;
        }
        case CardState::stalled: {
            const std::string limit = std::to_string(answerTimeLimit.count()) + " s";
            // The block number is mentioned only when the stall came after connecting and SELECT,
            // in a block request.
            const std::string what =
                result.stalledIn == Exchange::connect ? "the card did not answer its reader within " + limit
                : result.stalledIn == Exchange::select
                    ? "the card did not answer SELECT within " + limit
                    : "the card did not answer block request " + std::to_string(result.failedBlock) + " within " + limit;
            return Finding{Severity::problem,
                           who + what + "; the player would wait for it as long as it takes, " +
                               (card.graphics ? "the picture standing still" : "the sound running dry"),
                           std::string{cleanAndReinsert}};
        }
        case CardState::blockFailed: {
            const std::string block = "block request " + std::to_string(result.failedBlock) + " ";
            const std::string stops = "; the player would stop this card there";
            std::string what;
            std::string fix{cleanAndReinsert};
            // From the most telling evidence to the least: the card's own status word, then the
            // PC/SC code, then the length of the answer. Only the PC/SC case changes the fix,
            // because its words say what to do; the others keep the advice to clean and reinsert.
            if (result.statusWord) {
                what = block + "was answered with status " + hex4(*result.statusWord) + ", not " +
                       (card.graphics ? "9000" : "9Dxx");
            } else if (result.pcscCode != 0) {
                const PcscWords words = pcscWords(result.pcscCode);
                what = block + "failed: " + withCode(words, result.pcscCode);
                fix = std::string{words.todo};
            } else if (result.answerLength == 0) {
                what = block + "got no answer at all: was the card pulled out, or did it lose power?";
            } else {
                what = block + "was answered with " + grouped(result.answerLength) + " bytes, not " +
                       grouped(card.graphics ? graphicsAnswerSize : musicAnswerSize);
            }
            return Finding{Severity::problem, who + what + stops, fix};
        }
    }
    // Each case above returns, so this is reached only by a state that matches none of them.
    return std::nullopt;
}

}  // namespace

// Gathers findings in stages: service and readers, each card, then the forecasts for picture and
// sound, then the sound device, sample files and log. The forecasts use medians collected in the
// first loop over the cards, so that loop must come before them.
Verdict judge(const PlayerPlan& plan, const CheckRun& run) {
    Verdict verdict;
    verdict.findings = plan.findings;
    // One place for each planned card, under the same index; it stays empty for a card without
    // usable figures.
    verdict.cardTrips.resize(plan.cards.size());

    // Without the service no reader can be listed, so an empty list is reported separately only
    // when the service worked. One cause then gives one finding.
    if (run.serviceCode != 0) {
        const PcscWords words = pcscWords(run.serviceCode);
        verdict.findings.push_back({Severity::problem, withCode(words, run.serviceCode), std::string{words.todo}});
    } else if (run.readers.empty()) {
        const PcscWords words = pcscWords(pcsc::noReadersAvailable);
        verdict.findings.push_back({plan.cards.empty() ? Severity::note : Severity::problem,
                                    withCode(words, pcsc::noReadersAvailable), std::string{words.todo}});
    }

    std::vector<std::string> readerNames;
    for (const ReaderState& reader : run.readers) readerNames.push_back(reader.name);

    double slowestGraphicsMedianMs = 0;
    unsigned graphicsAnswering = 0;
    std::optional<double> musicMedianMs;
    const NamedCard* musicCard = nullptr;
    const CardResult* musicResult = nullptr;
    // Bounded by both lists, because a run may hold fewer results than the plan has cards.
    for (std::size_t i = 0; i < plan.cards.size() && i < run.cards.size(); ++i) {
        const NamedCard& card = plan.cards[i];
        const CardResult& result = run.cards[i];
        if (auto finding = cardFinding(card, result, readerNames)) verdict.findings.push_back(std::move(*finding));
        // The empty test protects summarise, which needs at least one value.
        if (result.state != CardState::ok || result.roundTripsMs.empty()) continue;
        verdict.cardTrips[i] = summarise(result.roundTripsMs);
        // A card the player would not use keeps its figures and its own findings but must not sway
        // the forecasts below.
        if (!card.usedByPlayer) continue;
        if (card.graphics) {
            ++graphicsAnswering;
            slowestGraphicsMedianMs = std::max(slowestGraphicsMedianMs, verdict.cardTrips[i]->medianMs);
        } else {
            musicMedianMs = verdict.cardTrips[i]->medianMs;
            // Set together with the median, so a median being present also means that both
            // pointers are. They point into plan and run, which outlive this call.
            musicCard = &card;
            musicResult = &result;
        }
    }

    // The rate is predicted only when every graphics card the player uses has figures; a
    // prediction from some of them would describe a different show.
    if (plan.graphicsCardsUsed > 0 && graphicsAnswering == plan.graphicsCardsUsed) {
        const double fps = predictedFrameRate(plan.graphicsCardsUsed, slowestGraphicsMedianMs / 1000);
        verdict.frameRate = fps;
        if (fps < showFramesPerSecond) {
            const double cycleSeconds = slowestGraphicsMedianMs / 1000 + handOverSeconds;
            // predictedFrameRate solved for the number of cards and rounded up. At a rate of 50,
            // say, a cycle of 25 ms needs 2 * 50 * 0.025 = 2.5, so 3 cards. The options count from
            // 0, which is why the last one named below is needed - 1.
            const double needed = std::ceil(2 * showFramesPerSecond * cycleSeconds);
            // The same formula solved for the block time with four cards. At a rate of 50 the
            // cycle may last 4 / 100 s = 40 ms, and the hand-over is taken off that.
            const double fastestFor4 = 1000 * (4 / (2.0 * showFramesPerSecond) - handOverSeconds);
            const std::string pace = std::to_string(showFramesPerSecond) + " fps";
            verdict.findings.push_back(
                {Severity::problem,
                 "the picture would run at " + fixed(fps, 1) + " fps, not " + std::to_string(showFramesPerSecond) +
                     ": the slowest graphics card takes " + fixed(slowestGraphicsMedianMs, 1) + " ms a block",
                 needed <= 4 ? "use " + fixed(needed, 0) + " graphics cards (--card-gfx-0 up to --card-gfx-" +
                                   fixed(needed - 1, 0) + ") to reach " + pace + " at this speed"
                             : "even four graphics cards would not reach " + pace + ": a block must take at most " +
                                   fixed(fastestFor4, 1) + " ms; use faster cards or readers"});
        }
    }

    // Stalls: what the audience would see.
    for (std::size_t i = 0; i < plan.cards.size() && i < run.cards.size(); ++i) {
        const NamedCard& card = plan.cards[i];
        if (!card.graphics || !card.usedByPlayer || !verdict.cardTrips[i]) continue;
        const std::string who = card.option + " " + quoted(card.reader) + ": ";
        // Looks at the slowest block, since one stall freezes the picture even when the median is
        // good. Exactly freezeMs still passes; 400 ms is reported as 0.4 s.
        if (verdict.cardTrips[i]->maxMs > double(freezeMs)) {
            verdict.findings.push_back(
                {Severity::problem,
                 who + "its slowest block took " + fixed(verdict.cardTrips[i]->maxMs, 0) +
                     " ms: the picture would freeze for up to " + fixed(verdict.cardTrips[i]->maxMs / 1000, 1) +
                     " s (a picture held over " + std::to_string(freezeMs) + " ms is seen to stand still)",
                 "a card that stalls here stalls in the show: " + std::string{cleanAndReinsert}});
        }
    }

    if (musicMedianMs) {
        // When no graphics card has figures the second value is 0, which forecastSound takes as
        // playback starting at once, without a lead.
        const SoundForecast sound = forecastSound(*musicMedianMs / 1000, slowestGraphicsMedianMs / 1000);
        verdict.sound = sound;
        // A card fast enough on the whole can still let the song run out
        // with one slow block, early in the show while the lead is short.
        const auto dropout = sound.keepsUp ? firstDropout(musicResult->roundTripsMs, slowestGraphicsMedianMs / 1000)
                                           : std::nullopt;
        // Looked for only when the card keeps up on the whole, so this finding and the one below
        // exclude each other.
        if (dropout) {
            verdict.findings.push_back(
                {Severity::problem,
                 musicCard->option + " " + quoted(musicCard->reader) + ": block " + std::to_string(dropout->block) +
                     " took " + fixed(dropout->blockMs, 0) + " ms, longer than the " + fixed(dropout->leadMs, 0) +
                     " ms of sound the song held then: the sound would drop out about " +
                     fixed(dropout->atSeconds, 1) + " s into the show",
                 "a card that stalls here stalls in the show: " + std::string{cleanAndReinsert}});
        }
        if (!sound.keepsUp) {
            const std::string when = sound.secondsUntilDry < 1
                                         ? "within the first second"
                                         : "about " + fixed(sound.secondsUntilDry, 0) + " s into the show";
            // The time one block takes to play. A median up to this keeps pace; a longer one falls
            // behind with every block.
            const double blockLimitMs = 1000.0 * musicBlockSize / songSampleRate;
            verdict.findings.push_back(
                {Severity::problem,
                 "the music card delivers " + fixed(sound.bytesPerSecond, 0) +
                     " bytes a second, playback takes 11,025: the sound runs dry " + when +
                     " and stays silent after that",
                 "use a faster music card or reader: a block must take at most " + fixed(blockLimitMs, 1) +
                     " ms (now " + fixed(*musicMedianMs, 1) + " ms)"});
        }
    }

    // Left unset, the result adds nothing; only a device that was tried and did not open is a
    // problem.
    if (run.soundDevice && !run.soundDevice->opens)
        verdict.findings.push_back(
            {Severity::problem,
             "no sound device (" + run.soundDevice->text + "): the player would play without sound",
             "connect and switch on the sound output (the desktop's sound settings; SDL_AUDIODRIVER picks the "
             "driver), or give --no-sound for a show without sound on purpose"});

    for (const SampleFile& sample : plan.samples) {
        std::string problem = sampleFileProblem(sample.path);
        if (problem.empty()) continue;
        const std::string option = "--sample-" + std::to_string(sample.number);
        // A bad sample stops the show only if the player is to upload it; otherwise it is a
        // warning and leaves playsFully untouched.
        verdict.findings.push_back(
            {plan.uploadsSamples ? Severity::problem : Severity::warning,
             option + " " + quoted(sample.path) + " " + problem +
                 (plan.uploadsSamples ? ": the player would stop before the show" : ""),
             "give " + option + " a raw 8-bit 11,025 Hz sample file of exactly 39,168 bytes"});
        // The text is moved away last, because the finding above still reads it.
        verdict.sampleProblems.emplace_back(sample, std::move(problem));
    }

    if (plan.logPath) {
        // Kept in the verdict whether it succeeded or not; the message quotes the error by the
        // name the player would print.
        verdict.logPath = logPathStatus(*plan.logPath);
        if (!verdict.logPath)
            verdict.findings.push_back(
                {Severity::problem,
                 "--log-path " + quoted(*plan.logPath) + " " + logPathProblem(verdict.logPath.error()) +
                     ": the player would stop at once with \"error: " + std::string{name(verdict.logPath.error())} +
                     "\"",
                 "give --log-path a file, new or to be added to, in a folder the player may write in"});
    }

    // Problems first: they decide the verdict; warnings and notes after.
    std::stable_sort(verdict.findings.begin(), verdict.findings.end(),
                     [](const Finding& a, const Finding& b) { return int(a.severity) < int(b.severity); });
    // Must follow the last finding added. Warnings and notes do not count, so a show can play
    // fully and still carry some.
    verdict.playsFully = std::none_of(verdict.findings.begin(), verdict.findings.end(),
                                      [](const Finding& f) { return f.severity == Severity::problem; });
    return verdict;
}

}  // namespace vemra::check
