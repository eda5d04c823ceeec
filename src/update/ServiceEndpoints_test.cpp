/*
 * Checks the update client from its pure parts up to real fetches. Version comparison, the
 * download address check, decoding and base parsing run as tables of inputs and expected answers,
 * without a server. The fetch tests start local HTTP servers, send requests through the client's
 * shared session and then look at both the answer and the requests each server recorded.
 * `fetchFrom` joins the two sides: it starts the asynchronous request and runs the event loop
 * until the callback arrives. Bases are passed in explicitly, so the program-wide ones play no
 * part, and the fixture must create the application before any fetch.
 */
#include "update/ServiceEndpoints.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include "update/TestHttpServer.h"

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using testing::ensureApplication;
using testing::Reply;
using testing::TestHttpServer;

// Carries both download keys with the same link, so decoding gives "/download" whichever key the
// build reads.
const QByteArray kRelease =
    R"({"LatestVersion":"2.0","DownloadUrl":"/download","LinuxDownloadUrl":"/download"})";

// Fetches the release from `bases` with the product's request builder, but a short time-out.
std::optional<std::optional<UpdateRelease>> fetchFrom(std::vector<QUrl> bases,
                                                      CancelToken cancel = {},
                                                      std::chrono::milliseconds timeout = 1500ms)
{
    // The outer optional tells whether `done` ran at all within `await`'s 10 seconds, the inner
    // one whether a release came back. Tests therefore assert the outer one first: an empty outer
    // value is a hang, an empty inner value is a proper "nothing".
    return testing::await<UpdateRelease>([&](auto done) {
        ServiceEndpoints::request<UpdateRelease>(
            bases,
            [timeout](const QUrl& base) { return UpdateRelease::makeRequest(base, timeout); }, done,
            cancel);
    });
}

// A port on 127.0.0.1 that nothing listens on.
QUrl refusingBase()
{
    // Port 0 lets the system choose a free port. Closing the probe frees it again, so a later
    // connection is refused at once instead of timing out. The number must be read before `close`,
    // while the server still holds it.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
}

// Tests that fetch use this fixture because replies arrive through the event loop, which needs the
// application object. The table tests are plain `TEST`s and do without it.
class UpdateFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureApplication(); }
};

TEST(UpdateCompare, OrdersDottedVersions)
{
    struct Row {
        const char16_t* a;
        const char16_t* b;
        std::optional<VersionOrder> expected;
    };
    // Numbers are compared as numbers and missing ones count as zero: "1.2" becomes 1.2.0 and
    // equals "1.2.0", and "1.9" is older than "1.10" because 9 < 10, though a text comparison
    // would say the opposite. 9223372036854775807 is the largest signed 64-bit value, so the row
    // one above it must give nothing rather than wrap round.
    const Row rows[] = {
        {u"1.2", u"1.2.0", VersionOrder::same},
        {u"1.9", u"1.10", VersionOrder::ascending},
        {u"2", u"1.99.99", VersionOrder::descending},
        {u"1.2.3", u"1.2.4", VersionOrder::ascending},
        {u"007.1", u"7.1.0", VersionOrder::same},
        {u"9223372036854775807", u"9223372036854775806", VersionOrder::descending},
        {u"1.2.3.4", u"1", std::nullopt},
        {u"1", u"1.2a", std::nullopt},
        {u"", u"1", std::nullopt},
        {u"1", u"", std::nullopt},
        {u"1..2", u"1", std::nullopt},
        {u".1", u"1", std::nullopt},
        {u"1.", u"1", std::nullopt},
        {u"-1", u"1", std::nullopt},
        {u"+1", u"1", std::nullopt},
        {u" 1", u"1", std::nullopt},
        {u"1", u"9223372036854775808", std::nullopt},
        {u"1.99999999999999999999", u"1", std::nullopt},
        {u"\u0661.2", u"1.2", std::nullopt},  // an Arabic-Indic digit one
    };
    for (const Row& row : rows) {
        const QString a = QString::fromUtf16(row.a);
        const QString b = QString::fromUtf16(row.b);
        SCOPED_TRACE(QStringLiteral("%1 vs %2").arg(a, b).toStdString());
        EXPECT_EQ(UpdateRelease::compare(a, b), row.expected);
        // Swapping the texts must swap the answer.
        std::optional<VersionOrder> swapped = row.expected;
        // `same` and an empty answer fall through both branches unchanged: equality is symmetric,
        // and an invalid text spoils the comparison from either side. An empty optional compares
        // unequal to both orders, so no separate check is needed.
        if (swapped == VersionOrder::ascending) {
            swapped = VersionOrder::descending;
        } else if (swapped == VersionOrder::descending) {
            swapped = VersionOrder::ascending;
        }
        EXPECT_EQ(UpdateRelease::compare(b, a), swapped);
    }
}

TEST(UpdateDownloadUrl, AcceptsOnlySafeAddressesOnTheBases)
{
    // Two hosts are allowed, but a relative link resolves against the first one alone. The mirror
    // can thus be reached only by an absolute link, as in the "mirror.example/a/tarnwell.deb" row.
    const QUrl primary(QStringLiteral("https://tarnwell.example/"));
    const std::vector<QUrl> bases = {primary, QUrl(QStringLiteral("https://mirror.example/"))};
    struct Row {
        const char* link;
        const char* expected;  // nullptr: no download address
    };
    // The accepted packages are those of the non-Apple list, so ".dmg" is refused here. Only the
    // host has to match a base, which is why port 8443 passes. "//other.example/..." inherits
    // https from the primary base but brings its own host, so it must fail. "tar.gz" and ".deb"
    // fail because a name has to precede the ending. QUrl lower-cases a scheme while parsing, so
    // the "HTTPS" row holds only if the link's own text is examined.
    const Row rows[] = {
        {"/download", "https://tarnwell.example/download"},
        {"files/Tarnwell-2.0.AppImage", "https://tarnwell.example/files/Tarnwell-2.0.AppImage"},
        {"/tarnwell_2.0_amd64.deb", "https://tarnwell.example/tarnwell_2.0_amd64.deb"},
        {"/tarnwell-2.0.x86_64.rpm", "https://tarnwell.example/tarnwell-2.0.x86_64.rpm"},
        {"/Tarnwell.flatpakref", "https://tarnwell.example/Tarnwell.flatpakref"},
        {"/tarnwell-2.0.tar.gz", "https://tarnwell.example/tarnwell-2.0.tar.gz"},
        {"/tarnwell-2.0.tar.xz", "https://tarnwell.example/tarnwell-2.0.tar.xz"},
        {"https://tarnwell.example/Tarnwell.DEB", "https://tarnwell.example/Tarnwell.DEB"},
        {"https://tarnwell.example/Tarnwell.appimage",
         "https://tarnwell.example/Tarnwell.appimage"},
        {"https://mirror.example/a/tarnwell.deb?from=app",
         "https://mirror.example/a/tarnwell.deb?from=app"},
        {"https://tarnwell.example:8443/tarnwell.deb",
         "https://tarnwell.example:8443/tarnwell.deb"},
        {"https://tarnwell.example/Tarnwell.dmg", nullptr},
        {"https://tarnwell.example/tarnwell.gz", nullptr},
        {"https://tarnwell.example/tarnwell.tar", nullptr},
        {"https://tarnwell.example/tar.gz", nullptr},
        {"https://tarnwell.example/.tar.gz", nullptr},
        {"https://tarnwell.example/.deb", nullptr},
        {"https://tarnwell.example/tarnwell.deb/", nullptr},
        {"https://tarnwell.example/tarnwell.deb.zip", nullptr},
        {"http://tarnwell.example/tarnwell.deb", nullptr},
        {"HTTPS://tarnwell.example/tarnwell.deb", nullptr},
        {"https://other.example/tarnwell.deb", nullptr},
        {"//other.example/tarnwell.deb", nullptr},
        {"https://tarnwell.example.other.example/tarnwell.deb", nullptr},
        {"https://user@tarnwell.example/tarnwell.deb", nullptr},
        {"https://:secret@tarnwell.example/tarnwell.deb", nullptr},
        {"https://tarnwell.example/Tarnwell.zip", nullptr},
        {"https://tarnwell.example/download/", nullptr},
        {"https://tarnwell.example/downloads", nullptr},
        {"https://tarnwell.example/", nullptr},
        {"https://tarnwell.example/a b.deb", nullptr},
        {"", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.link);
        const UpdateRelease release{QStringLiteral("2.0"), QString::fromUtf8(row.link)};
        const std::optional<QUrl> url = release.downloadURL(primary, bases);
        if (row.expected == nullptr) {
            // The streamed message is evaluated only when the expectation fails, which means `url`
            // holds a value, so the dereference is valid there.
            EXPECT_FALSE(url.has_value()) << url->toString().toStdString();
        } else {
            // An assertion, not an expectation: it leaves the test before the next line would
            // dereference an empty optional.
            ASSERT_TRUE(url.has_value());
            // Compared in fully encoded form, so port and query must come through resolution
            // unchanged.
            EXPECT_EQ(url->toString(QUrl::FullyEncoded).toStdString(), row.expected);
        }
    }
}

TEST(UpdateDecode, NeedsBothKeysAsTextsAndTakesThisSystemsAddress)
{
    struct Row {
        QByteArray body;
        std::optional<UpdateRelease> expected;
    };
    // "DownloadUrl" is required even where another key supplies the link, so a body with
    // "LinuxDownloadUrl" alone gives nothing. A missing or non-text "LinuxDownloadUrl" merely
    // leaves `link` empty. White space around the object is accepted, other trailing text is not.
    const Row rows[] = {
        {R"({"LatestVersion":"2.0","DownloadUrl":"x.dmg","LinuxDownloadUrl":"/download","N":[1]})",
         UpdateRelease{QStringLiteral("2.0"), QStringLiteral("/download")}},
        {R"( {"LinuxDownloadUrl":"x.deb","DownloadUrl":"x.dmg","LatestVersion":"1.0.1"} )",
         UpdateRelease{QStringLiteral("1.0.1"), QStringLiteral("x.deb")}},
        // Without this system's own key the release is still decoded, with no address: the
        // macOS package is never offered.
        {R"({"LatestVersion":"2.0","DownloadUrl":"/download"})",
         UpdateRelease{QStringLiteral("2.0"), QString()}},
        {R"({"LatestVersion":"2.0","DownloadUrl":"/download","LinuxDownloadUrl":7})",
         UpdateRelease{QStringLiteral("2.0"), QString()}},
        {R"({"LatestVersion":"2.0","LinuxDownloadUrl":"/download"})", std::nullopt},
        {R"({"LatestVersion":"2.0"})", std::nullopt},
        {R"({"DownloadUrl":"/download"})", std::nullopt},
        {R"({"LatestVersion":2.0,"DownloadUrl":"/download"})", std::nullopt},
        {R"({"LatestVersion":"2.0","DownloadUrl":null})", std::nullopt},
        {R"([{"LatestVersion":"2.0","DownloadUrl":"/download"}])", std::nullopt},
        {R"({"LatestVersion":"2.0","DownloadUrl":"/download"} trailing)", std::nullopt},
        {"<html>not json</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body.toStdString());
        EXPECT_EQ(UpdateRelease::decode(row.body), row.expected);
    }
}

TEST(UpdateBases, SettingsBecomeBases)
{
    struct Row {
        const char* text;
        const char* expected;  // nullptr: unusable
    };
    const Row rows[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"https://tarnwell.example/updates", "https://tarnwell.example/updates/"},
        {"https://tarnwell.example/updates/", "https://tarnwell.example/updates/"},
        {"ftp://tarnwell.example/", nullptr},
        {"file:///etc/", nullptr},
        {"https://user:pw@tarnwell.example/", nullptr},
        {"/updates/", nullptr},
        {"https://", nullptr},
        {"", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto base = ServiceEndpoints::parseBase(QString::fromUtf8(row.text));
        if (row.expected == nullptr) {
            EXPECT_FALSE(base.has_value());
        } else {
            ASSERT_TRUE(base.has_value());
            EXPECT_EQ(base->toString().toStdString(), row.expected);
        }
    }

    const QUrl one(QStringLiteral("https://tarnwell.example/"));
    const QUrl two(QStringLiteral("https://mirror.example/"));
    // Equal settings collapse into one entry, otherwise a failing server would be asked twice in a
    // row.
    EXPECT_EQ(ServiceEndpoints::makeBases(one, one), std::vector<QUrl>{one});
    EXPECT_EQ(ServiceEndpoints::makeBases(one, two), (std::vector<QUrl>{one, two}));
    // An empty address is dropped and the remaining one moves to the front.
    EXPECT_EQ(ServiceEndpoints::makeBases(QUrl(), two), std::vector<QUrl>{two});

    // The base has a path of its own, which shows that the component is added below "mirror" and
    // does not replace it.
    const QUrl mirror(QStringLiteral("https://tarnwell.example/mirror/"));
    EXPECT_EQ(ServiceEndpoints::appendingPathComponent(mirror, QStringLiteral("version.json")),
              QUrl(QStringLiteral("https://tarnwell.example/mirror/version.json")));
}

TEST_F(UpdateFetch, GetsTheReleaseAndItsDownloadPage)
{
    TestHttpServer server(Reply{.body = kRelease});
    ASSERT_TRUE(server.listening());

    const auto got = fetchFrom({server.base()});
    ASSERT_TRUE(got.has_value()) << "no answer";
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, (UpdateRelease{QStringLiteral("2.0"), QStringLiteral("/download")}));

    // Must stop the test when it fails, because `front` on an empty vector is undefined. Exactly
    // one request also shows that nothing was sent twice.
    ASSERT_EQ(server.seen().size(), 1u);
    const testing::Seen& seen = server.seen().front();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/version.json");
    ASSERT_TRUE(seen.headers.contains("accept"));
    EXPECT_EQ(seen.headers.at("accept"), "application/json");

    // The same host under https, for the address check only.
    const QUrl secure = server.base(QStringLiteral("https"));
    const auto url = (*got)->downloadURL(secure, {secure});
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(url->path(), QStringLiteral("/download"));
}

TEST_F(UpdateFetch, FailingBaseGivesNothingAloneAndYieldsToTheNext)
{
    // Where a redirect points: it must never be contacted.
    TestHttpServer elsewhere(Reply{.body = R"({"LatestVersion":"9.9","DownloadUrl":"/download"})"});
    // `base` ends in "/", so appending the bare file name gives a complete absolute address.
    const QByteArray location = elsewhere.base().toEncoded() + "version.json";
    // Spaces after a JSON object are still valid JSON. The row that appends this to `kRelease` can
    // therefore be refused for its length alone.
    const QByteArray padding(ServiceEndpoints::kMaxBodyBytes, ' ');

    struct Row {
        const char* name;
        Reply reply;
        bool refused = false;
    };
    // Several failing replies carry a perfectly good release, so that only the intended cause can
    // reject them: the status for 500, 202 and 401, the length for the oversized body. "body cut
    // short" sends the whole object but announces 10 bytes more before closing, so a
    // complete-looking body must still count as a transport failure.
    const Row rows[] = {
        {"301", Reply{.status = 301, .headers = {{"Location", location}}}},
        {"307", Reply{.status = 307, .headers = {{"Location", location}}}},
        {"500", Reply{.status = 500, .body = kRelease}},
        {"202 with a release", Reply{.status = 202, .body = kRelease}},
        {"401", Reply{.status = 401,
                      .body = kRelease,
                      .headers = {{"WWW-Authenticate", "Basic realm=\"updates\""}}}},
        {"body over the limit", Reply{.body = kRelease + padding}},
        {"non-text version", Reply{.body = R"({"LatestVersion":2,"DownloadUrl":"/download"})"}},
        {"not JSON", Reply{.body = "<html>moved</html>"}},
        {"never answers", Reply{.silent = true}},
        {"body cut short", Reply{.body = kRelease, .declaredLength = kRelease.size() + 10}},
        {"connection refused", Reply{}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // New servers for each row keep the request counts below free of earlier rows.
        TestHttpServer failing(row.reply);
        TestHttpServer good(Reply{.body = kRelease});
        const QUrl failingBase = row.refused ? refusingBase() : failing.base();

        QElapsedTimer clock;
        clock.start();
        // The 500 ms time-out is what ends the "never answers" row; the 5 second bound below
        // leaves room for slow machines yet stays under `await`'s 10 seconds.
        const auto alone = fetchFrom({failingBase}, {}, 500ms);
        ASSERT_TRUE(alone.has_value()) << "no answer";
        EXPECT_FALSE(alone->has_value());
        EXPECT_LT(clock.elapsed(), 5000);

        const auto second = fetchFrom({failingBase, good.base()}, {}, 500ms);
        ASSERT_TRUE(second.has_value()) << "no answer";
        EXPECT_EQ(*second, (UpdateRelease{QStringLiteral("2.0"), QStringLiteral("/download")}));
        // Two requests are one from the fetch alone and one from the fetch with a fallback, so a
        // failing base is not retried within a fetch. In the refused row the closed port stands in
        // for this server, which then sees nothing.
        EXPECT_EQ(failing.seen().size(), row.refused ? 0u : 2u);
        EXPECT_EQ(good.seen().size(), 1u);
    }
    // Checked after the loop, so it covers both redirect rows.
    EXPECT_TRUE(elsewhere.seen().empty());
}

TEST_F(UpdateFetch, RedirectRefusedEvenWhenTheBuilderAsksToFollow)
{
    // The target would serve a valid release, so a followed redirect would show up as a value as
    // well as a recorded request.
    TestHttpServer elsewhere(Reply{.body = kRelease});
    TestHttpServer moved(Reply{
        .status = 302, .headers = {{"Location", elsewhere.base().toEncoded() + "version.json"}}});
    const auto got = testing::await<UpdateRelease>([&](auto done) {
        ServiceEndpoints::request<UpdateRelease>(
            {moved.base()},
            [](const QUrl& base) {
                QNetworkRequest request = UpdateRelease::makeRequest(base, 1500ms);
                // This policy permits a redirect from http to http, exactly the case set up here.
                // The fetch has to override the attribute after the builder returns, or the
                // request would reach `elsewhere`.
                request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                     QNetworkRequest::NoLessSafeRedirectPolicy);
                return request;
            },
            done);
    });
    ASSERT_TRUE(got.has_value()) << "no answer";
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(moved.seen().size(), 1u);
    EXPECT_TRUE(elsewhere.seen().empty());
}

TEST_F(UpdateFetch, BodyLimitIsExact)
{
    const QByteArray object = kRelease;
    // The object is padded with spaces to exactly 65536 and then 65537 bytes. Both bodies are
    // valid JSON, so the first must be accepted and the second refused purely on size.
    for (const qint64 size :
         {ServiceEndpoints::kMaxBodyBytes, ServiceEndpoints::kMaxBodyBytes + 1}) {
        SCOPED_TRACE(size);
        TestHttpServer server(Reply{.body = object + QByteArray(size - object.size(), ' ')});
        const auto got = fetchFrom({server.base()});
        ASSERT_TRUE(got.has_value()) << "no answer";
        EXPECT_EQ(got->has_value(), size <= ServiceEndpoints::kMaxBodyBytes);
    }
}

TEST_F(UpdateFetch, OversizedBodyIsAbandonedWhileArriving)
{
    // Announces far more than it sends and then stalls: only a reader that stops at the limit
    // gives up before the (long) time-out.
    TestHttpServer server(Reply{.body = QByteArray(ServiceEndpoints::kMaxBodyBytes + 4096, ' '),
                                .declaredLength = qint64(1) << 32,
                                .keepOpen = true});
    QElapsedTimer clock;
    clock.start();
    // The 60 second time-out outlasts `await`'s 10 seconds. A reader that waits for the rest of
    // the body therefore fails on the empty outer optional in the next line.
    const auto got = fetchFrom({server.base()}, {}, 60s);
    ASSERT_TRUE(got.has_value()) << "still reading after 10 s";
    EXPECT_FALSE(got->has_value());
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST_F(UpdateFetch, CancelledCallerGetsNothingAtOnce)
{
    TestHttpServer good(Reply{.body = kRelease});

    // Cancelled before the start: no base is contacted, the answer comes before request returns.
    CancelToken early;
    early.cancel();
    bool answered = false;
    // Starts out holding a value, so the check for emptiness below proves that the callback really
    // delivered nothing.
    std::optional<UpdateRelease> value{UpdateRelease{}};
    ServiceEndpoints::request<UpdateRelease>(
        {good.base()}, [](const QUrl& base) { return UpdateRelease::makeRequest(base); },
        [&](std::optional<UpdateRelease> got) {
            answered = true;
            value = std::move(got);
        },
        early);
    // No event loop has run since the call, so this holds only if `done` was called before
    // `request` returned.
    EXPECT_TRUE(answered);
    EXPECT_FALSE(value.has_value());

    // Cancelled while the first base keeps it waiting: the wait ends and the second base is
    // never tried.
    TestHttpServer silent(Reply{.silent = true});
    CancelToken late;
    // The hook keeps a copy of the token, and copies share one state, so cancelling it reaches the
    // fetch started below. It runs once the request is recorded, inside the loop `await` is
    // running, which guarantees that the first request is in flight.
    silent.onRequest([late] { late.cancel(); });
    QElapsedTimer clock;
    clock.start();
    const auto got = fetchFrom({silent.base(), good.base()}, late, 60s);
    ASSERT_TRUE(got.has_value()) << "no answer";
    EXPECT_FALSE(got->has_value());
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(silent.seen().size(), 1u);
    // Covers both halves of the test, as `good` was also the only base of the fetch cancelled
    // before its start.
    EXPECT_TRUE(good.seen().empty());
}

TEST_F(UpdateFetch, EachFetchIsFreshAndCarriesNoCookie)
{
    // The reply invites both caching and a cookie. Both fetches share one session, so anything it
    // kept from the first would affect the second.
    TestHttpServer server(Reply{.body = kRelease,
                                .headers = {{"Set-Cookie", "visitor=abc; Path=/"},
                                            {"Cache-Control", "public, max-age=3600"}}});
    for (int i = 0; i < 2; ++i) {
        const auto got = fetchFrom({server.base()});
        ASSERT_TRUE(got.has_value()) << "no answer";
        EXPECT_TRUE(got->has_value());
    }
    // Two recorded requests mean that the second answer did not come from a cache, despite the
    // hour of validity. It must be an assertion because the next line indexes the second entry.
    ASSERT_EQ(server.seen().size(), 2u);
    // `Seen` stores header names in lower case, so this lookup finds the header however it was
    // written.
    EXPECT_FALSE(server.seen()[1].headers.contains("cookie"));
}

}  // namespace
}  // namespace tarnwell
