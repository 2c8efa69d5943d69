// Outside text on a terminal: what is kept, what is escaped, and that no
// byte is lost or hides the ones after it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "program/printable.hpp"

namespace vemra::program {
namespace {

using namespace std::string_view_literals;

TEST(Printable, KeepsPrintableTextAndEscapesEveryOtherByte) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"Vemra Card A 00 00", "Vemra Card A 00 00"},
        {"", ""},
        {"~ !\"#", "~ !\"#"},
        {"a\\b", "a\\\\b"},                                  // a backslash cannot pass for an escape
        {"\\x1b", "\\\\x1b"},
        {"a\0b"sv, "a\\x00b"},                               // a NUL cuts nothing short
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"one\ntwo\rthree\t", "one\\x0atwo\\x0dthree\\x09"},
        {"\x7f", "\\x7f"},                                   // DEL
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},  // é € 🎵
        {"\xc2\xa0", "\xc2\xa0"},                            // U+00A0, the first printable after C1
        {"\xc2\x80\xc2\x9b", "\\xc2\\x80\\xc2\\x9b"},        // C1 controls, CSI among them
        {"\xe2\x80\xa8\xe2\x80\xae", "\\xe2\\x80\\xa8\\xe2\\x80\\xae"},  // line separator, right-to-left override
        {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},                 // left-to-right isolate
        {"\xff", "\\xff"},
        {"\xfe\xff", "\\xfe\\xff"},
        {"\x80", "\\x80"},                                   // a continuation byte alone
        {"\xc0\xaf", "\\xc0\\xaf"},                          // overlong "/"
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},                 // overlong "/" in three bytes
        {"\xf0\x82\x82\xac", "\\xf0\\x82\\x82\\xac"},        // overlong "€" in four bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                 // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},        // beyond U+10FFFF
        {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"\xe2\x82", "\\xe2\\x82"},                          // truncated at the end
        {"\xe2\x82" "A\xc3\xa9", "\\xe2\\x82A\xc3\xa9"},     // truncated: what follows is shown whole
        {"\xc3\xc3\xa9", "\\xc3\xc3\xa9"},                   // a lead where a continuation should be
    };
    for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << printable(c.in);
}

// Every byte value alone: printable ASCII is kept, everything else escaped,
// so the output is plain ASCII without a single control character.
TEST(Printable, NoSingleByteReachesTheTerminalRaw) {
    for (int value = 0; value < 256; ++value) {
        const char byte = static_cast<char>(value);
        const std::string shown = printable(std::string_view{&byte, 1});
        if (value >= 0x20 && value < 0x7F && value != '\\') {
            EXPECT_EQ(shown, std::string(1, byte)) << value;
        } else if (value != '\\') {
            EXPECT_EQ(shown.size(), 4u) << value;
            EXPECT_EQ(std::strtol(shown.c_str() + 2, nullptr, 16), value) << shown;
        }
    }
}

}  // namespace
}  // namespace vemra::program
