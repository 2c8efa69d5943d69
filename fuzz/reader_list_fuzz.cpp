// The card link's reader search under reader lists of any content and any
// reported length, through the scripted PC/SC service of the card-link tests,
// against the search rules written out here: the same outcome, the same
// records (read back from JSON lines, which carry any byte), the same PC/SC
// calls, and a connected link that names exactly the wanted reader.
//
// The rules: the list is NUL-terminated names, examined in order up to the
// reported length, and the first name equal to the wanted one (same bytes,
// same length) is connected; a name whose NUL lies beyond the reported length
// ends the list, so nothing past what PC/SC reported is ever read as a name.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cardlink/cardlink.hpp"
#include "fuzz_support.hpp"
#include "records/records.hpp"
#include "testsupport/scripted_pcsc.hpp"

namespace vemra::fuzz {
namespace {

// Beside this file's own: the decoded records' descriptions.
using fuzz::describe;

using test::PcscCall;
using test::ScriptedPcsc;

constexpr PcscResult scardNoReaders = pcsc::noReadersAvailable;
constexpr PcscResult scardNoService = pcsc::noService;

// What the service does, drawn from the input; given to the scripted
// service and to the rules alike.
struct Script {
    PcscResult establishResult = 0;
    PcscResult listResult = 0;
    std::optional<PcscDword> reportedLength;  // default: the list's size
    PcscResult connectResult = 0;
    bool nullHandle = false;                   // a connect that succeeds with handle 0
    std::deque<PcscResult> cancelResults;      // one per call; success once empty
    std::deque<PcscResult> releaseResults;
    std::string readers;                       // the list's bytes
};

// The service as `script` says, with a card in the reader named `wanted`:
// whatever the list says, a connect to that name finds it.
void setUp(ScriptedPcsc& service, const Script& script, std::string_view wanted) {
    service.add(std::string{wanted}, [](ByteView) { return test::CardAnswer{0, {0x90, 0x00}}; });
    service.listRaw(script.readers, script.reportedLength);
    service.failEvery(PcscCall::establish, script.establishResult);
    service.failEvery(PcscCall::list, script.listResult);
    service.failEvery(PcscCall::connect, script.connectResult);
    if (script.nullHandle) service.connectWithoutHandle();
    service.failNext(PcscCall::cancel, {script.cancelResults.begin(), script.cancelResults.end()});
    service.failNext(PcscCall::release, {script.releaseResults.begin(), script.releaseResults.end()});
}

struct Outcome {
    enum class Kind { linked, notFound, failed } kind = Kind::failed;
    Error error = Error::Unexpected;
    bool operator==(const Outcome&) const = default;
};

struct Model {
    Outcome outcome;
    std::vector<std::string> calls;
    std::vector<std::vector<DecodedField>> records;
    std::vector<std::string> levels;

    void log(const RecordId& record, std::string_view value) {
        records.push_back({{"@src", std::string{record.src}, Form::quoted},
                           {std::string{record.keys}, std::string{value}, Form::quoted}});
        levels.emplace_back(record.level == Level::error ? "ERROR" : "INFO");
    }
};

PcscResult next(std::deque<PcscResult>& results) {
    if (results.empty()) return 0;
    const PcscResult result = results.front();
    results.pop_front();
    return result;
}

// One cardRelease: cancel, then release the context when that succeeded.
bool releaseOnce(Model& model, std::deque<PcscResult>& cancels, std::deque<PcscResult>& releases) {
    model.calls.emplace_back("cancel");
    if (next(cancels) != 0) return false;
    model.calls.emplace_back("release");
    return next(releases) == 0;
}

Model expectedSearch(Script script, std::string_view wanted) {
    Model model;
    model.calls.emplace_back("establish");
    if (script.establishResult != 0) {
        model.outcome = {Outcome::Kind::failed, Error::SCardFailed};
        return model;
    }
    model.log(records::readerSearch, wanted);
    model.calls.emplace_back("list");
    std::string list(readerListCapacity, '\0');
    PcscDword length = 0;
    if (script.listResult == scardNoReaders) {
        length = 0;
    } else if (script.listResult != 0) {
        model.outcome = {Outcome::Kind::failed, Error::SCardFailed};
        releaseOnce(model, script.cancelResults, script.releaseResults);
        return model;
    } else {
        length = script.reportedLength.value_or(script.readers.size());
        if (length > readerListCapacity) {
            model.outcome = {Outcome::Kind::failed, Error::ReaderListLengthInvalid};
            releaseOnce(model, script.cancelResults, script.releaseResults);
            return model;
        }
        list.replace(0, std::min(script.readers.size(), readerListCapacity), script.readers, 0, readerListCapacity);
    }

    for (std::size_t position = 0; position + 1 < length;) {
        const std::size_t nul = list.find('\0', position);
        if (nul >= length) break;
        const std::string name = list.substr(position, nul - position);
        position = nul + 1;
        model.log(records::readerNext, name);
        if (name != wanted) continue;
        model.log(records::readerSelect, name);
        model.log(records::cardConnecting, records::cardConnecting.message);
        model.calls.emplace_back("connect");
        if (script.connectResult == 0 && !script.nullHandle) {
            model.outcome = {Outcome::Kind::linked, Error::Unexpected};
            releaseOnce(model, script.cancelResults, script.releaseResults);  // the link's owner, at the end
            return model;
        }
        model.outcome = {Outcome::Kind::failed,
                         script.connectResult != 0 ? Error::SCardFailed : Error::CardContextInvalid};
        model.log(records::cardConnectFailed, records::cardConnectFailed.message);
        releaseOnce(model, script.cancelResults, script.releaseResults);
        return model;
    }

    // The list is exhausted: a failed release is tried once more, and the
    // answer is then SCardFailed whatever the second attempt does.
    if (!releaseOnce(model, script.cancelResults, script.releaseResults)) {
        releaseOnce(model, script.cancelResults, script.releaseResults);
        model.outcome = {Outcome::Kind::failed, Error::SCardFailed};
        return model;
    }
    model.log(records::readerNotFound, records::readerNotFound.message);
    model.outcome = {Outcome::Kind::notFound, Error::Unexpected};
    return model;
}

PcscResult failureOrSuccess(FuzzedDataProvider& data) {
    constexpr PcscResult results[] = {0, 0, 0, pcsc::noService, pcsc::invalidHandle};
    return data.PickValueInArray(results);
}

std::string describe(const Model& model) {
    std::string out = "outcome " + std::to_string(int(model.outcome.kind)) + " " +
                      std::string{name(model.outcome.error)} + "\ncalls:";
    for (const std::string& call : model.calls) out += " " + call;
    return out + "\nrecords:\n" + describe(model.records);
}

}  // namespace
}  // namespace vemra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace vemra;
    using namespace vemra::fuzz;
    FuzzedDataProvider data{bytes, size};

    Script script;
    script.establishResult = data.ConsumeIntegralInRange<int>(0, 15) == 0 ? scardNoService : 0;
    switch (data.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: script.listResult = scardNoReaders; break;
        case 1: script.listResult = scardNoService; break;
        default: script.listResult = 0; break;
    }
    if (data.ConsumeIntegralInRange<int>(0, 3) == 0)
        script.reportedLength = data.ConsumeBool() ? data.ConsumeIntegralInRange<PcscDword>(0, readerListCapacity + 2)
                                                   : data.ConsumeIntegral<PcscDword>();
    script.connectResult = failureOrSuccess(data);
    script.nullHandle = data.ConsumeIntegralInRange<int>(0, 7) == 0;
    for (int i = data.ConsumeIntegralInRange<int>(0, 2); i > 0; --i) script.cancelResults.push_back(failureOrSuccess(data));
    for (int i = data.ConsumeIntegralInRange<int>(0, 2); i > 0; --i) script.releaseResults.push_back(failureOrSuccess(data));
    // The wanted name: mostly one of the list's own names, so that matches are common.
    const bool wantListed = data.ConsumeBool();
    const std::size_t wantedIndex = data.ConsumeIntegralInRange<std::size_t>(0, 7);
    std::string wanted = data.ConsumeRandomLengthString(64);
    script.readers = data.ConsumeRemainingBytesAsString();
    if (wantListed) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < wantedIndex && start < script.readers.size(); ++i) {
            const std::size_t nul = script.readers.find('\0', start);
            start = nul == std::string::npos ? script.readers.size() : nul + 1;
        }
        wanted = script.readers.substr(start, script.readers.find('\0', start) - start);
    }

    const Model expected = expectedSearch(script, wanted);

    fuzzLog().setUp(jsonOneAtATime());
    ScriptedPcsc service;
    setUp(service, script, wanted);
    Model actual;
    {
        Result<OwnedCardLink> selected = cardSelect(heapAllocator(), wanted, service);
        if (!selected) {
            actual.outcome = {Outcome::Kind::failed, selected.error()};
        } else if (!selected.value()) {
            actual.outcome = {Outcome::Kind::notFound, Error::Unexpected};
        } else {
            actual.outcome = {Outcome::Kind::linked, Error::Unexpected};
            const CardLink& link = *selected.value().get();
            const test::JournalEntry connected = service.journal(PcscCall::connect).at(0);
            check(link.readerName == wanted && link.readerName.data() == connected.readerPointer &&
                      connected.reader == wanted,
                  "the link names the wanted reader, NUL-terminated in place", [&] {
                      return "wanted [" + printable(wanted) + "] link [" + printable(link.readerName) +
                             "] connected to [" + printable(connected.reader) + "]";
                  });
            check(link.connected && link.card == connected.card && link.protocol == connected.protocol,
                  "the link holds the card handle and the active protocol");
        }
    }
    actual.calls = service.calls();
    const std::string output = fuzzLog().tearDown();
    const DecodedLog log = decodeLog(Encoding::json, std::nullopt, output);
    check(log.error.empty(), "every line is well formed", [&] { return log.error + "\n" + printable(output); });
    for (const DecodedLine& line : log.lines) {
        actual.records.push_back(line.fields);
        actual.levels.push_back(line.level);
    }
    check(actual.outcome == expected.outcome && actual.calls == expected.calls && actual.records == expected.records &&
              actual.levels == expected.levels,
          "the reader search follows the rules",
          [&] { return "search:\n" + describe(actual) + "rules:\n" + describe(expected); });
    return 0;
}
