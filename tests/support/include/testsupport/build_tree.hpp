#pragma once
// Where the checkout and this build's programs are, for the tests and
// benchmarks that run the programs or read the checkout's files. Asked of
// one source file rather than written into every test's command line: a
// path there differs from one clone to the next, and ccache could then not
// give a fresh clone in another folder any test that it compiled before.

#include <string>

namespace vemra::test {

std::string sourceDir();  // the checkout
std::string binaryDir();  // the build folder, where the programs are

}  // namespace vemra::test
