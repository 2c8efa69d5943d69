// --log-path as the player opens it, found out by looking only: the player
// appends to a regular file and creates it when missing; this says which
// error name it would stop with, without opening, creating or touching the
// file (a show's log may be in use while the crew checks).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/file.hpp"
#include "check/check.hpp"

namespace vemra::check {
namespace {

// The folder the file would be created in: "." for a bare name.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The path a dangling symbolic link leads to: open(2) with O_CREAT follows
// it and creates its target, so the target's folder is the one that counts.
// The path itself when it is no link; empty after too many links, as the
// kernel counts them.
std::string linkTarget(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        const ssize_t size = ::readlink(path.c_str(), target, sizeof target - 1);
        if (size < 0) return path;
        const std::string next{target, std::size_t(size)};
        path = next.starts_with('/') ? next : folderOf(path) + "/" + next;
    }
    return {};
}

Status accessible(const std::string& path, int mode) {
    // Effective ids, as open(2) checks them.
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) return fileErrorName(FileCall::open, errno);
    return {};
}

}  // namespace

Status logPathStatus(std::string_view path) {
    // openPath's own refusals, before the kernel sees the path.
    if (path.size() > maxPathSize) return Error::NameTooLong;
    if (path.find('\0') != std::string_view::npos) return Error::InvalidArgument;
    if (path.empty()) return Error::FileNotFound;
    const std::string name{path};

    struct stat status{};
    if (::stat(name.c_str(), &status) != 0) {
        if (errno != ENOENT) return fileErrorName(FileCall::open, errno);
        // Missing: the player creates it, in a folder it may write in.
        if (name.ends_with('/')) return Error::IsDir;  // open(2) refuses to create "name/"
        const std::string target = linkTarget(name);
        if (target.empty()) return Error::SymLinkLoop;
        return accessible(folderOf(target), W_OK | X_OK);
    }
    // The player's open asks for reading and writing: a directory fails
    // before any permission is looked at.
    if (S_ISDIR(status.st_mode)) return Error::IsDir;
    if (Status readWrite = accessible(name, R_OK | W_OK); !readWrite) return readWrite;
    // What the player meets after opening: a block device is refused (lines
    // would overwrite the disk from its first byte), a FIFO cannot seek to
    // its end, a socket cannot be opened at all. A character device is
    // taken (/dev/null is a fair log); whether a terminal would seek is known
    // only by opening it, which a check must not do to a device.
    if (S_ISBLK(status.st_mode)) return Error::NotRegularFile;
    if (S_ISFIFO(status.st_mode)) return Error::Unseekable;
    if (S_ISSOCK(status.st_mode)) return Error::NoDevice;
    return {};
}

}  // namespace vemra::check
