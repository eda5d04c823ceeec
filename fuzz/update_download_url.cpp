// The update service's reply: a body decoded as the release record, and its download address
// checked against the bases. The input is the whole body when it decodes; otherwise it is taken
// as the "DownloadUrl" text itself, so the address rules are reached without valid JSON.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "FuzzCheck.h"
#include "update/ServiceEndpoints.h"

using tarnwell::UpdateRelease;

namespace {

const QUrl& primary()
{
    static const QUrl url(QStringLiteral("https://tarnwell.example/"));
    return url;
}

const std::vector<QUrl>& bases()
{
    static const std::vector<QUrl> list{primary(), QUrl(QStringLiteral("https://mirror.example/"))};
    return list;
}

void checkAddress(const UpdateRelease& release)
{
    const std::optional<QUrl> url = release.downloadURL(primary(), bases());
    if (!url) {
        return;
    }
    // What an accepted address must be, whatever text it came from.
    FUZZ_CHECK(url->isValid());
    FUZZ_CHECK(!url->isRelative());
    FUZZ_CHECK(url->scheme() == QStringLiteral("https"));
    FUZZ_CHECK(url->userName().isEmpty() && url->password().isEmpty());
    FUZZ_CHECK(url->host() == primary().host() || url->host() == bases()[1].host());
    const QString path = url->path(QUrl::FullyDecoded);
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    const bool package =
        std::any_of(std::begin(UpdateRelease::kPackageExtensions),
                    std::end(UpdateRelease::kPackageExtensions), [&name](const char* extension) {
                        const QString ext = QString::fromLatin1(extension);
                        return name.size() > ext.size() && name.endsWith(ext, Qt::CaseInsensitive);
                    });
    FUZZ_CHECK(path == QStringLiteral("/download") || package);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const std::optional<UpdateRelease> release = UpdateRelease::decode(body)) {
        checkAddress(*release);
    } else {
        checkAddress(UpdateRelease{QStringLiteral("1.0"), QString::fromUtf8(body)});
    }
    return 0;
}
