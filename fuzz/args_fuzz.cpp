// The command-line parser against a second parser written here from the
// command-line rules alone: the same outcome, the same Options fields and the
// same messages on standard error, byte for byte.
//
// Input: the first byte chooses the surroundings (mostly normal; sometimes
// standard error cannot be written, or the allocator has no memory), the rest
// is the argument vector, arguments separated by NUL bytes (no argument at
// all when it is empty).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/args.hpp"
#include "fuzz_support.hpp"
#include "testsupport/failing_allocator.hpp"

namespace vemra::fuzz {
namespace {

using Text = std::optional<std::string>;

struct Parsed {
    bool ok = false;
    std::string messages;  // what standard error received
    std::string programName;
    Text logPath;
    std::array<Text, 4> cardGfx;
    Text cardMsx;
    bool cardMsxInit = false;
    std::array<Text, 6> sample;
    std::vector<std::string> positionals;
};

bool sameLetters(std::string_view value, std::string_view lowerWord) {
    if (value.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
        if (lower != lowerWord[i]) return false;
    }
    return true;
}

// The rules: options are long only; "--" ends them; a text option takes its
// value after "=" or else the next argument, unless there is none or it is
// exactly "--" (then consumed); --card-msx-init never takes the next argument
// and reads t/y/yes/true and f/n/no/false, letter case aside; a later option
// replaces an earlier one; "-" and anything not starting with "-" are
// positional; every faulty argument gets its message, in order, and parsing
// fails at the end; a message that cannot be written stops parsing at once.
Parsed referenceParse(const std::vector<std::string>& arguments, bool standardErrorWritable) {
    Parsed out;
    bool stopped = false;
    auto say = [&](const std::string& message) {
        if (!standardErrorWritable) stopped = true;
        if (stopped) return false;
        out.messages += message + "\n";
        return true;
    };
    if (arguments.empty()) {
        say("Failed to get executable name from the argument list!");
        return out;
    }
    out.programName = arguments[0];
    auto textOption = [&](std::string_view name) -> Text* {
        if (name == "log-path") return &out.logPath;
        if (name == "card-msx") return &out.cardMsx;
        for (int i = 0; i < 4; ++i)
            if (name == "card-gfx-" + std::to_string(i)) return &out.cardGfx[i];
        for (int i = 0; i < 6; ++i)
            if (name == "sample-" + std::to_string(i)) return &out.sample[i];
        return nullptr;
    };

    bool failed = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            out.positionals.insert(out.positionals.end(), arguments.begin() + i + 1, arguments.end());
            break;
        }
        if (argument.rfind("--", 0) == 0) {
            const std::size_t equals = argument.find('=', 2);
            const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const Text value = equals == std::string::npos ? Text{} : argument.substr(equals + 1);
            if (name == "card-msx-init") {
                if (!value || value->empty() || sameLetters(*value, "t") || sameLetters(*value, "y") ||
                    sameLetters(*value, "yes") || sameLetters(*value, "true")) {
                    out.cardMsxInit = true;
                } else if (sameLetters(*value, "f") || sameLetters(*value, "n") || sameLetters(*value, "no") ||
                           sameLetters(*value, "false")) {
                    out.cardMsxInit = false;
                } else {
                    if (!say("Invalid value '" + *value + "' for option --card-msx-init")) return out;
                    failed = true;
                }
            } else if (Text* slot = textOption(name)) {
                if (value) {
                    *slot = value;
                } else if (i + 1 < arguments.size() && arguments[i + 1] != "--") {
                    *slot = arguments[++i];
                } else {
                    if (i + 1 < arguments.size()) ++i;  // the "--" goes with the option
                    if (!say("Missing argument for option --" + name)) return out;
                    failed = true;
                }
            } else {
                if (!say("The option " + name + " does not exist")) return out;
                failed = true;
            }
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-') {
            for (std::size_t c = 1; c < argument.size(); ++c)
                if (!say(std::string{"The option -"} + argument[c] + " does not exist")) return out;
            if (!say("Short command line options are not supported.")) return out;
            failed = true;
            continue;
        }
        out.positionals.push_back(argument);
    }
    out.ok = !failed;
    return out;
}

Text copy(const OptionalText& text) { return text ? Text{std::string{*text}} : Text{}; }

std::string describe(const Parsed& p) {
    auto text = [](const Text& t) { return t ? "[" + printable(*t) + "]" : std::string{"absent"}; };
    std::string out = std::string{"ok "} + (p.ok ? "yes" : "no") + "\nmessages [" + printable(p.messages) + "]\n";
    if (!p.ok) return out;
    out += "program [" + printable(p.programName) + "] log-path " + text(p.logPath) + " card-msx " + text(p.cardMsx) +
           " init " + (p.cardMsxInit ? "true" : "false") + "\n";
    for (const Text& t : p.cardGfx) out += "gfx " + text(t) + " ";
    for (const Text& t : p.sample) out += "sample " + text(t) + " ";
    out += "\npositionals:";
    for (const std::string& t : p.positionals) out += " [" + printable(t) + "]";
    return out + "\n";
}

// Standard error while the parser runs: a memory file to read back, or a
// descriptor no write can go to.
struct StandardError {
    int captured = ::memfd_create("vemra-fuzz-stderr", MFD_CLOEXEC);
    int unwritable = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int original = -1;

    void redirect(bool writable) {
        if (original < 0) original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        ::ftruncate(captured, 0);
        ::lseek(captured, 0, SEEK_SET);
        ::dup2(writable ? captured : unwritable, STDERR_FILENO);
    }
    std::string restore() {
        ::dup2(original, STDERR_FILENO);
        std::string text;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(captured, chunk, sizeof chunk, at);
            if (got <= 0) break;
            text.append(chunk, static_cast<std::size_t>(got));
            at += got;
        }
        return text;
    }
};

}  // namespace
}  // namespace vemra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace vemra;
    using namespace vemra::fuzz;
    if (size == 0) return 0;
    const std::uint8_t mode = bytes[0] % 8;
    const bool standardErrorWritable = mode != 6;
    const bool outOfMemory = mode == 7;

    std::vector<std::string> arguments;
    const std::string_view rest{reinterpret_cast<const char*>(bytes + 1), size - 1};
    for (std::size_t start = 0; !rest.empty();) {
        const std::size_t end = rest.find('\0', start);
        arguments.emplace_back(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());

    static StandardError standardError;
    test::FailingAllocator allocator{outOfMemory ? 0 : -1};
    standardError.redirect(standardErrorWritable);
    Result<Options> result = parseCommandLine(allocator, argv);
    Parsed actual;
    actual.messages = standardError.restore();
    actual.ok = result.ok();
    if (result) {
        const Options& options = result.value();
        actual.programName = options.programName;
        actual.logPath = copy(options.logPath);
        for (std::size_t i = 0; i < 4; ++i) actual.cardGfx[i] = copy(options.cardGfx[i]);
        actual.cardMsx = copy(options.cardMsx);
        actual.cardMsxInit = options.cardMsxInit;
        for (std::size_t i = 0; i < 6; ++i) actual.sample[i] = copy(options.sample[i]);
        actual.positionals.assign(options.positionals.begin(), options.positionals.end());
    } else {
        check(result.error() == Error::ArgProcessFailed, "every parse failure is ArgProcessFailed");
    }

    Parsed expected = referenceParse(arguments, standardErrorWritable);
    if (outOfMemory) {
        // Without memory for the copies parsing fails; messages written before
        // that are the ordinary ones, and none follow.
        check(!actual.ok && expected.messages.starts_with(actual.messages),
              "without memory parsing fails, after no more than the ordinary messages",
              [&] { return describe(actual) + "expected a prefix of\n" + describe(expected); });
        return 0;
    }
    const auto same = [&] {
        if (actual.ok != expected.ok || actual.messages != expected.messages) return false;
        if (!actual.ok) return true;
        return actual.programName == expected.programName && actual.logPath == expected.logPath &&
               actual.cardGfx == expected.cardGfx && actual.cardMsx == expected.cardMsx &&
               actual.cardMsxInit == expected.cardMsxInit && actual.sample == expected.sample &&
               actual.positionals == expected.positionals;
    };
    check(same(), "the parser agrees with the command-line rules",
          [&] { return "parser:\n" + describe(actual) + "rules:\n" + describe(expected); });
    return 0;
}
