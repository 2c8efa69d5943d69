// The version a build shows: the project's, with the commit of the git
// checkout it was built from, and plain when asked (the Debian package) or
// built outside a checkout. A commit made since the build was configured
// must have configured it again.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program/version.hpp"
#include "testsupport/build_tree.hpp"
#include "testsupport/run_process.hpp"

namespace vemra {
namespace {

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(Version, SaysTheCommitItWasBuiltFrom) {
    const std::string plain = VEMRA_PROJECT_VERSION;
    const std::string git = "git -C '" + test::sourceDir() + "' ";
    const std::string top = firstLine(test::commandOutput(git + "rev-parse --show-toplevel 2>/dev/null"));
    const bool checkout = !top.empty() && std::filesystem::equivalent(top, test::sourceDir());
    if (VEMRA_PLAIN_VERSION_BUILD || !checkout) {
        EXPECT_EQ(version, plain);
        return;
    }
    const std::string commit = firstLine(test::commandOutput(git + "rev-parse --short HEAD"));
    ASSERT_FALSE(commit.empty());
    EXPECT_EQ(version, plain + "+g" + commit);
}

}  // namespace
}  // namespace vemra
