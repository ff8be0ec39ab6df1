// The window's texts on the platform's fonts: in every state each label's
// text fits the label, and the label lies inside the window; the status line
// keeps an account of a failed update; a working folder that cannot be
// written is told at start-up.
#include "window_support.h"

#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <memory>

#include "app/window/paragraphs.h"

#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"

using wintest::TempHome;
using wintest::Window;

namespace {

struct WindowTextsTest : ::testing::Test {
    wintest::AppReady app;
    TempHome home;
};

// Every visible label of the window whose text does not fit it, or that
// reaches outside its parent, described for the failure output. The layout
// is brought up to date first, as the event loop would before painting.
std::vector<std::string> LabelsCut(TfrmMain& w) {
    // A label's new size reaches the window in a few rounds of requests.
    constexpr int kLayoutRounds = 4;
    for (int i = 0; i < kLayoutRounds; ++i)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    std::vector<std::string> cut;
    for (QLabel* label : w.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        const QRect room = label->contentsRect();
        const int flags = static_cast<int>(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
        const QRect need = label->fontMetrics().boundingRect(room, flags, label->text());
        const QRect inParent = label->parentWidget()->rect();
        if (need.width() > room.width() || need.height() > room.height() ||
            !inParent.contains(label->geometry()))
            cut.push_back(label->objectName().toStdString() + " \"" + label->text().toStdString() +
                          "\" needs " + std::to_string(need.width()) + "x" + std::to_string(need.height()) +
                          ", has " + std::to_string(room.width()) + "x" + std::to_string(room.height()));
    }
    return cut;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// The window keeps its smallest size and cannot be resized.
void ExpectFixedAndNotSmaller(TfrmMain& w) {
    QWidget* client = w.findChild<QWidget*>(QStringLiteral("clientArea"));
    ASSERT_NE(client, nullptr);
    EXPECT_GE(client->width(), quarwin::kClientWidth);
    EXPECT_GE(client->height(), quarwin::kClientHeight);
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
}

// A simulated reader and sensor, listed as the window's only port.
struct SimulatedSensor {
    explicit SimulatedSensor(const qsim::ReaderConfig& reader) {
        auto head = std::make_unique<qsim::Reader>(reader);
        head->Attach(std::make_unique<qsim::SdiSensor>(qsim::SensorConfig{}));
        runner = std::make_unique<qsim::PtyRunner>(std::move(head));
        started = runner->Start(&error);
        if (started) ::setenv("QUARBSL_EXTRA_PORTS", runner->PortName().c_str(), 1);
    }
    ~SimulatedSensor() { runner->Stop(); }
    std::unique_ptr<qsim::PtyRunner> runner;
    std::string error;
    bool started = false;
};

// Picks the simulator's port, runs one update from the Start button and
// checks the labels at every step of the bar; returns the labels found cut,
// by step.
std::vector<std::string> UpdateCheckingLabels(Window& win, const SimulatedSensor& sim) {
    TfrmMain& w = win.w;
    const QString item = QString::fromStdString(sim.runner->PortName().substr(5) + " Virtual Serial Port");
    const int at = win.PortItems().indexOf(item);
    EXPECT_GE(at, 0) << win.PortItems().join(", ").toStdString();
    w.cbCommPort->setCurrentIndex(at);
    emit w.cbCommPort->activated(at);
    std::vector<std::string> cut;
    const QMetaObject::Connection watch =
        QObject::connect(w.statusBar, &QProgressBar::valueChanged, [&](int v) {
            for (const std::string& c : LabelsCut(w)) cut.push_back("at " + std::to_string(v) + "%: " + c);
        });
    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    EXPECT_TRUE(wintest::WaitFor([&] { return !w.RunGoing(); }, 240000));
    QObject::disconnect(watch);
    return cut;
}

TEST_F(WindowTextsTest, EveryTextFitsInEveryState) {
    // Idle after start-up, in both modes.
    {
        Window win;
        EXPECT_EQ(Joined(LabelsCut(win.w)), "");
        ExpectFixedAndNotSmaller(win.w);
        // The header's first line is one line, with no word left alone.
        EXPECT_LT(win.w.userText1->height(), 2 * win.w.userText1->fontMetrics().lineSpacing());
    }
    Window factory({"-factory"});
    TfrmMain& f = factory.w;
    f.PromptforSerialNumber1->trigger();
    ASSERT_TRUE(f.newSN->isVisible());
    // The longest sensor name of the factory menu lengthens the header.
    factory.Item("ZP90001")->trigger();
    ASSERT_EQ(f.userText1->text(), "This utility updates ZEPHRA 9 Sensor Suite firmware to");
    EXPECT_EQ(Joined(LabelsCut(f)), "");
    ExpectFixedAndNotSmaller(f);
}

TEST_F(WindowTextsTest, DuringAndAfterASuccessfulUpdate) {
    SimulatedSensor sim(qsim::ReaderConfig{});
    ASSERT_TRUE(sim.started) << sim.error;
    Window win;
    TfrmMain& w = win.w;
    EXPECT_EQ(Joined(LabelsCut(w)), "");
    const QSize before = w.size();
    std::vector<QSize> sizes;
    QObject::connect(w.statusBar, &QProgressBar::valueChanged, [&] { sizes.push_back(w.size()); });
    EXPECT_EQ(Joined(UpdateCheckingLabels(win, sim)), "");
    ASSERT_EQ(w.Engine().LastResult(), 1);

    EXPECT_TRUE(w.statusText->isVisible());
    EXPECT_EQ(Joined(LabelsCut(w)), "");
    // The bar shows its value, and the window kept its size all along.
    EXPECT_TRUE(w.statusBar->isTextVisible());
    EXPECT_EQ(w.statusBar->text(), "100%");
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), before), static_cast<long>(sizes.size()));
    EXPECT_EQ(w.size(), before);
}

TEST_F(WindowTextsTest, AfterAFailureTheStatusLineSaysWhatHappenedUntilTheNextStart) {
    qsim::ReaderConfig flat;
    flat.battery = 9;
    SimulatedSensor sim(flat);
    ASSERT_TRUE(sim.started) << sim.error;
    Window win;
    TfrmMain& w = win.w;
    EXPECT_EQ(Joined(UpdateCheckingLabels(win, sim)), "");
    ASSERT_EQ(w.Engine().LastResult(), app::kResultBatteryLow);
    ASSERT_EQ(win.desk.Titles(), std::vector<QString>{"Batteries Too Low"});

    EXPECT_TRUE(w.statusText->isVisible());
    EXPECT_EQ(w.statusText->text(),
              "Update failed: Batteries Too Low (error -130). Press Start to try again.");
    EXPECT_EQ(w.statusBar->value(), 0);
    EXPECT_EQ(Joined(LabelsCut(w)), "");

    // The account stays while the window idles, and the next Start replaces it.
    wintest::Pump(200);
    EXPECT_EQ(w.statusText->text(),
              "Update failed: Batteries Too Low (error -130). Press Start to try again.");
    std::vector<QString> firstStatus;
    const QMetaObject::Connection watch =
        QObject::connect(w.statusBar, &QProgressBar::valueChanged, [&](int) {
            if (firstStatus.empty()) firstStatus.push_back(w.statusText->text());
        });
    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    ASSERT_TRUE(wintest::WaitFor([&] { return !w.RunGoing() && win.desk.shown.size() == 2; }, 60000));
    QObject::disconnect(watch);
    ASSERT_FALSE(firstStatus.empty());
    EXPECT_EQ(firstStatus[0], "Connecting to ORBIS 62 Sensor...");
}

TEST_F(WindowTextsTest, WorkingFolderThatCannotBeWrittenIsToldAtStartUp) {
    // A data folder under /proc cannot be made, even by root.
    ::setenv("XDG_DATA_HOME", "/proc/quarbsl-no-such-home", 1);
    Window win;
    ASSERT_TRUE(wintest::WaitFor([&] { return !win.desk.shown.empty(); }, 10000));
    const wintest::Shown& s = win.desk.shown[0];
    EXPECT_EQ(s.title, "Working Folder Error");
    EXPECT_EQ(s.icon, QMessageBox::Critical);
    EXPECT_TRUE(
        s.text.contains("cannot write to its working folder\n\"/proc/quarbsl-no-such-home/Quarnel/QuarBSL\""))
        << s.text.toStdString();
    EXPECT_TRUE(s.text.contains("set XDG_DATA_HOME to a folder you can write")) << s.text.toStdString();
    // The window stays open for the user, its log in the program's folder.
    EXPECT_TRUE(win.w.isVisible());
    EXPECT_EQ(win.w.State().workFolder, app::ExecutableFolder());
    std::remove(win.w.State().errorsFileName.c_str());
}

}  // namespace

namespace {

// Texts laid out for a fixed-width box become paragraphs; the words stay.
TEST(Paragraphs, JoinsTheLinesOfEachParagraph) {
    const struct {
        QString text, expected;
    } rows[] = {
        {"Unable to connect to the ORBIS 62 Sensor\n on Comm Port \"pts/3\".\nCheck the cable.\n\nError -21",
         "Unable to connect to the ORBIS 62 Sensor on Comm Port \"pts/3\". Check the cable.\n\nError -21"},
        {QString::fromStdString(app::DataEraseWarning("Updater", "LumoZ")),
         "WARNING: The Updater will erase all measurement data stored in your LumoZ.\n\n"
         "Please download any data you want to save before continuing."},
        {"Missing:\n- site\n- cal slot 2  \n\n\n\nRun again.\n",
         "Missing:\n- site\n- cal slot 2\n\nRun again."},
        {" \n\n  \n", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(quarwin::Paragraphs(row.text), row.expected) << row.text.toStdString();
}

// The help opens in a window that fits a 1024 x 600 screen and scrolls
// inside, its lines wrapped to the window's width.
TEST_F(WindowTextsTest, HelpFitsASmallScreenAndScrolls) {
    Window win;
    win.Item("Help2")->trigger();
    ASSERT_EQ(win.desk.shown.size(), 1u);
    const wintest::Shown& help = win.desk.shown[0];
    EXPECT_TRUE(help.scrolls);

    quarwin::MessageBoxRequest request;
    request.title = help.title;
    request.text = help.text;
    request.scrolls = help.scrolls;
    const std::unique_ptr<QDialog> dialog = quarwin::MakeMessageDialog(request, &win.w);
    dialog->show();
    wintest::Pump(50);
    const QRect screen = dialog->screen()->availableGeometry();
    const QSize frame = dialog->frameGeometry().size();
    EXPECT_LE(frame.width(), std::min(1024, screen.width())) << frame.width();
    EXPECT_LE(frame.height(), std::min(600, screen.height())) << frame.height();
    auto* text = dialog->findChild<QPlainTextEdit*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), help.text);
    EXPECT_GT(text->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0);
    dialog->close();
}

// A greyed menu item says why; one that works says what it does.
TEST_F(WindowTextsTest, MenuItemsSayWhyTheyAreGreyed) {
    const struct {
        QStringList args;
        bool openEnabled;
        QString openTip;
    } rows[] = {
        {{}, false, "Start the program with -rep or -factory to load another firmware file."},
        {{"-rep"}, true, "Load a TI-Text firmware file to write instead of the carried one."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.join(' ').toStdString());
        Window win(row.args);
        EXPECT_EQ(win.Item("OpenFirmwareFile1")->isEnabled(), row.openEnabled);
        EXPECT_EQ(win.Item("OpenFirmwareFile1")->toolTip(), row.openTip);
        QAction* verbose = win.Item("VerboseErrorFile1");
        EXPECT_FALSE(verbose->isEnabled());
        EXPECT_TRUE(verbose->isChecked());
        EXPECT_EQ(verbose->toolTip(), "The log always records every step of a run; it cannot be turned off.");
        EXPECT_TRUE(win.w.File1->toolTipsVisible());
        EXPECT_TRUE(win.w.Edit1->toolTipsVisible());
    }
}

}  // namespace
