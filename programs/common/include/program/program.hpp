#pragma once
// What every companion program shares, whatever it reads: its messages on
// standard error, its exit statuses, whole-number options and --version.

#include <optional>
#include <string_view>

namespace vemra::program {

// "PROGRAM: message" on standard error.
void report(std::string_view message);

// Exit statuses, after Debian's custom.
inline constexpr int exitOk = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

// Reports a command-line mistake, points to --help, and gives exitUsage.
int usageError(std::string_view message);

// A whole number from 1 to `limit` given to `option`; nothing (after a
// usage message) otherwise.
std::optional<unsigned> positiveOption(std::string_view option, const char* value, unsigned limit);

// The --version text on standard output.
void printVersion();

}  // namespace vemra::program
