#include "register/register.h"

namespace quarbsl::reg {

namespace {

// Sends each record; a record the register refuses is left in the outbox
// and the others go on, a lost connection ends the push.
template <class R>
void Send(const std::vector<R>& records, archive::Outbox& outbox, Register& reg, int* sent,
          PushReport* report) {
    for (const R& record : records) {
        if (!reg.Ok()) break;
        if (reg.Store(record)) {
            outbox.MarkSent(record.id);
            ++*sent;
        } else if (report->error.empty()) {
            report->error = reg.Error();
        }
    }
}

}  // namespace

PushReport PushPending(archive::Outbox& outbox, Register& reg) {
    PushReport report;
    if (!reg.Ok()) {
        report.error = reg.Error();
    } else {
        Send(outbox.PendingRuns(), outbox, reg, &report.runsSent, &report);
        Send(outbox.PendingSnapshots(), outbox, reg, &report.snapshotsSent, &report);
        if (!reg.Ok() && report.error.empty()) report.error = reg.Error();
    }
    report.left = static_cast<int>(outbox.PendingRuns().size() + outbox.PendingSnapshots().size());
    return report;
}

bool PushToRegister(archive::Outbox& outbox, const std::string& url, std::string* line) {
    Register reg(url);
    const PushReport report = PushPending(outbox, reg);
    const std::string sent = std::to_string(report.runsSent) + " run(s) and " +
                             std::to_string(report.snapshotsSent) + " snapshot(s) sent to the register";
    if (report.left == 0) {
        *line = sent;
        return true;
    }
    *line = report.error + "; " + std::to_string(report.left) +
            " record(s) wait in the outbox and go with the next push (--push-records)";
    return false;
}

}  // namespace quarbsl::reg
