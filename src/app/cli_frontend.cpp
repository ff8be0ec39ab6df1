// The command line's front end: the engine's events as text on the terminal,
// with the progress bar drawn in place, and as JSON events.
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "app/cli.h"
#include "app/json_events.h"
#include "app/progress_display.h"
#include "diag/control_chars.h"

namespace app {

CliFrontEnd::CliFrontEnd(std::FILE* o, std::FILE* e, bool yes, bool bar, int in)
    : out(o), err(e), answerYes(yes), progressBar(bar), input(in) {}

void CliFrontEnd::EndBarLine() {
    if (barShown) {
        std::fputc('\n', out);
        std::fflush(out);
        barShown = false;
    }
}

void CliFrontEnd::DrawBar() {
    // The width is asked at every redraw, so the bar follows a resize.
    std::fprintf(out, "\r%s\033[K", FitBarLine(position, status, TerminalColumns(out)).c_str());
    std::fflush(out);
    barShown = true;
}

void CliFrontEnd::Finish() {
    // The last status stays whole, on as many lines as the width needs.
    if (barShown) {
        std::string lines;
        for (const std::string& line : FinalBarLines(position, status, TerminalColumns(out)))
            lines += (lines.empty() ? "" : "\n") + line;
        std::fprintf(out, "\r%s\033[K", lines.c_str());
    }
    EndBarLine();
}

void CliFrontEnd::Tell(const Message& message) {
    if (events) events->Message(message);
    EndBarLine();
    std::FILE* to = (message.kind == kMsgError) ? err : out;
    std::fprintf(to, "--- %s ---\n%s\n", BlankControls(message.title).c_str(),
                 BlankControls(message.text, true).c_str());
    std::fflush(to);
}

namespace {

// How often a wait for the answer looks whether Ctrl-C came.
constexpr int kAnswerPollMs = 200;

// A line typed on the terminal at fd, without its line end. False at the
// end of the input, or when a stop was asked for meanwhile.
bool ReadAnswer(int fd, std::string* line) {
    for (;;) {
        if (gStopSignal != 0) return false;
        pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kAnswerPollMs);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        *line += c;
    }
}

// True for the answers that mean OK ("ok", "o", "yes", "y", any case).
bool MeansOk(std::string answer) {
    const std::size_t first = answer.find_first_not_of(" \t\r");
    answer = first == std::string::npos ? std::string() : answer.substr(first);
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "ok" || answer == "o" || answer == "yes" || answer == "y";
}

}  // namespace

bool CliFrontEnd::Ask(const Question& question) {
    EndBarLine();
    std::fprintf(out, "--- %s ---\n%s\n", BlankControls(question.title).c_str(),
                 BlankControls(question.text, true).c_str());
    bool ok = answerYes;
    if (answerYes || input < 0) {
        std::fprintf(out, "[OK/Cancel] %s\n", answerYes ? "OK (--yes)" : "Cancel (no --yes)");
    } else {
        std::fputs("[OK/Cancel] (Enter: Cancel) ", out);
        std::fflush(out);
        std::string answer;
        ok = ReadAnswer(input, &answer) && MeansOk(answer);
        std::fprintf(out, "%s\n", ok ? "OK" : "Cancel");
    }
    std::fflush(out);
    if (events) events->Question(question.title, question.text, ok);
    return ok;
}

void CliFrontEnd::Status(const std::string& text) {
    if (text == status && (barShown || !progressBar)) return;
    if (events) events->Status(text);
    status = text;
    if (progressBar) {
        EndBarLine();
        DrawBar();
    } else {
        std::fprintf(out, "[%3d%%] %s\n", position, BlankControls(status).c_str());
        std::fflush(out);
    }
}

void CliFrontEnd::Progress(int value) {
    if (events) events->Progress(value);
    if (value == position) return;
    position = value;
    if (progressBar && !status.empty()) DrawBar();
}

void CliFrontEnd::ReportDevice(const DeviceFacts& facts) {
    if (events) events->Device(facts);
}

void CliFrontEnd::Warn(const std::string& line) {
    EndBarLine();
    std::fprintf(err, "quarbsl-cli: warning: %s\n", BlankControls(line).c_str());
}

void CliFrontEnd::AnnounceUpdate(const DeviceFacts& facts) {
    EndBarLine();
    std::fputs(UpdatePlanText(portName, facts).c_str(), out);
    std::fflush(out);
    if (progressBar && !status.empty()) DrawBar();
}

}  // namespace app
