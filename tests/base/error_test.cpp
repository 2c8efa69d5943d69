// Error names as the player prints them.

#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace vemra {
namespace {

// The names are what the final "error: {s}" line and the logger print.
TEST(ErrorName, PrintsExactlyAsWritten) {
    struct Case { Error error; std::string_view text; };
    // Only the first row names Case: that fixes the element type of the braced list, and the other
    // rows convert to it.
    for (auto [error, text] : {Case{Error::CardSelectFailed, "CardSelectFailed"},
                               {Error::SCardFailed, "SCardFailed"},
                               {Error::ArgMissing, "ArgMissing"},
                               {Error::FileNotFound, "FileNotFound"},
                               {Error::ProcessFdQuotaExceeded, "ProcessFdQuotaExceeded"},
                               {Error::ConnectionResetByPeer, "ConnectionResetByPeer"},
                               {Error::InvalidArgument, "InvalidArgument"}})
        EXPECT_EQ(name(error), text);
}

TEST(ErrorName, EveryNameIsDistinctPascalCase) {
    std::set<std::string_view> seen;
    // The loop relies on the errors being numbered from 0 without gaps and on InvalidArgument
    // being the last; one added after it needs a new bound here.
    for (int i = 0; i <= static_cast<int>(Error::InvalidArgument); ++i) {
        const std::string_view text = name(static_cast<Error>(i));
        ASSERT_FALSE(text.empty());
        // front() needs the non-empty check above, and isupper is undefined for negative values,
        // hence the cast to unsigned char.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front()))) << text;
        EXPECT_EQ(text.find_first_of(" _-"), std::string_view::npos) << text;
        EXPECT_TRUE(seen.insert(text).second) << "duplicate " << text;
    }
}

}  // namespace
}  // namespace vemra
