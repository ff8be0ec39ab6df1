// Saves pictures of the main window: quarbsl-screenshot OUT.png [--port
// PATH] [--update DURING.png] [switches...]. OUT.png shows the window after
// start-up with the port PATH picked; with --update the tool then presses
// Start and saves DURING.png while the firmware is being written.
// Meant for the offscreen platform; the start-up version check and every
// message are answered without showing anything.
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QProgressBar>

#include <cstdio>

#include "app/window/frmmain.h"
#include "web/web.h"

namespace {

// Bar value at which the picture during the update is taken.
constexpr int kDuringUpdatePercent = 50;
constexpr int kUpdateTimeoutMs = 240000;

void Pump(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool Save(QWidget& window, const QString& path) {
    if (window.grab().save(path, "PNG")) return true;
    std::fprintf(stderr, "quarbsl-screenshot: cannot write %s\n", qPrintable(path));
    return false;
}

// Picks the listed port of this device path ("/dev/pts/4" is listed as
// "pts/4 ..."). False when it is not listed.
bool PickPort(TfrmMain& window, const QString& path) {
    const QString name = path.startsWith(QStringLiteral("/dev/")) ? path.mid(5) : path;
    for (int i = 0; i < window.cbCommPort->count(); ++i) {
        if (window.cbCommPort->itemText(i).startsWith(name + QLatin1Char(' '))) {
            window.cbCommPort->setCurrentIndex(i);
            window.cbCommPortChange(i);
            return true;
        }
    }
    std::fprintf(stderr, "quarbsl-screenshot: %s is not in the port list\n", qPrintable(path));
    return false;
}

// Presses Start, saves the window once the bar reaches kDuringUpdatePercent
// and waits for the update to end. False when the update ended before: the
// picture then shows the window after it.
bool SaveDuringUpdate(TfrmMain& window, const QString& path) {
    bool taken = false, saved = false;
    QObject::connect(window.statusBar, &QProgressBar::valueChanged, [&](int value) {
        if (!taken && value >= kDuringUpdatePercent) {
            taken = true;
            saved = Save(window, path);
        }
    });
    window.btnStartClick();
    QElapsedTimer clock;
    clock.start();
    while (window.RunGoing() && clock.elapsed() < kUpdateTimeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!taken) {
        // The window as the update left it, to show what it says.
        std::fprintf(stderr,
                     "quarbsl-screenshot: the update ended (%d) before %d%%; saved the window after it\n",
                     window.Engine().LastResult(), kDuringUpdatePercent);
        Save(window, path);
    }
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: quarbsl-screenshot OUT.png [--port PATH] [--update DURING.png] [switches...]\n");
        return 2;
    }
    QString during, port;
    QStringList switches;
    for (int i = 2; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QStringLiteral("--update") && i + 1 < argc)
            during = QString::fromLocal8Bit(argv[++i]);
        else if (a == QStringLiteral("--port") && i + 1 < argc)
            port = QString::fromLocal8Bit(argv[++i]);
        else
            switches << a;
    }

    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("QuarBSL"));
    TfrmMain window(switches);
    window.messageBoxHook = [](const quarwin::MessageBoxRequest& r) {
        std::fprintf(stderr, "quarbsl-screenshot: message \"%s\"\n", qPrintable(r.title));
        return QMessageBox::Ok;
    };
    window.Web()->askUserHook = [](const QString&, const QString&, bool, int) { return false; };
    window.show();
    Pump(300);
    if (!port.isEmpty() && !PickPort(window, port)) return 1;
    if (!Save(window, QString::fromLocal8Bit(argv[1]))) return 1;
    if (!during.isEmpty() && !SaveDuringUpdate(window, during)) return 1;
    return 0;
}
