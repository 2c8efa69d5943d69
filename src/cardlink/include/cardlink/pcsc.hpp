#pragma once
// The one door to PC/SC: the service's calls as an object, its result codes
// and constants, owners for a context and a card, and the few ways of using
// them that every client of ours shares (the reader names, what is in each
// reader, one exchange). Only this folder includes winscard.h; everything
// here is checked against it there.
//
//   OwnedContext context{systemPcsc(), pcsc::scopeSystem};
//   for (const std::string& reader : readerNames(context).names) ...
//   OwnedCard card{context, reader, pcsc::shareShared};
//   PcscAnswer answer = card.transmit(command, buffer);

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace vemra {

// PC/SC's integer types as pcsc-lite declares them on Linux (LONG, DWORD,
// SCARDCONTEXT, SCARDHANDLE).
using PcscResult = long;
using PcscDword = unsigned long;
using PcscContext = long;
using PcscHandle = long;

// Same layout as SCARD_IO_REQUEST.
struct PcscIoRequest {
    PcscDword protocol;
    PcscDword pciLength;
};

namespace pcsc {

inline constexpr std::size_t maxAtrSize = 33;
// The longest short APDU either way, data and status word included.
inline constexpr std::size_t maxBufferSize = 264;

inline constexpr PcscDword scopeUser = 0x0000;
inline constexpr PcscDword scopeSystem = 0x0002;
inline constexpr PcscDword protocolT0 = 0x0001;
inline constexpr PcscDword shareExclusive = 0x0001;
inline constexpr PcscDword shareShared = 0x0002;
inline constexpr PcscDword leaveCard = 0x0000;

inline constexpr PcscDword stateUnaware = 0x0000;
inline constexpr PcscDword stateChanged = 0x0002;
inline constexpr PcscDword stateUnknown = 0x0004;
inline constexpr PcscDword stateEmpty = 0x0010;
inline constexpr PcscDword statePresent = 0x0020;
inline constexpr PcscDword stateExclusive = 0x0080;
inline constexpr PcscDword stateInUse = 0x0100;
inline constexpr PcscDword stateMute = 0x0200;

// Every result code PC/SC defines, in the order of their values: our name,
// the standard's name without its "SCARD_", the value.
// SCARD_E_UNSUPPORTED_FEATURE is left out: it has SCARD_E_UNEXPECTED's value.
#define VEMRA_PCSC_RESULTS(X)                                               \
    X(success, S_SUCCESS, 0x00000000)                                       \
    X(internalError, F_INTERNAL_ERROR, 0x80100001)                          \
    X(cancelled, E_CANCELLED, 0x80100002)                                   \
    X(invalidHandle, E_INVALID_HANDLE, 0x80100003)                          \
    X(invalidParameter, E_INVALID_PARAMETER, 0x80100004)                    \
    X(invalidTarget, E_INVALID_TARGET, 0x80100005)                          \
    X(noMemory, E_NO_MEMORY, 0x80100006)                                    \
    X(waitedTooLong, F_WAITED_TOO_LONG, 0x80100007)                         \
    X(insufficientBuffer, E_INSUFFICIENT_BUFFER, 0x80100008)                \
    X(unknownReader, E_UNKNOWN_READER, 0x80100009)                          \
    X(timeout, E_TIMEOUT, 0x8010000A)                                       \
    X(sharingViolation, E_SHARING_VIOLATION, 0x8010000B)                    \
    X(noSmartcard, E_NO_SMARTCARD, 0x8010000C)                              \
    X(unknownCard, E_UNKNOWN_CARD, 0x8010000D)                              \
    X(cantDispose, E_CANT_DISPOSE, 0x8010000E)                              \
    X(protoMismatch, E_PROTO_MISMATCH, 0x8010000F)                          \
    X(notReady, E_NOT_READY, 0x80100010)                                    \
    X(invalidValue, E_INVALID_VALUE, 0x80100011)                            \
    X(systemCancelled, E_SYSTEM_CANCELLED, 0x80100012)                      \
    X(commError, F_COMM_ERROR, 0x80100013)                                  \
    X(unknownError, F_UNKNOWN_ERROR, 0x80100014)                            \
    X(invalidAtr, E_INVALID_ATR, 0x80100015)                                \
    X(notTransacted, E_NOT_TRANSACTED, 0x80100016)                          \
    X(readerUnavailable, E_READER_UNAVAILABLE, 0x80100017)                  \
    X(shutdown, P_SHUTDOWN, 0x80100018)                                     \
    X(pciTooSmall, E_PCI_TOO_SMALL, 0x80100019)                             \
    X(readerUnsupported, E_READER_UNSUPPORTED, 0x8010001A)                  \
    X(duplicateReader, E_DUPLICATE_READER, 0x8010001B)                      \
    X(cardUnsupported, E_CARD_UNSUPPORTED, 0x8010001C)                      \
    X(noService, E_NO_SERVICE, 0x8010001D)                                  \
    X(serviceStopped, E_SERVICE_STOPPED, 0x8010001E)                        \
    X(unexpected, E_UNEXPECTED, 0x8010001F)                                 \
    X(iccInstallation, E_ICC_INSTALLATION, 0x80100020)                      \
    X(iccCreateOrder, E_ICC_CREATEORDER, 0x80100021)                        \
    X(dirNotFound, E_DIR_NOT_FOUND, 0x80100023)                             \
    X(fileNotFound, E_FILE_NOT_FOUND, 0x80100024)                           \
    X(noDir, E_NO_DIR, 0x80100025)                                          \
    X(noFile, E_NO_FILE, 0x80100026)                                        \
    X(noAccess, E_NO_ACCESS, 0x80100027)                                    \
    X(writeTooMany, E_WRITE_TOO_MANY, 0x80100028)                           \
    X(badSeek, E_BAD_SEEK, 0x80100029)                                      \
    X(invalidChv, E_INVALID_CHV, 0x8010002A)                                \
    X(unknownResMng, E_UNKNOWN_RES_MNG, 0x8010002B)                         \
    X(noSuchCertificate, E_NO_SUCH_CERTIFICATE, 0x8010002C)                 \
    X(certificateUnavailable, E_CERTIFICATE_UNAVAILABLE, 0x8010002D)        \
    X(noReadersAvailable, E_NO_READERS_AVAILABLE, 0x8010002E)               \
    X(commDataLost, E_COMM_DATA_LOST, 0x8010002F)                           \
    X(noKeyContainer, E_NO_KEY_CONTAINER, 0x80100030)                       \
    X(serverTooBusy, E_SERVER_TOO_BUSY, 0x80100031)                         \
    X(unsupportedCard, W_UNSUPPORTED_CARD, 0x80100065)                      \
    X(unresponsiveCard, W_UNRESPONSIVE_CARD, 0x80100066)                    \
    X(unpoweredCard, W_UNPOWERED_CARD, 0x80100067)                          \
    X(resetCard, W_RESET_CARD, 0x80100068)                                  \
    X(removedCard, W_REMOVED_CARD, 0x80100069)                              \
    X(securityViolation, W_SECURITY_VIOLATION, 0x8010006A)                  \
    X(wrongChv, W_WRONG_CHV, 0x8010006B)                                    \
    X(chvBlocked, W_CHV_BLOCKED, 0x8010006C)                                \
    X(eof, W_EOF, 0x8010006D)                                               \
    X(cancelledByUser, W_CANCELLED_BY_USER, 0x8010006E)                     \
    X(cardNotAuthenticated, W_CARD_NOT_AUTHENTICATED, 0x8010006F)

#define VEMRA_PCSC_RESULT_CONSTANT(ours, standard, value) inline constexpr PcscResult ours = value;
VEMRA_PCSC_RESULTS(VEMRA_PCSC_RESULT_CONSTANT)
#undef VEMRA_PCSC_RESULT_CONSTANT

struct NamedResult {
    PcscResult code;
    std::string_view name;  // "SCARD_E_NO_SERVICE"
};

#define VEMRA_PCSC_RESULT_NAME(ours, standard, value) NamedResult{ours, "SCARD_" #standard},
inline constexpr NamedResult namedResults[] = {VEMRA_PCSC_RESULTS(VEMRA_PCSC_RESULT_NAME)};
#undef VEMRA_PCSC_RESULT_NAME

// The standard's name of `code` ("SCARD_E_NO_SERVICE"); empty for a code it
// does not define. Results arrive as a 32-bit LONG widened either way, so
// only the low 32 bits are compared.
constexpr std::string_view resultName(PcscResult code) noexcept {
    for (const NamedResult& named : namedResults)
        if (static_cast<std::uint32_t>(named.code) == static_cast<std::uint32_t>(code)) return named.name;
    return {};
}

}  // namespace pcsc

// Same layout as SCARD_READERSTATE.
struct PcscReaderState {
    const char* reader = nullptr;
    void* userData = nullptr;
    PcscDword currentState = pcsc::stateUnaware;
    PcscDword eventState = 0;
    PcscDword atrLength = 0;
    std::uint8_t atr[pcsc::maxAtrSize] = {};
};

// The PC/SC service's calls, as thin as pcsc-lite's own. Every rule about
// calling them (the preset lengths, the PCI, the share modes, reading the
// reader list) sits above, in this folder, so that a stand-in for the
// service exercises it. systemPcsc() is pcsc-lite; tests pass their own.
class Pcsc {
public:
    virtual ~Pcsc() = default;

    virtual PcscResult establish(PcscDword scope, const void* reserved1, const void* reserved2,
                                 PcscContext* context) = 0;                                  // SCardEstablishContext
    virtual PcscResult list(PcscContext context, const char* groups, char* readers,
                            PcscDword* readersLength) = 0;                                   // SCardListReaders
    virtual PcscResult states(PcscContext context, PcscDword timeoutMs, PcscReaderState* readers,
                              PcscDword count) = 0;                                          // SCardGetStatusChange
    virtual PcscResult connect(PcscContext context, const char* reader, PcscDword shareMode,
                               PcscDword preferredProtocols, PcscHandle* card,
                               PcscDword* activeProtocol) = 0;                               // SCardConnect
    virtual PcscResult transmit(PcscHandle card, const PcscIoRequest* sendPci, const std::uint8_t* sendBuffer,
                                PcscDword sendLength, PcscIoRequest* receivePci, std::uint8_t* receiveBuffer,
                                PcscDword* receiveLength) = 0;                               // SCardTransmit
    virtual PcscResult disconnect(PcscHandle card, PcscDword disposition) = 0;               // SCardDisconnect
    virtual PcscResult cancel(PcscContext context) = 0;                                      // SCardCancel
    virtual PcscResult release(PcscContext context) = 0;                                     // SCardReleaseContext

protected:
    Pcsc() = default;
    Pcsc(const Pcsc&) = default;
    Pcsc& operator=(const Pcsc&) = default;
};

// pcsc-lite, talking to the system's pcscd (or the one PCSCLITE_CSOCK_NAME names).
Pcsc& systemPcsc() noexcept;

// pcsc-lite's own words for a result ("No smart card inserted.").
std::string_view pcscErrorText(PcscResult code) noexcept;

// A context, released (SCardReleaseContext) when its owner goes. It holds
// one only when establishing it succeeded; result() says how that went.
class OwnedContext {
public:
    OwnedContext() noexcept = default;
    OwnedContext(Pcsc& pcsc, PcscDword scope) noexcept;
    OwnedContext(OwnedContext&& other) noexcept;
    OwnedContext& operator=(OwnedContext&& other) noexcept;
    ~OwnedContext() { reset(); }

    PcscResult result() const noexcept { return m_result; }
    explicit operator bool() const noexcept { return m_open; }
    PcscContext get() const noexcept { return m_context; }
    // Only for an owner that was made with a door (every one but the default).
    Pcsc& pcsc() const noexcept { return *m_pcsc; }
    void reset() noexcept;

private:
    Pcsc* m_pcsc = nullptr;
    PcscContext m_context = 0;
    PcscResult m_result = pcsc::noService;  // a default owner reached no service
    bool m_open = false;
};

// What one exchange brought back: the card's answer as a view into the
// caller's buffer (never past it), empty when the exchange failed.
struct PcscAnswer {
    PcscResult result = pcsc::success;
    ByteView bytes;
};

// A card connected in T=0, the one protocol our cards speak, disconnected
// (SCardDisconnect, leaving the card as it is: whoever comes next selects
// its applet anyway) when its owner goes. Its context must outlive it.
class OwnedCard {
public:
    OwnedCard() noexcept = default;
    // `shareMode`: pcsc::shareShared, or pcsc::shareExclusive to keep
    // everyone else out (and learn that someone holds the card already).
    OwnedCard(const OwnedContext& context, const std::string& reader, PcscDword shareMode) noexcept;
    OwnedCard(OwnedCard&& other) noexcept;
    OwnedCard& operator=(OwnedCard&& other) noexcept;
    ~OwnedCard() { reset(); }

    PcscResult result() const noexcept { return m_result; }
    explicit operator bool() const noexcept { return m_connected; }
    PcscAnswer transmit(ByteView command, MutableByteView receiveBuffer) const noexcept;
    void reset() noexcept;

private:
    Pcsc* m_pcsc = nullptr;
    PcscHandle m_card = 0;
    PcscDword m_protocol = pcsc::protocolT0;
    PcscResult m_result = pcsc::noService;
    bool m_connected = false;
};

// One SCardTransmit as every client of ours makes it: the PCI built from
// the connection's `protocol`, no receive PCI, and the length preset to the
// whole buffer. `length` is what the service reported: what it received, or
// on some failures what it would have needed; it may exceed the buffer.
struct Transmitted {
    PcscResult result = pcsc::success;
    PcscDword length = 0;
};
Transmitted transmitApdu(Pcsc& pcsc, PcscHandle card, PcscDword protocol, ByteView command,
                         MutableByteView receiveBuffer) noexcept;

// The reader name at `position` in `list`, a multi-string as
// SCardListReaders reports it (each name ended by a NUL, one more NUL at the
// end), and `position` moved past it; nothing once the list is exhausted. A
// name counts only when its NUL lies inside `list`: a list that breaks off
// mid-name ends there, and nothing past it is ever read.
constexpr std::optional<std::string_view> nextReaderName(std::string_view list, std::size_t& position) noexcept {
    if (position + 1 >= list.size()) return std::nullopt;
    const std::size_t nul = list.find('\0', position);
    if (nul == std::string_view::npos) {
        position = list.size();
        return std::nullopt;
    }
    const std::string_view name = list.substr(position, nul - position);
    position = nul + 1;
    return name;
}

// The reader names, in the service's order, asked for with the size first.
// No readers at all is an empty list, not a failure.
struct ReaderNames {
    PcscResult result = pcsc::success;
    std::vector<std::string> names;
};
ReaderNames readerNames(const OwnedContext& context);

// What is in a reader at this moment.
struct ReaderStatus {
    bool cardPresent = false;
    bool inUse = false;  // another program is connected to its card, shared or exclusively
    bool mute = false;   // a card is there but does not answer the reader
    std::vector<std::uint8_t> atr;  // empty without a card
};
// One look (SCardGetStatusChange, no waiting) at every reader in `readers`.
// When the look fails every reader reads as empty.
struct ReaderStates {
    PcscResult result = pcsc::success;
    std::vector<ReaderStatus> readers;  // one per name, same order
};
ReaderStates readerStates(const OwnedContext& context, std::span<const std::string> readers);

}  // namespace vemra
