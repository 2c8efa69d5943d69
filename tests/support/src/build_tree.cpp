// The checkout and the build folder as CMake configured them, given to this
// file alone (see build_tree.hpp).

#include "testsupport/build_tree.hpp"

namespace vemra::test {

std::string sourceDir() { return VEMRA_SOURCE_DIR; }
std::string binaryDir() { return VEMRA_BINARY_DIR; }

}  // namespace vemra::test
