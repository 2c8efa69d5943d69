#pragma once
// Holds a printed "error: NAME" to the error catalogue (base/error.hpp): the
// name must be one the catalogue declares, and the text the catalogue gives it
// must describe the failure the test provoked. A failure that prints a
// neighbour's name (SCardFailed for a reader that does not exist), or a name
// whose text no longer says when it is printed, fails here.
//
//   EXPECT_TRUE(printsTheDocumentedError(run.standardError, "names a directory"));

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vemra::test {

struct DocumentedError {
    std::string_view name;  // as the catalogue spells it
    std::string_view when;  // what the catalogue says it is printed for
};

inline constexpr DocumentedError errorCatalogue[] = {
#define VEMRA_DOCUMENTED_ERROR(e, when) {#e, when},
    VEMRA_ERRORS(VEMRA_DOCUMENTED_ERROR)
#undef VEMRA_DOCUMENTED_ERROR
};

// `standardError`'s last line is "error: NAME", and the catalogue's text for
// NAME holds `failure`, the provoked case in the catalogue's words.
inline ::testing::AssertionResult printsTheDocumentedError(std::string_view standardError, std::string_view failure) {
    constexpr std::string_view prefix = "error: ";
    std::string_view last = standardError;
    if (last.ends_with('\n')) last.remove_suffix(1);
    last = last.substr(last.rfind('\n') + 1);  // npos + 1: the whole text
    if (!last.starts_with(prefix))
        return ::testing::AssertionFailure() << "the last line is not \"error: NAME\": " << last;
    const std::string_view printed = last.substr(prefix.size());
    for (const DocumentedError& error : errorCatalogue) {
        if (error.name != printed) continue;
        if (error.when.find(failure) != std::string_view::npos) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "printed " << printed << ", which the catalogue gives to \""
                                             << error.when << "\", not to \"" << failure << "\"";
    }
    return ::testing::AssertionFailure() << "printed " << printed << ", a name the catalogue does not have";
}

// The same for an outcome that the process entry would print.
inline ::testing::AssertionResult printsTheDocumentedError(Error outcome, std::string_view failure) {
    return printsTheDocumentedError("error: " + std::string{name(outcome)} + "\n", failure);
}

}  // namespace vemra::test
