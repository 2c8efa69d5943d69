#include "base/error.hpp"

namespace vemra {

std::string_view name(Error error) noexcept {
    switch (error) {
#define VEMRA_ERROR_NAME(e) \
    case Error::e:          \
        return #e;
        VEMRA_ERROR_NAME(ArgProcessFailed)
        VEMRA_ERROR_NAME(ArgMissing)
        VEMRA_ERROR_NAME(MissingArgument)
        VEMRA_ERROR_NAME(NotABooleanValue)
        VEMRA_ERROR_NAME(EncounteredUnknownArgument)
        VEMRA_ERROR_NAME(CardSelectFailed)
        VEMRA_ERROR_NAME(SCardFailed)
        VEMRA_ERROR_NAME(ResponseInvalid)
        VEMRA_ERROR_NAME(CardNotPresent)
        VEMRA_ERROR_NAME(CardContextInvalid)
        VEMRA_ERROR_NAME(ReaderListLengthInvalid)
        VEMRA_ERROR_NAME(SelectFailed)
        VEMRA_ERROR_NAME(LoadFailed)
        VEMRA_ERROR_NAME(SampleLengthMismatch)
        VEMRA_ERROR_NAME(OutOfMemory)
        VEMRA_ERROR_NAME(SystemResources)
        VEMRA_ERROR_NAME(Unexpected)
        VEMRA_ERROR_NAME(OperationNotSupported)
        VEMRA_ERROR_NAME(AccessDenied)
        VEMRA_ERROR_NAME(FileNotFound)
        VEMRA_ERROR_NAME(NotDir)
        VEMRA_ERROR_NAME(IsDir)
        VEMRA_ERROR_NAME(NameTooLong)
        VEMRA_ERROR_NAME(SymLinkLoop)
        VEMRA_ERROR_NAME(NoSpaceLeft)
        VEMRA_ERROR_NAME(ProcessFdQuotaExceeded)
        VEMRA_ERROR_NAME(SystemFdQuotaExceeded)
        VEMRA_ERROR_NAME(NoDevice)
        VEMRA_ERROR_NAME(FileTooBig)
        VEMRA_ERROR_NAME(DeviceBusy)
        VEMRA_ERROR_NAME(FileBusy)
        VEMRA_ERROR_NAME(WouldBlock)
        VEMRA_ERROR_NAME(Unseekable)
        VEMRA_ERROR_NAME(InputOutput)
        VEMRA_ERROR_NAME(NotOpenForWriting)
        VEMRA_ERROR_NAME(DiskQuota)
        VEMRA_ERROR_NAME(BrokenPipe)
        VEMRA_ERROR_NAME(ConnectionResetByPeer)
        VEMRA_ERROR_NAME(InvalidArgument)
#undef VEMRA_ERROR_NAME
    }
    return "Unexpected";
}

}  // namespace vemra
