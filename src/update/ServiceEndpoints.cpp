#include "update/ServiceEndpoints.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

namespace tarnwell {

// ----------------------------------------------------------------------------------------------
// Cancellation

struct CancelToken::State {
    std::atomic<bool> cancelled{false};
    // Replies in flight under this token; touched on the main thread only.
    std::vector<QPointer<QNetworkReply>> inFlight;
};

CancelToken::CancelToken() : state_(std::make_shared<State>())
{
}

void CancelToken::cancel() const
{
    if (state_->cancelled.exchange(true)) {
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    // Replies live on the main thread, so the abort runs there: at once when cancel is called on
    // the main thread, as the next event otherwise.
    QMetaObject::invokeMethod(app, [state = state_] {
        const auto replies = std::exchange(state->inFlight, {});
        for (const QPointer<QNetworkReply>& reply : replies) {
            if (reply) {
                reply->abort();
            }
        }
    });
}

bool CancelToken::cancelled() const
{
    return state_->cancelled.load();
}

namespace ServiceEndpoints {

namespace {

// A cookie jar that neither stores nor hands out anything, so no cookie outlives its reply.
class KeepNothingJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;

    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

struct Endpoints {
    QUrl primary;
    QUrl secondary;
    std::vector<QUrl> bases;
};

const Endpoints& endpoints()
{
    // Function-local static: initialised exactly once, also under concurrent first use.
    static const Endpoints made = [] {
        if (auto mirror = parseBase(qEnvironmentVariable(kBaseVariable))) {
            return Endpoints{*mirror, *mirror, makeBases(*mirror, *mirror)};
        }
        const QUrl first = parseBase(QStringLiteral(TARNWELL_UPDATE_PRIMARY)).value_or(QUrl());
        const QUrl second = parseBase(QStringLiteral(TARNWELL_UPDATE_SECONDARY)).value_or(QUrl());
        return Endpoints{first, second, makeBases(first, second)};
    }();
    return made;
}

// Session-wide rules, applied over whatever the request builder chose: a redirect answer is the
// final answer, and no cookie or stored credential is sent or kept.
void applySessionRules(QNetworkRequest& request)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
}

// True for a completed HTTP exchange with status exactly 200. A reply of another scheme carries
// no status and fails here.
bool answeredOk(const QNetworkReply& reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return reply.error() == QNetworkReply::NoError && status.isValid() && status.toInt() == 200;
}

// One fetch across the bases. Lives as long as a reply's handlers hold it.
struct Attempt : std::enable_shared_from_this<Attempt> {
    std::vector<QUrl> bases;
    std::size_t next = 0;
    MakeRequest makeRequest;
    std::function<bool(const QByteArray&)> accept;
    std::function<void()> done;
    CancelToken cancel;

    void finish()
    {
        if (auto call = std::exchange(done, nullptr)) {
            call();
        }
    }

    void tryNext()
    {
        if (cancel.cancelled() || next >= bases.size()) {
            finish();
            return;
        }
        QNetworkRequest request = makeRequest(bases[next++]);
        applySessionRules(request);
        QNetworkReply* reply = session().get(request);
        // Bounds what the reply buffers internally; the body is drained into `body` as it comes.
        reply->setReadBufferSize(kMaxBodyBytes + 1);

        auto& inFlight = cancel.state()->inFlight;
        std::erase_if(inFlight, [](const QPointer<QNetworkReply>& r) { return r.isNull(); });
        inFlight.emplace_back(reply);

        struct Body {
            QByteArray bytes;
            bool tooLong = false;
        };
        auto body = std::make_shared<Body>();
        // Reads at most one byte past the limit, and gives up on the reply once past it, so an
        // endless or oversized body is never buffered.
        auto drain = [reply, body] {
            if (body->tooLong || !reply->isOpen()) {
                return;
            }
            body->bytes.append(reply->read(kMaxBodyBytes + 1 - body->bytes.size()));
            if (body->bytes.size() > kMaxBodyBytes) {
                body->tooLong = true;
                reply->abort();
            }
        };
        QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
        QObject::connect(
            reply, &QNetworkReply::finished, reply,
            [self = shared_from_this(), reply, body, drain] {
                drain();
                reply->deleteLater();
                if (self->cancel.cancelled()) {
                    self->finish();
                    return;
                }
                if (!body->tooLong && answeredOk(*reply) && self->accept(body->bytes)) {
                    self->finish();
                    return;
                }
                // Queued, so the next request never starts inside this reply's own
                // signal delivery (an abort from `drain` finishes synchronously).
                QMetaObject::invokeMethod(
                    &session(), [self] { self->tryNext(); }, Qt::QueuedConnection);
            });
    }
};

}  // namespace

QUrl primary()
{
    return endpoints().primary;
}

QUrl secondary()
{
    return endpoints().secondary;
}

const std::vector<QUrl>& bases()
{
    return endpoints().bases;
}

QNetworkAccessManager& session()
{
    // Made once, on whichever thread first asks, then handed to the main thread that handles every
    // reply. Never deleted: it lives until the program ends, past the application object.
    static QNetworkAccessManager* const made = [] {
        auto* manager = new QNetworkAccessManager;
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        manager->setCookieJar(new KeepNothingJar);
        manager->setTransferTimeout(static_cast<int>(kRequestTimeout.count()));
        if (QCoreApplication* app = QCoreApplication::instance();
            app != nullptr && manager->thread() != app->thread()) {
            manager->moveToThread(app->thread());
        }
        return manager;
    }();
    return *made;
}

std::optional<QUrl> parseBase(const QString& text)
{
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() ||
        (url.scheme() != u"http" && url.scheme() != u"https") || !url.userInfo().isEmpty()) {
        return std::nullopt;
    }
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.endsWith(u'/')) {
        url.setPath(path + u'/', QUrl::StrictMode);
    }
    return url;
}

std::vector<QUrl> makeBases(const QUrl& primary, const QUrl& secondary)
{
    std::vector<QUrl> made;
    if (!primary.isEmpty()) {
        made.push_back(primary);
    }
    if (!secondary.isEmpty() && secondary != primary) {
        made.push_back(secondary);
    }
    return made;
}

QUrl appendingPathComponent(const QUrl& base, const QString& component)
{
    QUrl url = base;
    QString path = base.path(QUrl::FullyEncoded);
    if (!path.endsWith(u'/')) {
        path += u'/';
    }
    url.setPath(path + QString::fromUtf8(QUrl::toPercentEncoding(component)), QUrl::StrictMode);
    return url;
}

void fetch(std::vector<QUrl> bases, MakeRequest makeRequest,
           std::function<bool(const QByteArray& body)> accept, std::function<void()> done,
           CancelToken cancel)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        if (done) {
            done();
        }
        return;
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->bases = std::move(bases);
    attempt->makeRequest = std::move(makeRequest);
    attempt->accept = std::move(accept);
    attempt->done = std::move(done);
    attempt->cancel = std::move(cancel);
    if (QThread::currentThread() == app->thread()) {
        attempt->tryNext();
    } else {
        QMetaObject::invokeMethod(
            app, [attempt] { attempt->tryNext(); }, Qt::QueuedConnection);
    }
}

}  // namespace ServiceEndpoints

// ----------------------------------------------------------------------------------------------
// UpdateRelease

std::optional<UpdateRelease> UpdateRelease::decode(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QLatin1String("LatestVersion"));
    // "DownloadUrl" stays required on every system so the release file keeps one format; a
    // system with its own key takes its address from that key alone, and a missing or non-text
    // value there means no address.
    const QJsonValue link = object.value(QLatin1String("DownloadUrl"));
    if (!version.isString() || !link.isString()) {
        return std::nullopt;
    }
    const QJsonValue own = object.value(QLatin1String(kDownloadKey));
    return UpdateRelease{version.toString(), own.isString() ? own.toString() : QString()};
}

QNetworkRequest UpdateRelease::makeRequest(const QUrl& base, std::chrono::milliseconds timeout)
{
    QNetworkRequest request(
        ServiceEndpoints::appendingPathComponent(base, QStringLiteral("version.json")));
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setRawHeader("Accept", "application/json");
    return request;
}

void UpdateRelease::check(std::function<void(std::optional<UpdateRelease>)> done,
                          CancelToken cancel)
{
    ServiceEndpoints::request<UpdateRelease>([](const QUrl& base) { return makeRequest(base); },
                                             std::move(done), std::move(cancel));
}

std::optional<QUrl> UpdateRelease::downloadURL() const
{
    return downloadURL(ServiceEndpoints::primary(), ServiceEndpoints::bases());
}

std::optional<QUrl> UpdateRelease::downloadURL(const QUrl& primary,
                                               const std::vector<QUrl>& bases) const
{
    const QUrl reference(link, QUrl::StrictMode);
    if (link.isEmpty() || !reference.isValid()) {
        return std::nullopt;
    }
    // The scheme is compared as written: the address parser would lower-case it.
    if (!reference.isRelative() && !link.startsWith(u"https:")) {
        return std::nullopt;
    }
    const QUrl url = primary.resolved(reference);
    if (url.scheme() != u"https" || !url.userName().isEmpty() || !url.password().isEmpty()) {
        return std::nullopt;
    }
    const QString host = url.host();
    if (std::none_of(bases.begin(), bases.end(),
                     [&host](const QUrl& base) { return base.host() == host; })) {
        return std::nullopt;
    }
    const QString path = url.path(QUrl::FullyDecoded);
    if (!isPackageName(QStringView(path).mid(path.lastIndexOf(u'/') + 1)) && path != u"/download") {
        return std::nullopt;
    }
    return url;
}

bool UpdateRelease::isPackageName(QStringView name)
{
    // A multi-part extension such as ".tar.gz" counts whole; a name that is only an extension
    // (".deb") is no package.
    return std::any_of(std::begin(kPackageExtensions), std::end(kPackageExtensions),
                       [name](const char* extension) {
                           const QLatin1String ext(extension);
                           return name.size() > ext.size() &&
                                  name.endsWith(ext, Qt::CaseInsensitive);
                       });
}

namespace {

// One to three dot-separated runs of ASCII digits, each within the signed 64-bit range, padded
// with zeros to three numbers.
std::optional<std::array<std::int64_t, 3>> versionComponents(QStringView text)
{
    const QList<QStringView> pieces = text.split(u'.');
    if (pieces.isEmpty() || pieces.size() > 3) {
        return std::nullopt;
    }
    std::array<std::int64_t, 3> components{};
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QStringView piece = pieces[i];
        if (piece.isEmpty()) {
            return std::nullopt;
        }
        std::int64_t value = 0;
        for (const QChar c : piece) {
            // ASCII only: QChar::isDigit would also take other scripts' digits.
            if (c < u'0' || c > u'9') {
                return std::nullopt;
            }
            const int digit = c.unicode() - u'0';
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
                return std::nullopt;
            }
            value = value * 10 + digit;
        }
        components[static_cast<std::size_t>(i)] = value;
    }
    return components;
}

}  // namespace

std::optional<VersionOrder> UpdateRelease::compare(QStringView a, QStringView b)
{
    const auto left = versionComponents(a);
    const auto right = versionComponents(b);
    if (!left || !right) {
        return std::nullopt;
    }
    if (*left == *right) {
        return VersionOrder::same;
    }
    return *left < *right ? VersionOrder::ascending : VersionOrder::descending;
}

}  // namespace tarnwell
