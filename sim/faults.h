// Fault switches shared by the devices of one chain.
//
// Silence: a device asks Silent("step") before it answers a step; a rule
// "step[:from[:count]]" keeps it silent from the from-th occurrence of that
// step on (1 when omitted), for count occurrences (for ever when omitted).
// A rule also matches every step that begins with the rule's name and a dot:
// "sdi" silences "sdi.I", "sdi.X4" ...; "bsl" silences every loader frame.
//
// Refusal: a step answered with the device's error word, by rules like
// those of silence; and framed loader commands refused at a rate, with a
// seed, so a host's retries can be exercised reproducibly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qsim {

class FaultPlan {
public:
    // Parses and adds a silence rule; false for a malformed one.
    bool AddSilence(const std::string& rule);
    // Counts one occurrence of `step`; true when it must go unanswered.
    bool Silent(const std::string& step);

    // Refusal of a step: the device answers it with its error word instead of
    // the value ("sdi.X#", "bench.get.config"); rules as for silence.
    bool AddRefusal(const std::string& rule);
    bool Refuses(const std::string& step);

    // Forgetting: a device that meets a write step named by AddForgetting
    // (or below it, as with silence) confirms the write but keeps its old
    // value.
    void AddForgetting(const std::string& step);
    bool Forgets(const std::string& step) const;

    void SetRefuseRate(double rate, uint64_t seed);
    // True when the current loader frame must be refused.
    bool RefuseFrame();

    // Names of the steps the devices ask about, for --help.
    static const char* StepNames();

private:
    struct Rule {
        std::string step;
        long from = 1;
        long count = -1;
        long seen = 0;
    };
    static bool Parse(const std::string& text, Rule* rule);
    // Counts one occurrence of step against the rules; true when one applies.
    static bool Applies(std::vector<Rule>& rules, const std::string& step);
    std::vector<Rule> rules_;
    std::vector<Rule> refusals_;
    std::vector<std::string> forgotten_;
    double refuseRate_ = 0;
    uint64_t refuseState_ = 1;
};

}  // namespace qsim
