#include "main/main_routine.hpp"

#include "args/args.hpp"
#include "log/log.hpp"
#include "main/usage.hpp"

namespace vemra {
namespace {

// Everything between the default logger set-up and its teardown. The Options
// live in this frame, so they are released before the logger goes down on
// every path.
Status runWithLogger(Allocator& allocator, std::span<const char* const> arguments) {
    Result<Options> parsed = parseCommandLine(allocator, arguments);
    if (!parsed) return parsed.error();
    const Options& options = parsed.value();

    if (!options.logPath) {
        beginRecord(Level::error)
            .addString("@src", "src/main:75:50 (main.main)")
            .addString("message", "Log path missing.")
            .emit();
        usage(options.programName);
        return Error::ArgMissing;
    }

    if (Status fileLog = logSetup(allocator, fileLogConfig(*options.logPath)); !fileLog) return fileLog;

    return {};
}

}  // namespace

Status runMainRoutine(Allocator& allocator, std::span<const char* const> arguments) {
    if (Status defaultLog = logSetup(allocator, defaultLogConfig); !defaultLog) return defaultLog;
    Status outcome = runWithLogger(allocator, arguments);
    logTeardown();
    return outcome;
}

}  // namespace vemra
