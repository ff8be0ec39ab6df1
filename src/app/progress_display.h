// Progress as a person reads it. A single update draws one bar line on a
// terminal. A batch shows, on a terminal, one line per device, redrawn in
// place; otherwise one line per event, prefixed with the port; at the end a
// summary table with one row per device. Every line drawn on a terminal
// fits its width.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "app/json_events.h"
#include "app/transfer_meter.h"

namespace app {

// One device of a batch, as its events describe it.
struct BatchDevice {
    RunReport report;   // the port as the user named it, the device, the result
    std::string phase;  // the last status text
    int percent = 0;
    TransferFigures transfer;  // of its erase or write; cleared by a new status
    bool ended = false;        // its result came
};

// What one event of a device's stream changed.
struct EventEffect {
    bool lineChanged = false;  // its line on the terminal
    // Lines to print about it, without the port (messages, questions, the
    // identification, the result); the status line for a printed stream.
    std::vector<std::string> lines;
    bool isStatus = false;  // lines is the status line (not shown on a terminal)
};

// Applies one event object (a line of JSON) of the device's stream. An
// event that is not an object or names no event changes nothing.
EventEffect ApplyDeviceEvent(BatchDevice& device, const std::string& jsonLine);

// The device's line for a terminal of `columns` columns: port, percent,
// device and phase, padded to the widths given. It takes at most
// columns - 1 characters, so that it never wraps: the device's name goes
// first, then the phase is shortened, then the whole line is cut. Control
// characters show as blanks.
std::string FitDeviceLine(const BatchDevice& device, std::size_t portWidth, std::size_t deviceWidth,
                          int columns);

// An erase's or write's figures in words, from the fullest to the shortest:
// "24.0/48.0 KiB, 2.0 KiB/s, 0:12 left", "24.0/48.0 KiB, 0:12 left",
// "0:12 left"; only the bytes while the rate is not known; none outside a
// transfer.
std::vector<std::string> TransferTexts(const TransferFigures& figures);

// The width of the terminal f writes to; 80 when it has none.
int TerminalColumns(std::FILE* f);

// A single update's bar line for a terminal of `columns` columns: the bar
// (a third of the width, at most 30 cells; none on a narrow terminal), the
// percent, the status and the fullest of the transfer's texts that fits
// beside the whole status, in at most columns - 1 characters. Where none
// fits beside it and the time left is known, the time left goes before the
// status, which is cut.
std::string FitBarLine(int percent, const std::string& status, int columns,
                       const TransferFigures& transfer = {});

// The bar's last line, whole: the line FitBarLine draws when the status
// fits beside the bar; otherwise the percent and the status broken at
// blanks into lines of at most columns - 1 characters (a word longer than
// that is broken where the line ends). Nothing of the status is lost.
std::vector<std::string> FinalBarLines(int percent, const std::string& status, int columns);

// True when the device needs another run: it was stopped, its firmware is
// incomplete, or its run ended without a result.
bool NeedsAnotherRun(const BatchDevice& device);

// The device in one line: name, type, serial number, and its firmware from
// before to after the update (or to the version being written).
std::string DeviceLine(const DeviceFacts& facts);

// What a single update found and will do, a line each: the port, the
// device, its serial number, its firmware and the firmware to be written,
// and a note when both are the same version.
std::string UpdatePlanText(const std::string& port, const DeviceFacts& facts);

// The last line of a run: firmware before -> after, whether the settings
// are back, and where the log is.
std::string RunEndLine(const RunReport& report);

// The outcome in words, as the summary's result column shows it.
std::string ResultText(const BatchDevice& device);

// The summary table (a header and one row per device), followed by the line
// naming the devices that need another run, if any, a line for each
// device whose settings file was kept and one naming each device's log.
std::string SummaryTable(const std::vector<BatchDevice>& devices);

// The exit status of a batch: 0 when every device ended 0, otherwise the
// most serious status among them. From the most serious: stopped by a
// signal (128 + n; the highest), 3 (updated, settings not put back), 1 (not
// updated), 2 (usage error); any other status counts as 1.
int MostSeriousStatus(const std::vector<int>& statuses);

// The devices' lines on a terminal, redrawn in place, with the notes about
// them printed above; or, without a terminal, every line as it comes,
// prefixed with the port.
class BatchDisplay {
public:
    BatchDisplay(std::FILE* out, bool terminal, const std::vector<BatchDevice>& devices);

    // The terminal's width changed (and at the start).
    void SetColumns(int columns);
    // Shows what an event of device `index` changed.
    void Show(std::size_t index, const EventEffect& effect);
    // Redraws the devices' lines when they changed since the last time.
    void Redraw();
    // True while a change waits for Redraw.
    bool Pending() const { return terminal && dirty; }
    // The last redraw; the cursor ends on the line below the block.
    void Finish();

private:
    void DrawBlock();
    void EraseBlock();

    std::FILE* out;
    bool terminal;
    const std::vector<BatchDevice>& devices;
    int columns = 80;
    std::size_t drawnLines = 0;
    bool dirty = true;
    bool resized = false;
};

}  // namespace app
