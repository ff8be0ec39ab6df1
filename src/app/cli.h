// The command-line front end: runs the engine's start-up and one update (or
// lists the ports, or dumps the image) and prints what the window would show.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/frontend.h"
#include "app/productconfig.h"

namespace app {

class JsonEvents;

// Exit statuses of the program.
enum CliExit : int {
    kExitOk = 0,                   // done (a listing, the help text)
    kExitUpdated = 0,              // updated, every setting put back
    kExitFailed = 1,               // not updated (or a start-up error)
    kExitUsage = 2,                // bad arguments
    kExitSettingsNotRestored = 3,  // updated; the settings file is kept
    kExitSignalBase = 128,         // stopped by a signal: 128 + its number
};

// The signal (SIGINT, SIGTERM) that asked the run to stop; 0 while none did.
extern volatile std::sig_atomic_t gStopSignal;
// The first SIGINT or SIGTERM asks the running update to stop at its next
// safe point; a second one ends the program at once.
void InstallStopHandlers();

struct CliOptions {
    std::vector<std::string> ports;  // every --port, in order
    std::string port;                // the first of them, or empty
    bool factory = false;
    bool rep = false;
    std::string firmware;
    bool haveSensorType = false;
    unsigned sensorType = 0;
    bool yes = false;
    std::string workFolder;
    bool listPorts = false;
    bool allPorts = false;
    bool noVerifySettings = false;
    std::string dumpImage;
    bool dontEraseData = false;
    std::string serialNumber;
    bool identify = false;         // identify the device and say what an update would do; change nothing
    bool history = false;          // list the runs of the archive
    std::string serial;            // --history: only the runs of this serial number
    bool backupSettings = false;   // save the device's settings into the archive; change nothing
    bool restoreSettings = false;  // put a snapshot (restoreFrom) back into the device
    std::string restoreFrom;       // a snapshot's id or a settings file; empty: the device's newest
    bool json = false;             // JSON Lines on standard output, human text on standard error
    std::string registerUrl;       // --register: the shared register of several stations
    bool pushRecords = false;      // send the records the register has not confirmed, and exit
    bool help = false;
    bool version = false;
};

// Reads the arguments after the program name. False (with a reason in
// error) for an unknown option, a missing or empty value or a bad number.
bool ParseCliArguments(const std::vector<std::string>& args, CliOptions* options, std::string* error);

// The help text of the program's product (or of another).
std::string CliUsage(const product::ProductConfig& config = product::kProduct);

// Prints to out (and errors to err). progressBar draws a bar in place, as on
// a terminal; without it the bar's value goes with every status line. Texts
// are printed with their control characters blanked (they come in part from
// devices and files). input, when not -1, is the terminal a person answers
// questions on; without it (or with answerYes) each is answered at once.
class CliFrontEnd : public FrontEnd {
public:
    CliFrontEnd(std::FILE* out, std::FILE* err, bool answerYes, bool progressBar, int input = -1);
    // Also writes every status, progress value, message, question and device
    // report there (null: none).
    void AttachEvents(JsonEvents* sink) { events = sink; }

    void Tell(const Message& message) override;
    bool Ask(const Question& question) override;
    void Status(const std::string& text) override;
    void Progress(int percent) override;
    bool StopRequested() override { return gStopSignal != 0; }
    const Wording& Words() const override { return kCommandLineWording; }
    void ReportDevice(const DeviceFacts& facts) override;
    void Warn(const std::string& line) override;
    // Prints what the update found and will write, with the port it runs on.
    void AnnounceUpdate(const DeviceFacts& facts) override;
    void SetPortName(std::string name) { portName = std::move(name); }
    bool UserPresent() const override { return input >= 0; }
    // Ends the bar's line, so that what follows starts on a line of its own.
    void Finish();

private:
    void EndBarLine();
    void DrawBar();

    std::FILE* out;
    std::FILE* err;
    JsonEvents* events = nullptr;
    bool answerYes;
    bool progressBar;
    int input;
    bool barShown = false;
    int position = 0;
    std::string status;
    std::string portName;
};

// The program a batch runs for each of its devices: this one.
constexpr const char kSelfProgram[] = "/proc/self/exe";

// The whole program; returns the exit status. terminal tells whether out is
// a terminal, errTerminal whether err is. A batch runs program (quarbsl-cli
// itself) for each device; without one, several ports are a usage error.
// input is the terminal the program was started from (-1: none): questions
// are asked there when the text for people goes to a terminal too.
int RunCli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, bool terminal,
           bool errTerminal = false, const std::string& program = std::string(), int input = -1);

}  // namespace app
