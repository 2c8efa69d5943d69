#pragma once
// The program-wide error names. Each prints exactly as its enumerator is
// spelled: that text is what the final "error: {s}" line and the logger's own
// messages show.

#include <cstdint>
#include <string_view>

namespace vemra {

enum class Error : std::uint8_t {
    // Command line
    ArgProcessFailed,
    ArgMissing,
    MissingArgument,
    NotABooleanValue,
    EncounteredUnknownArgument,
    // Smart-card link and the card pipelines
    CardSelectFailed,
    SCardFailed,
    ResponseInvalid,
    CardNotPresent,
    CardContextInvalid,
    ReaderListLengthInvalid,
    SelectFailed,
    LoadFailed,
    SampleLengthMismatch,
    // Resources
    OutOfMemory,
    SystemResources,
    Unexpected,
    OperationNotSupported,
    // File system and descriptors
    AccessDenied,
    FileNotFound,
    NotDir,
    IsDir,
    NameTooLong,
    SymLinkLoop,
    NoSpaceLeft,
    ProcessFdQuotaExceeded,
    SystemFdQuotaExceeded,
    NoDevice,
    FileTooBig,
    DeviceBusy,
    FileBusy,
    WouldBlock,
    Unseekable,
    InputOutput,
    NotOpenForWriting,
    DiskQuota,
    BrokenPipe,
    ConnectionResetByPeer,
    InvalidArgument,
};

std::string_view name(Error error) noexcept;

}  // namespace vemra
