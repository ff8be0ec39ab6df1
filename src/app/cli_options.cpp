// The command line's options: the help text and the parser.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cli.h"
#include "app/engine.h"
#include "register/register.h"

namespace app {

// Builds the help text for config. A digital sensor build describes the device as a sensor plugged
// into a reader, whatever deviceName holds; other builds name config.deviceName. The ternary's two
// branches meet as a std::string, so what can be appended below.
std::string CliUsage(const product::ProductConfig& config) {
    const std::string what = config.digitalSensorBuild
                                 ? "the digital sensor plugged into a Sendra reader\non a comm port"
                                 : std::string("the ") + config.deviceName + " connected to a comm port";
    // Adjacent string literals join at compile time, so each + appends a std::string. The exit
    // statuses listed here are the CliExit values. For example, 130 and 143 are kExitSignalBase
    // plus SIGINT (2) and SIGTERM (15).
    return "Usage: quarbsl-cli [options]\n"
           "Updates the firmware of " +
           what +
           ", with the firmware this program carries.\n"
           "\n"
           "  --port NAME        the comm port: a name from --list-ports, a device name\n"
           "                     under /dev (ttyUSB0, pts/3) or a device path; at most 12\n"
           "                     characters (a path under /dev counts without \"/dev/\").\n"
           "                     A link such as /dev/serial/by-id/... is the device it\n"
           "                     leads to\n"
           "                     Default: the first listed port. Given more than once,\n"
           "                     every named device is updated at the same time (a batch)\n"
           "  --rep              representative mode (-rep): enables --firmware, offers to\n"
           "                     go on where the sensor's firmware version or settings\n"
           "                     would stop the update\n"
           "  --factory          factory mode (-factory): rep mode, and enables --sensor-type\n"
           "  --firmware FILE    load a TI-Text firmware file instead of the carried image\n"
           "                     (rep and factory modes). With a SHA256SUMS file beside\n"
           "                     it (as sha256sum writes it) the file must match the\n"
           "                     checksum listed for its name. A file that fails to load,\n"
           "                     does not match or is not listed ends the program before\n"
           "                     anything else\n"
           "  --sensor-type CODE the target sensor type code, as the factory sensor menu\n"
           "                     selects it (factory mode): 122 K7W, 120 K7V, 119 N4Q,\n"
           "                     118 N4R, 261 WPX-1 & WPX-3, 117 DG9D, 262 KLT Family,\n"
           "                     113 FZ-4, 109 FZ-4R, 112 HM-5, 260 NRX Family, 94 PL-8,\n"
           "                     93 ZEPHRA 9, 264 ORBIS 5x Family. Default 107\n"
           "  --yes              answer OK to every question; without it questions are\n"
           "                     asked on the terminal (Enter: Cancel), and answered\n"
           "                     Cancel when there is none\n"
           "  --work-folder DIR  folder of the log and the settings file; default\n"
           "                     $XDG_DATA_HOME/Quarnel/QuarBSL (~/.local/share/...)\n"
           "  --list-ports       print the port list and exit; below a port with a stable\n"
           "                     identity: USB vendor:product, serial number and its\n"
           "                     /dev/serial/by-id link\n"
           "  --all-ports        also probe ports that discovery did not report\n"
           "  --no-verify-settings  do not read the restored settings back from the\n"
           "                     device to compare them with the saved ones\n"
           "  --dont-erase-data  keep the measurements stored in an instrument that\n"
           "                     erases them when it is updated (Don't Erase Data).\n"
           "                     Without it such an update asks first on a terminal;\n"
           "                     without a terminal it warns and goes on\n"
           "  --serial-number SN write SN as the instrument's new serial number when its\n"
           "                     settings are put back (factory mode; at most 15 characters)\n"
           "  --dump-image FILE  write a listing of the image in use and exit; prints the\n"
           "                     image's label and version and the listing's size and\n"
           "                     SHA-256 (those of FILE)\n"
           "  --identify         connect, identify the device and run every check an\n"
           "                     update runs (the image's fit too), print the device, its\n"
           "                     serial number and firmware, the image and what an update\n"
           "                     would do; nothing on the device is changed and no\n"
           "                     settings file is written. Exit status 0 when an update\n"
           "                     could go ahead, 1 when it would be refused\n"
           "  --backup-settings  connect, identify the device, save its settings into the\n"
           "                     archive as a snapshot and change nothing on the device\n"
           "  --restore-settings [SNAPSHOT-ID|FILE]\n"
           "                     put a snapshot of the archive (its id, or a start of it\n"
           "                     that names one) or a settings file (a path with a '/')\n"
           "                     back into the device and read it back; default: the\n"
           "                     device's newest snapshot. An id the archive does not\n"
           "                     hold is looked up, whole, in the register (see\n"
           "                     --register); the device then keeps its own APN\n"
           "                     password and auth key. Settings of another type or\n"
           "                     serial number go in only when the question is answered\n"
           "                     OK (--yes)\n"
           "  --history          list the runs kept in the archive, newest first: a table,\n"
           "                     or with --json one object per run (JSON Lines). With\n"
           "                     --register URL on the same command line: the runs of\n"
           "                     every station that register holds instead (the\n"
           "                     environment variable and the setting do not count here)\n"
           "  --serial SN        with --history: only the runs of serial number SN\n"
           "  --json             write the run's events to standard output as JSON Lines\n"
           "                     (one object per line: status, progress, message,\n"
           "                     question, device, result, summary; with --list-ports\n"
           "                     one object per port); the text for people goes to\n"
           "                     standard error. The events are described in\n"
           "                     /usr/share/doc/quarbsl/json-events.md.gz\n"
           "  --register URL     also send the record of every run and settings snapshot\n"
           "                     to the shared register of several stations, a\n"
           "                     PostgreSQL database (postgresql://user@host/database).\n"
           "                     Default: $QUARBSL_REGISTER, else the setting Register in\n"
           "                     ~/.config/Quarnel Devices, Inc/QuarBSL.conf. Records go\n"
           "                     after the run and never hold it up: a register out of\n"
           "                     reach is one warning, and they go with a later push.\n"
           "                     The APN password and the auth key are never sent\n"
           "  --push-records     send the records the register has not yet confirmed,\n"
           "                     and exit: 0 when all went, 1 when some still wait\n"
           "  --help             this text\n"
           "  --version          print the program's and the protocol's versions, and the\n"
           "                     carried image's label, version and listing size and\n"
           "                     SHA-256 (as --dump-image writes it), and exit\n"
           "\n"
           "Messages are printed with their titles, errors on standard error; each\n"
           "question is printed with the answer taken.\n"
           "\n"
           "Ctrl-C (or SIGTERM) stops the update at its next safe point, keeps the\n"
           "settings file and says how to finish; a second Ctrl-C ends at once.\n"
           "One update of a device at a time runs from a working folder; a second\n"
           "one is refused.\n"
           "\n"
           "Every run (update, backup, restore) is recorded in the archive \"QuarBSL\n"
           "archive.sqlite\" in the working folder, with each settings capture, taken\n"
           "before the firmware loader starts. An archive that cannot be used costs\n"
           "one warning line; the update goes on.\n"
           "\n"
           "A batch (--port given more than once) runs one update process per device;\n"
           "each device keeps its log and settings file in DIR/devices/<its adapter's\n"
           "identity>, where a later run of that port finds them. It shows a line per\n"
           "device, then a summary; Ctrl-C stops every device at its next safe point.\n"
           "Its exit status is 0 when every device ended 0, else the most serious:\n"
           "a signal's status, then 3, then 1, then 2.\n"
           "\n"
           "Exit status:\n"
           "  0    updated, and the settings were put back (--identify: an update\n"
           "       could go ahead)\n"
           "  1    not updated (the result code is printed), or a start-up error\n"
           "       (--identify: an update would be refused)\n"
           "  2    usage error\n"
           "  3    updated, but the settings were not (all) put back; the message\n"
           "       names the settings file that keeps them, and any value that\n"
           "       could not be read from the device before the update\n"
           "  130  stopped by Ctrl-C (SIGINT); 143 stopped by SIGTERM\n"
           "A backup or restore ends 0 when every setting was saved or put back, 3\n"
           "when some were not, 1 when nothing was changed.\n";
}

namespace {

// The text of a parser error as the program words it.
std::string ParseErrorText(const CLI::ParseError& e) {
    std::string what = e.what();
    // "--port: 1 required TEXT missing"
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && what.find("missing") != std::string::npos) {
        // For "--port: 1 required TEXT missing" the part before the first colon names the option,
        // which gives "--port needs a value". That is the same wording the empty-value checks in
        // ParseCliArguments use.
        const std::size_t colon = what.find(':');
        if (colon != std::string::npos) return what.substr(0, colon) + " needs a value";
    }
    // Any other parse error keeps the parser's own text, and so does a mismatch with no colon in
    // it.
    return what;
}

// Stores a --sensor-type code and sets haveSensorType. On failure neither field changes, and error
// quotes the text as given.
bool ReadSensorType(const std::string& text, CliOptions* o, std::string* error) {
    char* end = nullptr;
    // errno is cleared first because strtoul sets it only on overflow, so a stale value would
    // reject a good code.
    errno = 0;
    // Base 10 only: "0x6B" stops at the x and is refused by the end check.
    const unsigned long code = std::strtoul(text.c_str(), &end, 10);
    // strtoul alone would accept leading blanks, a sign ("-1" wraps to a huge value) and trailing
    // text. So the first character must be a digit and end must reach the terminator. Codes above
    // 0xFFFF are refused, which keeps the code within 16 bits: "107" passes, while " 107", "+5",
    // "12x" and "70000" fail.
    if (errno || !end || *end || text.empty() || text[0] < '0' || text[0] > '9' || code > 0xFFFFu) {
        *error = "--sensor-type needs a sensor type code, not \"" + text + "\"";
        return false;
    }
    o->haveSensorType = true;
    // The cast cannot lose bits after the range check above.
    o->sensorType = static_cast<unsigned>(code);
    return true;
}

// One thing to do at a time; --serial only selects what --history lists.
bool CheckArchiveOptions(const CliOptions& o, std::string* error) {
    // Each selected mode adds one. --list-ports, --dump-image and --push-records are not counted
    // here. Example: --identify --history gives 2 and is refused.
    const int chosen = int(o.identify) + int(o.history) + int(o.backupSettings) + int(o.restoreSettings);
    // One message names all four modes, not just the pair that was given.
    if (chosen > 1) {
        *error = "choose one of --identify, --history, --backup-settings and --restore-settings";
        return false;
    }
    // --serial on its own is refused rather than ignored.
    if (!o.serial.empty() && !o.history) {
        *error = "--serial needs --history";
        return false;
    }
    // The check uses ports.size(), not port, so a second --port is caught even though port holds
    // only the first.
    if ((o.backupSettings || o.restoreSettings) && o.ports.size() > 1) {
        *error = "--backup-settings and --restore-settings work on one device; name one --port";
        return false;
    }
    return true;
}

}  // namespace

// Parses with CLI11, then applies the program's own checks in this order: unknown options, empty
// ports, empty values, the sensor type, the register URL, the serial number's length and
// CheckArchiveOptions. The first failure sets error and returns false. Fields of options bound
// before that failure may already be filled.
bool ParseCliArguments(const std::vector<std::string>& args, CliOptions* o, std::string* error) {
    // The description is empty and the application name is quarbsl-cli; the help text comes from
    // CliUsage instead.
    CLI::App parser{"", "quarbsl-cli"};
    // Called without arguments, set_help_flag removes CLI11's built-in help. So -h and --help are
    // plain entries in kFlags, and the caller decides what to print.
    parser.set_help_flag();  // the program's own help text, below
    parser.allow_extras();   // told as unknown options, in the program's words
    // --sensor-type is read as text and converted after parsing, so a bad number is reported in
    // ReadSensorType's wording.
    std::string sensorType;
    // All value options share one registration loop. Each entry binds an option name to the
    // CliOptions string it fills.
    const struct {
        const char* name;
        std::string* value;
    } kValues[] = {
        {"--firmware", &o->firmware},      {"--sensor-type", &sensorType},
        {"--work-folder", &o->workFolder}, {"--serial-number", &o->serialNumber},
        {"--dump-image", &o->dumpImage},   {"--serial", &o->serial},
        {"--register", &o->registerUrl},
    };
    // Each flag is bound to a CliOptions boolean. Flags left out keep the values they already had
    // in options, which CliOptions initialises to false.
    const struct {
        const char* name;
        bool* flag;
    } kFlags[] = {
        {"--factory", &o->factory},
        {"--rep", &o->rep},
        {"--yes", &o->yes},
        {"--list-ports", &o->listPorts},
        {"--all-ports", &o->allPorts},
        {"--no-verify-settings", &o->noVerifySettings},
        {"--dont-erase-data", &o->dontEraseData},
        {"--json", &o->json},
        {"--identify", &o->identify},
        {"--history", &o->history},
        {"--backup-settings", &o->backupSettings},
        {"--push-records", &o->pushRecords},
        {"-h,--help", &o->help},
        {"--version", &o->version},
    };
    // Each --port names one port; repeated, it names several.
    parser.add_option("--port", o->ports)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // TakeLast keeps the final occurrence: --firmware a --firmware b gives b.
    for (const auto& v : kValues)
        parser.add_option(v.name, *v.value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    for (const auto& f : kFlags) parser.add_flag(f.name, *f.flag);
    // A snapshot or file to restore may be named; without one, the newest.
    parser.add_option("--restore-settings", o->restoreFrom)
        ->expected(0, 1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // Reversing here keeps the command-line order overall, so TakeAll lists ports as typed and
    // TakeLast means the last one typed.
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // the parser takes them last first
    try {
        // Parse errors are turned into the program's wording below; any other exception passes to
        // the caller.
        parser.parse(reversed);
    } catch (const CLI::ParseError& e) {
        *error = ParseErrorText(e);
        return false;
    }
    // port is the first --port, or empty when none was given; the full list stays in ports.
    o->port = o->ports.empty() ? std::string() : o->ports.front();
    // A bare --restore-settings leaves restoreFrom empty, so whether the option was given is taken
    // from the count, not from the value. An empty restoreFrom then stands for the device's newest
    // snapshot.
    o->restoreSettings = parser.count("--restore-settings") > 0;
    // Only the first leftover argument is named in the error.
    if (!parser.remaining().empty()) {
        *error = "unknown option \"" + parser.remaining().front() + "\"";
        return false;
    }
    // An empty value such as --port "" gets past CLI11 but names no port, so it is refused here.
    for (const std::string& port : o->ports)
        if (port.empty()) {
            *error = "--port needs a value";
            return false;
        }
    // count() tells an option given with an empty value from one never given. So --work-folder ""
    // fails, while leaving the option out keeps the field empty without error.
    for (const auto& v : kValues)
        if (parser.count(v.name) > 0 && v.value->empty()) {
            *error = std::string(v.name) + " needs a value";
            return false;
        }
    // Runs only when --sensor-type came with text; an empty value was already refused just above.
    if (!sensorType.empty() && !ReadSensorType(sensorType, o, error)) return false;
    // The rejected URL is shown through UrlForPeople rather than exactly as typed.
    if (!o->registerUrl.empty() && !quarbsl::reg::IsRegisterUrl(o->registerUrl)) {
        *error = "--register needs a PostgreSQL URL (postgresql://user@host/database), not \"" +
                 quarbsl::reg::UrlForPeople(o->registerUrl) + "\"";
        return false;
    }
    // The length is the byte count of the string, checked against kMaxSerialNumberLength before
    // any later use.
    if (o->serialNumber.size() > kMaxSerialNumberLength) {
        *error = "--serial-number takes at most " + std::to_string(kMaxSerialNumberLength) +
                 " characters, not \"" + o->serialNumber + "\"";
        return false;
    }
    // The cross-option checks come last, once every single value is known to be well formed.
    return CheckArchiveOptions(*o, error);
}

}  // namespace app
