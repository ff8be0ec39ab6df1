// Several devices in one run of quarbsl-cli: every device is updated by a
// process of its own (this program again, with one --port and --json), so
// that a device that fails, hangs or is unplugged never disturbs the others.
// The parent reads the children's event streams, shows them, passes Ctrl-C
// on, and ends with a summary.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"

namespace app {

// A batch updates at most this many devices.
constexpr std::size_t kMaxBatchPorts = 32;
// The folder under the working folder that holds one folder per device.
constexpr const char kDeviceFoldersName[] = "devices";

// The name of the folder of the device on port: the adapter's stable
// identity where the system knows one (its /dev/serial/by-id name, else
// vendor:product:serial), else the device name the port leads to; every
// character other than letters, digits and ". _ : + -" becomes '_'.
std::string DeviceFolderName(const std::string& port);
// workFolder/devices/<DeviceFolderName(port)>: where a batch keeps the
// device's log, settings file and lock.
std::string DeviceWorkFolder(const std::string& workFolder, const std::string& port);
// The path of a file in folder whose name ends in suffix; empty when none.
std::string FileEndingIn(const std::string& folder, const std::string& suffix);
// True when folder holds a settings file (an update there was cut short).
bool HoldsSettingsFile(const std::string& folder);

// True in a device's run started by a batch: it never starts a batch of
// its own.
bool InsideBatch();

// The arguments (after the program name) of the child that updates the
// device on port with the batch's options, working in folder.
std::vector<std::string> ChildArguments(const CliOptions& options, const std::string& port,
                                        const std::string& folder);

// What a batch prints to: JSON to out with --json, the human display to out
// (or to err with --json); terminal tells whether that one is a terminal.
struct BatchOutput {
    std::FILE* out;
    std::FILE* err;
    bool outTerminal;
    bool errTerminal;
    int input = -1;  // the terminal the batch was started from, if any
};

// Updates the devices on options.ports, each by a child running program
// (normally /proc/self/exe); returns the batch's exit status.
int RunBatch(const CliOptions& options, const BatchOutput& output, const std::string& program);

}  // namespace app
