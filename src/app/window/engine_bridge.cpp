#include "app/window/engine_bridge.h"

#include <QMetaObject>
#include <QThread>

#include <utility>

namespace quarwin {

EngineBridge::EngineBridge(app::FrontEnd& window, QObject& gui) : window(window), gui(gui) {}

EngineBridge::~EngineBridge() { Close(); }

void EngineBridge::Close() {
    stop = true;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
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
        if (closed) return;
    }
    QMetaObject::invokeMethod(
        &gui, [this, call = std::move(call)] { call(window); }, Qt::QueuedConnection);
}

bool EngineBridge::Wait(std::function<bool(app::FrontEnd&)> call, bool fallback) {
    if (OnGuiThread()) return call(window);
    struct Answer {
        bool given = false;
        bool value = false;
    };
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
    answered.wait(lock, [&] { return answer->given || closed; });
    return answer->given ? answer->value : fallback;
}

void EngineBridge::ShowMessage(const std::string& message, const std::string& title, int kind) {
    Wait(
        [=](app::FrontEnd& w) {
            w.ShowMessage(message, title, kind);
            return true;
        },
        false);
}

bool EngineBridge::AskOkCancel(const std::string& message, const std::string& title) {
    return Wait([=](app::FrontEnd& w) { return w.AskOkCancel(message, title); }, false);
}

void EngineBridge::SetStatusText(const std::string& text) {
    Post([=](app::FrontEnd& w) { w.SetStatusText(text); });
}

void EngineBridge::ShowStatusText(bool visible) {
    Post([=](app::FrontEnd& w) { w.ShowStatusText(visible); });
}

void EngineBridge::SetWindowText(app::WindowText which, const std::string& text) {
    Post([=](app::FrontEnd& w) { w.SetWindowText(which, text); });
}

void EngineBridge::SetProgress(int position) {
    Post([=](app::FrontEnd& w) { w.SetProgress(position); });
}

void EngineBridge::EnableControl(app::Control which, bool enabled) {
    Post([=](app::FrontEnd& w) { w.EnableControl(which, enabled); });
}

void EngineBridge::ShowControl(app::Control which, bool visible) {
    Post([=](app::FrontEnd& w) { w.ShowControl(which, visible); });
}

void EngineBridge::TickMenuItem(app::Control which, bool ticked) {
    Post([=](app::FrontEnd& w) { w.TickMenuItem(which, ticked); });
}

void EngineBridge::SetDefaultButton(app::Control which) {
    Post([=](app::FrontEnd& w) { w.SetDefaultButton(which); });
}

void EngineBridge::ShowSerialNumberEntry(bool visible) {
    Post([=](app::FrontEnd& w) { w.ShowSerialNumberEntry(visible); });
}

void EngineBridge::SetBusyCursor(bool busy) {
    Post([=](app::FrontEnd& w) { w.SetBusyCursor(busy); });
}

void EngineBridge::PlayInformationSound() {
    Post([](app::FrontEnd& w) { w.PlayInformationSound(); });
}

void EngineBridge::SetPortList(const std::vector<std::string>& items, int selected) {
    Post([=](app::FrontEnd& w) { w.SetPortList(items, selected); });
}

void EngineBridge::ArmTimer(app::Timer which) {
    Post([=](app::FrontEnd& w) { w.ArmTimer(which); });
}

void EngineBridge::CloseWindow() {
    Post([](app::FrontEnd& w) { w.CloseWindow(); });
}

void EngineBridge::ProcessEvents() {
    if (OnGuiThread()) window.ProcessEvents();
}

void EngineBridge::ShowWarningLine(const std::string& line) {
    Post([=](app::FrontEnd& w) { w.ShowWarningLine(line); });
}

void EngineBridge::ReportDevice(const app::DeviceFacts& facts) {
    Post([=](app::FrontEnd& w) { w.ReportDevice(facts); });
}

void EngineBridge::AnnounceUpdate(const app::DeviceFacts& facts) {
    Post([=](app::FrontEnd& w) { w.AnnounceUpdate(facts); });
}

bool RunThread::Start(std::function<void()> job, std::function<void()> ended) {
    if (running) return false;
    Join();
    running = true;
    thread = std::thread([this, job = std::move(job), ended = std::move(ended)] {
        job();
        // Posted after every call the job posted, so the window has shown
        // all of the run by the time ended runs.
        QMetaObject::invokeMethod(
            &gui,
            [this, ended] {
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
