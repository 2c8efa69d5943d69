// The PC/SC door over pcsc-lite: the system's calls, the owners, and the
// reader list, reader states and exchange every client of ours shares.

#include "cardlink/pcsc.hpp"

#include <winscard.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace vemra {

// What the header declares without winscard.h, held to it.
static_assert(std::is_same_v<LONG, PcscResult>);
static_assert(std::is_same_v<DWORD, PcscDword>);
static_assert(std::is_same_v<SCARDCONTEXT, PcscContext>);
static_assert(std::is_same_v<SCARDHANDLE, PcscHandle>);
static_assert(std::is_same_v<BYTE, std::uint8_t>);
// SystemPcsc hands pointers to our structures straight to the library through reinterpret_cast, so
// size and every field offset have to agree; a mismatch must stop the build here, since at run
// time the library would simply read and write the wrong fields.
static_assert(sizeof(SCARD_IO_REQUEST) == sizeof(PcscIoRequest));
static_assert(offsetof(SCARD_IO_REQUEST, dwProtocol) == offsetof(PcscIoRequest, protocol));
static_assert(offsetof(SCARD_IO_REQUEST, cbPciLength) == offsetof(PcscIoRequest, pciLength));
// The size counts twice for this one: readerStates passes an array, and the library steps from one
// entry to the next by its own structure's size.
static_assert(sizeof(SCARD_READERSTATE) == sizeof(PcscReaderState));
static_assert(offsetof(SCARD_READERSTATE, szReader) == offsetof(PcscReaderState, reader));
static_assert(offsetof(SCARD_READERSTATE, pvUserData) == offsetof(PcscReaderState, userData));
static_assert(offsetof(SCARD_READERSTATE, dwCurrentState) == offsetof(PcscReaderState, currentState));
static_assert(offsetof(SCARD_READERSTATE, dwEventState) == offsetof(PcscReaderState, eventState));
static_assert(offsetof(SCARD_READERSTATE, cbAtr) == offsetof(PcscReaderState, atrLength));
static_assert(offsetof(SCARD_READERSTATE, rgbAtr) == offsetof(PcscReaderState, atr));

static_assert(pcsc::maxAtrSize == MAX_ATR_SIZE);
static_assert(pcsc::maxBufferSize == MAX_BUFFER_SIZE);
static_assert(pcsc::scopeUser == SCARD_SCOPE_USER);
static_assert(pcsc::scopeSystem == SCARD_SCOPE_SYSTEM);
static_assert(pcsc::protocolT0 == SCARD_PROTOCOL_T0);
static_assert(pcsc::shareExclusive == SCARD_SHARE_EXCLUSIVE);
static_assert(pcsc::shareShared == SCARD_SHARE_SHARED);
static_assert(pcsc::leaveCard == SCARD_LEAVE_CARD);
static_assert(pcsc::stateUnaware == SCARD_STATE_UNAWARE);
static_assert(pcsc::stateChanged == SCARD_STATE_CHANGED);
static_assert(pcsc::stateUnknown == SCARD_STATE_UNKNOWN);
static_assert(pcsc::stateEmpty == SCARD_STATE_EMPTY);
static_assert(pcsc::statePresent == SCARD_STATE_PRESENT);
static_assert(pcsc::stateExclusive == SCARD_STATE_EXCLUSIVE);
static_assert(pcsc::stateInUse == SCARD_STATE_INUSE);
static_assert(pcsc::stateMute == SCARD_STATE_MUTE);

// Each table row becomes one check: the row of noService turns into static_assert(pcsc::noService
// == SCARD_E_NO_SERVICE). A new row therefore needs a name that winscard.h defines, with the same
// value at full width, not just in the low 32 bits that resultName compares.
#define VEMRA_PCSC_RESULT_MATCHES(ours, standard, value) static_assert(pcsc::ours == SCARD_##standard);
VEMRA_PCSC_RESULTS(VEMRA_PCSC_RESULT_MATCHES)
#undef VEMRA_PCSC_RESULT_MATCHES

namespace {

// pcsc-lite itself. The structures it takes under other names have the
// layouts checked above.
class SystemPcsc final : public Pcsc {
public:
    PcscResult establish(PcscDword scope, const void* reserved1, const void* reserved2,
                         PcscContext* context) override {
        return SCardEstablishContext(scope, reserved1, reserved2, context);
    }
    PcscResult list(PcscContext context, const char* groups, char* readers, PcscDword* readersLength) override {
        return SCardListReaders(context, groups, readers, readersLength);
    }
    PcscResult states(PcscContext context, PcscDword timeoutMs, PcscReaderState* readers, PcscDword count) override {
        // The cast passes the caller's array itself, not a copy, so the event states and ATRs the
        // library fills in land directly in `readers`.
        return SCardGetStatusChange(context, timeoutMs, reinterpret_cast<SCARD_READERSTATE*>(readers), count);
    }
    PcscResult connect(PcscContext context, const char* reader, PcscDword shareMode, PcscDword preferredProtocols,
                       PcscHandle* card, PcscDword* activeProtocol) override {
        return SCardConnect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
    }
    PcscResult transmit(PcscHandle card, const PcscIoRequest* sendPci, const std::uint8_t* sendBuffer,
                        PcscDword sendLength, PcscIoRequest* receivePci, std::uint8_t* receiveBuffer,
                        PcscDword* receiveLength) override {
        return SCardTransmit(card, reinterpret_cast<const SCARD_IO_REQUEST*>(sendPci), sendBuffer, sendLength,
                             reinterpret_cast<SCARD_IO_REQUEST*>(receivePci), receiveBuffer, receiveLength);
    }
    PcscResult disconnect(PcscHandle card, PcscDword disposition) override {
        return SCardDisconnect(card, disposition);
    }
    PcscResult cancel(PcscContext context) override { return SCardCancel(context); }
    PcscResult release(PcscContext context) override { return SCardReleaseContext(context); }
};

// A call on a context that was never established gets what the service
// answers for a context it does not know.
constexpr PcscResult withoutContext = pcsc::invalidHandle;

}  // namespace

// Built on the first call and alive until the program's static objects are destroyed, so owners
// may keep its address.
Pcsc& systemPcsc() noexcept {
    static SystemPcsc system;  // stateless: the library keeps its own
    return system;
}

// The view refers to the library's own text and owns nothing; use or copy it before asking for
// another code's text.
std::string_view pcscErrorText(PcscResult code) noexcept { return pcsc_stringify_error(code); }

// The door is stored even when establishing fails, so pcsc() works on a failed owner too, while
// result() keeps the reason.
OwnedContext::OwnedContext(Pcsc& pcsc, PcscDword scope) noexcept : m_pcsc{&pcsc} {
    m_result = pcsc.establish(scope, nullptr, nullptr, &m_context);
    // This flag alone decides whether there is something to release; the context's value is never
    // taken as a sign of that.
    m_open = m_result == pcsc::success;
}

// Clearing the source's m_open leaves exactly one owner to release the context. The source keeps
// its old result(), so after a move ask its bool, not its result.
OwnedContext::OwnedContext(OwnedContext&& other) noexcept
    : m_pcsc{other.m_pcsc},
      m_context{other.m_context},
      m_result{other.m_result},
      m_open{std::exchange(other.m_open, false)} {}

OwnedContext& OwnedContext::operator=(OwnedContext&& other) noexcept {
    if (this != &other) {
        // The context held so far is released before its value is overwritten, as it could not be
        // reached afterwards. The self-check above keeps a self-assignment from releasing the
        // context it is meant to keep.
        reset();
        m_pcsc = other.m_pcsc;
        m_context = other.m_context;
        m_result = other.m_result;
        m_open = std::exchange(other.m_open, false);
    }
    return *this;
}

void OwnedContext::reset() noexcept {
    // The flag is cleared before the call, so a reset() followed by the destructor releases once.
    // It also guards m_pcsc, which is null in a default owner but always set when m_open is true.
    // The outcome of the release is dropped.
    if (std::exchange(m_open, false)) m_pcsc->release(m_context);
}

// Only T=0 is offered, so a card that cannot speak it fails to connect and the reason stays in
// result(). With a context that is not open no call is made and m_pcsc stays null. The card keeps
// the door's address, not the OwnedContext's, so that owner object may be moved while the context
// stays open.
OwnedCard::OwnedCard(const OwnedContext& context, const std::string& reader, PcscDword shareMode) noexcept {
    if (!context) {
        m_result = withoutContext;
        return;
    }
    m_pcsc = &context.pcsc();
    m_result = m_pcsc->connect(context.get(), reader.c_str(), shareMode, pcsc::protocolT0, &m_card, &m_protocol);
    m_connected = m_result == pcsc::success;
}

OwnedCard::OwnedCard(OwnedCard&& other) noexcept
    : m_pcsc{other.m_pcsc},
      m_card{other.m_card},
      m_protocol{other.m_protocol},
      m_result{other.m_result},
      m_connected{std::exchange(other.m_connected, false)} {}

OwnedCard& OwnedCard::operator=(OwnedCard&& other) noexcept {
    if (this != &other) {
        // Disconnects the card held so far, through the door it was connected with, before both
        // are replaced.
        reset();
        m_pcsc = other.m_pcsc;
        m_card = other.m_card;
        m_protocol = other.m_protocol;
        m_result = other.m_result;
        m_connected = std::exchange(other.m_connected, false);
    }
    return *this;
}

void OwnedCard::reset() noexcept {
    // As with the context, the flag goes first: one disconnect per connection, and no use of a
    // null m_pcsc.
    if (std::exchange(m_connected, false)) m_pcsc->disconnect(m_card, pcsc::leaveCard);
}

PcscAnswer OwnedCard::transmit(ByteView command, MutableByteView receiveBuffer) const noexcept {
    // Has to come before the exchange: an owner that never got as far as a door has a null m_pcsc.
    if (!m_connected) return {pcsc::invalidHandle, {}};
    const Transmitted sent = transmitApdu(*m_pcsc, m_card, m_protocol, command, receiveBuffer);
    if (sent.result != pcsc::success) return {sent.result, {}};
    // The reported length may exceed the buffer, so the view is cut to it: 300 reported for a
    // 258-byte buffer gives 258 bytes, 2 reported gives 2.
    return {sent.result, ByteView{receiveBuffer.data(), std::min<std::size_t>(sent.length, receiveBuffer.size())}};
}

Transmitted transmitApdu(Pcsc& pcsc, PcscHandle card, PcscDword protocol, ByteView command,
                         MutableByteView receiveBuffer) noexcept {
    // Built for this connection on every call: the library's predefined PCI
    // objects describe a protocol, not the one the card was connected with.
    const PcscIoRequest sendPci{protocol, sizeof(PcscIoRequest)};
    // SCardTransmit overwrites the length with what it received (or needed):
    // preset it on every call, or one short reply caps the next one.
    Transmitted sent;
    // In, this is the room available; out, the service's count. Were a 2-byte reply's length
    // carried over, the next call would offer only 2 bytes.
    sent.length = receiveBuffer.size();
    sent.result = pcsc.transmit(card, &sendPci, command.data(), command.size(), nullptr, receiveBuffer.data(),
                                &sent.length);
    return sent;
}

// Asks twice: a null buffer yields the size, then a buffer of that size is filled. A failure of
// either call returns its code and no names, except that having no readers counts as success.
ReaderNames readerNames(const OwnedContext& context) {
    ReaderNames out;
    if (!context) {
        out.result = withoutContext;
        return out;
    }
    Pcsc& pcsc = context.pcsc();
    PcscDword size = 0;
    out.result = pcsc.list(context.get(), nullptr, nullptr, &size);
    std::string list;
    if (out.result == pcsc::success) {
        list.resize(size);
        // `size` goes in as the buffer's capacity, so readers added since the first call cannot
        // make the service write past `list`.
        out.result = pcsc.list(context.get(), nullptr, list.data(), &size);
        // The second answer may be shorter (a reader went), never read past it.
        list.resize(std::min<std::size_t>(size, list.size()));
    }
    // Placed after both calls, because the last reader may also vanish between them. The loop
    // below then finds no name.
    if (out.result == pcsc::noReadersAvailable) out.result = pcsc::success;
    if (out.result != pcsc::success) return out;
    std::size_t at = 0;
    // For "A\0B\0\0", size 5, `at` goes 0, 2, 4 and the search stops there, giving "A" and "B". An
    // empty name is the closing NUL of a list with further bytes behind it, so it ends the list
    // too.
    while (const std::optional<std::string_view> name = nextReaderName(list, at)) {
        if (name->empty()) break;
        out.names.emplace_back(*name);
    }
    return out;
}

ReaderStates readerStates(const OwnedContext& context, std::span<const std::string> readers) {
    ReaderStates out;
    // Sized before any return, so callers can index the result by reader even when the look fails;
    // the entries then keep their defaults, which read as empty.
    out.readers.resize(readers.size());
    if (readers.empty()) return out;
    if (!context) {
        out.result = withoutContext;
        return out;
    }
    std::vector<PcscReaderState> states(readers.size());
    // The names are borrowed, not copied; `readers` must stay unchanged until the call below
    // returns. currentState keeps its default, stateUnaware, which asks for the present state
    // instead of a change from a known one.
    for (std::size_t i = 0; i < readers.size(); ++i) states[i].reader = readers[i].c_str();
    out.result = context.pcsc().states(context.get(), 0, states.data(), states.size());
    if (out.result != pcsc::success) return out;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        // Several bits are set at once, so each is masked out, never compared whole: 0x0122 is
        // changed, present and in use, which gives cardPresent and inUse true and mute false.
        const PcscDword event = states[i].eventState;
        ReaderStatus& reader = out.readers[i];
        reader.cardPresent = (event & pcsc::statePresent) != 0;
        reader.inUse = (event & (pcsc::stateInUse | pcsc::stateExclusive)) != 0;
        reader.mute = (event & pcsc::stateMute) != 0;
        if (reader.cardPresent) {
            // The reported length is capped at the array's 33 bytes, so the copy cannot run past
            // `atr`.
            const std::size_t atrLength = std::min<std::size_t>(states[i].atrLength, pcsc::maxAtrSize);
            reader.atr.assign(states[i].atr, states[i].atr + atrLength);
        }
    }
    return out;
}

}  // namespace vemra
