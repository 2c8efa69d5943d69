#pragma once
// Text from outside (reader names from the smart-card driver, paths and
// words from the command line, fields of a log) made safe to show on a
// terminal: nothing in it can move the cursor, change colours, cut a line
// short or reorder what follows.

#include <string>
#include <string_view>

namespace vemra::program {

// `bytes` with printable ASCII and every well-formed UTF-8 sequence of a
// printable character kept as they are; everything else written as "\xHH",
// one escape a byte: C0 controls (NUL included), DEL, C1 controls, the
// characters that break or reorder a line (U+2028, U+2029, the bidirectional
// controls), and bytes that are not UTF-8 (stray, overlong, truncated,
// surrogates, beyond U+10FFFF). A backslash becomes "\\", so an escape in
// the output always stands for a byte that was not shown.
std::string printable(std::string_view bytes);

}  // namespace vemra::program
