#pragma once
// What the tests must allow for when they and the player were built with a
// sanitizer: whether they were, and the environment a player under a real X
// server needs then.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/child_process.hpp"

namespace vemra::test {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMRA_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(VEMRA_THREAD_SANITIZER)
inline constexpr bool underThreadSanitizer = true;  // and so is the player, built alongside
#else
inline constexpr bool underThreadSanitizer = false;
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMRA_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VEMRA_ADDRESS_SANITIZER)
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif

// For a player under a real X server, where the renderer is Mesa's llvmpipe;
// `directory` takes the suppression file. Under ThreadSanitizer: llvmpipe is
// not instrumented and synchronises its own threads with bare futexes, so
// ThreadSanitizer sees its mutexes destroyed "racing" with its workers (ours
// it still sees); and once the X server is gone, Xlib unlocks its display
// lock a second time on the way back from its IO-error exit handler. Under
// AddressSanitizer: Mesa's driver is unloaded with the window and leaves
// allocations whose stacks point into the unloaded library, which no
// suppression can name; the headless runs check our own leaks.
inline Environment underX(const std::filesystem::path& directory, const std::string& display) {
    Environment environment{{"SDL_VIDEODRIVER", std::nullopt}, {"SDL_AUDIODRIVER", "dummy"}, {"DISPLAY", display}};
    if (underAddressSanitizer) {
        const char* options = std::getenv("ASAN_OPTIONS");
        environment.emplace_back("ASAN_OPTIONS", std::string{options != nullptr ? options : ""} + ":detect_leaks=0");
    }
    if (underThreadSanitizer) {
        const std::filesystem::path suppressions = directory / "tsan.supp";
        std::ofstream{suppressions} << "race:swrast_dri.so\nmutex:libX11.so\n";
        const char* options = std::getenv("TSAN_OPTIONS");
        environment.emplace_back("TSAN_OPTIONS", std::string{options != nullptr ? options : ""} +
                                                     " suppressions=" + suppressions.string());
    }
    return environment;
}

}  // namespace vemra::test
