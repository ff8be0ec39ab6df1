// The window's update runs on a thread of its own, so that the window keeps
// painting and answering while the engine waits on the line. The engine
// talks to the window through an EngineBridge: a call made on the GUI thread
// goes straight to the window; a call made on the run's thread is carried to
// the GUI thread as a queued call, in the order it was made. A report
// (status, progress, texts) is posted and the run goes on; a message or a
// question waits on the run's thread until the user has answered it.
#pragma once

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/frontend.h"

namespace quarwin {

class EngineBridge final : public app::FrontEnd {
public:
    // window: the front end that shows everything, living on gui's thread.
    EngineBridge(app::FrontEnd& window, QObject& gui);
    ~EngineBridge() override;
    EngineBridge(const EngineBridge&) = delete;
    EngineBridge& operator=(const EngineBridge&) = delete;

    // Asks the run to stop at its next safe point. Safe from any thread.
    void RequestStop() { stop = true; }
    // The window goes away: a message or question still waiting on the
    // run's thread is let go (a question as Cancel), and none is shown
    // from now on; the run is asked to stop.
    void Close();

    bool StopRequested() override { return stop; }
    const app::Wording& Words() const override { return window.Words(); }
    bool UserPresent() const override { return window.UserPresent(); }

    // Waited for: the user answers on the GUI thread.
    void Tell(const app::Message& message) override;
    bool Ask(const app::Question& question) override;
    // Posted: the run goes on.
    void Status(const std::string& text) override;
    void Progress(int percent, const app::TransferFigures& transfer) override;
    void Describe(const app::UpdaterTexts& texts) override;
    void Advise(const std::string& advice) override;
    void ModeChosen(const app::ModeFacts& mode) override;
    void SensorTypeChosen(uint32_t type, uint32_t choice) override;
    void PortsListed(const app::PortList& ports) override;
    void CanStart(bool can) override;
    void FirmwareOpened(const std::string& label) override;
    void RunStarted() override;
    void RunEnded(const app::RunEnd& end) override;
    void ReportDevice(const app::DeviceFacts& facts) override;
    void AnnounceUpdate(const app::DeviceFacts& facts) override;
    void Warn(const std::string& line) override;
    // The GUI thread runs its own event loop; the run's thread has none.
    void Idle() override;

private:
    bool OnGuiThread() const;
    // Runs call on the GUI thread: at once there, else posted.
    void Post(std::function<void(app::FrontEnd&)> call);
    // Runs call on the GUI thread and waits for its answer; fallback when
    // the window went away first.
    bool Wait(std::function<bool(app::FrontEnd&)> call, bool fallback);

    app::FrontEnd& window;
    QObject& gui;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable answered;
    bool closed = false;  // guarded by mutex
};

// One job at a time on a thread of its own; the thread is joined when the
// job's end has been handed to the GUI thread, or when this goes.
class RunThread {
public:
    explicit RunThread(QObject& gui) : gui(gui) {}
    ~RunThread() { Join(); }
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;

    // Runs job on the thread, then ended on the GUI thread after every call
    // the job posted there. False (and nothing runs) while a job runs.
    bool Start(std::function<void()> job, std::function<void()> ended);
    // From Start until ended has run (or the thread was joined).
    bool Running() const { return running; }
    // Waits for the job to end.
    void Join();

private:
    QObject& gui;
    std::thread thread;
    bool running = false;
};

}  // namespace quarwin
