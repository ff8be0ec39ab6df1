// The window of the instrument product: its texts name the instrument it
// carries the image of, the data-erase warning comes first, and one update
// clicked through it brings the simulated instrument to the new firmware.
#include "window_support.h"

#include <QTest>

#include "carried_instrument.h"
#include "serial/clock.h"
#include "sim/pty_runner.h"
#include "virtual_clock.h"

using wintest::TempHome;
using wintest::Window;

namespace {

using producttest::kSimRestartMs;

struct InstrumentWindowTest : ::testing::Test {
    // The simulated instrument counts on no pause of the host but the wait for
    // its restart: pauses are cut to just above its restart time.
    testclock::ShortPauseClock clock{kSimRestartMs + 100};
    ScopedClock useClock{clock};
    wintest::AppReady app;
    TempHome home;
};

TEST_F(InstrumentWindowTest, NamesTheInstrumentAndUpdatesIt) {
    const producttest::Carried& carried = producttest::CarriedDevice();
    ASSERT_EQ(carried.type, product::kProduct.deviceType) << "no test device for this build's image";
    auto instrument = producttest::MakeCarriedInstrument(carried, QUARBSL_TEST_FIRMWARE);
    std::string error;
    ASSERT_TRUE(instrument->LoadExpectedImage(&error)) << error;
    qsim::UpdatableInstrument* device = instrument.get();
    qsim::PtyRunner runner(std::move(instrument));
    ASSERT_TRUE(runner.Start(&error)) << error;
    ::setenv("QUARBSL_EXTRA_PORTS", runner.PortName().c_str(), 1);

    Window win;
    TfrmMain& w = win.w;
    const std::string name = carried.name;
    EXPECT_EQ(w.windowTitle().toStdString(), name + " Firmware Updater");
    EXPECT_EQ(w.lblConnect->text().toStdString(), "Connect " + name + " to computer comm port.");
    // The instrument's data goes with the update: the warning comes at start-up.
    ASSERT_TRUE(wintest::WaitFor([&] { return !win.desk.shown.empty(); }, 5000));
    EXPECT_EQ(win.desk.shown[0].title, "Data Erase Warning");

    const std::string port = runner.PortName().substr(5);
    const int at = win.PortItems().indexOf(QString::fromStdString(port + " Virtual Serial Port"));
    ASSERT_GE(at, 0) << win.PortItems().join(", ").toStdString();
    w.cbCommPort->setCurrentIndex(at);
    emit w.cbCommPort->activated(at);

    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    ASSERT_TRUE(wintest::WaitFor([&] { return !w.RunGoing(); }, 240000));
    ASSERT_EQ(w.Engine().LastResult(), 1) << win.desk.shown.back().text.toStdString();
    EXPECT_EQ(w.statusText->text().toStdString(),
              "Successfully updated firmware in " + std::to_string(w.Engine().LastSeconds()) + " seconds.");
    EXPECT_EQ(w.lblConnect->text().toStdString(), "You may disconnect your " + name + " now.");
    const std::vector<std::string> end =
        runner.WithDevices([&](qsim::Device&) { return device->EndState(); });
    ASSERT_EQ(end.size(), carried.endLines);
    EXPECT_EQ(end[0],
              "firmware " + std::string(carried.kind) + " 2.05, " + carried.post + " answered Code Good!");
    EXPECT_EQ(end[1], "settings as at start");
    EXPECT_EQ(end.back(), "data erased");
    runner.Stop();
}

}  // namespace
