// Both record encoders (logfmt and JSON) under any fields, sizes and
// interleavings, every line read back by the decoder of testsupport/log_reader.hpp. For
// each input the target builds up to two records at a time through the real
// logger and, beside it, a model of what each line must hold:
// - every line is well formed, and the lines are the records emitted, in order;
// - every field comes back exactly (key, value, bare or quoted or null), or is
//   left out whole, and only when the room rules leave no room for it;
// - the body never exceeds the fixed buffer plus one overflow buffer.
//
// logfmt copies a backslash as it is, so a quoted value holding a backslash
// before a double quote or an n cannot be read back: the format is fixed, and
// the logfmt texts of this target carry no backslash. JSON texts carry any byte.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

namespace vemra::fuzz {
namespace {

std::string_view levelText(Level level) {
    constexpr std::string_view texts[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    return texts[static_cast<int>(level)];
}

// --- What a field reads back as, and the bytes it takes -----------------------

std::string upperHex(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "0123456789ABCDEF"[byte >> 4];
        out += "0123456789ABCDEF"[byte & 0xF];
    }
    return out;
}

struct FmtInput {
    bool isNumber = false;
    std::uint64_t number = 0;
    std::string text;
};

// addFmt's pattern language: "{}" is the next argument in decimal (a number)
// or as it is (a text); "{X}" is the next argument as upper-case hex, two
// digits (the low byte of a number, every byte of a text); a placeholder with
// no argument left, and every other byte, stands for itself.
std::string renderPattern(std::string_view pattern, const std::vector<FmtInput>& args) {
    std::string out;
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (next < args.size() && pattern.substr(i, 2) == "{}") {
            const FmtInput& arg = args[next++];
            out += arg.isNumber ? std::to_string(arg.number) : arg.text;
            i += 2;
        } else if (next < args.size() && pattern.substr(i, 3) == "{X}") {
            const FmtInput& arg = args[next++];
            const char low = static_cast<char>(arg.number & 0xFF);
            out += upperHex(arg.isNumber ? std::string_view{&low, 1} : std::string_view{arg.text});
            i += 3;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

// Bytes `value` takes between the quotes of a quoted value.
std::size_t quotedSize(Encoding encoding, std::string_view value) {
    std::size_t size = 0;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (encoding == Encoding::logfmt) {
            size += (byte == '"' || byte == '\n') ? 2 : 1;
        } else if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' ||
                   byte == '\r') {
            size += 2;
        } else {
            size += byte < 0x20 ? 6 : 1;
        }
    }
    return size;
}

// The field as the decoder must give it back, and its encoded size with its separator.
struct Field {
    DecodedField decoded;
    std::size_t size = 0;
};

Field makeField(Encoding encoding, std::string key, std::string value, Form form) {
    Field field;
    const std::size_t valueSize = form == Form::quoted ? 2 + quotedSize(encoding, value) : value.size();
    // logfmt: key=value and a space; JSON: "key":value and a comma.
    field.size = key.size() + valueSize + (encoding == Encoding::json ? 4 : 2);
    field.decoded = {std::move(key), std::move(value), form};
    return field;
}

Field textField(Encoding encoding, std::string key, std::optional<std::string> text) {
    if (!text) return makeField(encoding, std::move(key), "null", encoding == Encoding::json ? Form::null : Form::bare);
    const bool quoted = encoding == Encoding::json || text->find_first_of(std::string_view{" =\"\n", 4}) != std::string::npos;
    return makeField(encoding, std::move(key), std::move(*text), quoted ? Form::quoted : Form::bare);
}

// --- The pool and its records, as the room rules say they behave ------------

struct Pool {
    std::uint64_t recordsAtRest = 0;
    std::uint64_t poolSize = 0;
    bool createRecords = true;
    Level minimum = Level::info;
    std::uint64_t bufferSize = 0;
    std::uint64_t overflowSize = 0;
    std::uint64_t overflowAtRest = 0;
    std::uint64_t overflowCapacity = 0;
    bool createOverflow = true;

    bool takeOverflow() {
        if (overflowAtRest > 0) {
            --overflowAtRest;
            return true;
        }
        return createOverflow;
    }
    void giveBackOverflow() {
        if (overflowAtRest < overflowCapacity) ++overflowAtRest;
    }
};

struct ExpectedLine {
    Level level = Level::info;
    std::vector<DecodedField> fields;
    std::size_t bodySize = 0;
};

struct RecordModel {
    LogRecord real;
    bool begun = false;
    bool inert = true;
    Level level = Level::info;
    std::uint64_t fixedUsed = 0;
    bool holdsOverflow = false;
    std::uint64_t overflowUsed = 0;
    std::size_t bodySize = 0;
    std::vector<DecodedField> fields;

    void begin(Pool& pool, Level at) {
        real = beginRecord(at);
        fixedUsed = overflowUsed = 0;
        holdsOverflow = false;
        bodySize = 0;
        fields.clear();
        begun = true;
        level = at;
        inert = at < pool.minimum;
        if (!inert) {
            if (pool.recordsAtRest > 0)
                --pool.recordsAtRest;
            else
                inert = !pool.createRecords;
        }
        check(real.inert() == inert, "a record is inert exactly when the level or an empty inert pool says so");
    }

    // The room rules: a field fits the free space of the current buffer or,
    // while the fixed buffer is current, the fixed buffer's rest and one
    // overflow buffer; otherwise it is left out whole.
    void add(Pool& pool, const Field& field) {
        if (inert) return;
        const std::uint64_t size = field.size;
        if (holdsOverflow) {
            if (size > pool.overflowSize - overflowUsed) return;
            overflowUsed += size;
        } else if (size <= pool.bufferSize - fixedUsed) {
            fixedUsed += size;
        } else {
            const std::uint64_t beyond = size - (pool.bufferSize - fixedUsed);
            if (beyond > pool.overflowSize || !pool.takeOverflow()) return;
            holdsOverflow = true;
            overflowUsed = beyond;
            fixedUsed = pool.bufferSize;
        }
        bodySize += size;
        fields.push_back(field.decoded);
    }

    void emit(Pool& pool, Encoding encoding, std::vector<ExpectedLine>& lines) {
        real.emit();
        if (!begun) return;
        begun = false;
        if (inert) return;
        if (!fields.empty()) {
            // The separator after the last field becomes the line feed (logfmt)
            // or the closing brace (JSON).
            lines.push_back({level, std::move(fields), encoding == Encoding::logfmt ? bodySize - 1 : bodySize});
        }
        if (holdsOverflow) pool.giveBackOverflow();
        if (pool.recordsAtRest < pool.poolSize) ++pool.recordsAtRest;
    }
};

// --- Reading the fuzz input -------------------------------------------------

std::string makeKey(FuzzedDataProvider& data) {
    // The player's keys: lower-case words joined by "_" or "__", "@src", one
    // capital M; keys are never escaped, so they come from that alphabet.
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_@M";
    std::string key = data.ConsumeBytesAsString(data.ConsumeIntegralInRange<std::size_t>(1, 12));
    if (key.empty()) key = "k";
    for (char& c : key) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
    return key;
}

std::string makeText(FuzzedDataProvider& data, Encoding encoding, std::size_t maxLength) {
    std::string text = data.ConsumeRandomLengthString(maxLength);
    if (encoding == Encoding::logfmt)
        for (char& c : text)
            if (c == '\\') c = '/';
    return text;
}

LogConfig makeConfig(FuzzedDataProvider& data, std::string& prefixBytes) {
    LogConfig config;
    // The log writer's queue holds everything one input can write, and no
    // more: the show's 8 MiB, made for every input, would take most of the
    // target's time.
    config.queueSize = 2 * 1024 * 1024;
    config.encoding = data.ConsumeBool() ? Encoding::json : Encoding::logfmt;
    if (!data.ConsumeBool()) {
        // Small buffers, so that fields meet their edges; otherwise the player's own sizes.
        config.bufferSize = data.ConsumeIntegralInRange<std::uint64_t>(0, 300);
        config.overflowSize = data.ConsumeIntegralInRange<std::uint64_t>(0, 300);
        config.overflowCount = data.ConsumeIntegralInRange<std::uint16_t>(0, 3);
    }
    config.overflowStrategy = data.ConsumeBool() ? OverflowStrategy::drop : OverflowStrategy::create;
    config.poolSize = data.ConsumeIntegralInRange<std::uint64_t>(0, 3);
    config.poolStrategy = data.ConsumeBool() ? PoolStrategy::inert : PoolStrategy::create;
    config.level = static_cast<Level>(data.ConsumeIntegralInRange<int>(0, 4));
    if (data.ConsumeBool()) {
        prefixBytes = data.ConsumeRandomLengthString(8);
        config.prefix = prefixBytes;
    }
    return config;
}

Pool poolFor(const LogConfig& config) {
    Pool pool;
    pool.recordsAtRest = pool.poolSize = config.poolSize;
    pool.createRecords = config.poolStrategy == PoolStrategy::create;
    pool.minimum = config.level;
    pool.bufferSize = config.bufferSize;
    pool.overflowSize = config.overflowSize;
    // Without overflow size there are no overflow buffers to take or make.
    // A size or a count of 0: no overflow buffers at all, none made on demand.
    const bool hasOverflow = config.overflowSize != 0 && config.overflowCount != 0;
    pool.overflowAtRest = pool.overflowCapacity = hasOverflow ? config.overflowCount : 0;
    pool.createOverflow = hasOverflow && config.overflowStrategy == OverflowStrategy::create;
    return pool;
}

// Adds one field of a kind the input chooses to `record`, real and model alike.
void addField(FuzzedDataProvider& data, Encoding encoding, Pool& pool, RecordModel& record) {
    std::string key = makeKey(data);
    switch (data.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: {
            std::string text = makeText(data, encoding, 400);
            record.real.addString(key, text);
            record.add(pool, textField(encoding, std::move(key), std::move(text)));
            break;
        }
        case 1:
            record.real.addString(key, std::nullopt);
            record.add(pool, textField(encoding, std::move(key), std::nullopt));
            break;
        case 2: {
            const auto number = data.ConsumeIntegral<std::uint64_t>();
            record.real.addInt(key, number);
            record.add(pool, makeField(encoding, std::move(key), std::to_string(number), Form::bare));
            break;
        }
        case 3: {
            const std::string bytes = data.ConsumeRandomLengthString(300);
            record.real.addHex(key, asBytes(bytes));
            record.add(pool, makeField(encoding, std::move(key), upperHex(bytes), Form::quoted));
            break;
        }
        default: {
            const std::string pattern = makeText(data, encoding, 40);
            std::vector<FmtInput> args(data.ConsumeIntegralInRange<std::size_t>(0, 3));
            for (FmtInput& arg : args) {
                arg.isNumber = data.ConsumeBool();
                if (arg.isNumber)
                    arg.number = data.ConsumeIntegral<std::uint64_t>();
                else
                    arg.text = makeText(data, encoding, 40);
            }
            auto fmt = [&](const FmtInput& a) { return a.isNumber ? FmtArg{a.number} : FmtArg{std::string_view{a.text}}; };
            switch (args.size()) {
                case 0: record.real.addFmtArgs(key, pattern, {}); break;
                case 1: record.real.addFmtArgs(key, pattern, {fmt(args[0])}); break;
                case 2: record.real.addFmtArgs(key, pattern, {fmt(args[0]), fmt(args[1])}); break;
                default: record.real.addFmtArgs(key, pattern, {fmt(args[0]), fmt(args[1]), fmt(args[2])}); break;
            }
            record.add(pool, makeField(encoding, std::move(key), renderPattern(pattern, args), Form::quoted));
            break;
        }
    }
}

std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace
}  // namespace vemra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace vemra;
    using namespace vemra::fuzz;
    FuzzedDataProvider data{bytes, size};
    std::string prefix;
    const LogConfig config = makeConfig(data, prefix);
    Pool pool = poolFor(config);
    fuzzLog().setUp(config);

    const std::uint64_t before = nowMs();
    std::vector<ExpectedLine> expected;
    RecordModel records[2];
    for (int op = 0; op < 64 && data.remaining_bytes() > 0; ++op) {
        RecordModel& record = records[data.ConsumeBool() ? 1 : 0];
        if (!record.begun) record.begin(pool, static_cast<Level>(data.ConsumeIntegralInRange<int>(0, 4)));
        if (data.ConsumeIntegralInRange<int>(0, 5) == 0)
            record.emit(pool, config.encoding, expected);
        else
            addField(data, config.encoding, pool, record);
    }
    for (RecordModel& record : records) record.emit(pool, config.encoding, expected);
    const std::uint64_t after = nowMs();
    const std::string output = fuzzLog().tearDown();

    const DecodedLog log = decodeLog(config.encoding, config.prefix, output);
    check(log.error.empty(), "every line is well formed", [&] { return log.error + "\n" + printable(output); });
    check(log.lines.size() == expected.size(), "one line per emitted record with a field", [&] {
        return std::to_string(log.lines.size()) + " lines, expected " + std::to_string(expected.size());
    });
    const std::uint64_t bodyLimit = config.bufferSize + config.overflowSize;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const DecodedLine& line = log.lines[i];
        check(line.level == levelText(expected[i].level), "the level comes back");
        const std::uint64_t stamp = std::stoull(line.timeStamp);
        check(stamp >= before && stamp <= after, "the time stamp is the emit's wall-clock time");
        check(line.fields == expected[i].fields, "every field comes back exactly, or is left out whole for want of room",
              [&] { return "got:\n" + describe(line.fields) + "expected:\n" + describe(expected[i].fields); });
        check(line.bodySize <= bodyLimit, "the body never exceeds the fixed buffer plus one overflow buffer");
        check(line.bodySize == expected[i].bodySize, "the body is exactly its fields");
    }
    return 0;
}
