/*
 * Builds the JSON Lines events of a run and reads run reports back. Every event goes through
 * WriteFor, which sets time, port and event name first and then merges the event's own fields;
 * ordered_json keeps that order in the line. Result events and summary entries share PutFacts and
 * ResultFields, so both carry the same field names, and RunReportFromJson can read either of them
 * back. Progress remembers the last percent written, so a repeated value makes no line.
 */
#include "app/json_events.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <utility>

namespace app {

namespace {

// A text, or null where there is none.
Json PathOrNull(const std::string& path) { return path.empty() ? Json(nullptr) : Json(path); }

// A missing key, or one that holds no string, gives the empty string, so a null written by
// PathOrNull reads back as empty.
std::string TextOf(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key or a value of the wrong JSON type gives otherwise. Booleans need their own test
// because a JSON boolean is not a number; for any other T, a number is accepted and converted to T
// by get.
template <typename T>
T ValueOf(const Json& object, const char* key, T otherwise) {
    const auto it = object.find(key);
    if (it == object.end()) return otherwise;
    if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : otherwise;
    } else {
        return it->is_number() ? it->get<T>() : otherwise;
    }
}

// Device, Result and SummaryEntry all use this, so the device facts carry the same names
// everywhere, and RunReportFromJson reads them under those names.
void PutFacts(Json& object, const DeviceFacts& facts) {
    object["device"] = facts.device;
    object["type"] = facts.type;
    object["serialNumber"] = facts.serialNumber;
    object["firmwareBefore"] = facts.firmwareBefore;
    object["firmwareAfter"] = facts.firmwareAfter;
    object["firmwareTarget"] = facts.firmwareTarget;
}

}  // namespace

// Empty paths and failure texts are written as null rather than "". Seconds are rounded to three
// places, so 12.34567 becomes round(12345.67) / 1000 = 12.346.
Json ResultFields(const RunReport& r) {
    Json object;
    object["exitStatus"] = r.exitStatus;
    object["resultCode"] = r.resultCode;
    object["outcome"] = r.outcome;
    object["settingsRestored"] = r.settingsRestored;
    object["settingsFile"] = PathOrNull(r.settingsFile);
    object["log"] = PathOrNull(r.log);
    // Milliseconds are as far as a run's length means anything.
    object["seconds"] = std::round(r.seconds * 1000.0) / 1000.0;
    object["incompleteFirmware"] = r.incompleteFirmware;
    object["failure"] = PathOrNull(r.failure);
    object["title"] = PathOrNull(r.title);
    object["reason"] = PathOrNull(r.reason);
    return object;
}

// Port comes first, then the device facts, then the result fields; update appends keys the object
// does not yet hold.
Json SummaryEntry(const RunReport& r) {
    Json object;
    object["port"] = r.port;
    PutFacts(object, r.device);
    object.update(ResultFields(r));
    return object;
}

// A value that is not an object gives a default report. Outcome and settingsRestored are replaced
// only when their key is present, because their defaults ("none", "n/a") are not empty; a present
// key holding no string, such as null, gives "". The other texts default to empty, so TextOf alone
// is enough for them.
RunReport RunReportFromJson(const Json& o) {
    RunReport r;
    if (!o.is_object()) return r;
    r.port = TextOf(o, "port");
    r.exitStatus = ValueOf(o, "exitStatus", r.exitStatus);
    r.resultCode = ValueOf(o, "resultCode", r.resultCode);
    if (o.contains("outcome")) r.outcome = TextOf(o, "outcome");
    if (o.contains("settingsRestored")) r.settingsRestored = TextOf(o, "settingsRestored");
    r.settingsFile = TextOf(o, "settingsFile");
    r.log = TextOf(o, "log");
    r.seconds = ValueOf(o, "seconds", r.seconds);
    r.incompleteFirmware = ValueOf(o, "incompleteFirmware", r.incompleteFirmware);
    r.device.device = TextOf(o, "device");
    r.device.serialNumber = TextOf(o, "serialNumber");
    r.device.firmwareBefore = TextOf(o, "firmwareBefore");
    r.device.firmwareAfter = TextOf(o, "firmwareAfter");
    r.device.type = TextOf(o, "type");
    r.device.firmwareTarget = TextOf(o, "firmwareTarget");
    r.failure = TextOf(o, "failure");
    r.title = TextOf(o, "title");
    r.reason = TextOf(o, "reason");
    return r;
}

// Example: 1500 ms after a whole second gives millis 500, and tm_gmtoff of -19800 s gives offset
// -330 minutes, written as "-05:30" (330 / 60 = 5, 330 % 60 = 30). The result is empty when
// localtime_r fails.
std::string EventTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since = when.time_since_epoch();
    const time_t seconds = static_cast<time_t>(duration_cast<std::chrono::seconds>(since).count());
    const long millis = static_cast<long>(duration_cast<milliseconds>(since).count() % 1000);
    struct tm local {};
    if (!localtime_r(&seconds, &local)) return std::string();
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03ld%c%02ld:%02ld", stamp, millis, offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
    return text;
}

// Kinds run from 0 to kMsgPlain, and the static_assert keeps the table the same length as that
// range; kind 1 gives "error", and any value outside the range gives "plain".
const char* MessageKindWord(int kind) {
    static constexpr const char* kWords[] = {"warning", "error", "information", "confirmation", "plain"};
    static_assert(std::size(kWords) == kMsgPlain + 1);
    return kind >= 0 && kind <= kMsgPlain ? kWords[kind] : "plain";
}

JsonEvents::JsonEvents(std::FILE* o, std::string p) : out(o), port(std::move(p)) {}

void JsonEvents::SetPort(std::string name) { port = std::move(name); }

// Uses the port held at the time of the call, so events after SetPort carry the settled name.
void JsonEvents::Write(const std::string& event, const Json& fields) { WriteFor(port, event, fields); }

// update overwrites keys that are already set, so a field named time, port or event would replace
// the leading value.
void JsonEvents::WriteFor(const std::string& portName, const std::string& event, const Json& fields) {
    Json object;
    object["time"] = EventTime(std::chrono::system_clock::now());
    object["port"] = portName;
    object["event"] = event;
    object.update(fields);
    // Texts from a device may hold bytes that are no UTF-8: they are replaced,
    // never allowed to end the run.
    const std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

void JsonEvents::Status(const std::string& text) { Write("status", {{"text", text}}); }

// lastPercent starts at -1, so the first call always writes; the calls 40, 40, 41 write two lines.
void JsonEvents::Progress(int percent) {
    if (percent == lastPercent) return;
    lastPercent = percent;
    Write("progress", {{"percent", percent}});
}

// The failure's key is added only when the message names a failure.
void JsonEvents::Message(const app::Message& message) {
    Json fields = {{"title", message.title}, {"text", message.text}, {"kind", MessageKindWord(message.kind)}};
    if (message.failure != FailureId::None) fields["failure"] = FailureRowOf(message.failure).key;
    Write("message", fields);
}

void JsonEvents::Question(const std::string& title, const std::string& text, bool ok) {
    Write("question", {{"title", title}, {"text", text}, {"answer", ok ? "ok" : "cancel"}});
}

void JsonEvents::Device(const DeviceFacts& facts) {
    Json fields;
    PutFacts(fields, facts);
    Write("device", fields);
}

void JsonEvents::Result(const RunReport& report) {
    Json fields;
    PutFacts(fields, report.device);
    fields.update(ResultFields(report));
    Write("result", fields);
}

// Entries follow the order of devices; an empty vector gives "devices": [].
void JsonEvents::Summary(int exitStatus, const std::vector<RunReport>& devices) {
    Json entries = Json::array();
    for (const RunReport& r : devices) entries.push_back(SummaryEntry(r));
    Write("summary", {{"exitStatus", exitStatus}, {"devices", entries}});
}

}  // namespace app
