// Messages, exit statuses, whole-number options and --version for every
// companion program.

#include "program/program.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "base/stderr.hpp"
#include "program/printable.hpp"
#include "program/version.hpp"

namespace vemra::program {

// Builds the whole line first, so prefix, message and line feed go to writeAll in one call;
// `message` comes without a line feed.
void report(std::string_view message) {
    std::string line{program_invocation_short_name};
    line += ": ";
    line += message;
    line += '\n';
    writeAll(STDERR_FILENO, line);
}

int usageError(std::string_view message) {
    report(message);
    report(std::string{"try '"} + program_invocation_short_name + " --help' for more information");
    return exitUsage;
}

// `value` must not be null, as a string_view is built from it. An empty result means the mistake
// is already reported.
std::optional<unsigned> positiveOption(std::string_view option, const char* value, unsigned limit) {
    const std::string_view text{value};
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // "12x" parses as 12 but leaves `end` at the x, and "-1" fails because from_chars takes no
    // minus sign for an unsigned type.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || number == 0 || number > limit) {
        usageError(std::string{option} + " takes a whole number from 1 to " + std::to_string(limit) + ", not '" +
                   printable(text) + "'");  // a typo may hold any byte
        return std::nullopt;
    }
    // Loses nothing: `number` was compared with `limit` in 64 bits, so 4294967297 was refused
    // rather than wrapped to 1.
    return static_cast<unsigned>(number);
}

void printVersion() {
    std::fputs(versionText(program_invocation_short_name).c_str(), stdout);
}

}  // namespace vemra::program
