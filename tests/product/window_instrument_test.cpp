// The window of the instrument product: its texts name the logger it
// carries the image of, the data-erase warning comes first, and one update
// clicked through it brings the simulated logger to the new firmware.
#include "window_support.h"

#include <QTest>

#include "serial/clock.h"
#include "sim/logger_device.h"
#include "sim/pty_runner.h"
#include "virtual_clock.h"

using wintest::TempHome;
using wintest::Window;

namespace {

constexpr long kSimRestartMs = 300;

struct InstrumentWindowTest : ::testing::Test {
    // The simulated logger counts on no pause of the host but the wait for
    // its restart: pauses are cut to just above its restart time.
    testclock::ShortPauseClock clock{kSimRestartMs + 100};
    ScopedClock useClock{clock};
    wintest::AppReady app;
    TempHome home;
};

TEST_F(InstrumentWindowTest, NamesTheLoggerAndUpdatesIt) {
    qsim::LoggerConfig c;
    c.serial = "LZ-2044913";
    c.site = "Upper Meadow";
    c.records = 12;
    c.firmware.expectImage = QUARBSL_TEST_FIRMWARE;
    c.firmware.restartMs = kSimRestartMs;
    auto logger = std::make_unique<qsim::LoggerDevice>(c);
    std::string error;
    ASSERT_TRUE(logger->LoadExpectedImage(&error)) << error;
    qsim::LoggerDevice* device = logger.get();
    qsim::PtyRunner runner(std::move(logger));
    ASSERT_TRUE(runner.Start(&error)) << error;
    ::setenv("QUARBSL_EXTRA_PORTS", runner.PortName().c_str(), 1);

    Window win;
    TfrmMain& w = win.w;
    EXPECT_EQ(w.windowTitle().toStdString(), "LumoZ Firmware Updater");
    EXPECT_EQ(w.lblConnect->text().toStdString(), "Connect LumoZ to computer comm port.");
    // The logger's data goes with the update: the warning comes at start-up.
    ASSERT_TRUE(wintest::WaitFor([&] { return !win.desk.shown.empty(); }, 5000));
    EXPECT_EQ(win.desk.shown[0].title, "Data Erase Warning");

    const std::string name = runner.PortName().substr(5);
    const int at = win.PortItems().indexOf(QString::fromStdString(name + " Virtual Serial Port"));
    ASSERT_GE(at, 0) << win.PortItems().join(", ").toStdString();
    w.cbCommPort->setCurrentIndex(at);
    emit w.cbCommPort->activated(at);

    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    ASSERT_TRUE(wintest::WaitFor([&] { return w.Engine().LastResult() != 0 && !w.State().updateRunning; }, 240000));
    ASSERT_EQ(w.Engine().LastResult(), 1) << win.desk.shown.back().text.toStdString();
    EXPECT_EQ(w.statusText->text().toStdString(),
              "Successfully updated firmware in " + std::to_string(w.Engine().LastSeconds()) + " seconds.");
    EXPECT_EQ(w.lblConnect->text().toStdString(), "You may disconnect your LumoZ now.");
    const std::vector<std::string> end = runner.WithDevices([&](qsim::Device&) { return device->EndState(); });
    ASSERT_EQ(end.size(), 4u);
    EXPECT_EQ(end[0], "firmware LUMOZ 2.05, post -init answered Code Good!");
    EXPECT_EQ(end[1], "settings as at start");
    EXPECT_EQ(end[3], "data erased");
    runner.Stop();
}

}  // namespace
