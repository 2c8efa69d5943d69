// The process entry: prepare the process, run the main routine, and turn its
// outcome into an exit status and, on failure, one line on standard error.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <span>
#include <string_view>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/main_routine.hpp"
#include "base/allocator.hpp"
#include "base/stderr.hpp"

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

// Descriptors 0, 1 and 2 are the standard streams for everything the program
// writes there. Started with one of them closed, the log file would be given
// its number, and every standard-error line would land among the records: a
// closed one is opened on /dev/null first. False when that is impossible.
bool openStandardDescriptors() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one: the ones below are open.
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened != fd) return false;
    }
    return true;
}

void ignoreSignal(int) noexcept {}

// A write to a closed pipe or socket (SIGPIPE), or past the file-size limit
// (SIGXFSZ), must fail with an error rather than end the process. A handler,
// not SIG_IGN: ignored dispositions are inherited by programs we might start,
// handlers are not.
void installNoopHandler(int signal, std::string_view signalName) noexcept {
    struct sigaction action{};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (::sigaction(signal, &action, nullptr) == 0) return;
    vemra::StandardErrorLine{"thread "}
        .addDecimal(static_cast<std::uint64_t>(::syscall(SYS_gettid)))
        .add(" panic: failed to set noop ")
        .add(signalName)
        .add(" handler: ")
        .add(vemra::name(vemra::Error::OperationNotSupported))
        .write();
    vemra::StandardErrorLine{"Unable to dump stack trace: debug info stripped"}.write();
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing can be reported without them.
    if (!openStandardDescriptors()) return 1;
    raiseStackLimit();
    installNoopHandler(SIGPIPE, "SIGPIPE");
    installNoopHandler(SIGXFSZ, "SIGXFSZ");

    const std::span<const char* const> arguments{argv, static_cast<std::size_t>(argc)};
    const vemra::Status outcome = vemra::runMainRoutine(vemra::heapAllocator(), arguments);
    if (outcome) return 0;

    vemra::StandardErrorLine{"error: "}.add(vemra::name(outcome.error())).write();
    return 1;
}
