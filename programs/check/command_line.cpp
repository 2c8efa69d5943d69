// vemra-check's command line: its own options first, then the player's, read
// by the player's own parser so that both agree on every rule; and what the
// player would silently do with them.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "args/args.hpp"
#include "base/file.hpp"
#include "base/stderr.hpp"
#include "check/check.hpp"
#include "program/printable.hpp"
#include "program/program.hpp"

namespace vemra::check {
namespace {

// Turns the argument list into a CheckRequest, or into an exit status alone when the run ends at
// the command line. readCheckCommandLine takes out the options it knows and hands the remaining
// words to parseQuietly, which runs parseCommandLine with descriptor 2 redirected. planFor then
// turns the parsed options into cards, samples and findings, calling wordsAfterValues to learn
// which stray words followed which option. Both must see the same filtered words, or the counts
// they compare would not match. The redirection affects the whole process, so it lasts only for
// the parser call.
constexpr std::string_view helpText =
    "Usage: vemra-check [OPTION]... [PLAYER OPTION]...\n"
    "Say, before a show, whether the card readers and cards named on the Vemra\n"
    "player's command line will play, and what to fix when they will not.\n"
    "\n"
    "Without player options: list every reader, whether a card is in it and the\n"
    "card's ATR.\n"
    "\n"
    "With the player's options (--card-gfx-0 ... --card-gfx-3, --card-msx,\n"
    "--card-msx-init, --sample-1 ... --sample-5, --log-path), read by the\n"
    "player's own rules: every named card, all at once, is looked up, connected\n"
    "exclusively (a running show is never disturbed), selected, and asked for N\n"
    "blocks, timed; a card that leaves a request unanswered for 5 s is reported\n"
    "as stalled. Only SELECT and block requests are sent, never a sample upload.\n"
    "Then the verdict: the frame rate the player would reach, whether the music\n"
    "card keeps up with playback (11,025 bytes a second) and when the sound would\n"
    "run dry, whether one slow block would freeze the picture or drop the sound,\n"
    "whether the sound device opens as the player opens it, whether the sample\n"
    "files are right, whether the player could open its log, and what the\n"
    "player would silently ignore on that command line.\n"
    "\n"
    "  --blocks N    time N block requests a card (default 50)\n"
    "  --json        the same facts as one JSON object, for scripts\n"
    "  --no-sound    a show without sound on purpose: the sound device is not\n"
    "                checked\n"
    "  --help        display this help and exit\n"
    "  --version     output version information and exit\n"
    "\n"
    "vemra-check's own options are taken out first, wherever they stand before\n"
    "a lone \"--\". Reader names are matched exactly; a name with spaces needs\n"
    "quotes:\n"
    "  vemra-check --card-gfx-0 \"Vemra Card A 00 00\" --card-msx \"Vemra Card C 00 00\"\n"
    "\n"
    "Colour only on a terminal, and never with NO_COLOR set.\n"
    "Exit status: 0 if the show would play fully (or the readers were listed),\n"
    "1 if it would not, or the smart-card service cannot be reached, 2 on a\n"
    "command-line mistake. See vemra-check(1).\n";

// Options that take a value, spelled without the leading dashes. wordsAfterValues uses the table
// to decide whether the next word is a value, so a value option left out here would have its value
// scanned as an ordinary word. --card-msx-init is absent because it takes no value.
constexpr std::string_view textOptionNames[] = {"log-path",   "card-gfx-0", "card-gfx-1", "card-gfx-2",
                                                "card-gfx-3", "card-msx",   "sample-0",   "sample-1",
                                                "sample-2",   "sample-3",   "sample-4",   "sample-5"};

bool isTextOption(std::string_view name) {
    for (std::string_view known : textOptionNames)
        if (known == name) return true;
    return false;
}

// Puts single spaces between the words and none at the ends; an empty list gives an empty string.
std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

// The player's parser writes its messages straight to standard error: they
// are caught in a memory file while it runs and given back as vemra-check's
// own usage messages. A memory file, not a pipe: any number of messages fit.
struct ParsedPlayerLine {
    Result<Options> options;
    // One entry for each line the parser wrote, without its newline. Empty when the output could
    // not be caught, because it then went straight to standard error.
    std::vector<std::string> messages;
};

ParsedPlayerLine parseQuietly(std::span<const char* const> arguments) {
    Fd caught{::memfd_create("vemra-check-parser", MFD_CLOEXEC)};
    // Without a memory file there is nothing to redirect to, so standard error is not duplicated
    // either. savedError alone then tells whether the redirection is on.
    Fd savedError{caught ? ::dup(STDERR_FILENO) : -1};
    if (savedError) ::dup2(caught.get(), STDERR_FILENO);
    ParsedPlayerLine parsed{parseCommandLine(heapAllocator(), arguments), {}};
    // No redirection took place, so there is nothing to restore or read back; the parse result
    // still counts.
    if (!savedError) return parsed;
    ::dup2(savedError.get(), STDERR_FILENO);

    std::string text;
    char buffer[4096];
    // pread keeps its own position. The parser's writes moved the file offset to the end, so a
    // plain read would find nothing there.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(caught.get(), buffer, sizeof buffer, at);
        if (n <= 0) break;
        text.append(buffer, std::size_t(n));
        at += n;
    }
    // Splits at newlines and keeps a last line that lacks one: "a\nb" gives "a" and "b". A
    // trailing newline adds no empty entry, since start then equals the size.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        parsed.messages.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parsed;
}

// Expects the words the parser was given, program name first, because wordsAfterValues starts at
// index 1. Reader names and paths are copied into strings, so the plan does not depend on the
// argument storage.
PlayerPlan planFor(const Options& options, const std::vector<std::string>& arguments) {
    PlayerPlan plan;
    const std::vector<WordsAfter> wordsAfter = wordsAfterValues(arguments);
    // Searches to the end, so the last of several entries for one option wins; an option without
    // an entry gives an empty list.
    const auto lastWordsAfter = [&](const std::string& option) {
        std::vector<std::string> words;
        for (const WordsAfter& entry : wordsAfter)
            if (entry.option == option) words = entry.words;
        return words;
    };

    // Counts upwards from card 0 and stops at the first gap. With cards 0, 1 and 3 named the count
    // is 2, so card 3 still enters plan.cards below, but marked as not used by the player.
    while (plan.graphicsCardsUsed < Options::graphicsCardCount && options.cardGfx[plan.graphicsCardsUsed])
        ++plan.graphicsCardsUsed;
    std::vector<std::string> ignoredCards;
    for (unsigned i = 0; i < Options::graphicsCardCount; ++i) {
        if (!options.cardGfx[i]) continue;
        NamedCard card{"--card-gfx-" + std::to_string(i), std::string{*options.cardGfx[i]}, true, i,
                       i < plan.graphicsCardsUsed, {}};
        card.wordsAfter = lastWordsAfter(card.option);
        if (!card.usedByPlayer) ignoredCards.push_back(card.option);
        plan.cards.push_back(std::move(card));
    }
    if (options.cardMsx) {
        NamedCard card{"--card-msx", std::string{*options.cardMsx}, false, 0, true, {}};
        card.wordsAfter = lastWordsAfter(card.option);
        plan.cards.push_back(std::move(card));
    }

    // Compares each pair once, on the exact name. Cards the player ignores take part too, and
    // three options naming one reader give three findings.
    for (std::size_t i = 0; i < plan.cards.size(); ++i)
        for (std::size_t j = i + 1; j < plan.cards.size(); ++j)
            if (plan.cards[i].reader == plan.cards[j].reader)
                plan.findings.push_back({Severity::problem,
                                         plan.cards[i].option + " and " + plan.cards[j].option + " name the same reader \"" +
                                             plan.cards[i].reader + "\": one card cannot be two",
                                         "give every card its own reader (checked once, for " + plan.cards[i].option + ")"});

    if (!ignoredCards.empty()) {
        // An ignored card exists only beyond a gap, so the count is also the number of the first
        // card not named. Naming 0, 1 and 3 reports --card-gfx-2 as missing and "only cards 0 to
        // 1" as used.
        const std::string missing = "--card-gfx-" + std::to_string(plan.graphicsCardsUsed);
        const std::string uses =
            plan.graphicsCardsUsed == 0 ? "no graphics card at all (no picture)"
            : plan.graphicsCardsUsed == 1
                ? "only card 0"
                : "only cards 0 to " + std::to_string(plan.graphicsCardsUsed - 1);
        plan.findings.push_back({Severity::problem,
                                 joinWords(ignoredCards) + (ignoredCards.size() == 1 ? " is" : " are") +
                                     " named but " + missing +
                                     " is not: the player uses graphics cards from 0 upwards up to the first "
                                     "one not named, so it uses " + uses + " and ignores " +
                                     joinWords(ignoredCards),
                                 "number the graphics cards from --card-gfx-0 on, without a gap"});
    }

    // Adds up the stray words already reported beside their option, for the comparison with the
    // positionals below.
    std::size_t wordsAccountedFor = 0;
    for (const WordsAfter& entry : wordsAfter) {
        wordsAccountedFor += entry.words.size();
        const std::string words = joinWords(entry.words);
        plan.findings.push_back({Severity::warning,
                                 entry.option + " takes only the word right after it: the player ignores \"" +
                                     words + "\" after its value",
                                 "a name with spaces needs quotes, for example " + entry.option +
                                     " \"Vemra Card A 00 00\""});
    }
    // Compares counts, not words: more positionals than accounted for means at least one stands
    // elsewhere, for example before the first option or after "--". The note then lists every
    // positional, including those already warned about.
    if (options.positionals.size() > wordsAccountedFor) {
        std::string words;
        for (std::string_view word : options.positionals) words += (words.empty() ? "\"" : " \"") + std::string{word} + "\"";
        plan.findings.push_back({Severity::note, "the player ignores these words of the command line: " + words, ""});
    }

    std::vector<std::string> givenSamples;
    // Starts at 1, so slot 0 never enters the plan.
    for (unsigned n = 1; n < Options::sampleSlotCount; ++n) {
        if (!options.sample[n]) continue;
        plan.samples.push_back({n, std::string{*options.sample[n]}});
        givenSamples.push_back("--sample-" + std::to_string(n));
    }
    // The two branches exclude each other: either the upload is requested without a music card, or
    // samples are given without the upload request. The second wording depends on whether a music
    // card is named.
    if (options.cardMsxInit && !options.cardMsx) {
        plan.findings.push_back({Severity::problem,
                                 "--card-msx-init is given without --card-msx: there is no music card, so the "
                                 "player uploads nothing and plays no sound",
                                 "name the music card's reader with --card-msx"});
    } else if (!options.cardMsxInit && !givenSamples.empty()) {
        plan.findings.push_back(
            {Severity::problem,
             joinWords(givenSamples) + " without --card-msx-init: the player does not upload " +
                 (givenSamples.size() == 1 ? "it" : "them") +
                 (options.cardMsx ? "; the music card plays the samples it already holds"
                                  : ", and without --card-msx there is no music card either"),
             options.cardMsx ? "add --card-msx-init to upload them" : "add --card-msx READER and --card-msx-init"});
    }
    // Needs both the request and a card to upload to. Missing samples are therefore reported only
    // when an upload would take place, not on top of the finding about the missing card.
    plan.uploadsSamples = options.cardMsxInit && options.cardMsx.has_value();
    if (plan.uploadsSamples) {
        // The player stops at the first one missing; all of them are named
        // here, so one pass fixes the command line.
        std::vector<std::string> missing;
        for (unsigned n = 1; n < Options::sampleSlotCount; ++n)
            if (!options.sample[n]) missing.push_back("--sample-" + std::to_string(n));
        if (!missing.empty())
            plan.findings.push_back({Severity::problem,
                                     "--card-msx-init needs --sample-1 to --sample-5, and " + joinWords(missing) +
                                         (missing.size() == 1 ? " is" : " are") +
                                         " missing: the player would stop before the show",
                                     "give " + joinWords(missing) + (missing.size() == 1 ? " a FILE" : " a FILE each")});
    }

    if (options.logPath) plan.logPath = std::string{*options.logPath};
    // Without any card the command line only asks for the list of readers, so a missing log path
    // is not worth a note.
    if (!plan.cards.empty() && !options.logPath)
        plan.findings.push_back({Severity::note,
                                 "--log-path is not given: the player needs it, and stops at once without it",
                                 "add --log-path FILE when you start the show"});
    return plan;
}

}  // namespace

// For "--card-gfx-0 Vemra Card A" the value is "Vemra" and the entry holds "Card" and "A". Options
// followed by no extra words get no entry, and a repeated option can get several, in command-line
// order.
std::vector<WordsAfter> wordsAfterValues(std::span<const std::string> arguments) {
    std::vector<WordsAfter> found;
    std::size_t i = 1;
    while (i < arguments.size()) {
        const std::string& argument = arguments[i];
        if (argument == "--") break;  // the rest is positional by the player's rules
        if (!argument.starts_with("--")) {
            ++i;
            continue;
        }
        const std::string_view body = std::string_view{argument}.substr(2);
        const std::size_t equals = body.find('=');
        // Without "=" equals is npos, and substr then yields the whole body, so both spellings go
        // through one lookup.
        if (!isTextOption(body.substr(0, equals))) {
            ++i;
            continue;
        }
        // Cuts off "=value" but keeps the dashes, so the name matches NamedCard's option. The min
        // stops npos from overflowing when 2 is added.
        const std::string option{argument.substr(0, 2 + std::min(equals, body.size()))};
        ++i;
        if (equals == std::string_view::npos) {
            // No value follows. At "--" the index stays put, so the check at the top of the loop
            // ends the scan.
            if (i >= arguments.size() || arguments[i] == "--") continue;
            ++i;  // its value, whatever it looks like
        }
        WordsAfter entry{option, {}};
        // Stops at a word of two or more characters that begins with a dash. A lone "-" and an
        // empty word count as stray words.
        while (i < arguments.size() && !(arguments[i].size() > 1 && arguments[i][0] == '-'))
            entry.words.push_back(arguments[i++]);
        if (!entry.words.empty()) found.push_back(std::move(entry));
    }
    return found;
}

// Words are handled from left to right, so whichever of --help, --version or a bad --blocks comes
// first decides the outcome. An outcome without a request carries the exit status to end with.
CommandLineOutcome readCheckCommandLine(std::span<const char* const> arguments) {
    CheckRequest request;
    std::vector<const char*> forPlayer;
    // The program name stays in front, since wordsAfterValues skips the first element.
    if (!arguments.empty()) forPlayer.push_back(arguments[0]);

    std::size_t i = 1;
    for (; i < arguments.size(); ++i) {
        const std::string_view argument{arguments[i]};
        if (argument == "--") break;
        if (argument == "--json") {
            request.json = true;
        } else if (argument == "--no-sound") {
            request.sound = false;
        } else if (argument == "--help") {
            std::fwrite(helpText.data(), 1, helpText.size(), stdout);
            return {std::nullopt, program::exitOk};
        } else if (argument == "--version") {
            program::printVersion();
            return {std::nullopt, program::exitOk};
        } else if (argument == "--blocks" || argument.starts_with("--blocks=")) {
            const char* value = nullptr;
            // "--blocks" has 8 characters, so a longer argument has the "=" form and its value
            // starts at offset 9: "--blocks=20" gives "20". The separate form takes the next word,
            // whatever it looks like.
            if (argument.size() > 8) value = arguments[i] + 9;
            else if (i + 1 < arguments.size()) value = arguments[++i];
            // Reached only when "--blocks" is the last word; "--blocks=" gives an empty value,
            // which goes to positiveOption.
            if (value == nullptr) return {std::nullopt, program::usageError("option '--blocks' needs a value")};
            const auto blocks = program::positiveOption("--blocks", value, maxBlocks);
            if (!blocks) return {std::nullopt, program::exitUsage};
            request.blocks = *blocks;
        } else {
            forPlayer.push_back(arguments[i]);
        }
    }
    // Copies "--" itself and everything after it, so the player's parser still sees where its
    // options end. Without a "--" the index is already at the end and nothing is copied.
    for (; i < arguments.size(); ++i) forPlayer.push_back(arguments[i]);

    ParsedPlayerLine parsed = parseQuietly(forPlayer);
    if (!parsed.options) {
        // The parser's messages quote the words it refused.
        for (const std::string& message : parsed.messages) program::report(program::printable(message));
        return {std::nullopt, program::usageError("the player would not accept this command line")};
    }
    // Built from the filtered words, not the original ones: in "--card-msx Vemra --json Card" the
    // word "Card" counts as following "Vemra", just as the parser sees it.
    std::vector<std::string> kept(forPlayer.begin(), forPlayer.end());
    request.plan = planFor(parsed.options.value(), kept);
    return {std::move(request), program::exitOk};
}

}  // namespace vemra::check
