// The window program: the updater as a desktop application.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>
#include <QStringList>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/version.h"
#include "app/window/frmmain.h"
#include "app/window/productpicture.h"

namespace {

const char kUsage[] =
    "Usage: quarbsl [-rep] [-factory] [Qt options]\n"
    "Opens the firmware updater's window for the digital sensor plugged into a\n"
    "Sendra reader on a comm port.\n"
    "\n"
    "  -rep       representative mode: File > Open Firmware File loads a TI-Text\n"
    "             firmware file, and questions offer to go on where the sensor's\n"
    "             firmware version or settings would stop the update\n"
    "  -factory   factory mode: rep mode, and the Settings menu's Replace Serial\n"
    "             Number, Don't Erase Data and target sensor items\n"
    "  --help     print this text and exit\n"
    "  --version  print the program's and the protocol's versions and exit\n"
    "\n"
    "The switches are compared exactly; other arguments are ignored, except Qt's\n"
    "own options such as -platform offscreen. The command-line updater is\n"
    "quarbsl-cli; see quarbsl(1) and quarbsl-cli(1).\n";

// SIGTERM is carried to the event loop through a socket pair: the handler
// only writes a byte, the window does the rest.
int terminateSockets[2] = {-1, -1};

void OnTerminate(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(terminateSockets[0], &byte, 1);
    errno = saved;
}

// Hands SIGTERM to window.Terminate(); the notifier lives as long as the
// application. False when the socket pair cannot be made (SIGTERM then ends
// the program as before).
bool RouteTerminate(TfrmMain& window, QObject* owner) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, terminateSockets) != 0)
        return false;
    auto* notifier = new QSocketNotifier(terminateSockets[1], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [&window] {
        char byte = 0;
        while (::read(terminateSockets[1], &byte, 1) > 0) {}
        window.Terminate();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's own options end it before any window or display is needed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs(app::VersionText("quarbsl").c_str(), stdout);
            return 0;
        }
    }
    // The switches are read as given, before the toolkit takes its own.
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("QuarBSL"));
    QGuiApplication::setDesktopFileName(QStringLiteral("quarbsl"));
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(quarwin::ProductPicture(48))));

    TfrmMain window(arguments);
    RouteTerminate(window, &application);
    window.show();
    return application.exec();
}
