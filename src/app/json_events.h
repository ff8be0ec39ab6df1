// The machine-readable account of a run: JSON Lines, one object per event,
// each with its time, the port as the user named it and the event's name.
// docs/json-events.md describes every event and its fields.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/frontend.h"

namespace app {

// Fields keep the order they were set in, so that time, port and event lead.
using Json = nlohmann::ordered_json;

// How one run ended: the fields of its "result" event and of its entry in
// the "summary".
struct RunReport {
    std::string port;
    int exitStatus = 0;
    int resultCode = 0;
    std::string outcome = "none";          // updated, settingsNotRestored, notUpdated, interrupted, none
    std::string settingsRestored = "n/a";  // yes, no, partly, n/a
    std::string settingsFile;              // empty: none kept
    std::string log;                       // empty: none written
    double seconds = 0;
    bool incompleteFirmware = false;
    DeviceFacts device;
    // Why the run failed (failures.h): identifier, title and reason in plain
    // words; all empty when it did not.
    std::string failure;
    std::string title;
    std::string reason;
};

// The result fields of a report (without port and device).
Json ResultFields(const RunReport& report);
// A report's entry in the summary: port, device facts and result fields.
Json SummaryEntry(const RunReport& report);
// A report read back from a "result" event, or from a summary entry; fields
// that are missing keep their defaults.
RunReport RunReportFromJson(const Json& object);

// ISO 8601 local time with milliseconds and the offset from UTC:
// "2026-12-13T10:15:02.123+01:00".
std::string EventTime(std::chrono::system_clock::time_point when);

// The words of the schema for the engine's message kinds.
const char* MessageKindWord(int kind);

// Writes the events of one port's run to out, a line each, flushed at once.
class JsonEvents {
public:
    JsonEvents(std::FILE* out, std::string port);
    // The port the run settled on, when the user named none.
    void SetPort(std::string name);
    const std::string& Port() const { return port; }

    void Status(const std::string& text);
    // Only a value other than the last one written makes an event.
    void Progress(int percent);
    // With the failure's identifier when the message tells of one.
    void Message(const app::Message& message);
    void Question(const std::string& title, const std::string& text, bool ok);
    void Device(const DeviceFacts& facts);
    void Result(const RunReport& report);
    void Summary(int exitStatus, const std::vector<RunReport>& devices);
    // Any other event: time, port and name, then fields.
    void Write(const std::string& event, const Json& fields);
    // The same for another port (a line of the port list).
    void WriteFor(const std::string& port, const std::string& event, const Json& fields);

private:
    std::FILE* out;
    std::string port;
    int lastPercent = -1;
};

}  // namespace app
