/*
 * Carries engine calls to the window on the GUI thread. A call made on the GUI thread runs at
 * once; a call from any other thread is queued to gui's thread with QueuedConnection, in call
 * order. Wait blocks the calling thread on a condition variable until the queued call stores its
 * answer or Close marks the bridge closed. RunThread runs a job on a std::thread and queues its
 * end back to the GUI thread, where the thread is joined.
 */
#include "app/window/engine_bridge.h"

#include <QMetaObject>
#include <QThread>

#include <utility>

namespace quarwin {

EngineBridge::EngineBridge(app::FrontEnd& window, QObject& gui) : window(window), gui(gui) {}

EngineBridge::~EngineBridge() { Close(); }

void EngineBridge::Close() {
    // stop is set before closing, so a run freed from Wait finds the stop request already there.
    stop = true;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    // Wakes every waiting Wait so it returns its fallback.
    answered.notify_all();
}

bool EngineBridge::OnGuiThread() const { return QThread::currentThread() == gui.thread(); }

void EngineBridge::Post(std::function<void(app::FrontEnd&)> call) {
    if (OnGuiThread()) {
        call(window);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Once closed, nothing more is queued to the window.
        if (closed) return;
    }
    QMetaObject::invokeMethod(
        &gui, [this, call = std::move(call)] { call(window); }, Qt::QueuedConnection);
}

bool EngineBridge::Wait(std::function<bool(app::FrontEnd&)> call, bool fallback) {
    // On the GUI thread a wait would block the event loop that must run the call, so the call runs
    // directly.
    if (OnGuiThread()) return call(window);
    struct Answer {
        bool given = false;
        bool value = false;
    };
    // Shared with the queued call, so the answer stays alive if Wait returns early on close while
    // that call is still queued.
    const auto answer = std::make_shared<Answer>();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (closed) return fallback;
    }
    QMetaObject::invokeMethod(
        &gui,
        [this, answer, call = std::move(call)] {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                // The window closed before this call ran: nothing is shown, and the waiter was
                // already released by Close.
                if (closed) return;
            }
            const bool value = call(window);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                answer->value = value;
                answer->given = true;
            }
            answered.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate guards against spurious wakeups and ends the wait on an answer or on close.
    answered.wait(lock, [&] { return answer->given || closed; });
    // Closed first means the fallback: false, which Ask treats as Cancel.
    return answer->given ? answer->value : fallback;
}

void EngineBridge::Tell(const app::Message& message) {
    // Tell has no answer, but it still waits, so the run goes on only after the user has dismissed
    // the message.
    Wait(
        [=](app::FrontEnd& w) {
            w.Tell(message);
            return true;
        },
        false);
}

bool EngineBridge::Ask(const app::Question& question) {
    return Wait([=](app::FrontEnd& w) { return w.Ask(question); }, false);
}

void EngineBridge::Status(const std::string& text) {
    Post([=](app::FrontEnd& w) { w.Status(text); });
}

void EngineBridge::Progress(int percent, const app::TransferFigures& transfer) {
    Post([=](app::FrontEnd& w) { w.Progress(percent, transfer); });
}

void EngineBridge::Describe(const app::UpdaterTexts& texts) {
    Post([=](app::FrontEnd& w) { w.Describe(texts); });
}

void EngineBridge::Advise(const std::string& advice) {
    Post([=](app::FrontEnd& w) { w.Advise(advice); });
}

void EngineBridge::ModeChosen(const app::ModeFacts& mode) {
    Post([=](app::FrontEnd& w) { w.ModeChosen(mode); });
}

void EngineBridge::SensorTypeChosen(uint32_t type, uint32_t choice) {
    Post([=](app::FrontEnd& w) { w.SensorTypeChosen(type, choice); });
}

void EngineBridge::PortsListed(const app::PortList& ports) {
    Post([=](app::FrontEnd& w) { w.PortsListed(ports); });
}

void EngineBridge::CanStart(bool can) {
    Post([=](app::FrontEnd& w) { w.CanStart(can); });
}

void EngineBridge::FirmwareOpened(const std::string& label) {
    Post([=](app::FrontEnd& w) { w.FirmwareOpened(label); });
}

void EngineBridge::RunStarted() {
    Post([](app::FrontEnd& w) { w.RunStarted(); });
}

void EngineBridge::RunEnded(const app::RunEnd& end) {
    Post([=](app::FrontEnd& w) { w.RunEnded(end); });
}

void EngineBridge::ReportDevice(const app::DeviceFacts& facts) {
    Post([=](app::FrontEnd& w) { w.ReportDevice(facts); });
}

void EngineBridge::AnnounceUpdate(const app::DeviceFacts& facts) {
    Post([=](app::FrontEnd& w) { w.AnnounceUpdate(facts); });
}

void EngineBridge::Warn(const std::string& line) {
    Post([=](app::FrontEnd& w) { w.Warn(line); });
}

void EngineBridge::Idle() {
    // Only the GUI thread lets the window idle; from the run's thread this does nothing.
    if (OnGuiThread()) window.Idle();
}

bool RunThread::Start(std::function<void()> job, std::function<void()> ended) {
    if (running) return false;
    // Reaps an earlier thread before reuse; assigning to a joinable std::thread would call
    // std::terminate.
    Join();
    running = true;
    thread = std::thread([this, job = std::move(job), ended = std::move(ended)] {
        job();
        // Posted after every call the job posted, so the window has shown
        // all of the run by the time ended runs.
        QMetaObject::invokeMethod(
            &gui,
            [this, ended] {
                // The job has returned by now, so the join waits at most for the thread to exit;
                // running is false before ended runs, so ended may start another job.
                Join();
                ended();
            },
            Qt::QueuedConnection);
    });
    return true;
}

void RunThread::Join() {
    if (thread.joinable()) thread.join();
    running = false;
}

}  // namespace quarwin
