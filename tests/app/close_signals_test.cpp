// Close signals: each of SIGINT, SIGTERM and SIGHUP becomes a close request
// and is counted, once the handlers are installed, and only then.

#include "app/close_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace vemra {
namespace {

TEST(CloseSignals, EachSignalIsARequestAndCounted) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ASSERT_TRUE(installCloseSignals());  // starts without a request
        EXPECT_FALSE(closeSignalled()) << signal;
        const std::uint32_t before = closeSignalCount();
        ASSERT_EQ(::raise(signal), 0);
        EXPECT_TRUE(closeSignalled()) << signal;
        EXPECT_EQ(closeSignalCount(), before + 1) << signal;
    }
}

// In a fresh process, so that the default action is really there before.
TEST(CloseSignals, DefaultActionUntilInstalled) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(
        {
            if (closeSignalled() || closeSignalCount() != 0) ::_exit(2);
            ::raise(SIGTERM);  // ends the process as it would any other
            ::_exit(3);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace vemra
