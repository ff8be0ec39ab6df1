// Capture of a device's settings before its firmware is replaced and their
// restore afterwards: loggers through the instrument protocol's settings
// operation, digital sensors through SDI-12, bench instruments and the reader
// through "get -" and "set -" commands with their user and equation records.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "diag/quarlog.h"
#include "facade/quar_protocol.h"
#include "facade/settings_table.h"
#include "serial/quarserial.h"

namespace {

const char kSource[] = "Quar_protocol";
constexpr unsigned kValueTimeoutMs = 2000;
// More records than any instrument keeps; a larger count is not believed.
constexpr int kMaxRecords = 1000;

const char* RecordWord(int kind) {
    return kind == kRecordKindEqn ? "eqn" : kind == kRecordKindUser ? "user" : nullptr;
}

// Up to three attempts of one command line, without pauses: parse turns an
// answer into 1 (done) or a failure code; a failed exchange is its code,
// but an answer without a value is parsed as "" when emptyIsValue.
template <class Parse>
FacadeResult ThreeAttempts(KALEN_Protocol* protocol, const char* command, unsigned timeoutMs,
                           unsigned* elapsed, Parse parse, bool emptyIsValue = false) {
    char line[512];
    std::snprintf(line, sizeof line, "%s\r", command);
    FacadeResult result = FacadeFailure::kUnexpectedAnswer;
    for (int attempt = 0; attempt < 3 && result != FacadeResult::Done(); ++attempt) {
        char answer[512] = "";
        unsigned size = sizeof answer;
        const FacadeResult r =
            FromInstrument(protocol->DeviceCommand(line, '>', timeoutMs, answer, &size, elapsed));
        if (r == FacadeFailure::kEmptyAnswer && emptyIsValue)
            result = parse("");
        else
            result = r.Count() == 0 ? r : parse(answer);
    }
    return result;
}

// The line that reports a value fetched, or the failure; gives the result.
FacadeResult Fetched(QuarLog* log, const char* operation, FacadeResult result, const char* command,
                     const char* value, unsigned elapsed) {
    if (result == FacadeResult::Done())
        LogMessage(log, LogLevel::Result, kSource, "%s found %s \"%s\" (%d ms)", operation, command, value,
                   int(elapsed));
    else
        LogMessage(log, LogLevel::Result, kSource, "%s received error %d executing command \"%s\" (%d ms)",
                   operation, result.Code(), command, int(elapsed));
    return result;
}

// An empty request mask asks for nothing.
bool Unflagged(QuarLog* log, uint32_t mask, const char* operation) {
    if (mask != 0) return false;
    LogMessage(log, LogLevel::Result, kSource, "%s should be called with non-zero flags", operation);
    return true;
}

// The result of a pass over a request mask: a failure of the last value
// counts when nothing failed before it.
FacadeResult Concluded(QuarLog* log, FacadeResult result, FacadeResult last, const char* failedLine) {
    if (result == FacadeResult::Done() && last.Failed()) result = last;
    if (result.Failed()) LogMessage(log, LogLevel::Result, kSource, "%s", failedLine);
    return result;
}

// A row of several commands reports its first failure.
FacadeResult Worst(FacadeResult sofar, FacadeResult r) { return sofar.Failed() ? sofar : r; }

// Text field helpers: n is the number of characters a field of `size`
// bytes holds.
template <std::size_t N>
constexpr std::size_t Chars(const char (&)[N]) {
    return N - 1;
}

namespace st = settings_table;

// A row that sets its own bit (or chooses not to) answers this; it counts
// as done.
constexpr FacadeResult kRowSetItsBit = FacadeResult::Value(2);

// A row's command word on this device type.
const char* WordFor(const st::Bit& row, int type) {
    if (row.form == st::Form::UserValues && (type == kDeviceTypeSorvelSix || type == kDeviceTypeSorvelSixOPT))
        return "pvuser";
    return row.word;
}

}  // namespace

// ------------------------------------------------------------ single values

FacadeResult Quar_protocol::GetValueString(const char* command, unsigned timeoutMs, char* dest,
                                           std::size_t n) {
    return ReadText(command, timeoutMs, dest, n, false);
}

FacadeResult Quar_protocol::ReadText(const char* command, unsigned timeoutMs, char* dest, std::size_t n,
                                     bool emptyIsValue) {
    if (!command || !dest) return FacadeFailure::kMissingArgument;
    unsigned elapsed = 0;
    const FacadeResult result = ThreeAttempts(
        protocol.get(), command, timeoutMs, &elapsed,
        [&](const char* answer) -> FacadeResult {
            if (std::strstr(answer, "Error")) return FacadeFailure::kUnexpectedAnswer;
            const char* p = answer;
            if (*p == '\r') ++p;
            if (*p == '\n') ++p;
            char value[512];
            std::size_t i = 0;
            while (i < n && i + 1 < sizeof value && p[i] && p[i] != '\r') {
                value[i] = p[i];
                ++i;
            }
            value[i] = '\0';
            // Cut to the field, the value would come back as another one.
            if (i == n && p[i] && p[i] != '\r') {
                LogMessage(log, LogLevel::Result, kSource,
                           "GetValueString found a value longer than %d characters executing command \"%s\"",
                           int(n), command);
                return FacadeFailure::kUnexpectedAnswer;
            }
            if (value[0] == '>') {
                LogMessage(log, LogLevel::Result, kSource,
                           "GetValueString found a leading prompt character executing command \"%s\" (%d ms)",
                           command, int(elapsed));
                return FacadeFailure::kUnexpectedAnswer;
            }
            if (i == 0 && !emptyIsValue) return FacadeFailure::kUnexpectedAnswer;
            std::memcpy(dest, value, i + 1);
            return FacadeResult::Done();
        },
        emptyIsValue);
    return Fetched(log, "GetValueString", result, command, dest, elapsed);
}

FacadeResult Quar_protocol::GetValueLong(const char* command, unsigned timeoutMs, int32_t* out) {
    if (!command || !out) return FacadeFailure::kMissingArgument;
    unsigned elapsed = 0;
    long value = 0;
    const FacadeResult result =
        ThreeAttempts(protocol.get(), command, timeoutMs, &elapsed, [&](const char* answer) -> FacadeResult {
            const char* p = std::strchr(answer, '\r');
            p = p ? p + 1 : answer;
            if (*p == '\n') ++p;
            if (std::sscanf(p, "%ld", &value) != 1) return FacadeFailure::kUnexpectedAnswer;
            // A number the field cannot hold would come back as another one.
            if (value < INT32_MIN || value > INT32_MAX) return FacadeFailure::kUnexpectedAnswer;
            *out = static_cast<int32_t>(value);
            return FacadeResult::Done();
        });
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    return Fetched(log, "GetValueLong", result, command, text, elapsed);
}

// ------------------------------------------------------------ GetInstInfo

FacadeResult Quar_protocol::GetInstInfo(uint32_t mask, uint32_t optional) {
    failedMask = 0;
    emptyMask = 0;
    if (Unflagged(log, mask | optional, "GetInstInfo")) return FacadeResult::Value(0);
    FacadeResult result = FacadeResult::Done(), last = FacadeResult::Value(0);
    for (uint32_t pending = mask | optional, previous = 0; pending != 0 && pending != previous;) {
        previous = pending;
        if (last == FacadeFailure::kEcho || last == FacadeFailure::kNoAnswer) {
            result = last;
            failedMask |= pending & mask;
            break;
        }
        if (last.Failed()) result = FacadeFailure::kRestoreIncomplete;
        const st::Bit* row = st::FirstToGet(pending);
        if (!row) break;
        const uint32_t bit = row->bit;
        pending &= ~bit;
        last = GetOneValue(bit);
        // The row set its own bit (or chose not to); it counts as success.
        // An optional value the device does not give is no failure.
        if (last == FacadeResult::Done())
            instInfo.validMask |= bit;
        else if (last == kRowSetItsBit || ((optional & bit) && !(mask & bit)))
            last = FacadeResult::Done();
        else if (last == FacadeFailure::kEmptyAnswer)
            emptyMask |= bit;
        else if (last.Failed())
            failedMask |= bit;
    }
    return Concluded(log, result, last, "GetInstInfo could not collect all settings");
}

// One value of a row: "get -word" into its field, as text or number.
FacadeResult Quar_protocol::GetValue(const char* word, const st::Value& v, InstInfo& ii) {
    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "get -%s", word);
    if (v.kind == st::Kind::Number) return GetValueLong(cmd, kValueTimeoutMs, st::NumberOf(ii, v));
    return GetValueString(cmd, kValueTimeoutMs, st::TextOf(ii, v), v.size - 1);
}

// A slot answered without a value is empty, and one the device answers
// "Unsupported" it does not have. One refused ("ERROR"), unanswered or
// longer than its field holds a value the device did not give: it is kept
// in failedSlots (and asked again by a retry, which asks only those). Once
// the device stopped answering the slots after are not asked. Returns the
// slot's own result (1 when it was answered, with or without a value).
FacadeResult Quar_protocol::GetSlot(const char* command, int slot, FacadeResult* failure) {
    const uint32_t slotBit = 1u << slot;
    if (!(slotsToAsk & slotBit)) return FacadeResult::Done();
    failedSlots &= ~slotBit;
    char* value = instInfo.cal[slot];
    FacadeResult r = *failure;
    if (r != FacadeFailure::kNoAnswer && r != FacadeFailure::kEcho)
        r = ReadText(command, kValueTimeoutMs, value, Chars(instInfo.cal[slot]), true);
    if (r == FacadeResult::Done()) return r;
    value[0] = '\0';
    if (r == FacadeFailure::kRejected && std::strstr(protocol->answerBuffer.data(), "Unsupported"))
        return FacadeResult::Done();
    failedSlots |= slotBit;
    *failure = r;
    return r;
}

// A device with fewer slots than the table refuses those past its last one:
// refusals after the last slot it answered end its list and lose nothing.
// A slot refused between answered ones, or not answered, stays failed.
FacadeResult Quar_protocol::EndOfSlots(const FacadeResult* results, int count, FacadeResult failure) {
    for (int i = count - 1; i >= 0 && results[i] != FacadeResult::Done(); --i) {
        if (results[i] != FacadeFailure::kRejected) return failure;
        failedSlots &= ~(1u << i);
    }
    for (int i = 0; i < count; ++i)
        if (failedSlots & (1u << i)) return failure;
    return FacadeResult::Value(0);
}

FacadeResult Quar_protocol::GetOneValue(uint32_t bit) {
    const st::Bit* row = st::BitRow(bit);
    if (!row) return FacadeResult::Value(0);
    InstInfo& ii = instInfo;
    const int type = deviceType;
    const st::Value& first = st::kValues[row->values[0] == st::vNone ? 0 : row->values[0]];
    switch (row->form) {
    case st::Form::Plain:
    case st::Form::UserValues:
        return GetValue(WordFor(*row, type), first, ii);
    case st::Form::Serial: {
        FacadeResult r = FacadeFailure::kUnexpectedAnswer;
        for (int k = 0; k < 3; ++k) {
            char value[sizeof ii.sn];
            value[0] = '\0';
            r = GetValueString("get -sn", kValueTimeoutMs, value, Chars(ii.sn));
            if (r == FacadeResult::Done() && std::strstr(value, "OK")) r = FacadeFailure::kUnexpectedAnswer;
            if (r == FacadeResult::Done()) {
                std::memcpy(ii.sn, value, sizeof value);
                break;
            }
        }
        return r;
    }
    case st::Form::Optional:
        // A failure does not count; only a value read sets the bit.
        if (GetValue(row->word, first, ii) == FacadeResult::Done()) ii.validMask |= bit;
        return kRowSetItsBit;
    case st::Form::Laser: {
        FacadeResult failure = FacadeResult::Value(0);
        for (const auto& laser : st::kLaser) {
            char cmd[32];
            std::snprintf(cmd, sizeof cmd, "get -%s", laser.word);
            GetSlot(cmd, laser.slot, &failure);
        }
        // The values read go back whatever else failed.
        for (const auto& laser : st::kLaser)
            if (ii.cal[laser.slot][0]) ii.validMask |= bit;
        return failure.Failed() ? failure : FacadeResult::Done();
    }
    case st::Form::CalSlots: {
        // Every slot: an empty one may stand between used ones.
        FacadeResult failure = FacadeResult::Value(0);
        const int count = st::CalSlotCount(type);
        std::vector<FacadeResult> results;
        results.reserve(kInstCalSlots);
        for (int i = 0; i < count; ++i) {
            char cmd[32];
            st::CalCommand(cmd, sizeof cmd, "get", type, i);
            results.push_back(GetSlot(cmd, i, &failure));
        }
        failure = EndOfSlots(results.data(), count, failure);
        ii.validMask |= bit;
        return failure.Failed() ? failure : FacadeResult::Done();
    }
    case st::Form::HadjTau: {
        // tau is asked only when hadj was there; either makes the bit.
        bool any = GetValue(row->word, first, ii) == FacadeResult::Done();
        if (any) GetValue("tau", st::kValues[row->values[1]], ii);
        if (any) ii.validMask |= bit;
        return kRowSetItsBit;
    }
    case st::Form::PSet: {
        FacadeResult r = GetValue(row->word, first, ii);
        if (r == FacadeResult::Done() && type == kDeviceTypeSorvelISX) {
            r = GetValue("pv", st::kValues[row->values[1]], ii);
            GetValue("c76", st::kValues[row->values[2]], ii);
        }
        return r;
    }
    case st::Form::EqnRecords:
        return GetRecords_Serial(&eqnRecords, kRecordKindEqn);
    case st::Form::UserRecords:
        return GetRecords_Serial(&userRecords, kRecordKindUser);
    }
    return FacadeResult::Value(0);
}

// ------------------------------------------------------------ SetInstInfo

FacadeResult Quar_protocol::SetText(const char* command, const char* value, const char* what,
                                    unsigned timeoutMs) {
    char answer[64];
    uint32_t elapsed = 0;
    const FacadeResult r = Exchange(command, timeoutMs, answer, sizeof answer, &elapsed);
    if (r.Count() > 0 && std::strstr(answer, "OK")) {
        LogMessage(log, LogLevel::Result, kSource, "SetInstInfo set %s to \"%s\" (%d ms)", what, value,
                   int(elapsed));
        return FacadeResult::Done();
    }
    return r;
}

FacadeResult Quar_protocol::SetInstInfo(uint32_t mask) {
    if (Unflagged(log, mask, "SetInstInfo")) return FacadeResult::Value(0);
    FacadeResult result = FacadeResult::Done(), last = FacadeResult::Value(0);
    for (uint32_t pending = mask, previous = 0; pending != 0;) {
        if (last == FacadeFailure::kEcho || last == FacadeFailure::kRelayActive ||
            last == FacadeFailure::kNoAnswer) {
            result = last;
            break;
        }
        if (last.Failed()) result = FacadeFailure::kRestoreIncomplete;
        if (pending == previous) {
            last = FacadeFailure::kUnexpectedAnswer;
            break;
        }
        previous = pending;
        if (const st::Bit* row = st::FirstToSet(pending)) {
            pending &= ~row->bit;
            last = SetOneValue(*row);
        }
    }
    return Concluded(log, result, last, "SetInstInfo could not restore all settings");
}

// One value of a row: "set -word value", logged under `what`.
FacadeResult Quar_protocol::SetValue(const char* word, const st::Value& v, const char* what) {
    char value[24];
    const char* text = value;
    if (v.kind == st::Kind::Number)
        std::snprintf(value, sizeof value, "%ld", long(*st::NumberOf(instInfo, v)));
    else
        text = st::TextOf(instInfo, v);
    char cmd[600];
    std::snprintf(cmd, sizeof cmd, "set -%s %s\r", word, text);
    return SetText(cmd, text, what, kValueTimeoutMs);
}

FacadeResult Quar_protocol::SetSerial() {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "set -sn %s\r", instInfo.sn);
    FacadeResult r = FacadeResult::Value(0);
    for (int k = 0; k < 3; ++k) {
        char answer[64];
        uint32_t elapsed = 0;
        r = Exchange(cmd, 4000, answer, sizeof answer, &elapsed);
        if (r.Count() > 0 && std::strstr(answer, "OK")) {
            LogMessage(log, LogLevel::Result, kSource,
                       "SetInstInfo set device serial number to \"%s\" (%d ms)", instInfo.sn, int(elapsed));
            r = FacadeResult::Done();
            break;
        }
    }
    return r == FacadeFailure::kRejected ? FacadeFailure::kSerialRefused : r;
}

FacadeResult Quar_protocol::SetCalSlots() {
    const int type = deviceType;
    FacadeResult r = FacadeResult::Value(0);
    for (int i = 0; i < st::CalSlotCount(type); ++i) {
        // An empty slot stays empty; the slots after it still go back.
        if (!instInfo.cal[i][0]) continue;
        char word[32];
        st::CalCommand(word, sizeof word, "set", type, i);
        // The command word, a blank, the whole slot text and the line end.
        char cmd[sizeof word + sizeof instInfo.cal[i] + 2];
        std::snprintf(cmd, sizeof cmd, "%s %s\r", word, instInfo.cal[i]);
        char answer[64];
        uint32_t elapsed = 0;
        FacadeResult one = Exchange(cmd, kValueTimeoutMs, answer, sizeof answer, &elapsed);
        if (one.Count() > 0 && std::strstr(answer, "OK")) {
            LogMessage(log, LogLevel::Result, kSource, "SetInstInfo set cal %d to \"%s\" (%d ms)", i,
                       instInfo.cal[i], int(elapsed));
            one = FacadeResult::Done();
        }
        r = Worst(r, one);
    }
    return r;
}

FacadeResult Quar_protocol::SetOneValue(const st::Bit& row) {
    InstInfo& ii = instInfo;
    const int type = deviceType;
    const st::Value& first = st::kValues[row.values[0] == st::vNone ? 0 : row.values[0]];
    switch (row.form) {
    case st::Form::Plain:
    case st::Form::Optional:
    case st::Form::UserValues:
        return SetValue(WordFor(row, type), first, row.setName);
    case st::Form::Serial:
        return SetSerial();
    case st::Form::Laser: {
        FacadeResult r = FacadeResult::Value(0);
        for (const auto& laser : st::kLaser) {
            const char* value = ii.cal[laser.slot];
            if ((laser.slot == 0 || laser.slot == 7) && !value[0]) continue;
            char cmd[sizeof ii.cal[0] + 32];
            std::snprintf(cmd, sizeof cmd, "set -%s %s\r", laser.word, value);
            r = Worst(r, SetText(cmd, value, laser.word, kValueTimeoutMs));
        }
        return r;
    }
    case st::Form::CalSlots:
        return SetCalSlots();
    case st::Form::HadjTau: {
        const FacadeResult r = SetValue("tau", st::kValues[row.values[1]], "tau");
        return Worst(r, SetValue(row.word, first, "hadj"));
    }
    case st::Form::PSet: {
        FacadeResult r = SetValue(row.word, first, "-p");
        if (type == kDeviceTypeSorvelISX) {
            r = Worst(r, SetValue("pv", st::kValues[row.values[1]], "-pv"));
            if (ii.calprefs[0]) {
                const FacadeResult c = SetValue("c76", st::kValues[row.values[2]], "-c76");
                // The calibration preferences are optional.
                if (!r.Failed()) r = c.Failed() ? FacadeResult::Value(0) : c;
            }
        }
        return r;
    }
    case st::Form::EqnRecords:
        SendOKCommand("reset -eqn\r");
        return SetRecords_Serial(&eqnRecords, kRecordKindEqn);
    case st::Form::UserRecords:
        SendOKCommand("reset -users\r");
        return SetRecords_Serial(&userRecords, kRecordKindUser);
    }
    return FacadeResult::Value(0);
}

FacadeResult Quar_protocol::SendOKCommand(const char* command) {
    if (!command) return FacadeFailure::kMissingArgument;
    FacadeResult r = FacadeResult::Value(0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        char answer[128];
        uint32_t elapsed = 0;
        r = Exchange(command, 9500, answer, sizeof answer, &elapsed);
        if (std::strstr(command, "user")) {
            LogMessage(log, LogLevel::Failure, kSource, "\"%s\" returned %d (%d ms)", command, r.Code(),
                       int(elapsed));
            return r;
        }
        if (r.Count() > 0 && std::strstr(answer, "OK")) return FacadeResult::Done();
        LogMessage(log, LogLevel::Failure, kSource, "\"%s\" failed with error %d (%d ms)", command, r.Code(),
                   int(elapsed));
        SleepMs(1000);
    }
    return r;
}

// ------------------------------------------------------------ record sets

FacadeResult Quar_protocol::GetRecords_Serial(InstRecordList* list, int kind) {
    const char* word = RecordWord(kind);
    if (!word) {
        LogMessage(log, LogLevel::Result, kSource, "GetRecords_Serial found an unexpected record type \"%d\"",
                   kind);
        return FacadeFailure::kBadRecordKind;
    }
    if (!list) return FacadeFailure::kMissingArgument;
    if (list->records) {
        LogMessage(log, LogLevel::Result, kSource, "GetRecords_Serial found a non-null \"%s\" set", word);
        FreeRecords(list);
    }
    list->count = 0;

    char cmd[32];
    char answer[32];
    std::snprintf(cmd, sizeof cmd, "get -%s\r", word);
    int count = 0;
    const FacadeResult r = Exchange(cmd, kValueTimeoutMs, answer, sizeof answer, nullptr);
    const bool reported = r.Count() > 0;
    if (!reported) {
        // The instrument does not say: ask for records until it refuses one.
        count = kind == kRecordKindEqn ? 100 : 25;
    } else if (std::sscanf(answer, " %d", &count) != 1 || count < 0) {
        count = 0;
    }
    if (count > kMaxRecords) count = kMaxRecords;
    if (count == 0) {
        LogMessage(log, LogLevel::Result, kSource, "GetRecords_Serial found no \"%s\" records in instrument",
                   word);
        return FacadeResult::Value(0);
    }
    LogMessage(log, LogLevel::Result, kSource, "GetRecords_Serial instrument reports %d \"%s\" records",
               count, word);
    list->records.reset(new (std::nothrow) InstRecord[count]());
    if (!list->records) {
        LogMessage(log, LogLevel::Result, kSource,
                   "GetRecords_Serial couldn't allocate memory for %d records", count);
        return FacadeFailure::kNoMemory;
    }
    InstRecord* const records = list->records.get();
    // Without a count the records end at the first one refused; with one,
    // a record that cannot be read does not take the later ones with it.
    int read = 0;
    FacadeResult failure = FacadeResult::Value(0);
    for (int i = 0; i < count; ++i) {
        std::snprintf(cmd, sizeof cmd, "get -%s %d", word, i);
        const FacadeResult g =
            GetValueString(cmd, kValueTimeoutMs, records[read].text, Chars(records[read].text));
        if (!g.Failed()) {
            ++read;
            continue;
        }
        records[read].text[0] = '\0';
        if (!reported) break;
        failure = g;
        if (g == FacadeFailure::kNoAnswer || g == FacadeFailure::kEcho) break;
    }
    LogMessage(log, LogLevel::Result, kSource, "GetRecords_Serial retrieved %d of %d \"%s\" records", read,
               count, word);
    list->count = read;
    return failure.Failed() ? FacadeFailure::kRestoreIncomplete : FacadeResult::Done();
}

FacadeResult Quar_protocol::SetRecords_Serial(InstRecordList* list, int kind) {
    const char* word = RecordWord(kind);
    if (!word) {
        LogMessage(log, LogLevel::Result, kSource, "SetRecords_Serial found an unexpected record type \"%d\"",
                   kind);
        return FacadeFailure::kBadRecordKind;
    }
    if (!list || !list->records || list->count <= 0) {
        LogMessage(log, LogLevel::Result, kSource, "SetRecords_Serial found an empty \"%s\" set", word);
        return FacadeResult::Value(0);
    }
    AlphabetizeRecords(list, kind);
    int sent = 0;
    for (int i = 0; i < list->count && list->records[i].text[0]; ++i) {
        const InstRecord& rec = list->records[i];
        // Large enough for the longest record: a cut line would lose its end.
        char cmd[sizeof rec.text + 32];
        std::snprintf(cmd, sizeof cmd, "set -%s %d %s\r", word, i, rec.text);
        char answer[32];
        uint32_t elapsed = 0;
        const FacadeResult r = Exchange(cmd, kValueTimeoutMs, answer, sizeof answer, &elapsed);
        if (r.Count() > 0 && std::strstr(answer, "OK")) {
            LogMessage(log, LogLevel::Result, kSource, "SetRecords_Serial set \"%s\" %d to \"%s\" (%d ms)",
                       word, i, rec.text, int(elapsed));
            ++sent;
        }
    }
    LogMessage(log, LogLevel::Result, kSource, "SetRecords_Serial retrieved %d of %d \"%s\" records", sent,
               list->count, word);
    return FacadeResult::Done();
}

bool RecordPrecedes(const InstRecord& a, const InstRecord& b) {
    for (int i = 0; i < 32; ++i) {
        const unsigned char ca = static_cast<unsigned char>(a.name[i]);
        const unsigned char cb = static_cast<unsigned char>(b.name[i]);
        // Equal names keep their order: a set sorted once stays as it is.
        if (ca == 0) return cb != 0;
        if (cb == 0) return false;
        const int ua = std::toupper(ca), ub = std::toupper(cb);
        if (ua < ub) return true;
        if (ua > ub) return false;
    }
    return false;
}

FacadeResult Quar_protocol::AlphabetizeRecords(InstRecordList* list, int kind) {
    if (!RecordWord(kind)) {
        LogMessage(log, LogLevel::Result, kSource,
                   "AlphabetizeRecords found an unexpected record type \"%d\"", kind);
        return FacadeFailure::kBadRecordKind;
    }
    ExtractNames(list, kind);
    if (!list || !list->records) return FacadeResult::Done();
    InstRecord* rec = list->records.get();
    for (int i = 1; i < list->count; ++i) {
        if (!RecordPrecedes(rec[i], rec[i - 1])) continue;
        const InstRecord taken = rec[i];
        int j = i;
        while (j > 0 && RecordPrecedes(taken, rec[j - 1])) {
            rec[j] = rec[j - 1];
            --j;
        }
        rec[j] = taken;
    }
    return FacadeResult::Done();
}

void DecodeBase64Group(const char* group, unsigned char out[3]) {
    auto value = [](char c) -> unsigned {
        if (c >= 'A' && c <= 'Z') return unsigned(c - 'A');
        if (c >= 'a' && c <= 'z') return unsigned(c - 'a') + 26;
        if (c >= '0' && c <= '9') return unsigned(c - '0') + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return 0;
    };
    const unsigned v = value(group[0]) << 18 | value(group[1]) << 12 | value(group[2]) << 6 | value(group[3]);
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
}

FacadeResult Quar_protocol::ExtractNames(InstRecordList* list, int kind) {
    if (!list || !list->records) {
        LogMessage(log, LogLevel::Result, kSource, "ExtractNames found an null record pointer");
        return FacadeFailure::kMissingArgument;
    }
    if (!RecordWord(kind)) {
        LogMessage(log, LogLevel::Result, kSource, "ExtractNames found an unexpected record type \"%d\"",
                   kind);
        return FacadeFailure::kBadRecordKind;
    }
    for (int r = 0; r < list->count; ++r) {
        InstRecord& rec = list->records[r];
        rec.name[0] = '\0';
        if (kind == kRecordKindEqn) {
            int i = 0;
            for (; i < 20 && rec.text[i] && rec.text[i] != ' '; ++i) {
                char c = rec.text[i];
                rec.name[i] = c == '_' ? ' ' : c == '`' ? ',' : c;
            }
            rec.name[i] = '\0';
            continue;
        }
        // User records: Base64 text of tab-separated fields, the fourth of
        // which is the user's name. A record with fewer fields gets an empty
        // name.
        unsigned char decoded[(sizeof rec.text / 4 + 1) * 3 + 1];
        std::size_t len = 0;
        const std::size_t textLen = strnlen(rec.text, sizeof rec.text);
        for (std::size_t at = 0; at < textLen; at += 4) {
            char group[4] = {};
            for (std::size_t k = 0; k < 4 && at + k < textLen; ++k) group[k] = rec.text[at + k];
            DecodeBase64Group(group, decoded + len);
            len += 3;
        }
        decoded[len] = '\0';
        const char* p = reinterpret_cast<const char*>(decoded);
        for (int tabs = 0; tabs < 3 && p; ++tabs) {
            p = std::strchr(p, '\t');
            if (p) ++p;
        }
        if (!p) continue;
        int i = 0;
        for (; i < 9 && p[i] && p[i] != '\t'; ++i) rec.name[i] = p[i];
        rec.name[i] = '\0';
    }
    return FacadeResult::Done();
}

// ------------------------------------------------------------ save / restore

void Quar_protocol::NoteUncaptured(const char* name) {
    const std::size_t used = std::strlen(uncaptured);
    std::snprintf(uncaptured + used, sizeof uncaptured - used, "%s%s", used ? ", " : "", name);
    LogMessage(log, LogLevel::Failure, kSource, "QPSaveInfo could not read %s from the device", name);
}

FacadeResult Quar_protocol::RetryUncaptured(FacadeResult result) {
    // The last value's own failure (refused, not understood, or held empty,
    // which is nothing lost) ends the pass as another value's would.
    if (OneValueFailed(result)) result = FacadeFailure::kRestoreIncomplete;
    if (result != FacadeFailure::kRestoreIncomplete || failedMask == 0) return result;
    // What failed again, or went unasked because the device stopped
    // answering, stays failed.
    slotsToAsk = failedSlots;
    GetInstInfo(failedMask);
    slotsToAsk = kEverySlot;
    for (std::size_t b = 0; b < st::kBitCount; ++b) {
        const st::Bit& row = st::kBits[b];
        if (!(failedMask & row.bit)) continue;
        if (row.form == st::Form::Laser) {
            for (const auto& laser : st::kLaser)
                if (failedSlots & (1u << laser.slot)) NoteUncaptured(laser.word);
        } else if (row.form == st::Form::CalSlots) {
            for (int i = 0; i < st::CalSlotCount(deviceType); ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "cal%02d", i);
                if (failedSlots & (1u << i)) NoteUncaptured(name);
            }
        } else {
            NoteUncaptured(row.values[0] != st::vNone ? st::kValues[row.values[0]].label : row.word);
        }
    }
    return failedMask ? FacadeFailure::kRestoreIncomplete : FacadeResult::Done();
}

FacadeResult Quar_protocol::RetryLoggerUncaptured(uint32_t requested, uint32_t* done, FacadeResult result) {
    // Only values with a place in the settings file can be lost.
    uint32_t kept = 0;
    for (const st::LoggerValue& v : st::kLoggerValues) kept |= v.bit;
    // What the logger keeps (its trait is known after the first pass) but
    // did not give: refused, unanswered or not understood. A value it
    // answered without (an empty site, no position) is nothing lost.
    uint32_t empty = protocol->emptySettings;
    auto missing = [&] { return protocol->HeldSettings(requested) & kept & ~*done & ~empty; };
    uint32_t again = missing();
    if (again == 0) return result;
    protocol->GetSettings(&settings, &again);
    *done |= again;
    empty |= protocol->emptySettings;
    const uint32_t lost = missing();
    for (const st::LoggerValue& v : st::kLoggerValues)
        if (lost & v.bit) NoteUncaptured(v.key);
    return lost ? FacadeFailure::kRestoreIncomplete : result;
}

namespace {

// The sensor values the capture could not read (those an earlier settings
// file gave are back) named; FacadeFailure::kRestoreIncomplete when there are any.
FacadeResult SensorUncaptured(Quar_protocol& qp) {
    const QuarSDI12& s = *qp.sdi;
    const struct {
        unsigned bit;
        const char* name;
        const char* value;
    } values[] = {{QuarSDI12::kUnreadSerial, "sn", s.serialNumber},
                  {QuarSDI12::kUnreadCalibration, "calibration", s.calX4},
                  {QuarSDI12::kUnreadCalibration2, "calibration2", s.calXa},
                  {QuarSDI12::kUnreadCalibration3, "calibration3", s.calXO}};
    FacadeResult result = FacadeResult::Done();
    for (const auto& v : values) {
        if (!(s.unread & v.bit) || v.value[0]) continue;
        qp.NoteUncaptured(v.name);
        result = FacadeFailure::kRestoreIncomplete;
    }
    return result;
}

}  // namespace

FacadeResult Quar_protocol::QPSaveInfo(const char* path) {
    FacadeResult r = QPCaptureInfo();
    if (r.Failed() && r != FacadeFailure::kRestoreIncomplete) return r;
    if (SettingsFamilyOf(deviceType) == SettingsFamily::Sensor) {
        AdoptEarlierSensorFile(this, path);
        if (QPSensorUncaptured().Failed()) r = FacadeFailure::kRestoreIncomplete;
    }
    const FacadeResult w = QPKeepInfo(path);
    return w.Failed() ? w : r;
}

FacadeResult Quar_protocol::QPSensorUncaptured() { return SensorUncaptured(*this); }

FacadeResult Quar_protocol::QPCaptureInfo() {
    const st::TypeRow* typeRow = st::TypeRowOf(deviceType);
    if (!typeRow) return FacadeFailure::kNotForDevice;
    FacadeResult result = FacadeResult::Done();
    uint32_t m = 0;
    FacadeResult r = FacadeResult::Value(0);
    const SettingsFamily family = SettingsFamilyOf(deviceType);
    const bool logger = family == SettingsFamily::Logger;
    uint32_t mask = st::RequestMask(*typeRow, deviceInfo, settings);
    uncaptured[0] = '\0';
    if (logger) {
        const uint32_t requested = mask;
        r = FromInstrument(protocol->GetSettings(&settings, &mask));
        m = mask;
        if (!r.Failed() || r == FacadeFailure::kRestoreIncomplete)
            r = RetryLoggerUncaptured(requested, &m, r);
    } else if (family == SettingsFamily::Sensor) {
        r = FromSensor(sdi->SDIGetSensorInfo());
    } else {
        if (deviceType == kDeviceTypeSorvelSix) {
            char answer[32];
            uint32_t elapsed = 0;
            const FacadeResult s = Exchange("set -sensor 0\r", 2000, answer, sizeof answer, &elapsed);
            if (s.Count() > 0 && std::strstr(answer, "OK"))
                LogMessage(log, LogLevel::Result, kSource, "QPSaveInfo set SVL6 sensor type to '0' (%d ms)",
                           int(elapsed));
            else if (s.Count() == 0)
                LogMessage(log, LogLevel::Result, kSource,
                           "QPSaveInfo received error %d setting SVL6 sensor type to '0' (%d ms)", s.Code(),
                           int(elapsed));
        }
        r = GetInstInfo(mask, st::OptionalMask(*typeRow, deviceInfo, settings));
        r = RetryUncaptured(r);
        m = instInfo.validMask;
    }
    if (logger && r == FacadeFailure::kNoName) {
        settingsCaptured = false;
        savedMask = 0;
        LogMessage(log, LogLevel::Result, kSource,
                   "QPSaveInfo does not save data for an uninitialized device");
        return FacadeFailure::kNeverSetUp;
    }
    if (r == FacadeFailure::kRestoreIncomplete) {
        result = FacadeFailure::kRestoreIncomplete;
    } else if (r.Failed()) {
        LogMessage(log, LogLevel::Failure, kSource,
                   "QPSaveInfo received error %d trying to collect device settings", r.Code());
        return r;
    }
    settingsCaptured = true;
    savedMask = m;
    return result;
}

FacadeResult Quar_protocol::QPKeepInfo(const char* path) {
    // A file left by an earlier run may hold the only good copy (that run
    // may have failed after the device's settings were erased): keep it.
    FacadeResult w = KeepEarlierInfoFile(this, path, nullptr, 0);
    if (!w.Failed()) w = WriteInfoFile(this, path);
    if (w.Failed()) {
        LogMessage(log, LogLevel::Failure, kSource,
                   "QPSaveInfo received error %d trying to save device settings to a temp file", w.Code());
        return w;
    }
    LogMessage(log, LogLevel::Result, kSource,
               "QPSaveInfo successfully retrieved and saved device settings to a temp file");
    return FacadeResult::Done();
}

FacadeResult Quar_protocol::QPRestoreInfo(const char* path, const char* newSerial) {
    if (!settingsCaptured) {
        const FacadeResult r = ReadInfoFile(this, path);
        if (r.Failed()) {
            LogMessage(log, LogLevel::Failure, kSource,
                       "QPRestoreInfo received error %d trying to read device settings from %s", r.Code(),
                       path ? path : "");
            return r;
        }
        settingsCaptured = true;
        settings.validMask = savedMask;
        uncaptured[0] = '\0';
    }
    FacadeResult r = FacadeResult::Value(0);
    const SettingsFamily family = SettingsFamilyOf(deviceType);
    if (family == SettingsFamily::Logger) {
        if (newSerial) {
            std::snprintf(settings.serialNumber, sizeof settings.serialNumber, "%.15s", newSerial);
            settings.validMask |= 0x2;
        }
        // The serial number goes back to a device with a device ID too: the
        // update erased it as much as any other value.
        uint32_t mask = settings.validMask;
        r = FromInstrument(protocol->SetSettings(&settings, &mask));
        settings.validMask = mask;
        if (!((!r.Failed() || r == FacadeFailure::kRestoreIncomplete) && mask != 0)) {
            LogMessage(log, LogLevel::Failure, kSource,
                       "QPRestoreInfo received error %d trying to upload device settings", r.Code());
            return r;
        }
    } else if (family == SettingsFamily::Sensor) {
        LearnSensorType(this);
        r = FromSensor(sdi->SDISetSensorInfo());
    } else if (family == SettingsFamily::Instrument) {
        if (newSerial) {
            std::snprintf(instInfo.sn, sizeof instInfo.sn, "%.15s", newSerial);
            instInfo.validMask |= 0x2;
        }
        r = SetInstInfo(instInfo.validMask);
    } else {
        return FacadeFailure::kNotForDevice;
    }
    LogMessage(log, LogLevel::Result, kSource, "QPRestoreInfo successfully restored device setting");
    return r;
}
