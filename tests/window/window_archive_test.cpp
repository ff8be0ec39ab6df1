// The Settings menu's archive items in the real window against simulated
// sensors: settings backed up, the history that shows it, and a repaired
// board given its settings back from the list of its snapshots.
#include <QAction>
#include <QTimer>

#include "archive/archive.h"
#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"
#include "window_support.h"

using wintest::TempHome;
using wintest::Window;

namespace {

// A reader and a sensor on a pseudo-terminal of their own.
struct SimBench {
    explicit SimBench(const qsim::SensorConfig& config) {
        auto head = std::make_unique<qsim::Reader>(qsim::ReaderConfig{});
        sensor = static_cast<qsim::SdiSensor*>(head->Attach(std::make_unique<qsim::SdiSensor>(config)));
        runner = std::make_unique<qsim::PtyRunner>(std::move(head));
    }
    qsim::SensorConfig Live() {
        return runner->WithDevices([&](qsim::Device&) { return sensor->Config(); });
    }
    qsim::SdiSensor* sensor;
    std::unique_ptr<qsim::PtyRunner> runner;
};

// Triggers a menu item that starts a run and waits until the archive holds
// the run's end.
void RunFromMenu(TfrmMain& w, QAction* item) {
    ASSERT_TRUE(item && item->isEnabled());
    ASSERT_TRUE(w.Engine().OpenArchive());
    const std::size_t before = w.Engine().OpenArchive()->Runs().size();
    item->trigger();
    ASSERT_TRUE(wintest::WaitFor([&] { return !w.RunGoing(); }, 120000))
        << w.statusText->text().toStdString();
    const auto runs = w.Engine().OpenArchive()->Runs();
    ASSERT_GT(runs.size(), before);
    ASSERT_NE(runs.front().endedAt, 0);
}

TEST(WindowArchive, BackUpHistoryAndRestoreFromTheSettingsMenu) {
    wintest::AppReady app;
    TempHome home;
    qsim::SensorConfig config;
    config.serial = "0755501";
    config.address = '3';
    config.calX4 = "0.9870 0.0000 -0.0012 23.10";
    SimBench first(config);
    std::string error;
    ASSERT_TRUE(first.runner->Start(&error)) << error;

    Window win;
    TfrmMain& w = win.w;
    w.serialPromptHook = [](const QString&, const QString& proposed) { return proposed; };
    ASSERT_EQ(w.Engine().SelectPortByName(first.runner->PortName()), SerialResult::Done());
    RunFromMenu(w, win.Item("BackUpSettings1"));
    EXPECT_EQ(w.Engine().LastOutcome(), app::RunOutcome::Updated);
    EXPECT_TRUE(w.statusText->text().startsWith(QStringLiteral("Saved the settings as snapshot")))
        << w.statusText->text().toStdString();
    EXPECT_TRUE(win.Item("RestoreSettings1")->isEnabled()) << "the items stay off after the run";

    QString history;
    w.textViewHook = [&](const QString&, const QString& text) { history = text; };
    win.Item("DeviceHistory1")->trigger();
    EXPECT_TRUE(history.contains(QStringLiteral("backup")) && history.contains(QStringLiteral("0755501")))
        << history.toStdString();
    first.runner->Stop();

    // The repaired board: the same serial number, every other setting lost.
    qsim::SensorConfig blank;
    blank.serial = config.serial;
    SimBench repaired(blank);
    ASSERT_TRUE(repaired.runner->Start(&error)) << error;
    ASSERT_EQ(w.Engine().SelectPortByName(repaired.runner->PortName()), SerialResult::Done());
    QStringList offered;
    w.listChoiceHook = [&](const QString&, const QStringList& rows) {
        offered = rows;
        return 0;
    };
    RunFromMenu(w, win.Item("RestoreSettings1"));
    ASSERT_EQ(offered.size(), 1);
    EXPECT_TRUE(offered[0].contains(QStringLiteral("firmware 4.06"))) << offered[0].toStdString();
    EXPECT_EQ(w.Engine().LastOutcome(), app::RunOutcome::Updated) << w.statusText->text().toStdString();
    const qsim::SensorConfig back = repaired.Live();
    EXPECT_EQ(back.address, config.address);
    EXPECT_EQ(back.calX4, config.calX4);
    // Start updates again afterwards.
    EXPECT_EQ(w.Engine().Kind(), app::RunKind::Update);
}

}  // namespace
