#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;

// The client side of the product website's release endpoint: the web bases, one shared session
// that never follows a redirect, a fetch that tries each base in turn, the decoded release, the
// check of its download address and the comparison of dotted version texts. Outcomes are values,
// never errors.
//
// Threads: the session belongs to the application's main thread and every reply is handled there.
// `request` and `UpdateRelease::check` may be called from any thread (a call from another thread
// is handed to the main thread); their `done` callback always runs on the main thread. A
// QCoreApplication must exist; without one the answer is nothing.
namespace tarnwell {

// Lets a caller withdraw from a fetch. Copies share one state; `cancel` may be called from any
// thread and is permanent.
class CancelToken {
public:
    CancelToken();

    // Marks the token cancelled and aborts the fetches in flight under it. Called on the main
    // thread, the `done` of an aborted fetch runs before `cancel` returns.
    void cancel() const;
    bool cancelled() const;

    struct State;
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

namespace ServiceEndpoints {

// The largest body accepted; a longer one is abandoned while it is still arriving.
inline constexpr qint64 kMaxBodyBytes = 65536;
// Idle time-out of one request: the request fails when nothing arrives for this long.
inline constexpr std::chrono::milliseconds kRequestTimeout{12000};
// When set at start to an absolute http or https address (no user name or password), this one
// address replaces both built-in bases: for tests and for people running their own mirror. An
// empty or unusable value is ignored and the built-in bases stay. Read once, on first use.
inline constexpr char kBaseVariable[] = "TARNWELL_UPDATE_BASE";

// The product website's base address (a build setting, or the environment override above),
// always ending in "/"; empty when the setting is not a usable address.
QUrl primary();
// The second base; the same address as `primary` in the shipped configuration.
QUrl secondary();
// `primary` alone when the two are equal, otherwise `primary` then `secondary`; unusable settings
// are left out.
const std::vector<QUrl>& bases();
// The one shared session, made on first use (also under concurrent first use) and kept until the
// program ends. It refuses redirects, has no cache, keeps no cookies, answers no authentication
// challenge and belongs to the main thread: use it only there.
QNetworkAccessManager& session();

// A usable base: an absolute http or https address with a host and without user information, its
// path ending in "/" (added when missing). Nothing for anything else.
std::optional<QUrl> parseBase(const QString& text);
// `primary` alone when the two are equal, otherwise both in order; empty addresses left out.
std::vector<QUrl> makeBases(const QUrl& primary, const QUrl& secondary);
// `base` with `component` appended to its path as one more path component.
QUrl appendingPathComponent(const QUrl& base, const QString& component);

// Builds the request for one base.
using MakeRequest = std::function<QNetworkRequest(const QUrl& base)>;

// Tries `bases` in order: each request goes out through `session` with redirects refused and no
// cookies or stored credentials; a transport failure, a status other than 200, a body longer than
// `kMaxBodyBytes` or a body that `accept` refuses moves on to the next base. Calls `done` exactly
// once on the main thread, after the first accepted body or when no base is left or the token is
// cancelled; no further base is tried after a cancellation. When nothing is to be tried (no base,
// token already cancelled) on the main thread, `done` runs before `fetch` returns.
void fetch(std::vector<QUrl> bases, MakeRequest makeRequest,
           std::function<bool(const QByteArray& body)> accept, std::function<void()> done,
           CancelToken cancel = {});

// A type that a reply body decodes into.
template <class T>
concept Decodable =
    std::same_as<decltype(T::decode(std::declval<const QByteArray&>())), std::optional<T>>;

// `fetch` for a decoded value: `done` receives the first value a base gave, or nothing.
template <Decodable T>
void request(std::vector<QUrl> bases, MakeRequest makeRequest,
             std::function<void(std::optional<T>)> done, CancelToken cancel = {})
{
    auto value = std::make_shared<std::optional<T>>();
    fetch(
        std::move(bases), std::move(makeRequest),
        [value](const QByteArray& body) {
            *value = T::decode(body);
            return value->has_value();
        },
        [value, done = std::move(done)] { done(std::move(*value)); }, std::move(cancel));
}

// The same against the program's `bases`.
template <Decodable T>
void request(MakeRequest makeRequest, std::function<void(std::optional<T>)> done,
             CancelToken cancel = {})
{
    request<T>(bases(), std::move(makeRequest), std::move(done), std::move(cancel));
}

}  // namespace ServiceEndpoints

// How version a stands to version b.
enum class VersionOrder {
    ascending,  // a is older than b
    same,
    descending,  // a is newer than b
};

// The endpoint's answer: the latest release's version and where to download it.
struct UpdateRelease {
    // The key that holds this system's download address, and the names a package for this system
    // ends with (compared without regard to case). The release file always carries "DownloadUrl",
    // the macOS address; other systems add a key of their own.
#if defined(__APPLE__)
    static constexpr char kDownloadKey[] = "DownloadUrl";
    static constexpr const char* kPackageExtensions[] = {".dmg"};
#else
    static constexpr char kDownloadKey[] = "LinuxDownloadUrl";
    static constexpr const char* kPackageExtensions[] = {".AppImage",   ".deb",    ".rpm",
                                                         ".flatpakref", ".tar.gz", ".tar.xz"};
#endif

    QString version;  // "LatestVersion"
    QString link;     // kDownloadKey: absolute, or relative to the primary base; empty when absent

    bool operator==(const UpdateRelease&) const = default;

    // One JSON object with both keys as texts; other keys are ignored. Nothing otherwise.
    static std::optional<UpdateRelease> decode(const QByteArray& body);

    // GET of "version.json" under `base`, local cache ignored, accepting JSON. `timeout` is the
    // product's 12 seconds; tests shorten it.
    static QNetworkRequest makeRequest(
        const QUrl& base, std::chrono::milliseconds timeout = ServiceEndpoints::kRequestTimeout);

    // Asks the program's bases for the latest release; `done` gets it, or nothing when no base
    // gave a usable reply or the token was cancelled.
    static void check(std::function<void(std::optional<UpdateRelease>)> done,
                      CancelToken cancel = {});

    // The validated absolute download address against the program's bases, or nothing.
    std::optional<QUrl> downloadURL() const;
    // The same against the given bases: `link` resolved against `primary`; the scheme exactly
    // "https"; no user name or password; the host of one of `bases`; a path whose last piece is a
    // package for this system (`isPackageName`), or exactly "/download".
    std::optional<QUrl> downloadURL(const QUrl& primary, const std::vector<QUrl>& bases) const;
    // Whether the last piece of a path names a package for this system: some name followed by one
    // of `kPackageExtensions`.
    static bool isPackageName(QStringView name);

    // Compares two versions of one to three dot-separated runs of ASCII digits, each within the
    // signed 64-bit range, padded with zeros to three numbers. Nothing when either is invalid.
    static std::optional<VersionOrder> compare(QStringView a, QStringView b);
};

}  // namespace tarnwell
