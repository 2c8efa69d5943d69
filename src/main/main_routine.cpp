#include "main/main_routine.hpp"

#include "args/args.hpp"
#include "log/log.hpp"

namespace vemra {
namespace {

constexpr std::string_view usageTail =
    " --log-path log_file_path --card-gfx-0 reader_name --card-gfx-1 reader_name --card-gfx-2 reader_name"
    " --card-gfx-3 reader_name --card-msx reader_name [--card-msx-init --sample-1 pcm_u8_11025_path"
    " --sample-2 pcm_u8_11025_path --sample-3 pcm_u8_11025_path --sample-4 pcm_u8_11025_path"
    " --sample-5 pcm_u8_11025_path]";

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

void usage(std::string_view programName) noexcept {
    beginRecord(Level::info)
        .addString("@src", "src/main:21:47 (main.usage)")
        .addFmt("usage", "{}{}", programName, usageTail)
        .emit();
}

Status runMainRoutine(Allocator& allocator, std::span<const char* const> arguments) {
    if (Status defaultLog = logSetup(allocator, defaultLogConfig); !defaultLog) return defaultLog;
    Status outcome = runWithLogger(allocator, arguments);
    logTeardown();
    return outcome;
}

}  // namespace vemra
