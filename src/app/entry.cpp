// The process entry: prepare the process, run the main routine, and turn its
// outcome into an exit status and, on failure, one line on standard error.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <span>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/allocator.hpp"
#include "base/stderr.hpp"
#include "app/main_routine.hpp"

namespace {

constexpr rlim_t mainStackSize = 16 * 1024 * 1024;

// Raises the soft stack limit to what the program declares, within the hard
// limit. Failures are ignored: the program may still fit in a smaller stack.
void raiseStackLimit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0) return;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= mainStackSize) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? mainStackSize : std::min(mainStackSize, limit.rlim_max);
    ::setrlimit(RLIMIT_STACK, &limit);
}

void ignoreSignal(int) noexcept {}

// A write to a closed pipe or socket must fail with an error rather than end
// the process. A handler, not SIG_IGN: ignored dispositions are inherited by
// programs we might start, handlers are not.
void installSigpipeHandler() noexcept {
    struct sigaction action{};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (::sigaction(SIGPIPE, &action, nullptr) == 0) return;
    vemra::StandardErrorLine{"thread "}
        .addDecimal(static_cast<std::uint64_t>(::syscall(SYS_gettid)))
        .add(" panic: failed to set noop SIGPIPE handler: ")
        .add(vemra::name(vemra::Error::OperationNotSupported))
        .write();
    vemra::StandardErrorLine{"Unable to dump stack trace: debug info stripped"}.write();
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    raiseStackLimit();
    installSigpipeHandler();

    const std::span<const char* const> arguments{argv, static_cast<std::size_t>(argc)};
    const vemra::Status outcome = vemra::runMainRoutine(vemra::heapAllocator(), arguments);
    if (outcome) return 0;

    vemra::StandardErrorLine{"error: "}.add(vemra::name(outcome.error())).write();
    return 1;
}
