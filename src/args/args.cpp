// The player's command line: options, their values and the messages for
// every mistake.

#include "args/args.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <unistd.h>
#include <utility>

#include "base/stderr.hpp"
#include "records/records.hpp"

namespace vemra {
namespace {

// Writes one parser message and its line feed, whole, under the standard-error
// lock. False when standard error cannot be written: parsing then stops.
bool writeMessage(std::initializer_list<std::string_view> pieces) noexcept {
    // The pieces are joined in the order given into a single line, so a message can mix fixed text
    // with argument text without building a string first.
    StandardErrorLine line;
    for (std::string_view piece : pieces) line.add(piece);
    return line.write();
}

// Only `text` is folded, so `lowerWord` must already be lower case: "YES" matches "yes", but
// nothing could match a word given as "Yes".
bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lowerWord) noexcept {
    if (text.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // 'Y' (89) becomes 89 - 65 + 97 = 121, 'y'. Bytes outside A to Z are compared as they are,
        // whatever the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerWord[i]) return false;
    }
    return true;
}

enum class BooleanWord { isTrue, isFalse, invalid };

// Only whole words count, in either case: "T" and "True" are true, while "tr", "1" and "on" are
// invalid. An empty value is invalid here too, so the caller deals with it first.
BooleanWord parseBooleanWord(std::string_view value) noexcept {
    for (std::string_view word : {"t", "y", "yes", "true"})
        if (equalsIgnoringAsciiCase(value, word)) return BooleanWord::isTrue;
    for (std::string_view word : {"f", "n", "no", "false"})
        if (equalsIgnoringAsciiCase(value, word)) return BooleanWord::isFalse;
    return BooleanWord::invalid;
}

// Where a text option's value goes; nullptr for a name that is no text option.
OptionalText* textOptionSlot(Options& options, std::string_view name) noexcept {
    if (name == "log-path") return &options.logPath;
    if (name == "card-msx") return &options.cardMsx;
    static constexpr std::array<std::string_view, Options::graphicsCardCount> gfxNames{
        "card-gfx-0", "card-gfx-1", "card-gfx-2", "card-gfx-3"};
    // A name's place in the table is its index in the options array, so "card-gfx-2" selects
    // cardGfx[2] and the order must not change. If the count grows without a new name, the table
    // ends in an empty name, which an argument such as "--=x" would match.
    for (std::size_t i = 0; i < gfxNames.size(); ++i)
        if (name == gfxNames[i]) return &options.cardGfx[i];
    static constexpr std::array<std::string_view, Options::sampleSlotCount> sampleNames{
        "sample-0", "sample-1", "sample-2", "sample-3", "sample-4", "sample-5"};
    for (std::size_t i = 0; i < sampleNames.size(); ++i)
        if (name == sampleNames[i]) return &options.sample[i];
    return nullptr;
}

// The region that holds every copied text: the argument bytes, then the
// positionals' views. Sized once from the arguments, so parsing allocates once.
struct Region {
    // The next free byte: it moves forward with every copy and nothing is given back.
    char* text = nullptr;
    std::string_view* positionals = nullptr;
    std::size_t positionalCount = 0;

    std::string_view copy(std::string_view argument) noexcept {
        // There is no bounds check: the copy relies on the region having been sized for the full
        // length of every argument, and on each argument byte being copied at most once.
        std::memcpy(text, argument.data(), argument.size());
        std::string_view copied{text, argument.size()};
        text += argument.size();
        return copied;
    }
};

}  // namespace

// Works in two passes: the first adds up the argument lengths to size one region, the second walks
// the arguments and copies what it keeps. A mistake is reported and remembered while the walk goes
// on, so one run shows them all; only a failed write to standard error ends the walk early.
Result<Options> parseCommandLine(Allocator& allocator, std::span<const char* const> arguments) {
    // A process can be started with an empty argument vector, so the first element is checked
    // before it is read.
    if (arguments.empty() || arguments[0] == nullptr) {
        writeMessage({"Failed to get executable name from the argument list!"});
        return Error::ArgProcessFailed;
    }

    std::size_t textBytes = 0;
    for (const char* argument : arguments) textBytes += std::strlen(argument);
    // One view for each argument is an upper bound: the program name is never a positional, so at
    // least one view stays unused.
    const std::size_t viewBytes = arguments.size() * sizeof(std::string_view);
    Options options;
    options.m_region = allocateBytes(allocator, viewBytes + textBytes, alignof(std::string_view));
    if (!options.m_region) return Error::ArgProcessFailed;

    Region region;
    // The views come first because the region is aligned for them; the text behind them needs no
    // alignment. With 3 arguments and 16-byte views, the text starts at byte 48.
    region.positionals = reinterpret_cast<std::string_view*>(options.m_region.get());
    region.text = reinterpret_cast<char*>(options.m_region.get()) + viewBytes;
    auto addPositional = [&](std::string_view argument) {
        region.positionals[region.positionalCount++] = region.copy(argument);
    };

    options.programName = region.copy(arguments[0]);
    bool failed = false;
    std::size_t index = 1;
    while (index < arguments.size()) {
        // From here on `index` already names the argument after this one, which is where a
        // separate value is looked for.
        const std::string_view argument{arguments[index++]};

        // Everything after a bare "--" is positional, even if it starts with a dash; the "--"
        // itself is dropped.
        if (argument == "--") {
            while (index < arguments.size()) addPositional(arguments[index++]);
            break;
        }

        if (argument.starts_with("--")) {
            const std::string_view body = argument.substr(2);
            const std::size_t equals = body.find('=');
            // Only the first '=' splits: "--log-path=a=b" gives the name "log-path" and the value
            // "a=b". Without one, `equals` is npos and the name is the whole body.
            const std::string_view optionName = body.substr(0, equals);
            const OptionalText inlineValue =
                equals == std::string_view::npos ? OptionalText{} : body.substr(equals + 1);

            // This flag takes a value only after '='. In "--card-msx-init no" the flag is set to
            // true and "no" becomes a positional.
            if (optionName == "card-msx-init") {
                const BooleanWord word =
                    inlineValue && !inlineValue->empty() ? parseBooleanWord(*inlineValue) : BooleanWord::isTrue;
                if (word == BooleanWord::invalid) {
                    // Reading the inline value is valid here: a missing or empty one counts as
                    // true above, so only a value that is present can be invalid.
                    if (!writeMessage({"Invalid value '", *inlineValue, "' for option --card-msx-init"}))
                        return Error::ArgProcessFailed;
                    failed = true;  // not a boolean word
                } else {
                    options.cardMsxInit = word == BooleanWord::isTrue;
                }
                continue;
            }

            OptionalText* slot = textOptionSlot(options, optionName);
            if (slot == nullptr) {
                if (!writeMessage({"The option ", optionName, " does not exist"})) return Error::ArgProcessFailed;
                failed = true;  // an option that does not exist
                continue;
            }
            // An inline value is taken as it is, even when empty: "--log-path=" stores an empty
            // text, not an absent one. If an option is repeated, the last value wins; the earlier
            // copy stays in the region unused.
            if (inlineValue) {
                *slot = region.copy(*inlineValue);
                continue;
            }
            // Any next argument but "--" is taken as the value, even one that looks like an
            // option: "--log-path --card-msx" sets the log path to "--card-msx".
            if (index < arguments.size() && std::string_view{arguments[index]} != "--") {
                *slot = region.copy(arguments[index++]);
                continue;
            }
            // The value is missing: a following "--" is consumed with the
            // option, so it does not end option parsing.
            if (index < arguments.size()) ++index;
            if (!writeMessage({"Missing argument for option --", optionName})) return Error::ArgProcessFailed;
            failed = true;  // a value is missing
            continue;
        }

        // Each letter gets its own message: "-ab" reports "-a" and "-b", then the closing line
        // once.
        if (argument.size() > 1 && argument.front() == '-') {
            for (char letter : argument.substr(1)) {
                // The array has no terminating zero, so the view is given its length of 2.
                const char shortOption[2] = {'-', letter};
                if (!writeMessage({"The option ", std::string_view{shortOption, 2}, " does not exist"}))
                    return Error::ArgProcessFailed;
            }
            if (!writeMessage({"Short command line options are not supported."})) return Error::ArgProcessFailed;
            failed = true;  // short options do not exist
            continue;
        }

        addPositional(argument);  // "-" alone, or anything not starting with "-"
    }

    if (failed) return Error::ArgProcessFailed;
    // Set last, once the count is final. The span and the views point into the region, not into
    // the Options object.
    options.positionals = {region.positionals, region.positionalCount};
    return Result<Options>{std::move(options)};
}

void usage(std::string_view programName) noexcept {
    beginRecord(records::usage).addMessage(programName).emit();
}

}  // namespace vemra
