// One whole update clicked through the window against the simulated reader
// and sensor: the progress bar, the window during the run, the close guard,
// and the window afterwards.
#include "window_support.h"

#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <regex>

#include "sim/flash.h"
#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"

using wintest::TempHome;
using wintest::Window;

namespace {

struct WindowUpdateTest : ::testing::Test {
    wintest::AppReady app;
    TempHome home;
};

// A reader with a sensor behind it at the far end of a pseudo-terminal,
// listed as a comm port.
struct SensorOnPty {
    explicit SensorOnPty(const qsim::SensorConfig& config = {}) {
        auto head = std::make_unique<qsim::Reader>(qsim::ReaderConfig{});
        sensor = static_cast<qsim::SdiSensor*>(head->Attach(std::make_unique<qsim::SdiSensor>(config)));
        runner = std::make_unique<qsim::PtyRunner>(std::move(head));
        started = runner->Start(&error);
        ::setenv("QUARBSL_EXTRA_PORTS", runner->PortName().c_str(), 1);
    }
    std::string Name() const { return runner->PortName().substr(5); }  // "pts/N"
    // Picks the port in the window's list; false when it is not there.
    bool Choose(Window& win) const {
        const int at = win.PortItems().indexOf(QString::fromStdString(Name() + " Virtual Serial Port"));
        if (at < 0) return false;
        win.w.cbCommPort->setCurrentIndex(at);
        emit win.w.cbCommPort->activated(at);
        return true;
    }

    qsim::SdiSensor* sensor;
    std::unique_ptr<qsim::PtyRunner> runner;
    bool started = false;
    std::string error;
};

// What the window looked like at one moment of the run.
struct Sample {
    bool running, start, close, ports, updateItem, statusShown;
    QString updateItemTip, deviceShown;
};

TEST_F(WindowUpdateTest, StartUpdatesTheSensorWhileTheWindowStaysAlive) {
    SensorOnPty sim;
    ASSERT_TRUE(sim.started) << sim.error;
    Window win;
    TfrmMain& w = win.w;
    const std::string name = sim.Name();
    ASSERT_TRUE(sim.Choose(win)) << win.PortItems().join(", ").toStdString();
    ASSERT_EQ(w.State().selectedPortName, name);

    // The bar's values in order, the window at two moments of the run, the
    // close box tried once half way, and a timer that only runs when events
    // are processed during the update.
    std::vector<int> bar;
    std::vector<Sample> samples;
    bool triedClose = false;
    QObject::connect(w.statusBar, &QProgressBar::valueChanged, [&](int v) {
        bar.push_back(v);
        if (v == 2 || (v >= 50 && samples.size() == 1)) {
            samples.push_back({w.RunGoing(), w.btnStart->isEnabled(), w.btnClose->isEnabled(),
                               w.cbCommPort->isEnabled(), w.UpdateFirmware1->isEnabled(),
                               w.statusText->isVisible(), w.UpdateFirmware1->toolTip(),
                               w.deviceText->text()});
        }
        if (v >= 50 && !triedClose) {
            triedClose = true;
            w.close();
        }
    });
    int ticks = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start(50);

    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    EXPECT_FALSE(w.btnStart->isEnabled());
    EXPECT_FALSE(w.btnClose->isEnabled());
    EXPECT_FALSE(w.UpdateFirmware1->isEnabled());
    EXPECT_TRUE(w.timerStart->isActive());
    const int ticksBefore = ticks;
    ASSERT_TRUE(wintest::WaitFor([&] { return !w.RunGoing(); }, 240000));
    heartbeat.stop();

    ASSERT_EQ(w.Engine().LastResult(), 1)
        << (win.desk.shown.empty() ? "" : win.desk.shown[0].text.toStdString());

    // The close box during the run was refused with the warning.
    ASSERT_EQ(win.desk.shown.size(), 1u);
    EXPECT_EQ(win.desk.shown[0].title, "Don't Quit Now!");
    EXPECT_EQ(win.desk.shown[0].icon, QMessageBox::Warning);
    EXPECT_EQ(win.desk.shown[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // Paragraphs that the box wraps, not lines broken for a fixed width.
    EXPECT_EQ(
        win.desk.shown[0].text,
        "The ORBIS 62 Sensor Firmware Updater is updating your ORBIS 62 Sensor! This process should NOT "
        "be interrupted.\n\nYour ORBIS 62 Sensor may be unusable or have missing settings until you "
        "complete the firmware update process.\n\nClick OK to continue updating your ORBIS 62 Sensor.");
    EXPECT_TRUE(w.isVisible());

    ASSERT_EQ(samples.size(), 2u);
    for (const Sample& s : samples) {
        EXPECT_TRUE(s.running);
        EXPECT_FALSE(s.start);
        EXPECT_FALSE(s.close);
        EXPECT_FALSE(s.ports);
        EXPECT_FALSE(s.updateItem);
        EXPECT_TRUE(s.statusShown);
        EXPECT_EQ(s.updateItemTip, "Not while an update runs.");
    }
    // The device is named once it answered, before the write.
    EXPECT_EQ(samples[1].deviceShown, "Device: ORBIS 62 Sensor, serial number 0712345, firmware 4.06");
    EXPECT_GT(ticks - ticksBefore, 10) << "no events were processed during the update";

    // 2, 4, 6, 8, the erase steps, 21, the write up to about 90, 92 to 100.
    ASSERT_GE(bar.size(), 12u);
    EXPECT_EQ(std::vector<int>(bar.begin(), bar.begin() + 4), (std::vector<int>{2, 4, 6, 8}));
    EXPECT_EQ(std::vector<int>(bar.end() - 5, bar.end()), (std::vector<int>{92, 94, 96, 98, 100}));
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
    EXPECT_NE(std::find(bar.begin(), bar.end(), 21), bar.end());
    EXPECT_GE(*(bar.end() - 6), 89);
    EXPECT_LE(*(bar.end() - 6), 91);

    // The sensor holds the image.
    qsim::TiImage image;
    std::string error;
    ASSERT_TRUE(qsim::LoadTiTextFile(QUARBSL_TEST_FIRMWARE, image, &error)) << error;
    std::string report;
    EXPECT_EQ(sim.runner->WithDevices(
                  [&](qsim::Device&) { return sim.sensor->GetFlash().Compare(image, &report); }),
              0u)
        << report;

    // The window afterwards.
    EXPECT_EQ(w.statusText->text().toStdString(),
              "Successfully updated firmware in " + std::to_string(w.Engine().LastSeconds()) + " seconds.");
    EXPECT_TRUE(w.statusText->isVisible());
    EXPECT_EQ(w.statusBar->value(), 100);
    EXPECT_EQ(w.lblConnect->text(), "You may disconnect your ORBIS 62 Sensor now.");
    EXPECT_TRUE(w.btnStart->isEnabled());
    EXPECT_TRUE(w.btnClose->isEnabled());
    EXPECT_TRUE(w.btnClose->isDefault());
    EXPECT_FALSE(w.btnStart->isDefault());
    EXPECT_TRUE(w.cbCommPort->isEnabled());
    EXPECT_TRUE(w.UpdateFirmware1->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(w.deviceText->text(), "Device: ORBIS 62 Sensor, serial number 0712345, firmware 4.06 -> 4.06");
    const QString log =
        QString::fromStdString(home.WorkFolder() + "/ORBIS 62 Sensor Firmware Updater.errors.txt");
    EXPECT_EQ(w.logText->text(), "Log: " + log);
    EXPECT_TRUE(QFile::exists(log));
    EXPECT_EQ(w.UpdateFirmware1->toolTip(), "Update the device on the chosen port, as Start does.");

    // Now the close box closes the window and the port is remembered.
    w.close();
    EXPECT_FALSE(w.isVisible());
    QSettings saved(home.SettingsFile(), QSettings::IniFormat);
    EXPECT_EQ(saved.value("CommPort").toString().toStdString(), name);
    sim.runner->Stop();
}

// A question of the run is asked on the GUI thread while the run waits for
// the answer on its own; the answer decides the run.
TEST_F(WindowUpdateTest, TheRunWaitsForTheAnswerToItsQuestion) {
    for (const QMessageBox::StandardButton answer : {QMessageBox::Cancel, QMessageBox::Ok}) {
        qsim::SensorConfig newer;
        newer.version = 407;
        SensorOnPty sim(newer);
        ASSERT_TRUE(sim.started) << sim.error;
        Window win;
        TfrmMain& w = win.w;
        ASSERT_TRUE(sim.Choose(win));
        bool onGuiThread = false, runGoing = false;
        w.messageBoxHook = [&, inner = w.messageBoxHook](const quarwin::MessageBoxRequest& r) {
            if (r.title == "Newer Firmware") {
                onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
                runGoing = w.RunGoing();
                win.desk.buttons.push_front(answer);
            }
            return inner(r);
        };
        QTest::mouseClick(w.btnStart, Qt::LeftButton);
        ASSERT_TRUE(wintest::WaitFor([&] { return !w.RunGoing(); }, 240000));
        ASSERT_FALSE(win.desk.shown.empty());
        EXPECT_EQ(win.desk.shown[0].title, "Newer Firmware");
        EXPECT_EQ(win.desk.shown[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
        EXPECT_TRUE(onGuiThread);
        EXPECT_TRUE(runGoing);
        if (answer == QMessageBox::Cancel)
            EXPECT_EQ(w.Engine().LastResult(), app::kResultCancelled);
        else
            EXPECT_EQ(w.Engine().LastResult(), 1) << w.statusText->text().toStdString();
        sim.runner->Stop();
    }
}

}  // namespace

// Without a stored port the window offers the port where the reader
// answers, once the probe on its own thread has come back; a stored port
// that is listed is kept, and then nothing is asked of the ports at all.
TEST_F(WindowUpdateTest, OffersThePortWhereTheReaderAnswersUnlessAPortIsStored) {
    qsim::PtyRunner runner(std::make_unique<qsim::Reader>(qsim::ReaderConfig{}));
    std::string error;
    ASSERT_TRUE(runner.Start(&error)) << error;
    PtyPair silent;
    ASSERT_TRUE(silent.ok());
    ::setenv("QUARBSL_EXTRA_PORTS", (silent.path + ":" + runner.PortName()).c_str(), 1);
    const std::string answering = runner.PortName().substr(5);
    {
        Window win;
        EXPECT_TRUE(wintest::WaitFor([&] { return win.w.State().selectedPortName == answering; }, 10000))
            << win.w.State().selectedPortName;
        EXPECT_EQ(win.w.cbCommPort->currentText().toStdString(), answering + " Virtual Serial Port");
        EXPECT_TRUE(win.w.btnStart->isEnabled());
    }
    // The silent port was asked for the version, and nothing else.
    EXPECT_TRUE(std::regex_match(silent.Receive(100), std::regex("`\r(get -ver\r)+")));
    runner.ClearTranscript();
    {
        QSettings s(quarwin::kOrganization, quarwin::kApplication);
        s.setValue("CommPort", QString::fromStdString(silent.name));
    }
    {
        Window win;
        EXPECT_EQ(win.w.State().selectedPortName, silent.name);
    }
    EXPECT_EQ(runner.Received(), "");
    EXPECT_EQ(silent.Receive(100), "");
}
