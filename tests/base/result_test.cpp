// The result type: a value or an error name.

#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vemra {
namespace {

// Checks that a Result reports whether it holds a value or an Error, and that a default-made
// Status counts as success.
TEST(Result, CarriesValueOrError) {
    Result<int> value{7};
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value(), 7);

    Result<int> failure{Error::OutOfMemory};
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error(), Error::OutOfMemory);

    Status done;
    EXPECT_TRUE(done.ok());
    Status failed{Error::SCardFailed};
    EXPECT_EQ(failed.error(), Error::SCardFailed);
}

TEST(Result, MovesOutMoveOnlyValues) {
    Result<std::unique_ptr<int>> owned{std::make_unique<int>(3)};
    // The std::move lets value() give up the pointer, since a unique_ptr cannot be copied out.
    std::unique_ptr<int> taken = std::move(owned).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 3);
}

}  // namespace
}  // namespace vemra
