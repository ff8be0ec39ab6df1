// What the Qt tests share: one offscreen application for the whole test
// program, a wait that keeps the event loop running, and the address the
// web layer is sent to.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>

namespace qttest {

inline void EnsureApp() {
    static int argc = 1;
    static char name[] = "quarbsl_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    (void)app;
}

// First member of a fixture: the application exists before the fixture's
// widgets, servers and sockets are made.
struct AppReady {
    AppReady() { EnsureApp(); }
};

// Lets the event loop run until done() or the bound passes.
template <typename Done>
bool WaitFor(Done done, int boundMs = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > boundMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A loopback port nothing listens on: a request to it is refused at once.
inline quint16 DeadPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Sends the web layer's requests to the loopback port given.
inline void UseSoftwareHost(quint16 port) {
    qputenv("QUARBSL_SOFTWARE_HOST", QByteArray("127.0.0.1:") + QByteArray::number(port));
}

}  // namespace qttest
