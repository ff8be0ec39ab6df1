// The window's responsiveness during an update. The real window runs on the
// offscreen platform with a private home; a reader with a sensor behind it
// answers on a pseudo-terminal paced at 9600 baud. A single-shot 10 ms timer
// on the GUI thread is re-armed each time it fires, and how late it fired is
// sampled first while the window stands idle, then during one whole update
// started with the Start button. Goal: the update's 99th percentile within
// twice the idle one, and no delay over 100 ms.
// Usage: quarbsl-bench-window [idle seconds]
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/window/frmmain.h"
#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"
#include "web/web.h"

namespace {

constexpr long kLineBaud = 9600;
constexpr int kTickMs = 10;
// Long enough for the idle figures to see the machine's own hiccups.
constexpr int kDefaultIdleSeconds = 15;
// An update that has not ended by then has hung.
constexpr int kUpdateBoundMs = 600000;
// The goals.
constexpr double kP99Factor = 2.0;
constexpr double kLongestStallMs = 100.0;

// CPU time the calling thread has used, in milliseconds.
double ThreadCpuMs() {
    struct timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// How late the ticks of a 10 ms single-shot timer fire, in milliseconds, and
// the CPU time the GUI thread used meanwhile.
class LatenessProbe {
public:
    LatenessProbe() {
        tick.setSingleShot(true);
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            const double late = static_cast<double>(clock.nsecsElapsed() - armedAt) / 1e6 - kTickMs;
            samples.push_back(std::max(late, 0.0));
            Arm();
        });
    }
    void Start() {
        samples.clear();
        cpuAtStart = ThreadCpuMs();
        clock.start();
        Arm();
    }
    std::vector<double> Stop() {
        tick.stop();
        cpuMs = ThreadCpuMs() - cpuAtStart;
        return samples;
    }
    double CpuMs() const { return cpuMs; }

private:
    void Arm() {
        armedAt = clock.nsecsElapsed();
        tick.start(kTickMs);
    }
    QTimer tick;
    QElapsedTimer clock;
    qint64 armedAt = 0;
    std::vector<double> samples;
    double cpuAtStart = 0, cpuMs = 0;
};

struct Figures {
    double cpuMs = 0;  // the GUI thread's CPU time
    std::size_t count = 0;
    double p99 = 0;
    double max = 0;
    std::size_t stalls = 0;  // delays over kLongestStallMs
};

Figures Summarise(std::vector<double> samples, double cpuMs) {
    Figures f;
    f.cpuMs = cpuMs;
    f.count = samples.size();
    if (samples.empty()) return f;
    std::sort(samples.begin(), samples.end());
    const std::size_t at = (samples.size() * 99 + 99) / 100 - 1;
    f.p99 = samples[std::min(at, samples.size() - 1)];
    f.max = samples.back();
    f.stalls = static_cast<std::size_t>(samples.end() -
                                        std::upper_bound(samples.begin(), samples.end(), kLongestStallMs));
    return f;
}

// Runs the event loop until done() holds or boundMs passes; false then.
template <typename Done>
bool RunUntil(Done done, int boundMs) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    check.start(20);
    QTimer::singleShot(boundMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// A private home for the window's settings, working folder and log; the
// version check goes to a loopback port nobody listens on.
class PrivateHome {
public:
    PrivateHome() {
        char tmpl[] = "/tmp/quarbsl-bench-window-XXXXXX";
        if (const char* made = ::mkdtemp(tmpl)) root = made;
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        ::setenv("QUARBSL_SOFTWARE_HOST", "127.0.0.1:9", 1);
    }
    ~PrivateHome() {
        if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;
    bool ok() const { return !root.empty(); }

private:
    std::string root;
};

void Print(const char* what, const Figures& f) {
    std::printf("  %-8s %6zu ticks  p99 %7.2f ms  max %7.2f ms  over %.0f ms: %zu  GUI CPU %.0f ms\n", what,
                f.count, f.p99, f.max, kLongestStallMs, f.stalls, f.cpuMs);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultIdleSeconds;
    PrivateHome home;
    if (!home.ok()) {
        std::fprintf(stderr, "bench-window: no temporary folder\n");
        return 1;
    }

    auto reader = std::make_unique<qsim::Reader>(qsim::ReaderConfig{});
    reader->Attach(std::make_unique<qsim::SdiSensor>(qsim::SensorConfig{}));
    qsim::LineOptions line;
    line.baud = kLineBaud;
    qsim::PtyRunner runner(std::move(reader), line);
    std::string error;
    if (!runner.Start(&error)) {
        std::fprintf(stderr, "bench-window: simulator did not start: %s\n", error.c_str());
        return 1;
    }
    ::setenv("QUARBSL_EXTRA_PORTS", runner.PortName().c_str(), 1);

    QApplication app(argc, argv);
    TfrmMain window({});
    window.messageBoxHook = [](const quarwin::MessageBoxRequest& r) {
        std::fprintf(stderr, "bench-window: %s: %s\n", r.title.toUtf8().constData(),
                     r.text.toUtf8().constData());
        return r.defaultButton;
    };
    window.Web()->askUserHook = [](const QString&, const QString&, bool, int) { return false; };
    window.show();
    QCoreApplication::processEvents();

    const QString item = QString::fromStdString(runner.PortName().substr(5)) + " Virtual Serial Port";
    const int at = window.cbCommPort->findText(item);
    if (at < 0) {
        std::fprintf(stderr, "bench-window: %s is not in the port list\n", item.toUtf8().constData());
        return 1;
    }
    window.cbCommPort->setCurrentIndex(at);
    emit window.cbCommPort->activated(at);

    LatenessProbe probe;
    probe.Start();
    RunUntil([] { return false; }, idleSeconds * 1000);
    std::vector<double> idleSamples = probe.Stop();
    const Figures idle = Summarise(std::move(idleSamples), probe.CpuMs());

    // The run is over once Start is enabled again after its timer fired.
    QElapsedTimer wall;
    wall.start();
    probe.Start();
    window.btnStart->click();
    const bool ended = RunUntil(
        [&] { return !window.timerStart->isActive() && window.btnStart->isEnabled(); }, kUpdateBoundMs);
    std::vector<double> updateSamples = probe.Stop();
    const Figures update = Summarise(std::move(updateSamples), probe.CpuMs());
    const double seconds = static_cast<double>(wall.elapsed()) / 1000.0;
    runner.Stop();
    if (!ended || window.Engine().LastResult() != 1) {
        std::fprintf(stderr, "bench-window: the update %s (result %d)\n", ended ? "failed" : "did not end",
                     window.Engine().LastResult());
        return 1;
    }

    std::printf(
        "window responsiveness: a %d ms timer on the GUI thread, sensor update at %ld baud (%.1f s)\n",
        kTickMs, kLineBaud, seconds);
    Print("idle", idle);
    Print("update", update);
    const bool p99Met = update.p99 <= kP99Factor * std::max(idle.p99, 1.0);
    const bool stallMet = update.max <= kLongestStallMs;
    // Delays on a busy machine are the scheduler's as much as the window's.
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1) std::printf("  load average %.2f\n", load[0]);
    std::printf("  goal: update p99 <= %.0f x idle p99 (%s), no delay over %.0f ms (%s)\n", kP99Factor,
                p99Met ? "met" : "missed", kLongestStallMs, stallMet ? "met" : "missed");
    return 0;
}
