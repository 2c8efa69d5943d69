// Files by path, and the names of failed file calls.

#include "base/file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vemra {

// Descriptors 0 to 2 are left open, so the standard streams survive, and a negative value is
// ignored.
void closeFd(int fd) noexcept {
    if (fd > STDERR_FILENO) ::close(fd);
}

// The same errno can mean different things for different calls, so the call picks the table first:
// EINVAL is Unseekable after a seek, InvalidArgument after a write and Unexpected after an open.
// Pass errno as the failed call left it, before another call can change it.
Error fileErrorName(FileCall call, int errnoValue) noexcept {
    switch (call) {
        case FileCall::open:
            switch (errnoValue) {
                case EACCES:
                case EPERM: return Error::AccessDenied;
                case ENOENT: return Error::FileNotFound;
                case ENOTDIR: return Error::NotDir;
                case EISDIR: return Error::IsDir;
                case ENAMETOOLONG: return Error::NameTooLong;
                case ELOOP: return Error::SymLinkLoop;
                case ENOSPC: return Error::NoSpaceLeft;
                case EMFILE: return Error::ProcessFdQuotaExceeded;
                case ENFILE: return Error::SystemFdQuotaExceeded;
                case ENODEV:
                case ENXIO: return Error::NoDevice;
                case EFBIG:
                case EOVERFLOW: return Error::FileTooBig;
                case EBUSY: return Error::DeviceBusy;
                case ETXTBSY: return Error::FileBusy;
                case EAGAIN: return Error::WouldBlock;
                case ENOMEM: return Error::SystemResources;
                default: return Error::Unexpected;  // a read-only file system among them
            }
        case FileCall::stat:
            if (errnoValue == EACCES) return Error::AccessDenied;
            if (errnoValue == ENOMEM) return Error::SystemResources;
            return Error::Unexpected;
        case FileCall::seek:
            if (errnoValue == ESPIPE || errnoValue == EINVAL) return Error::Unseekable;
            return Error::Unexpected;
        case FileCall::read:
            if (errnoValue == EISDIR) return Error::IsDir;
            if (errnoValue == EIO) return Error::InputOutput;
            return Error::Unexpected;
        case FileCall::write:
            switch (errnoValue) {
                case EPERM: return Error::AccessDenied;
                case EIO: return Error::InputOutput;
                case EBADF: return Error::NotOpenForWriting;
                case EAGAIN: return Error::WouldBlock;
                case EBUSY: return Error::DeviceBusy;
                case EDQUOT: return Error::DiskQuota;
                case EFBIG: return Error::FileTooBig;
                case ENOSPC: return Error::NoSpaceLeft;
                case EPIPE: return Error::BrokenPipe;
                case ECONNRESET: return Error::ConnectionResetByPeer;
                case EINVAL: return Error::InvalidArgument;
                default: return Error::Unexpected;
            }
    }
    // Reached only if `call` holds a value that no case names, since every case above returns.
    return Error::Unexpected;
}

Result<Fd> openPath(std::string_view path, int flags, mode_t mode) noexcept {
    // The longest path accepted is exactly maxPathSize bytes; the buffer below has one more for
    // the terminating zero.
    if (path.size() > maxPathSize) return Error::NameTooLong;
    // An embedded zero byte would end the C string early, and a different, shorter path would be
    // opened.
    if (path.find('\0') != std::string_view::npos) return Error::InvalidArgument;
    // The options hold views; open(2) wants a C string.
    char terminated[maxPathSize + 1];
    std::memcpy(terminated, path.data(), path.size());
    terminated[path.size()] = '\0';
    int fd;
    do {
        fd = ::open(terminated, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fileErrorName(FileCall::open, errno);
    return Fd{fd};
}

// `buffer` must hold at least limit + 1 bytes: the extra byte is how a file over the limit is
// noticed. On success the first `size` bytes are the content, with no terminator added; an empty
// file gives 0.
Result<std::size_t> readWholeFile(std::string_view path, MutableByteView buffer, std::size_t limit) noexcept {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
    // come; a device or a FIFO is refused before anything is read from it.
    Result<Fd> opened = openPath(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (!opened) return opened.error();
    const Fd& file = opened.value();
    struct stat status{};
    // The type is checked on the open descriptor, not the path, so it describes the very file that
    // is read, even if the path is replaced meanwhile.
    if (::fstat(file.get(), &status) != 0) return fileErrorName(FileCall::stat, errno);
    if (S_ISDIR(status.st_mode)) return Error::IsDir;
    if (!S_ISREG(status.st_mode)) return Error::NotRegularFile;
    std::size_t size = 0;
    // A read may return less than asked, so the loop runs until end of file or one byte too many.
    // With a limit of 100, a 100-byte file needs a further read that returns 0, while a 150-byte
    // file stops at 101 and fails as FileTooBig.
    while (size <= limit) {
        const ssize_t n = ::read(file.get(), buffer.data() + size, limit + 1 - size);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fileErrorName(FileCall::read, errno);
        }
        size += static_cast<std::size_t>(n);
    }
    if (size > limit) return Error::FileTooBig;
    return size;
}

}  // namespace vemra
