/*
 * Runs the command-line actions that use the register: pushing the outbox on request or after a
 * run, and reading history. Each first checks that a register URL was chosen and, without one,
 * reports the NoRegisterText message.
 */
#include "register/register_commands.h"

#include "register/register.h"

namespace quarbsl::reg {

namespace {

constexpr char kNoRegister[] =
    "no register is chosen: give one with --register postgresql://..., the environment variable "
    "QUARBSL_REGISTER or the setting \"Register\" in ";

std::string NoRegisterText() {
    const std::string path = StoredSettingsPath();
    // With no settings path, as when HOME is unset, the message names the program's settings in
    // general.
    return kNoRegister + (path.empty() ? std::string("the program's settings") : path);
}

}  // namespace

int PushRecordsCommand(archive::Outbox& outbox, const RegisterChoice& choice, std::FILE* out,
                       std::FILE* err) {
    if (choice.url.empty()) {
        std::fprintf(err, "quarbsl-cli: --push-records: %s\n", NoRegisterText().c_str());
        return 2;
    }
    std::string line;
    const bool all = PushToRegister(outbox, choice.url, &line);
    // The result line goes to out when every record was pushed, and to err otherwise.
    std::fprintf(all ? out : err, "quarbsl-cli: %s\n", line.c_str());
    return all ? 0 : 1;
}

void PushAfterRun(archive::Outbox& outbox, const RegisterChoice& choice, std::FILE* out, std::FILE* err) {
    if (choice.url.empty()) return;
    std::string line;
    if (PushToRegister(outbox, choice.url, &line))
        std::fprintf(out, "quarbsl-cli: %s\n", line.c_str());
    else
        std::fprintf(err, "quarbsl-cli: warning: %s\n", line.c_str());
    // Both streams are flushed so the push's line is written out before the run goes on.
    std::fflush(out);
    std::fflush(err);
}

bool RegisterHistory(const RegisterChoice& choice, const std::string& serialNumber,
                     std::vector<archive::RunRecord>* runs, std::string* error) {
    if (choice.url.empty()) {
        *error = NoRegisterText();
        return false;
    }
    Register reg(choice.url);
    // A fresh Register is made for each call, and its Error() text is what a failure reports.
    if (reg.History(serialNumber, runs)) return true;
    *error = reg.Error();
    return false;
}

}  // namespace quarbsl::reg
