#pragma once
// What the command line does with the register: push the station's outbox
// after a run and on --push-records, and read the history of every station.
// Texts go to the streams given, each a line, prefixed with the program's
// name.

#include <cstdio>
#include <string>
#include <vector>

#include "archive/records.h"
#include "register/register_setting.h"

namespace quarbsl::reg {

// --push-records: sends what the outbox holds. Exit status 0 when every
// record went, 1 when some wait for the next push, 2 when no register is
// chosen (a usage error).
int PushRecordsCommand(archive::Outbox& outbox, const RegisterChoice& choice, std::FILE* out, std::FILE* err);

// At the end of a run: nothing without a register; else one line, a
// warning on err when the register could not take everything. Never fails
// the run: what did not go waits in the outbox.
void PushAfterRun(archive::Outbox& outbox, const RegisterChoice& choice, std::FILE* out, std::FILE* err);

// --history from the register: every station's runs, newest first (one
// serial number's when serialNumber is not empty). False with *error when no
// register is chosen or it could not be read.
bool RegisterHistory(const RegisterChoice& choice, const std::string& serialNumber,
                     std::vector<archive::RunRecord>* runs, std::string* error);

}  // namespace quarbsl::reg
