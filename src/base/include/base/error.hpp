/*
 * Keeps the program's failures in one X-macro list, from which the enum Error is built, so a name
 * and the text that explains it cannot drift apart. A user of the list defines a macro of two
 * parameters, passes it to VEMRA_ERRORS and gets one expansion for each entry. Functions hand the
 * resulting values back inside Result or Status, which record success separately, and name() turns
 * a value into text for a message. No enumerator means success: the value zero is
 * ArgProcessFailed, a real failure.
 */
#pragma once
// The program-wide error names. Each prints exactly as its enumerator is
// spelled: that text is what the final "error: {s}" line and the logger's own
// messages show. Every name here is produced somewhere; the text beside it
// says when, and the tests hold the player to it: a failure they provoke must
// print the name whose text describes it.

#include <cstdint>
#include <string_view>

namespace vemra {

// The order here sets the numeric values, counted up from zero, so an entry put in the middle
// renumbers those after it. Each line but the last needs its closing backslash, or the list ends
// early. Headings inside must be block comments: lines are joined before comments are removed, so
// a line comment would swallow the rest of the list. Commas in a description are harmless because
// the string literal keeps them from splitting the macro's arguments.
#define VEMRA_ERRORS(X)                                                                           \
    /* Command line */                                                                            \
    X(ArgProcessFailed, "the command line cannot be parsed")                                      \
    X(ArgMissing, "--log-path, or a sample option --card-msx-init needs, is missing")             \
    /* Smart-card link and the card pipelines */                                                  \
    X(CardSelectFailed, "a named reader was not found (or a graphics card failed to connect)")    \
    X(SCardFailed, "a PC/SC call failed; its own standard-error line says which")                 \
    X(ResponseInvalid, "a card answered more than the receive buffer or 258 bytes")               \
    X(CardNotPresent, "the card left its reader during an exchange")                              \
    X(CardContextInvalid, "a connect gave no card handle, or the link is not connected")          \
    X(ReaderListLengthInvalid, "PC/SC reported a reader list longer than its buffer")             \
    X(SelectFailed, "the music applet refused its SELECT during the sample upload")               \
    X(LoadFailed, "the music applet refused a sample chunk")                                      \
    X(SampleLengthMismatch, "a sample file is not exactly 39,168 bytes")                          \
    /* Resources */                                                                               \
    X(OutOfMemory, "the general allocator had no memory")                                         \
    X(SystemResources, "the kernel is out of memory, threads or attributes")                      \
    X(Unexpected, "a failure with no name of its own")                                            \
    X(OperationNotSupported, "the SIGPIPE handler cannot be installed (the process then aborts)") \
    /* File system and descriptors */                                                             \
    X(AccessDenied, "permission denied")                                                          \
    X(FileNotFound, "a path, or a directory on it, does not exist")                               \
    X(NotDir, "a path component is not a directory")                                              \
    X(IsDir, "the path names a directory")                                                        \
    X(NotRegularFile, "a sample path names no regular file, or the log path a block device")      \
    X(NameTooLong, "the path, or a component, is too long")                                       \
    X(SymLinkLoop, "too many symbolic links")                                                     \
    X(NoSpaceLeft, "the device is full")                                                          \
    X(ProcessFdQuotaExceeded, "the process has too many open files")                              \
    X(SystemFdQuotaExceeded, "the system has too many open files")                                \
    X(NoDevice, "no such device (no audio driver, no display, or the display was lost)")          \
    X(FileTooBig, "a file is larger than its limit")                                              \
    X(DeviceBusy, "the device is busy")                                                           \
    X(FileBusy, "a text file is busy")                                                            \
    X(WouldBlock, "the operation would block")                                                    \
    X(Unseekable, "the log file's position cannot be set")                                        \
    X(InputOutput, "an input/output error")                                                       \
    X(NotOpenForWriting, "a write to a descriptor that is not open for writing")                  \
    X(DiskQuota, "the disk quota is exhausted")                                                   \
    X(BrokenPipe, "the reader of a pipe has gone")                                                \
    X(ConnectionResetByPeer, "the peer of a socket has gone")                                     \
    X(InvalidArgument, "an argument the kernel refused, or a path holding a NUL byte")

// One byte holds at most 256 names. A value-initialised Error equals ArgProcessFailed, so it can't
// serve as a "no error" mark; ask ok() of the Result or Status instead.
enum class Error : std::uint8_t {
// Keeps the name and drops the description, so X(NotDir, "...") becomes "NotDir,". The comma left
// after the last entry is legal in an enum.
#define VEMRA_ERROR_ENUMERATOR(e, when) e,
    VEMRA_ERRORS(VEMRA_ERROR_ENUMERATOR)
#undef VEMRA_ERROR_ENUMERATOR
};

// A StandardErrorLine given this view keeps it without copying, so the characters must live until
// that line is written.
std::string_view name(Error error) noexcept;

}  // namespace vemra
