/*
 * Parses fault rules and counts step occurrences against them for the devices of one chain.
 * Silence and refusal rules share Parse and Applies but keep their own lists. Forgetting matches
 * step names without counting them, and frame refusals draw from their own seeded sequence.
 */
#include "faults.h"

#include <cstdlib>

namespace qsim {

// "sdi.I:3:2" gives step "sdi.I", from 3 and count 2; "sdi" alone keeps from 1 and count -1, which
// means no end. An empty step, an empty number, a number with trailing text or a number below 1
// rejects the rule and leaves *rule untouched.
bool FaultPlan::Parse(const std::string& text, Rule* rule) {
    Rule r;
    size_t c1 = text.find(':');
    r.step = text.substr(0, c1);
    if (r.step.empty()) return false;
    if (c1 != std::string::npos) {
        std::string rest = text.substr(c1 + 1);
        size_t c2 = rest.find(':');
        std::string from = rest.substr(0, c2);
        char* end = nullptr;
        r.from = std::strtol(from.c_str(), &end, 10);
        if (from.empty() || *end != '\0' || r.from < 1) return false;
        if (c2 != std::string::npos) {
            std::string count = rest.substr(c2 + 1);
            r.count = std::strtol(count.c_str(), &end, 10);
            if (count.empty() || *end != '\0' || r.count < 1) return false;
        }
    }
    *rule = r;
    return true;
}

bool FaultPlan::Applies(std::vector<Rule>& rules, const std::string& step) {
    bool applies = false;
    for (Rule& r : rules) {
        // A rule named "sdi" matches "sdi" and "sdi.X4" but not "sdix".
        bool match =
            step == r.step || (step.size() > r.step.size() && step.compare(0, r.step.size(), r.step) == 0 &&
                               step[r.step.size()] == '.');
        if (!match) continue;
        // Every matching rule counts the step, even after another rule has applied, so each rule's
        // own count stays true. With from 3 and count 2, the third and fourth occurrences apply
        // and the fifth does not.
        ++r.seen;
        if (r.seen >= r.from && (r.count < 0 || r.seen < r.from + r.count)) applies = true;
    }
    return applies;
}

bool FaultPlan::AddSilence(const std::string& rule) {
    Rule r;
    if (!Parse(rule, &r)) return false;
    rules_.push_back(r);
    return true;
}

bool FaultPlan::Silent(const std::string& step) { return Applies(rules_, step); }

bool FaultPlan::AddRefusal(const std::string& rule) {
    Rule r;
    if (!Parse(rule, &r)) return false;
    refusals_.push_back(r);
    return true;
}

bool FaultPlan::Refuses(const std::string& step) { return Applies(refusals_, step); }

void FaultPlan::AddForgetting(const std::string& step) { forgotten_.push_back(step); }

bool FaultPlan::Forgets(const std::string& step) const {
    for (const std::string& f : forgotten_)
        if (step == f ||
            (step.size() > f.size() && step.compare(0, f.size(), f) == 0 && step[f.size()] == '.'))
            return true;
    return false;
}

void FaultPlan::SetRefuseRate(double rate, uint64_t seed) {
    refuseRate_ = rate;
    refuseState_ = seed ? seed : 1;
}

bool FaultPlan::RefuseFrame() {
    // The rate is checked before any draw, so a zero rate leaves the sequence unchanged.
    if (refuseRate_ <= 0) return false;
    // xorshift64*, kept here so the refusal pattern depends on the seed only
    refuseState_ ^= refuseState_ >> 12;
    refuseState_ ^= refuseState_ << 25;
    refuseState_ ^= refuseState_ >> 27;
    uint64_t v = refuseState_ * 0x2545F4914F6CDD1Dull;
    return static_cast<double>(v >> 11) / 9007199254740992.0 < refuseRate_;
}

const char* FaultPlan::StepNames() {
    return "reader: ver hver batt login logout baud post cmd (any command line)\n"
           "  sensor: sdi (any SDI-12 command), sdi.<cmd> e.g. sdi.I sdi.X4 sdi.X8 sdi.B sdi.post\n"
           "  bench instrument: bench.<word>.<option> e.g. bench.get.sn bench.set.config\n"
           "  loader: loader.cr loader.P, bsl (any frame), bsl.g bsl.@ bsl.W bsl.X bsl.V";
}

}  // namespace qsim
