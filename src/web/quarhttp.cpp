/*
 * Runs one HTTP request at a time against the software host and blocks the caller inside a local
 * event loop that keeps the GUI alive. SoftwareHostUrl builds and checks the base address from the
 * environment. Run joins a path onto it, refuses a path that changes the host, and sends a GET or
 * multipart POST through a manager that uses the system proxies. It forwards progress to the
 * onWork callbacks and maps the reply to a Result. The field current marks the running reply: a
 * call made while it is set gets kBusy, and Disconnect aborts it and sets aborted so the failure
 * comes back as kAborted.
 */
#include "web/quarhttp.h"

#include <QEventLoop>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace {

// A stalled connection gives up after this long without any bytes moving.
constexpr int kInactivityTimeoutMs = 60000;

}  // namespace

QUrl SoftwareHostUrl(QString* errorText) {
    QString value = qEnvironmentVariable("QUARBSL_SOFTWARE_HOST").trimmed();
    if (value.isEmpty()) value = QString::fromLatin1(kDefaultSoftwareHost);
    if (!value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) &&
        !value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        value.prepend(QLatin1String("http://"));
    while (value.endsWith(QLatin1Char('/'))) value.chop(1);

    QUrl url(value, QUrl::StrictMode);
    // A usable value is a bare scheme, host and optional port; any path, query, fragment or user
    // info rejects it.
    const bool plain =
        url.path().isEmpty() && !url.hasQuery() && !url.hasFragment() && url.userInfo().isEmpty();
    if (!url.isValid() || url.host().isEmpty() || !plain) {
        if (errorText)
            *errorText = QStringLiteral("The software host \"%1\" is not a usable host[:port] value.")
                             .arg(qEnvironmentVariable("QUARBSL_SOFTWARE_HOST"));
        return QUrl();
    }
    return url;
}

namespace {

// The proxies the system's settings name for each request (on Linux the
// http_proxy, https_proxy, all_proxy and no_proxy variables), so that the
// program works behind the proxy a site requires.
class SystemProxies : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        return QNetworkProxyFactory::systemProxyForQuery(query);
    }
};

}  // namespace

// The manager is a child of this object. setProxyFactory hands the factory's ownership to the
// manager.
QuarHttp::QuarHttp(QObject* parent) : QObject(parent), manager(new QNetworkAccessManager(this)) {
    manager->setProxyFactory(new SystemProxies);
    // Redirects are followed, but only within the software host.
    manager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

// Destroying the client aborts a running request; Run's loop then wakes and finds self gone.
QuarHttp::~QuarHttp() { Disconnect(); }

QuarHttp::Result QuarHttp::Get(const QString& path, QByteArray* body, QString* errorText) {
    return Run(path, nullptr, body, errorText);
}

QuarHttp::Result QuarHttp::Post(const QString& path, QHttpMultiPart* multipart, QByteArray* body,
                                QString* errorText) {
    return Run(path, multipart, body, errorText);
}

void QuarHttp::Disconnect() {
    if (current) {
        // Set before abort(), because abort makes the reply finish and Run reads this flag right
        // after its loop ends.
        aborted = true;
        current->abort();
    }
}

QuarHttp::Result QuarHttp::Run(const QString& path, QHttpMultiPart* multipart, QByteArray* body,
                               QString* errorText) {
    // Outputs are cleared first, so on every failure the body is empty.
    if (body) body->clear();
    if (errorText) errorText->clear();
    // A second call can arrive from inside the running request's own event loop. The multipart is
    // still deleted, since Post owns it in every case.
    if (current) {
        delete multipart;
        if (errorText) *errorText = QStringLiteral("Another web request is still running.");
        return Result::kBusy;
    }

    QString hostError;
    QUrl url = SoftwareHostUrl(&hostError);
    if (!url.isValid()) {
        delete multipart;
        if (errorText) *errorText = hostError;
        return Result::kBadAddress;
    }
    const QString host = url.host();
    // "index.php" becomes "/index.php". The joined URL is refused if it is invalid or its host
    // differs from the base host.
    url.setPath(path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path);
    if (!url.isValid() || url.host() != host) {
        delete multipart;
        if (errorText) *errorText = QStringLiteral("The request path \"%1\" is not usable.").arg(path);
        return Result::kBadAddress;
    }
    // Holds the requested address for now; it is replaced with the final address after redirects
    // once the reply ends.
    lastUrl = url;

    QNetworkRequest request(url);
    request.setRawHeader("Accept", "text/html, */*");
    request.setTransferTimeout(kInactivityTimeoutMs);

    aborted = false;
    QNetworkReply* reply = multipart ? manager->post(request, multipart) : manager->get(request);
    // The multipart is freed together with the reply.
    if (multipart) multipart->setParent(reply);
    current = reply;

    bool uploadBegun = false;
    bool downloadBegun = false;
    // Detects this client being destroyed while the nested loop runs.
    QPointer<QuarHttp> self(this);
    // These lambdas capture locals by reference. reply->disconnect(this) after the loop stops
    // further calls before the locals go away.
    connect(reply, &QNetworkReply::uploadProgress, this, [&](qint64 sent, qint64 total) {
        // Qt reports (0, 0) once the body is out; that is no progress.
        if (total <= 0) return;
        if (!uploadBegun) {
            uploadBegun = true;
            if (onWorkBegin) onWorkBegin(WorkWrite, total);
        }
        if (onWork) onWork(WorkWrite, sent);
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [&](qint64 received, qint64 total) {
        if (!downloadBegun) {
            downloadBegun = true;
            // An unknown size (reported as -1) starts the read with a maximum of 0.
            if (onWorkBegin) onWorkBegin(WorkRead, total > 0 ? total : 0);
        }
        if (onWork) onWork(WorkRead, received);
    });

    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished would never emit finished again, so the loop would never
    // quit.
    if (!reply->isFinished()) loop.exec();

    // No member is touched on this path because the object no longer exists.
    if (!self) {
        // The client went away while its request was running.
        return Result::kAborted;
    }
    current = nullptr;
    reply->disconnect(this);
    // End events are sent only for the directions that began.
    if (uploadBegun && onWorkEnd) onWorkEnd(WorkWrite);
    if (downloadBegun && onWorkEnd) onWorkEnd(WorkRead);

    lastUrl = reply->url();
    Result result = Result::kDone;
    if (reply->error() != QNetworkReply::NoError) {
        // An abort requested through Disconnect becomes kAborted; any other error status or
        // transport failure becomes kTransferFailed.
        result = aborted ? Result::kAborted : Result::kTransferFailed;
        if (errorText) *errorText = reply->errorString();
    } else if (body) {
        *body = reply->readAll();
    }
    aborted = false;
    // Deleted on return to the event loop, which also frees a posted multipart.
    reply->deleteLater();
    return result;
}
