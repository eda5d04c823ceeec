#pragma once

#include <QString>
#include <QUrl>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

#include "update/ServiceEndpoints.h"

namespace tarnwell {

// The program's short version text; "1.0.0" when the build does not say.
QString programVersion();

// What the update alert shows.
struct UpdateNotice {
    QUuid id;
    QString message;
    std::optional<QUrl> url;
};

// The notice for a finished check: `release` as the service listed it (nothing when the service
// gave no usable answer) and its validated download address.
UpdateNotice updateNotice(const QString& running, const std::optional<UpdateRelease>& release,
                          const std::optional<QUrl>& downloadURL);

// The notice when the build names no update service (and no TARNWELL_UPDATE_BASE is set): no
// request is made.
UpdateNotice noUpdateServiceNotice();

// The About page: version, what the program does, and the website and the support address when
// the build names a website.
class AboutPage : public QWidget {
public:
    // `open` opens a web address (the desktop's default browser in the program).
    AboutPage(const QString& version, std::function<void(const QUrl&)> open,
              QWidget* parent = nullptr);
};

}  // namespace tarnwell
