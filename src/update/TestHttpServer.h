#pragma once

// Test support only: a small HTTP/1.1 server on 127.0.0.1 that records every request it gets and
// answers each with one configured reply, and the helpers the update tests share.

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include "update/ServiceEndpoints.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Readable failure messages for the Qt values the tests compare.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QUrl& url, std::ostream* out)
{
    *out << '<' << url.toString().toStdString() << '>';
}

namespace tarnwell {

inline void PrintTo(const UpdateRelease& release, std::ostream* out)
{
    *out << "{version \"" << release.version.toStdString() << "\", link \""
         << release.link.toStdString() << "\"}";
}

}  // namespace tarnwell

namespace tarnwell::testing {

// Makes the application object once per test process; the update client needs its event loop.
// Requests never go through a proxy, so nothing but 127.0.0.1 is contacted.
inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "update_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

struct Reply {
    int status = 200;
    QByteArray body{};
    std::vector<std::pair<QByteArray, QByteArray>> headers{};
    bool silent = false;                     // read the request, never answer
    std::optional<qint64> declaredLength{};  // Content-Length to announce instead of the body's
    bool keepOpen = false;                   // leave the connection open after the body
};

struct Seen {
    QByteArray method;
    QByteArray target;
    std::map<std::string, QByteArray> headers;  // names lower-cased
};

class TestHttpServer {
public:
    explicit TestHttpServer(Reply reply = {}) : reply_(std::move(reply))
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { accept(); });
    }

    bool listening() const { return server_.isListening(); }
    quint16 port() const { return server_.serverPort(); }
    // "<scheme>://127.0.0.1:<port>/"
    QUrl base(const QString& scheme = QStringLiteral("http")) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/").arg(scheme).arg(port()));
    }
    void setReply(Reply reply) { reply_ = std::move(reply); }
    const std::vector<Seen>& seen() const { return seen_; }
    // Called after each request has been recorded, before it is answered.
    void onRequest(std::function<void()> hook) { hook_ = std::move(hook); }

private:
    void accept()
    {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                record(buffer->left(end));
                buffer->clear();
                if (hook_) {
                    hook_();
                }
                answer(*socket);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void record(const QByteArray& head)
    {
        const QList<QByteArray> lines = head.split('\n');
        Seen seen;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        seen.method = requestLine.value(0);
        seen.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) {
                seen.headers[lines[i].left(colon).trimmed().toLower().toStdString()] =
                    lines[i].mid(colon + 1).trimmed();
            }
        }
        seen_.push_back(std::move(seen));
    }

    void answer(QTcpSocket& socket)
    {
        if (reply_.silent) {
            return;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply_.status) + " Answer\r\n";
        out += "Content-Type: application/json\r\n";
        out += "Content-Length: " +
               QByteArray::number(reply_.declaredLength.value_or(reply_.body.size())) + "\r\n";
        if (!reply_.keepOpen) {
            out += "Connection: close\r\n";
        }
        for (const auto& [name, value] : reply_.headers) {
            out += name + ": " + value + "\r\n";
        }
        out += "\r\n" + reply_.body;
        socket.write(out);
        if (!reply_.keepOpen) {
            socket.disconnectFromHost();
        }
    }

    Reply reply_;
    std::vector<Seen> seen_;
    std::function<void()> hook_;
    QTcpServer server_;  // last, so its connections go before what their handlers use
};

// Runs the event loop until `started` has called its completion, or until `limit` has passed.
// Returns what the completion received; nothing in the outer optional when it was never called.
template <class T>
std::optional<std::optional<T>> await(
    const std::function<void(std::function<void(std::optional<T>)>)>& started,
    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    struct Shared {
        std::optional<std::optional<T>> got;
        QEventLoop loop;
    };
    auto shared = std::make_shared<Shared>();
    started([weak = std::weak_ptr<Shared>(shared)](std::optional<T> value) {
        if (auto alive = weak.lock()) {
            alive->got = std::move(value);
            alive->loop.quit();
        }
    });
    if (!shared->got) {
        QTimer::singleShot(limit, &shared->loop, [loop = &shared->loop] { loop->quit(); });
        shared->loop.exec();
    }
    return shared->got;
}

}  // namespace tarnwell::testing
