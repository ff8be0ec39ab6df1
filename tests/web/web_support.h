// Shared pieces of the web tests: the application object, the answered
// message dialogs, a small scripted HTTP server and PHP's built-in server.
#pragma once

#include "qt_support.h"
#include "web/web.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>

#include <map>
#include <memory>
#include <vector>

using qttest::AppReady;
using qttest::DeadPort;
using qttest::EnsureApp;
using qttest::UseSoftwareHost;
using qttest::WaitFor;

// One message the web window put to the user through askUserHook: its text, its title, whether it
// was a yes/no question, and the kind number passed through unchanged.
struct Asked {
    QString message;
    QString title;
    bool yesNo;
    int kind;
};

// Compares field by field so that gtest's EXPECT_EQ can check single recorded Asked values and
// whole vectors of them.
inline bool operator==(const Asked& a, const Asked& b) {
    return a.message == b.message && a.title == b.title && a.yesNo == b.yesNo && a.kind == b.kind;
}

// Lets gtest print an Asked in failure messages. QString has no std::ostream operator, so both
// strings go through toStdString.
inline std::ostream& operator<<(std::ostream& os, const Asked& a) {
    return os << "{title \"" << a.title.toStdString() << "\", kind " << a.kind
              << (a.yesNo ? ", yes/no" : ", ok") << ", message \"" << a.message.toStdString() << "\"}";
}

// Records every message the window shows and answers questions with `yes`.
struct AskRecorder {
    std::vector<Asked> asked;
    // The answer given to yes/no questions. A plain OK message always gets false back, whatever
    // this holds.
    bool yes = false;
    void Install(TfrmWeb& web) {
        // The lambda captures this, so the recorder must outlive every call the window makes
        // through the hook.
        web.askUserHook = [this](const QString& m, const QString& t, bool yn, int k) {
            asked.push_back({m, t, yn, k});
            return yn && yes;
        };
    }
};

// HTTP/1.1 server on loopback answering from a table of paths; records the
// request line and headers of every request. Unknown paths get 404.
class ReplyServer {
public:
    struct Reply {
        int status = 200;
        QByteArray body;
        QByteArray location;  // for redirects
    };
    struct Request {
        QByteArray method;
        QByteArray path;
        std::map<QByteArray, QByteArray> headers;  // names in lower case
    };

    // Keyed by the request path exactly as it was sent, including any query string. Fill it before
    // the client makes its request.
    std::map<QByteArray, Reply> replies;
    std::vector<Request> requests;

    // Port 0 lets the system pick a free loopback port, which Port() then reports. Connections are
    // handled through Qt signals, so a test must run the event loop for requests to be answered.
    ReplyServer() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) Serve(socket);
        });
    }
    quint16 Port() const { return server.serverPort(); }

private:
    void Serve(QTcpSocket* socket) {
        // The buffer is shared with the lambda so that bytes from several readyRead signals add up
        // until the blank line that ends the headers arrives. Any request body is never read.
        auto buffer = std::make_shared<QByteArray>();
        // Frees the socket after the server closes the connection following its single reply.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) return;
            // Splits on '\n' only; trimmed() below removes each line's trailing '\r'.
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            Request request;
            // A request line such as "GET /a HTTP/1.1" gives method "GET" and path "/a". value()
            // returns an empty array when a part is missing.
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                // colon > 0 skips lines with no colon and lines that begin with one. A header that
                // appears twice keeps its last value.
                if (colon > 0)
                    request.headers[lines[i].left(colon).trimmed().toLower()] =
                        lines[i].mid(colon + 1).trimmed();
            }
            requests.push_back(request);
            // Only one request per connection is answered, because the connection is closed right
            // after the reply.
            buffer->clear();

            auto found = replies.find(request.path);
            // A path not in the table gets status 404 with the body "not here".
            const Reply reply = found != replies.end() ? found->second : Reply{404, "not here", {}};
            QByteArray head =
                "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nContent-Type: text/plain\r\n";
            if (!reply.location.isEmpty()) head += "Location: " + reply.location + "\r\n";
            head +=
                "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
            // disconnectFromHost waits until pending bytes are written before it closes, so the
            // whole reply goes out.
            socket->write(head + reply.body);
            socket->disconnectFromHost();
        });
    }

    QTcpServer server;
};

// PHP's built-in web server over tests/web/php, writing what the feedback
// script received to recordDir/record.json.
class PhpServer {
public:
    bool Start(const QString& recordDir) {
        // The port comes from DeadPort and is kept for Port(). Start then waits until the PHP
        // server accepts connections on it.
        port = DeadPort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FEEDBACK_RECORD_DIR"), recordDir);
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        // The server goes with the test process, even when that one crashes.
        process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.start(QStringLiteral("php"), {QStringLiteral("-d"), QStringLiteral("upload_max_filesize=32M"),
                                              QStringLiteral("-d"), QStringLiteral("post_max_size=64M"),
                                              QStringLiteral("-S"), QStringLiteral("127.0.0.1:%1").arg(port),
                                              QStringLiteral("-t"), QStringLiteral(QUARBSL_WEB_DOCROOT)});
        // Start returns true only when the process has launched and a connect to its port succeeds
        // within 15 seconds. If the process exits first, Start returns false on the next probe.
        if (!process.waitForStarted(10000)) return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 15000) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(500)) return true;
            if (process.state() != QProcess::Running) return false;
            QThread::msleep(50);
        }
        return false;
    }
    void Stop() {
        // Returns at once when the process has already ended, so the destructor's call after an
        // explicit Stop does nothing.
        if (process.state() == QProcess::NotRunning) return;
        // Sends SIGTERM first, and SIGKILL only if the server has not exited within five seconds.
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    ~PhpServer() { Stop(); }
    quint16 Port() const { return port; }

private:
    QProcess process;
    quint16 port = 0;
};
