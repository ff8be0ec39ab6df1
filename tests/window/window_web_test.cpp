// The web commands of the window against a server on loopback: the version
// check at start-up and from the Help menu, and the feedback form.
#include "window_support.h"

using wintest::TempHome;
using wintest::TinyHttp;
using wintest::Window;

namespace {

// Each test gets a fresh app, a temporary home directory and a loopback HTTP server, so no test
// sees another's state or requests.
struct WindowWebTest : ::testing::Test {
    wintest::AppReady app;
    TempHome home;
    TinyHttp server;
};

// The server offers 4.07 while the running version is 4.06, so the start-up check finds news and
// asks the user about it.
TEST_F(WindowWebTest, StartupCheckAsksForTheTargetsPathAndReportsNews) {
    server.bodies["/versionfinder/WPX1-Firmware.txt"] = "4.07 http://www.quarnel.example.com/get/updater.exe";
    // This is set before the window is built because the start-up check runs on its own, with no
    // menu action.
    qttest::UseSoftwareHost(server.Port());
    Window win;
    // The reply arrives asynchronously, so the test waits instead of asserting at once; webAsked
    // holds each title and text pair the desk would show.
    ASSERT_TRUE(wintest::WaitFor([&] { return !win.desk.webAsked.empty(); }));
    EXPECT_EQ(server.Paths(), std::vector<QByteArray>{"/versionfinder/WPX1-Firmware.txt"});
    EXPECT_EQ(win.desk.webAsked[0].first, "New Version Available");
    EXPECT_EQ(win.desk.webAsked[0].second,
              "There is newer version of ORBIS 62 Sensor Firmware Updater available for download."
              "\n\nWould you like to download this new version with your web browser now?");
    // The reply "4.07" is kept as 407, the version with its dot dropped.
    EXPECT_EQ(win.w.WebCheck()->LastResult(), 407);
    EXPECT_FALSE(win.w.WebCheck()->Armed());
}

TEST_F(WindowWebTest, MenuCheckAnswersEvenWithoutNews) {
    // Here a CRLF separates the fields and "406" carries no dot; it equals the running 4.06, so
    // there is no news.
    server.bodies["/versionfinder/WPX1-Firmware.txt"] = "406\r\nhttp://www.quarnel.example.com/info.html";
    server.bodies["/versionfinder/K7W-Firmware.txt"] = "4.05 http://www.quarnel.example.com/k7w.html";
    qttest::UseSoftwareHost(server.Port());
    Window win({"-factory"});
    // The silent start-up check finds nothing to tell.
    ASSERT_TRUE(wintest::WaitFor([&] { return server.Paths().size() == 1 && !win.w.WebCheck()->Armed(); }));
    // Extra pumping gives any late prompt time to appear, so the empty check below means
    // something.
    wintest::Pump(100);
    EXPECT_TRUE(win.desk.webAsked.empty());

    win.Item("CheckforUpdates1")->trigger();
    // The count is checked right after trigger, so the menu answer arrives without waiting on the
    // event loop.
    ASSERT_EQ(win.desk.webAsked.size(), 1u);
    EXPECT_EQ(win.desk.webAsked[0].first, "Version Finder");
    EXPECT_EQ(win.desk.webAsked[0].second,
              "You are using the latest version of ORBIS 62 Sensor Firmware Updater.");

    // Another target sensor asks for its own path, with its own name.
    win.Item("K7W1")->trigger();
    win.Item("CheckforUpdates1")->trigger();
    ASSERT_EQ(win.desk.webAsked.size(), 2u);
    EXPECT_EQ(server.Paths().back(), "/versionfinder/K7W-Firmware.txt");
    EXPECT_EQ(win.desk.webAsked[1].second,
              "You are running a newer version of K7W Sensor Firmware Updater\nthan is available from VORTA "
              "Group's web site.");
}

TEST_F(WindowWebTest, SendFeedbackHandsTheFormTheWindowsDetails) {
    server.bodies["/"] = "hello";
    qttest::UseSoftwareHost(server.Port());
    Window win;
    // The check must settle first, so its state cannot mix with the feedback form's.
    ASSERT_TRUE(wintest::WaitFor([&] { return !win.w.WebCheck()->Armed(); }));

    win.Item("SendFeedbacktoQuarnel1")->trigger();
    ASSERT_TRUE(wintest::WaitFor([&] { return win.w.Web()->isVisible(); }));
    EXPECT_TRUE(win.desk.webAsked.empty());
    // Only the first error slot is filled, with the window's current errors file, and both
    // registration fields stay empty.
    const WEB_FORM_INFO_TYPE& info = win.w.Web()->FormInfo();
    EXPECT_EQ(info.productName, "ORBIS 62 Sensor Firmware Updater");
    EXPECT_EQ(info.productVersion, "ORBIS62 4.06");
    EXPECT_TRUE(info.registeredName.isEmpty());
    EXPECT_TRUE(info.registeredCompany.isEmpty());
    EXPECT_EQ(info.defaultEmailTo, kSupportEmail);
    EXPECT_EQ(info.errorFile1.toStdString(), win.w.State().errorsFileName);
    EXPECT_TRUE(info.errorFile2.isEmpty());
    EXPECT_TRUE(info.errorFile3.isEmpty());
    EXPECT_EQ(info.browseFolder, QCoreApplication::applicationDirPath());
    // The form is closed before the window goes away.
    win.w.Web()->close();
}

}  // namespace
