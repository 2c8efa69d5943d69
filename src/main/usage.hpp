#pragma once

#include <string_view>

namespace vemra {

// Writes the usage record through the logger as it is set up at that moment.
void usage(std::string_view programName) noexcept;

}  // namespace vemra
