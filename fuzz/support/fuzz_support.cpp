// What every fuzz target links: standard error kept at start-up and the
// target's one log file.

#include "fuzz_support.hpp"

#include <sanitizer/common_interface_defs.h>

namespace vemra::fuzz {
namespace {

int g_reportFd = -1;  // set once, before the first input

void keepStandardError() {
    g_reportFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (g_reportFd >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(g_reportFd)));
}

}  // namespace

int reportFd() { return g_reportFd; }

FuzzLog& fuzzLog() {
    static FuzzLog file;
    return file;
}

}  // namespace vemra::fuzz

// libFuzzer calls this before it reads its options (so before -close_fd_mask
// takes descriptor 2 away) and before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vemra::fuzz::keepStandardError();
    return 0;
}
