#pragma once
// Why the last window or audio call failed, in the platform's own words.

#include <string_view>

namespace vemra {

// SDL's text for the last window or audio failure on this thread, for the
// caller that reports it.
std::string_view lastPlatformError() noexcept;

}  // namespace vemra
