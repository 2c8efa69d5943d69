/*
 * Turns the errno value of a failed open into the program's own error name, with a plain switch
 * that keeps no state and gives Unexpected for any value it does not list.
 */
#include "base/file_error.hpp"

#include <cerrno>

namespace vemra {

// The cases match those of FileCall::open in fileErrorName(), so a change here belongs there too.
Error openErrorName(int errnoValue) noexcept {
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
}

}  // namespace vemra
