#pragma once
// The long-option command line. Parsed once, before any card, thread, window
// or audio device is touched; messages go straight to standard error.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "base/allocator.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace vemra {

// The parsed command line. Every text is a copy of (part of) an argument; all
// copies share one region from the general allocator, released in one step
// when the Options go away. An absent text is distinct from an empty one.
class Options {
public:
    static constexpr std::size_t graphicsCardCount = 4;
    static constexpr std::size_t sampleSlotCount = 6;  // --sample-0 ... --sample-5

    std::string_view programName;
    OptionalText logPath;
    std::array<OptionalText, graphicsCardCount> cardGfx;
    OptionalText cardMsx;
    bool cardMsxInit = false;
    std::array<OptionalText, sampleSlotCount> sample;
    std::span<const std::string_view> positionals;

private:
    friend Result<Options> parseCommandLine(Allocator&, std::span<const char* const>);

    Allocation m_region;  // every text above points into it
};

// `arguments` is the process's argument vector; the first element is the
// program name. Fails with ArgProcessFailed after writing every message.
Result<Options> parseCommandLine(Allocator& allocator, std::span<const char* const> arguments);

// Writes the usage record, naming the program as it was started, through the
// logger as it is set up at that moment.
void usage(std::string_view programName) noexcept;

}  // namespace vemra
