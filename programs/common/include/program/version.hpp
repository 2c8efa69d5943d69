#pragma once
// Vemra's one version number. It is set by the project() line of the top
// CMakeLists.txt, carried by the Debian package, and shown by every
// companion program's --version; a build from a git checkout adds the commit
// it was built from ("0.1.0+g6479217", see programs/common/CMakeLists.txt).

#include <string>
#include <string_view>

namespace vemra {

extern const std::string_view version;

// What --version prints, after Debian's custom: the program and the version
// on the first line, then where it belongs.
inline std::string versionText(std::string_view program) {
    std::string text{program};
    text += ' ';
    text += version;
    text += "\nPart of Vemra, the smart-card driven audiovisual player.\n";
    return text;
}

}  // namespace vemra
