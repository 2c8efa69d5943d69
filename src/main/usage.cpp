/*
 * Joins the program name to a fixed list of options and logs the result as one info record,
 * without ending the program.
 */
#include "main/usage.hpp"

#include "log/log.hpp"

namespace vemra {
namespace {

// Keep the leading space: the "{}{}" format puts nothing between the program name and this text.
constexpr std::string_view usageTail =
    " --log-path log_file_path --card-gfx-0 reader_name --card-gfx-1 reader_name --card-gfx-2 reader_name"
    " --card-gfx-3 reader_name --card-msx reader_name [--card-msx-init --sample-1 pcm_u8_11025_path"
    " --sample-2 pcm_u8_11025_path --sample-3 pcm_u8_11025_path --sample-4 pcm_u8_11025_path"
    " --sample-5 pcm_u8_11025_path]";

}  // namespace

void usage(std::string_view programName) noexcept {
    beginRecord(Level::info)
        .addString("@src", "src/main:21:47 (main.usage)")
        .addFmt("usage", "{}{}", programName, usageTail)
        .emit();
}

}  // namespace vemra
