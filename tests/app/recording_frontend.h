// A front end for tests: records every event and answers questions from a
// script.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/frontend.h"

namespace apptest {

struct Told {
    std::string message;
    std::string title;
    int kind;
    app::FailureId failure;
};

struct Asked {
    std::string message;
    std::string title;
    bool answer;
};

class RecordingFrontEnd : public app::FrontEnd {
public:
    // Answers of the next questions, in order; afterwards defaultAnswer.
    std::deque<bool> answers;
    bool defaultAnswer = false;

    // Messages, questions, status lines and run ends, in order, as one line each.
    std::vector<std::string> calls;
    std::vector<Told> told;
    std::vector<Asked> asked;
    std::vector<std::string> statuses;
    std::vector<int> progress;
    // The last of each event (empty: none came).
    app::UpdaterTexts texts;
    std::string advice;
    std::optional<app::ModeFacts> mode;
    uint32_t sensorChoice = 0;
    std::vector<uint32_t> sensorTypes;  // every type chosen
    app::PortList ports;
    std::optional<bool> canStart;
    std::vector<std::string> opened;  // firmware labels
    int runsStarted = 0;
    std::vector<app::RunEnd> runsEnded;
    // Called with every position the bar is set to, as the run goes on.
    std::function<void(int)> onProgress;
    // False: no one is there to answer (a script, a batch).
    bool userPresent = true;

    void Tell(const app::Message& m) override {
        told.push_back({m.text, m.title, m.kind, m.failure});
        calls.push_back("message " + m.title);
    }
    bool UserPresent() const override { return userPresent; }
    bool Ask(const app::Question& q) override {
        bool a = defaultAnswer;
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        }
        asked.push_back({q.text, q.title, a});
        calls.push_back("ask " + q.title + (a ? " OK" : " Cancel"));
        return a;
    }
    void Status(const std::string& text) override {
        statuses.push_back(text);
        calls.push_back("status " + text);
    }
    void Progress(int position) override {
        progress.push_back(position);
        calls.push_back("bar " + std::to_string(position));
        if (onProgress) onProgress(position);
    }
    void Describe(const app::UpdaterTexts& t) override { texts = t; }
    void Advise(const std::string& a) override { advice = a; }
    void ModeChosen(const app::ModeFacts& m) override { mode = m; }
    void SensorTypeChosen(uint32_t type, uint32_t choice) override {
        sensorTypes.push_back(type);
        sensorChoice = choice;
    }
    void PortsListed(const app::PortList& p) override { ports = p; }
    void CanStart(bool can) override { canStart = can; }
    void FirmwareOpened(const std::string& label) override { opened.push_back(label); }
    void RunStarted() override {
        ++runsStarted;
        calls.push_back("run started");
    }
    void RunEnded(const app::RunEnd& end) override {
        runsEnded.push_back(end);
        calls.push_back("run ended");
    }

    const Told* FindTold(const std::string& title) const {
        for (const Told& t : told)
            if (t.title == title) return &t;
        return nullptr;
    }
};

}  // namespace apptest
